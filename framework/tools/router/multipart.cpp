#include "framework/tools/router/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ios>
#include <optional>
#include <streambuf>
#include <utility>

#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/router/buffer_with_file.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::router {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Blanks allowed between a boundary and its line end.
constexpr size_t kMaxBoundaryPadding = 1024;
constexpr size_t kMaxBoundaryLength = 70;
// The bookkeeping cost charged per stored value and per file, so that many
// tiny parts still use up the budget.
constexpr int64_t kMapEntryOverhead = 200;
constexpr int64_t kFileHeaderOverhead = 100;

Error tooLarge(std::string text) { return Error::wrapWithText(std::move(text), Error(ErrMessageTooLarge)); }

bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
std::string_view trimBlanks(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; in the latter a backslash escapes only the
// special characters, so "C:\dir\name" arrives as sent.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// ---- stored content of file parts ----------------------------------------

// The form's temporary file, already removed from its directory.
class FormTempFile {
 public:
  ~FormTempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

  // Appends the bytes; returns the offset they start at.
  [[nodiscard]] Result<int64_t> Append(std::string_view bytes) {
    if (fd_ < 0) QS_TRY(create());
    const int64_t at = size_;
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osutils::detail::sysError("write", "multipart temporary file", errno));
      }
      size_ += n;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return at;
  }

 private:
  Status create() {
    const std::string dir = BodyTempDir();
    std::string pattern = dir + "/qs_multipart_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Made exclusively with mode 0600, then unlinked: nobody else can open
    // it and nothing is left behind.
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(osutils::detail::sysError("open", dir + "/qs_multipart_*", errno));
    ::unlink(name.data());
    fd_ = fd;
    return ok();
  }

  int fd_ = -1;
  int64_t size_ = 0;
};

// A read-only, seekable stream buffer over a range of a shared file.
class FileRangeBuf final : public std::streambuf {
 public:
  FileRangeBuf(std::shared_ptr<const FormTempFile> file, int64_t start, int64_t size)
      : file_(std::move(file)), start_(start), size_(size) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (next_ >= size_) return traits_type::eof();
    const auto want = static_cast<size_t>(std::min<int64_t>(sizeof buf_, size_ - next_));
    ssize_t n;
    do {
      n = ::pread(file_->fd(), buf_, want, static_cast<off_t>(start_ + next_));
    } while (n < 0 && errno == EINTR);
    // The stream turns this into its bad state; a short file is no end.
    if (n <= 0) throw std::ios_base::failure("multipart temporary file: read failed");
    next_ += n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    off_type base = 0;
    if (dir == std::ios_base::cur) base = next_ - (egptr() - gptr());
    if (dir == std::ios_base::end) base = size_;
    return seekpos(pos_type(base + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    const off_type p = pos;
    if (!(which & std::ios_base::in) || p < 0 || p > size_) return pos_type(off_type(-1));
    next_ = p;
    setg(buf_, buf_, buf_);
    return pos;
  }

 private:
  std::shared_ptr<const FormTempFile> file_;
  int64_t start_;
  int64_t size_;
  int64_t next_ = 0;  // range offset of the byte after the buffered ones
  char buf_[16 * 1024];
};

class FileRangeStream final : public std::istream {
 public:
  FileRangeStream(std::shared_ptr<const FormTempFile> file, int64_t start, int64_t size)
      : std::istream(nullptr), buf_(std::move(file), start, size) {
    rdbuf(&buf_);
  }

 private:
  FileRangeBuf buf_;
};

class FileRangeContent final : public filesystem::FileReader {
 public:
  FileRangeContent(std::shared_ptr<const FormTempFile> file, int64_t start, int64_t size)
      : file_(std::move(file)), start_(start), size_(size) {}
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override {
    return std::unique_ptr<std::istream>(std::make_unique<FileRangeStream>(file_, start_, size_));
  }

 private:
  std::shared_ptr<const FormTempFile> file_;
  int64_t start_;
  int64_t size_;
};

// The content of an uploaded file as a storage reader.
class MultipartReader final : public filesystem::FileReader {
 public:
  explicit MultipartReader(std::shared_ptr<const FileHeader> header) : header_(std::move(header)) {}
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override { return header_->Open(); }

 private:
  std::shared_ptr<const FileHeader> header_;
};

// ---- reading the body ------------------------------------------------------

// A window over the body: bytes come in chunks, are looked at, then
// consumed.
class BodyScanner {
 public:
  explicit BodyScanner(ReadCloser& body) : body_(body) {}

  [[nodiscard]] std::string_view avail() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  [[nodiscard]] bool eof() const { return eof_; }
  void consume(size_t n) { pos_ += n; }

  // Reads one more chunk unless the body has ended.
  [[nodiscard]] Status readMore() {
    if (eof_) return ok();
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    // The buffer only grows while unconsumed bytes fill it (a long header
    // line); a trickling body does not make it grow.
    if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
    QS_ASSIGN_OR_RETURN(size_t n, body_.Read(buf_.data() + end_, buf_.size() - end_));
    end_ += n;
    if (n == 0) eof_ = true;
    return ok();
  }
  // Makes at least `n` bytes available unless the body ends first.
  [[nodiscard]] Status need(size_t n) {
    while (avail().size() < n && !eof_) QS_TRY(readMore());
    return ok();
  }

 private:
  ReadCloser& body_;
  std::string buf_;
  size_t pos_ = 0;  // first unconsumed byte
  size_t end_ = 0;  // end of the bytes read
  bool eof_ = false;
};

enum class Tail { Next, Last, NotDelimiter };
using Sink = std::function<Status(std::string_view)>;

class MultipartParser {
 public:
  MultipartParser(ReadCloser& body, std::string_view boundary)
      : scanner_(body), dash_("--" + std::string(boundary)), delimiter_("\n" + dash_) {}

  // Skips the preamble; false when the body holds no part at all.
  [[nodiscard]] Result<bool> start() {
    auto tail = scanToDelimiter([](std::string_view) { return ok(); });
    if (!tail) {
      if (is(tail.error(), unexpectedEnd_)) return fail("multipart: boundary not found in body");
      return fail(tail.error());
    }
    return *tail == Tail::Next;
  }

  // The header block of the next part; an empty line ends it.
  [[nodiscard]] Result<Header> readHeader() {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t bytes = 0;
    for (;;) {
      size_t nl;
      for (;;) {
        std::string_view a = scanner_.avail();
        nl = a.find('\n');
        if (nl != std::string_view::npos) break;
        if (bytes + a.size() > kMaxPartHeaderBytes) return fail(tooLarge("multipart: part header too large"));
        if (scanner_.eof()) return fail(unexpectedEnd_);
        QS_TRY(scanner_.readMore());
      }
      bytes += nl + 1;
      if (bytes > kMaxPartHeaderBytes) return fail(tooLarge("multipart: part header too large"));
      std::string_view line = scanner_.avail().substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string text(line);
      scanner_.consume(nl + 1);
      if (text.empty()) break;
      if (++headerLines_ > kMaxMultipartHeaderLines) return fail(tooLarge("multipart: too many header lines"));
      if (text.front() == ' ' || text.front() == '\t') {
        // A folded line continues the previous field's value.
        if (fields.empty()) return fail("multipart: malformed MIME header line: " + textfmt::quote(text));
        fields.back().second += ' ';
        fields.back().second += trimBlanks(text);
        continue;
      }
      const size_t colon = text.find(':');
      std::string_view key = std::string_view(text).substr(0, colon == std::string::npos ? 0 : colon);
      if (colon == std::string::npos || key.empty() ||
          !std::all_of(key.begin(), key.end(), [](char c) { return isTokenChar(c); })) {
        return fail("multipart: malformed MIME header line: " + textfmt::quote(text));
      }
      fields.emplace_back(std::string(key), std::string(trimBlanks(std::string_view(text).substr(colon + 1))));
    }
    Header header;
    for (auto& [key, value] : fields) header.Add(key, std::move(value));
    return header;
  }

  // Streams the current part's content into `sink`; tells whether another
  // part follows.
  [[nodiscard]] Result<bool> readContent(const Sink& sink) {
    QS_ASSIGN_OR_RETURN(Tail tail, scanToDelimiter(sink));
    return tail == Tail::Next;
  }

  [[nodiscard]] const Sentinel& unexpectedEnd() const { return unexpectedEnd_; }

 private:
  // What follows a boundary at `offset` (relative to the window) and how
  // many bytes of the line it takes.
  [[nodiscard]] Result<std::pair<Tail, size_t>> classifyTail(size_t offset) {
    QS_TRY(scanner_.need(offset + 2));
    std::string_view a = scanner_.avail();
    if (a.size() < offset + 1) return std::pair{Tail::NotDelimiter, size_t{0}};
    if (a.size() >= offset + 2 && a[offset] == '-' && a[offset + 1] == '-') return std::pair{Tail::Last, size_t{2}};
    const char c = a[offset];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::pair{Tail::NotDelimiter, size_t{0}};
    size_t i = offset;
    for (;;) {
      QS_TRY(scanner_.need(i + 2));
      a = scanner_.avail();
      if (i < a.size() && (a[i] == ' ' || a[i] == '\t')) {
        if (++i - offset > kMaxBoundaryPadding) return fail("multipart: malformed boundary line");
        continue;
      }
      break;
    }
    if (a.substr(i, 2) == "\r\n") return std::pair{Tail::Next, i + 2 - offset};
    if (i < a.size() && a[i] == '\n') return std::pair{Tail::Next, i + 1 - offset};
    if (i >= a.size()) return fail(unexpectedEnd_);
    return fail("multipart: malformed boundary line");
  }

  // Passes bytes to `sink` up to the next boundary line, which it consumes.
  [[nodiscard]] Result<Tail> scanToDelimiter(const Sink& sink) {
    // A boundary right at the start (an empty part, or the body's first
    // line) has no line break before it.
    QS_TRY(scanner_.need(dash_.size() + 2));
    if (scanner_.avail().starts_with(dash_)) {
      QS_ASSIGN_OR_RETURN(auto tail, classifyTail(dash_.size()));
      if (tail.first != Tail::NotDelimiter) {
        scanner_.consume(dash_.size() + tail.second);
        return tail.first;
      }
    }
    for (;;) {
      std::string_view a = scanner_.avail();
      const size_t at = a.find(delimiter_);
      if (at == std::string_view::npos) {
        if (scanner_.eof()) return fail(unexpectedEnd_);
        // Keep what could still be the start of a delimiter, with the
        // carriage return before it.
        if (a.size() > delimiter_.size()) {
          const size_t safe = a.size() - delimiter_.size();
          QS_TRY(sink(a.substr(0, safe)));
          scanner_.consume(safe);
        }
        QS_TRY(scanner_.readMore());
        continue;
      }
      QS_ASSIGN_OR_RETURN(auto tail, classifyTail(at + delimiter_.size()));
      a = scanner_.avail();
      if (tail.first == Tail::NotDelimiter) {
        QS_TRY(sink(a.substr(0, at + 1)));
        scanner_.consume(at + 1);
        continue;
      }
      const size_t end = at > 0 && a[at - 1] == '\r' ? at - 1 : at;
      QS_TRY(sink(a.substr(0, end)));
      scanner_.consume(at + delimiter_.size() + tail.second);
      return tail.first;
    }
  }

  static constexpr Sentinel unexpectedEnd_{"multipart: unexpected end of body"};

  BodyScanner scanner_;
  std::string dash_;       // "--" boundary
  std::string delimiter_;  // "\n--" boundary
  int headerLines_ = 0;
};

// The form name and file name of a part; no name when the part is not a
// form-data field (or its disposition does not parse), and such parts are
// skipped.
struct PartNames {
  std::string name;
  std::string filename;
};
PartNames partNames(const Header& header) {
  auto disposition = ParseMediaType(header.Get("Content-Disposition"));
  if (!disposition || disposition->type != "form-data") return {};
  PartNames names;
  if (auto it = disposition->params.find("name"); it != disposition->params.end()) names.name = it->second;
  if (auto it = disposition->params.find("filename"); it != disposition->params.end() && !it->second.empty()) {
    names.filename = osutils::BaseName(it->second);
  }
  return names;
}

int64_t headerSize(const Header& header) {
  int64_t size = 400;
  for (const auto& [key, values] : header.All()) {
    size += static_cast<int64_t>(key.size()) + kMapEntryOverhead;
    for (const auto& v : values) size += static_cast<int64_t>(v.size());
  }
  return size;
}

bool readsFormBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

void appendValues(Values& into, const Values& from) {
  for (const auto& [key, values] : from) {
    auto& list = into[key];
    list.insert(list.end(), values.begin(), values.end());
  }
}

// The URL-encoded body values of a form request (none for other types).
ParsedValues parsePostForm(Request& request) {
  ParsedValues parsed;
  std::string contentType = request.Headers.Get("Content-Type");
  if (contentType.empty()) contentType = "application/octet-stream";
  auto media = ParseMediaType(contentType);
  if (!media) {
    parsed.error = media.error();
    return parsed;
  }
  if (media->type != "application/x-www-form-urlencoded") return parsed;
  auto body = ReadAll(*request.Body, static_cast<size_t>(kMaxFormBytes));
  if (!body) {
    parsed.error = is(body.error(), ErrBodyTooLarge) ? Error("http: POST too large") : body.error();
    return parsed;
  }
  return ParseQuery(*body);
}

}  // namespace

Result<std::unique_ptr<std::istream>> FileHeader::Open() const {
  if (!Content) return fail("multipart: file content is not available");
  return Content->Open();
}

Result<MediaType> ParseMediaType(std::string_view text) {
  const size_t semi = text.find(';');
  std::string_view base = trimBlanks(text.substr(0, semi));
  MediaType media;
  {
    std::string_view rest = base;
    std::string_view major = consumeToken(rest);
    if (major.empty()) return fail("mime: no media type");
    if (!rest.empty()) {
      if (rest.front() != '/') return fail("mime: expected slash after first token");
      rest.remove_prefix(1);
      std::string_view minor = consumeToken(rest);
      if (minor.empty() || !rest.empty()) return fail("mime: expected token after slash");
    }
    media.type = textfmt::toLowerAscii(base);
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ';'
    std::string key = textfmt::toLowerAscii(consumeToken(rest));
    rest = trimLeft(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return fail("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    auto value = consumeValue(rest);
    if (!value) return fail("mime: invalid media parameter");
    if (!media.params.emplace(std::move(key), std::move(*value)).second) {
      return fail("mime: duplicate parameter name");
    }
  }
  return media;
}

Result<std::shared_ptr<MultipartForm>> ReadMultipartForm(ReadCloser& body, std::string_view boundary,
                                                         int64_t maxMemory) {
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength) return fail("multipart: invalid boundary");
  auto form = std::make_shared<MultipartForm>();
  MultipartParser parser(body, boundary);
  QS_ASSIGN_OR_RETURN(bool more, parser.start());

  // Files kept in memory use up `fileBudget`; everything kept in memory,
  // text values and bookkeeping included, uses up `budget`.
  // Files get a small share of it, so that an upload costs disk, not
  // memory.
  int64_t fileBudget = std::clamp<int64_t>(maxMemory, 0, kBodyMemoryThreshold);
  int64_t budget = maxMemory < 0 ? 0 : (maxMemory > INT64_MAX - kMaxFormBytes ? INT64_MAX : maxMemory + kMaxFormBytes);
  std::shared_ptr<FormTempFile> tempFile;
  int parts = 0;

  while (more) {
    if (++parts > kMaxMultipartParts) return fail(tooLarge("multipart: too many parts"));
    QS_ASSIGN_OR_RETURN(Header header, parser.readHeader());
    PartNames names = partNames(header);
    if (names.name.empty()) {
      QS_ASSIGN_OR_RETURN(more, parser.readContent([](std::string_view) { return ok(); }));
      continue;
    }
    budget -= static_cast<int64_t>(names.name.size()) + kMapEntryOverhead;
    if (budget < 0) return fail(tooLarge("multipart: form values too large"));

    if (names.filename.empty()) {
      std::string value;
      QS_ASSIGN_OR_RETURN(more, parser.readContent([&](std::string_view chunk) -> Status {
        if (static_cast<int64_t>(value.size() + chunk.size()) > budget) {
          return fail(tooLarge("multipart: form values too large"));
        }
        value.append(chunk);
        return ok();
      }));
      budget -= static_cast<int64_t>(value.size());
      form->Value[names.name].push_back(std::move(value));
      continue;
    }

    budget -= headerSize(header) + kMapEntryOverhead + kFileHeaderOverhead;
    if (budget < 0) return fail(tooLarge("multipart: form values too large"));
    std::string content;
    std::optional<int64_t> fileOffset;  // set once the part went to the file
    int64_t size = 0;
    QS_ASSIGN_OR_RETURN(more, parser.readContent([&](std::string_view chunk) -> Status {
      size += static_cast<int64_t>(chunk.size());
      if (!fileOffset && static_cast<int64_t>(content.size() + chunk.size()) <= fileBudget) {
        content.append(chunk);
        return ok();
      }
      if (!tempFile) tempFile = std::make_shared<FormTempFile>();
      if (!fileOffset) {
        QS_ASSIGN_OR_RETURN(fileOffset, tempFile->Append(content));
        content.clear();
        content.shrink_to_fit();
      }
      auto at = tempFile->Append(chunk);
      if (!at) return fail(at.error());
      return ok();
    }));
    auto file = std::make_shared<FileHeader>();
    file->Filename = std::move(names.filename);
    file->Headers = std::move(header);
    file->Size = size;
    if (fileOffset) {
      file->Content = std::make_shared<FileRangeContent>(tempFile, *fileOffset, size);
    } else {
      fileBudget -= size;
      budget -= size;
      file->Content = filesystem::NewBytesReader(std::move(content));
    }
    form->File[names.name].push_back(std::move(file));
  }
  return form;
}

Status ParseForm(Request& request) {
  std::optional<Error> err;
  if (!request.PostForm) {
    if (readsFormBody(request.Method)) {
      ParsedValues body = parsePostForm(request);
      request.PostForm = std::move(body.values);
      err = std::move(body.error);
    } else {
      request.PostForm = Values{};
    }
  }
  if (!request.Form) {
    Values form = *request.PostForm;
    ParsedValues query = ParseQuery(request.RawQuery);
    if (!err) err = std::move(query.error);
    appendValues(form, query.values);
    request.Form = std::move(form);
  }
  if (err) return fail(*err);
  return ok();
}

Status ParseMultipartForm(Request& request, int64_t maxMemory) {
  std::optional<Error> formErr;
  if (!request.Form) {
    if (auto st = ParseForm(request); !st) formErr = st.error();
  }
  if (request.Multipart) return ok();

  const std::string contentType = request.Headers.Get("Content-Type");
  if (contentType.empty()) return fail(ErrNotMultipart);
  auto media = ParseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") return fail(ErrNotMultipart);
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return fail(ErrMissingBoundary);

  QS_ASSIGN_OR_RETURN(auto form, ReadMultipartForm(*request.Body, boundary->second, maxMemory));
  if (!request.PostForm) request.PostForm = Values{};
  appendValues(*request.Form, form->Value);
  appendValues(*request.PostForm, form->Value);
  request.Multipart = std::move(form);
  if (formErr) return fail(*formErr);
  return ok();
}

Result<filesystem::FilePtr> NewFileFromMultipart(std::shared_ptr<const FileHeader> header) {
  if (!header) return fail("multipart: no file header");
  auto file = std::make_shared<filesystem::File>();
  file->Size = header->Size;
  file->OriginalName = header->Filename;
  file->Reader = std::make_shared<MultipartReader>(header);
  file->Name = filesystem::normalizeFileName(file->OriginalName, file->Reader.get());
  return filesystem::FilePtr(std::move(file));
}

}  // namespace qs::router
