#include "framework/tools/filesystem/serve/serve.h"

#include <algorithm>
#include <array>
#include <memory>

#include "framework/tools/filesystem/system.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/router/file_fs.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::serve {

namespace serve_detail {

constexpr std::array<std::string_view, 25> kInlineTypes = {
    // images
    "image/png", "image/jpg", "image/jpeg", "image/gif", "image/webp", "image/x-icon", "image/bmp",
    // video
    "video/webm", "video/mp4", "video/3gpp", "video/quicktime", "video/x-ms-wmv",
    // audio
    "audio/basic", "audio/aiff", "audio/mpeg", "audio/midi", "audio/mp3", "audio/wave", "audio/wav", "audio/x-wav",
    "audio/x-mpeg", "audio/x-m4a", "audio/aac",
    // documents
    "application/pdf", "application/x-pdf"};

struct ExtensionType {
  std::string_view extension;
  std::string_view contentType;
};
constexpr std::array<ExtensionType, 7> kExtensionTypes = {{
    {".svg", "image/svg+xml"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// The object's bytes as the router's content serving reads them: at any
// offset, through the range reader (a read after a seek re-opens the range
// on the back end, so a range request starts reading at its first byte).
class ReaderContent final : public router::FSFile {
 public:
  explicit ReaderContent(blob::Reader& reader) : reader_(reader) {}

  [[nodiscard]] Result<router::FSFileInfo> Stat() const override {
    router::FSFileInfo info;
    info.Name = reader_.key();
    info.Size = reader_.Size();
    info.ModTime = reader_.ModTime();
    return info;
  }

  [[nodiscard]] Result<size_t> ReadAt(char* buf, size_t len, int64_t offset) override {
    if (len == 0) return size_t{0};
    if (offset != pos_) {
      QS_ASSIGN_OR_RETURN(pos_, reader_.Seek(offset, 0));
      if (pos_ != offset) return size_t{0};  // past the end
    }
    auto n = reader_.Read(std::span<char>(buf, len));
    if (!n) {
      if (blob::isEOF(n.error())) return size_t{0};
      return fail(n.error());
    }
    pos_ += static_cast<int64_t>(*n);
    return *n;
  }

 private:
  blob::Reader& reader_;
  int64_t pos_ = 0;
};

// A ReaderContent that owns its reader, so that the connection may go on
// reading a large object after the handler returned; the reader is closed
// with the last owner.
class OwnedReaderContent final : public router::FSFile {
 public:
  explicit OwnedReaderContent(std::unique_ptr<blob::Reader> reader) : reader_(std::move(reader)), content_(*reader_) {}
  ~OwnedReaderContent() override { (void)reader_->Close(); }
  OwnedReaderContent(const OwnedReaderContent&) = delete;
  OwnedReaderContent& operator=(const OwnedReaderContent&) = delete;

  [[nodiscard]] Result<router::FSFileInfo> Stat() const override { return content_.Stat(); }
  [[nodiscard]] Result<size_t> ReadAt(char* buf, size_t len, int64_t offset) override {
    return content_.ReadAt(buf, len, offset);
  }

 private:
  std::unique_ptr<blob::Reader> reader_;
  ReaderContent content_;
};

// Appends one code point in the quoted-string form of the file name.
void appendQuotedChar(std::string& out, char32_t c, bool valid) {
  if (!valid || c < 0x20 || c >= 0x7f) {
    out.push_back('_');
    return;
  }
  if (c == '"' || c == '\\') out.push_back('\\');
  out.push_back(static_cast<char>(c));
}

bool isAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace serve_detail

bool isInlineContentType(std::string_view contentType) {
  const auto& types = serve_detail::kInlineTypes;
  return std::find(types.begin(), types.end(), contentType) != types.end();
}

std::string_view extensionContentType(std::string_view key) {
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t slash = key.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  const std::string_view extension = key.substr(dot);
  for (const auto& entry : serve_detail::kExtensionTypes) {
    if (entry.extension == extension) return entry.contentType;
  }
  return {};
}

void setHeaderIfMissing(router::ResponseWriter& w, std::string_view name, std::string value) {
  router::Header& header = w.ResponseHeader();
  if (!header.Has(name)) header.Set(name, std::move(value));
}

std::string contentDisposition(std::string_view disposition, std::string_view name) {
  std::string out(disposition);
  if (name.empty()) return out;

  std::string quoted;
  std::string utf8;  // the name with control characters and invalid bytes replaced
  for (size_t i = 0; i < name.size();) {
    bool valid = true;
    const char32_t c = textfmt::decodeUtf8(name, i, &valid);
    serve_detail::appendQuotedChar(quoted, c, valid);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      utf8.push_back('_');
    } else {
      textfmt::appendUtf8(utf8, valid ? c : U'\uFFFD');
    }
  }

  out += "; filename=\"";
  out += quoted;
  out += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    if (serve_detail::isAttrChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

bool isDownloadFlag(std::string_view value) {
  const Result<bool> flag = router::ParseBool(value);
  return flag && *flag;
}

Status Serve(System& fs, router::ResponseWriter& w, const router::Request& r, std::string_view key,
             std::string_view name) {
  QS_ASSIGN_OR_RETURN(std::unique_ptr<blob::Reader> reader, fs.GetReader(key));

  bool download = false;
  const auto& query = r.Query();
  if (auto it = query.find("download"); it != query.end() && !it->second.empty()) {
    download = isDownloadFlag(it->second.front());
  }
  const std::string storedType = reader->ContentType();
  const std::string_view disposition =
      download || !isInlineContentType(storedType) ? std::string_view("attachment") : std::string_view("inline");
  std::string responseType(extensionContentType(key));
  if (responseType.empty()) responseType = storedType;

  setHeaderIfMissing(w, "Content-Disposition", contentDisposition(disposition, name));
  // An object stored without a type is left to the content serving, which
  // names it by its extension or sniffs it.
  if (!responseType.empty()) setHeaderIfMissing(w, "Content-Type", std::move(responseType));
  setHeaderIfMissing(w, "Content-Security-Policy", std::string(kContentSecurityPolicy));
  setHeaderIfMissing(w, "Cache-Control", std::string(kCacheControl));

  const auto modTime = reader->ModTime();
  const int64_t size = reader->Size();
  auto content = std::make_shared<serve_detail::OwnedReaderContent>(std::move(reader));
  // Failures while sending are the connection's business: the response
  // has begun, so there is nothing left to report to the caller.
  (void)router::ServeContent(w, r, name, modTime, size, std::move(content));
  return ok();
}

}  // namespace qs::filesystem::serve
