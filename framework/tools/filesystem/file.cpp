/*
 * Builds File values from memory or from disk, gives them storage names and carries them inside
 * dynamic values. Each source sits behind a FileReader whose Open makes a new stream, so the
 * content can be read repeatedly and also while the file is being named. normalizeFileName derives
 * the name from the client's name and opens the reader only when that name yields no extension.
 * The factories therefore set Reader before they compute Name.
 */
#include "framework/tools/filesystem/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <streambuf>

#include "framework/tools/filesystem/mime.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/security/random.h"

namespace qs::filesystem {

namespace {

constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kMaxOriginalNameBytes = 300;
constexpr size_t kMaxBaseBytes = 100;
constexpr size_t kMinBaseBytes = 3;
constexpr size_t kMaxExtensionBytes = 20;

// A read-only, seekable stream buffer over shared bytes.
class SharedBytesBuf final : public std::streambuf {
 public:
  explicit SharedBytesBuf(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {
    // setg wants char*, but the bytes are never written: the class sets no put area and does not
    // override pbackfail, so putting back a different character fails.
    char* begin = const_cast<char*>(bytes_->data());
    setg(begin, begin, begin + bytes_->size());
  }

 protected:
  // Reduces the three directions to an offset from the start and leaves the range check to
  // seekpos. With 5 bytes, -2 from the end becomes position 3.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur) base = gptr() - eback();
    if (dir == std::ios_base::end) base = egptr() - eback();
    return seekpos(pos_type(base + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    const off_type p = pos;
    // A position equal to the size is valid and means end of data; beyond it the seek fails and
    // the read position stays where it was.
    if (!(which & std::ios_base::in) || p < 0 || p > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + p, egptr());
    return pos;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

class SharedBytesStream final : public std::istream {
 public:
  explicit SharedBytesStream(std::shared_ptr<const std::string> bytes) : std::istream(nullptr), buf_(std::move(bytes)) {
    // The base class is constructed before buf_ exists, so it starts with a null buffer, which
    // sets the bad bit. Attaching buf_ here also clears that state.
    rdbuf(&buf_);
  }

 private:
  SharedBytesBuf buf_;
};

// Streams share ownership of the bytes, so one may outlive the reader that opened it.
class BytesReader final : public FileReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override {
    return std::unique_ptr<std::istream>(std::make_unique<SharedBytesStream>(bytes_));
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

class PathReader final : public FileReader {
 public:
  explicit PathReader(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override {
    auto in = std::make_unique<std::ifstream>(path_, std::ios::binary);
    // A failed open need not leave errno set; ENOENT stands in so that the error never carries
    // code 0.
    if (!in->is_open()) return fail(osutils::detail::sysError("open", path_, errno ? errno : ENOENT));
    return std::unique_ptr<std::istream>(std::move(in));
  }

 private:
  std::string path_;
};

class FuncReader final : public FileReader {
 public:
  explicit FuncReader(OpenFunc open) : open_(std::move(open)) {}
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override {
    // Calling an empty std::function would throw, so a missing opener is reported as an ordinary
    // error.
    if (!open_) return fail("the file has no content");
    return open_();
  }

 private:
  OpenFunc open_;
};

// The file inside a dynamic value: shared, its plain form AsMap().
class FileObject final : public AnyObject {
 public:
  explicit FileObject(FilePtr file) : file_(std::move(file)) {}
  [[nodiscard]] const FilePtr& file() const { return file_; }
  [[nodiscard]] std::string_view typeName() const override { return File::kTypeName; }
  // A null file is allowed inside the object and shows as an empty dynamic value and an empty
  // string.
  [[nodiscard]] Any toAny() const override { return file_ ? Any(file_->AsMap()) : Any(); }
  [[nodiscard]] std::string toString() const override { return file_ ? file_->String() : std::string(); }

 private:
  FilePtr file_;
};

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// From the dot before the last one when there is one, else from the last
// dot; nothing without a dot.
std::string_view extractExtension(std::string_view name) {
  const size_t last = name.rfind('.');
  if (last == std::string_view::npos) return {};
  // Guards last - 1 against wrapping round when the only dot is the first character; ".png" is
  // then an extension as a whole. For "x.y.z.png" the last dot is at 5 and the previous at 3,
  // giving ".z.png".
  if (last > 0) {
    const size_t previous = name.rfind('.', last - 1);
    if (previous != std::string_view::npos) return name.substr(previous);
  }
  return name.substr(last);
}

bool isExtensionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '*' || c == '-' || c == '+' || c == '=' || c == '#';
}

// Failures to open or to recognise the content give an empty extension, so naming a file does not
// fail because of them.
std::string detectExtension(const FileReader& reader) {
  auto in = reader.Open();
  if (!in || !*in) return {};
  std::string head(kMimeSniffBytes, '\0');
  (*in)->read(head.data(), static_cast<std::streamsize>(head.size()));
  // Content shorter than the sniffing length would otherwise leave NUL padding in `head`, and that
  // would be sniffed too.
  head.resize(static_cast<size_t>((*in)->gcount()));
  auto mime = DetectMimeType(head);
  if (!mime) return {};
  return extensionOfMimeType(*mime, head);
}

}  // namespace

Any::Map File::AsMap() const {
  return Any::Map{{"name", Any(Name)}, {"originalName", Any(OriginalName)}, {"size", Any(Size)}};
}

std::string normalizeFileName(std::string_view originalName) { return normalizeFileName(originalName, nullptr); }

std::string normalizeFileName(std::string_view originalName, const FileReader* reader) {
  std::string_view name = originalName;
  // Keeps the end of the name, where the extension is.
  if (name.size() > kMaxOriginalNameBytes) name = name.substr(name.size() - kMaxOriginalNameBytes);

  const std::string_view originalExt = extractExtension(name);
  std::string cleaned;
  for (char c : originalExt) {
    if (isExtensionChar(c)) cleaned.push_back(c);
  }
  std::string ext = ".";
  ext += trimDots(cleaned);
  // Covers a name without a dot and one whose extension has nothing usable left, such as "photo."
  // or "photo.$$".
  if (ext == ".") ext = reader ? detectExtension(*reader) : std::string();
  // The limit counts the dot, but the cut keeps the last 20 bytes and puts a new dot before them,
  // so the result can be 21 bytes long. A dot at the cut edge is trimmed first, so that two do not
  // meet.
  if (ext.size() > kMaxExtensionBytes) {
    std::string shortened = ".";
    shortened += trimDots(std::string_view(ext).substr(ext.size() - kMaxExtensionBytes));
    ext = std::move(shortened);
  }

  // The length of the raw extension is subtracted, not the cleaned one, since cleaning may have
  // dropped characters that still stand in `name`. For "weird.p$n g" six bytes go and "weird"
  // remains.
  std::string base = inflector::Snakecase(trimDots(name.substr(0, name.size() - originalExt.size())));
  if (base.size() < kMinBaseBytes) {
    base += security::RandomStringWithAlphabet(10, kNameAlphabet);
  } else if (base.size() > kMaxBaseBytes) {
    base.resize(kMaxBaseBytes);
  }
  return base + "_" + security::RandomStringWithAlphabet(10, kNameAlphabet) + ext;
}

std::unique_ptr<std::istream> NewBytesStream(std::shared_ptr<const std::string> bytes) {
  return std::make_unique<SharedBytesStream>(std::move(bytes));
}

std::shared_ptr<const FileReader> NewBytesReader(std::string bytes) {
  return std::make_shared<BytesReader>(std::move(bytes));
}

std::shared_ptr<const FileReader> NewFuncReader(OpenFunc open) {
  return std::make_shared<FuncReader>(std::move(open));
}

FilePtr NewFileFromBytes(std::string bytes, std::string_view originalName) {
  auto f = std::make_shared<File>();
  // Must be read before `bytes` is moved into the reader on the next line.
  f->Size = static_cast<int64_t>(bytes.size());
  f->Reader = std::make_shared<BytesReader>(std::move(bytes));
  f->OriginalName = std::string(originalName);
  f->Name = normalizeFileName(originalName, f->Reader.get());
  return f;
}

Result<FilePtr> NewFileFromPath(std::string path, std::string_view originalName) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. Size is taken now while
  // the content is read at each Open, so a file that changes later no longer agrees with it.
  if (::stat(path.c_str(), &st) != 0) return fail(osutils::detail::sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("stat " + path + ": not a regular file");
  auto f = std::make_shared<File>();
  f->Size = static_cast<int64_t>(st.st_size);
  f->OriginalName = originalName.empty() ? osutils::BaseName(path) : std::string(originalName);
  // `path` is moved away here, so the base name has to be taken from it first.
  f->Reader = std::make_shared<PathReader>(std::move(path));
  f->Name = normalizeFileName(f->OriginalName, f->Reader.get());
  return FilePtr(std::move(f));
}

Any fileToAny(FilePtr file) { return Any(Any::Object(std::make_shared<const FileObject>(std::move(file)))); }

FilePtr fileFromAny(const Any& value) {
  // A value of another kind yields null, and so does a FileObject that holds a null file; callers
  // cannot tell the two apart.
  const auto* obj = value.ifObject<FileObject>();
  return obj ? obj->file() : nullptr;
}

}  // namespace qs::filesystem
