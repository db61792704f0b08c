/*
 * Finds a content's MIME type with libmagic and maps types to their other names and file
 * extensions. Detection cuts the content to its first bytes and asks a shared handle that is
 * opened on first use and locked for each call. The extension lookup first tries the fixed tables,
 * going through the aliases of the type, and asks a second libmagic handle only when they have no
 * answer and content was given. Names are compared in the lower-cased, parameter-free form that
 * mediaTypeOf produces.
 */
#include "framework/tools/filesystem/mime.h"

#include <magic.h>

#include <array>
#include <mutex>
#include <utility>

namespace qs::filesystem {

namespace {

// One libmagic handle per flag set, loaded on first use. A handle is not
// safe for concurrent use, so each is guarded by its own lock.
class MagicHandle {
 public:
  explicit MagicHandle(int flags) : flags_(flags) {}
  ~MagicHandle() {
    if (cookie_) magic_close(cookie_);
  }
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;

  // Opens and loads the database on the first call, then reuses it. The lock covers the loading as
  // well, so two first callers don't both open it.
  Result<std::string> describe(std::string_view content) {
    std::lock_guard lock(mu_);
    if (!cookie_) {
      cookie_ = magic_open(flags_);
      if (!cookie_) return fail("mime: cannot open the type database");
      if (magic_load(cookie_, nullptr) != 0) {
        // The text is copied before the close, because it belongs to the handle.
        std::string why = magic_error(cookie_) ? magic_error(cookie_) : "unknown error";
        magic_close(cookie_);
        // Reset so that the next call tries to load again and the destructor doesn't close the
        // handle twice.
        cookie_ = nullptr;
        return fail("mime: cannot load the type database: " + why);
      }
    }
    const char* out = magic_buffer(cookie_, content.data(), content.size());
    if (!out) {
      const char* why = magic_error(cookie_);
      return fail(std::string("mime: ") + (why ? why : "detection failed"));
    }
    // Copied while the lock is held: the buffer belongs to the handle, and the next call on it may
    // overwrite the text.
    return std::string(out);
  }

 private:
  int flags_;
  std::mutex mu_;
  magic_t cookie_ = nullptr;  // guarded by mu_
};

MagicHandle& mimeHandle() {
  // Allocated once and never deleted, so it stays usable for code that still runs while the
  // program shuts down. MAGIC_ERROR makes libmagic report system errors as failures rather than as
  // part of the description.
  static auto* handle = new MagicHandle(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_ERROR);
  return *handle;
}

MagicHandle& extensionHandle() {
  // A handle of its own, as the flags are fixed when it is opened and this one answers with
  // extensions instead of types.
  static auto* handle = new MagicHandle(MAGIC_EXTENSION | MAGIC_ERROR);
  return *handle;
}

// Changes A to Z only and doesn't depend on the locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Groups of names for one type; the first is what the sniffer reports.
constexpr std::array<std::array<std::string_view, 4>, 22> kAliases = {{
    {"application/zip", "application/x-zip", "application/x-zip-compressed", ""},
    {"application/gzip", "application/x-gzip", "", ""},
    {"application/x-7z-compressed", "", "", ""},
    {"application/x-rar", "application/x-rar-compressed", "application/vnd.rar", ""},
    {"application/x-bzip2", "application/x-bzip", "", ""},
    {"application/x-tar", "application/tar", "", ""},
    {"application/pdf", "application/x-pdf", "", ""},
    {"application/json", "text/json", "", ""},
    {"text/xml", "application/xml", "", ""},
    {"text/javascript", "application/javascript", "application/x-javascript", ""},
    {"text/x-shellscript", "application/x-sh", "text/x-sh", ""},
    {"text/csv", "application/csv", "", ""},
    {"text/rtf", "application/rtf", "", ""},
    {"image/jpeg", "image/jpg", "image/pjpeg", ""},
    {"image/bmp", "image/x-bmp", "image/x-ms-bmp", ""},
    {"image/vnd.microsoft.icon", "image/x-icon", "", ""},
    {"image/svg+xml", "image/svg", "", ""},
    {"audio/mpeg", "audio/x-mpeg", "audio/mp3", "audio/x-mp3"},
    {"audio/x-wav", "audio/wav", "audio/wave", "audio/vnd.wave"},
    {"audio/x-flac", "audio/flac", "", ""},
    {"video/x-msvideo", "video/avi", "video/msvideo", ""},
    {"font/sfnt", "font/ttf", "application/x-font-ttf", "font/otf"},
}};

// One name per alias group is enough, since the lookup tries the aliases too. Keep the array size
// equal to the number of entries: a spare row would have an empty name, which matches an empty
// type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kExtensions = {{
    {"image/png", ".png"},          {"image/jpeg", ".jpg"},           {"image/gif", ".gif"},
    {"image/webp", ".webp"},        {"image/svg+xml", ".svg"},        {"image/bmp", ".bmp"},
    {"image/tiff", ".tiff"},        {"image/heic", ".heic"},          {"image/avif", ".avif"},
    {"image/vnd.microsoft.icon", ".ico"}, {"application/pdf", ".pdf"}, {"application/zip", ".zip"},
    {"application/gzip", ".gz"},    {"application/x-tar", ".tar"},    {"application/json", ".json"},
    {"application/x-7z-compressed", ".7z"}, {"text/plain", ".txt"},   {"text/html", ".html"},
    {"text/csv", ".csv"},           {"text/xml", ".xml"},             {"text/javascript", ".js"},
    {"text/css", ".css"},           {"audio/mpeg", ".mp3"},           {"audio/x-wav", ".wav"},
    {"audio/ogg", ".ogg"},          {"audio/x-flac", ".flac"},        {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},        {"video/quicktime", ".mov"},      {"video/x-msvideo", ".avi"},
    {"application/x-sqlite3", ".sqlite"}, {"font/woff2", ".woff2"},
}};

}  // namespace

std::string mediaTypeOf(std::string_view mimeText) {
  const size_t semi = mimeText.find(';');
  // Without a semicolon the position is npos, and the whole text is taken.
  std::string out(trimBlanks(mimeText.substr(0, semi)));
  for (char& c : out) c = asciiLower(c);
  return out;
}

Result<std::string> DetectMimeType(std::string_view content) {
  if (content.size() > kMimeSniffBytes) content = content.substr(0, kMimeSniffBytes);
  QS_ASSIGN_OR_RETURN(std::string mime, mimeHandle().describe(content));
  // Binary content carries no meaningful charset.
  constexpr std::string_view kBinary = "; charset=binary";
  // For example, "image/png; charset=binary" becomes "image/png", while "text/plain;
  // charset=utf-8" stays as it is.
  if (mime.ends_with(kBinary)) mime.resize(mime.size() - kBinary.size());
  if (mime.empty()) return std::string("application/octet-stream");
  return mime;
}

Result<std::string> DetectMimeTypeOfStream(std::istream& in) {
  std::string head(kMimeSniffBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Content shorter than the buffer sets the end and fail flags, which is normal; only a broken
  // stream is an error.
  if (in.bad()) return fail("mime: cannot read the content");
  // Cuts off the zero bytes that were not filled, which would otherwise be sniffed as content.
  head.resize(static_cast<size_t>(in.gcount()));
  return DetectMimeType(head);
}

// The type asked for comes first, then the rest of its group in table order: "application/x-zip"
// gives itself, "application/zip" and "application/x-zip-compressed". An unknown type gives only
// itself.
std::vector<std::string> mimeTypeAliases(std::string_view mimeText) {
  const std::string type = mediaTypeOf(mimeText);
  std::vector<std::string> out{type};
  for (const auto& group : kAliases) {
    bool member = false;
    // The empty strings only pad the rows and must not match an empty type.
    for (std::string_view name : group) member = member || (!name.empty() && name == type);
    if (!member) continue;
    for (std::string_view name : group) {
      if (!name.empty() && name != type) out.emplace_back(name);
    }
    break;
  }
  return out;
}

std::string extensionOfMimeType(std::string_view mimeText, std::string_view content) {
  // Going through the aliases lets "image/jpg" find the entry of "image/jpeg" and return ".jpg".
  for (const std::string& type : mimeTypeAliases(mimeText)) {
    for (const auto& [name, ext] : kExtensions) {
      if (name == type) return std::string(ext);
    }
  }
  // Types without a table entry, such as "font/ttf", get an extension only if the caller passes
  // content.
  if (content.empty()) return {};
  if (content.size() > kMimeSniffBytes) content = content.substr(0, kMimeSniffBytes);
  auto described = extensionHandle().describe(content);
  if (!described || described->empty() || described->starts_with("???")) return {};
  const size_t slash = described->find('/');
  std::string ext = ".";
  // libmagic lists the possible extensions separated by slashes, and the first is taken:
  // "jpeg/jpg/jpe" would give ".jpeg".
  ext += described->substr(0, slash);
  return ext;
}

}  // namespace qs::filesystem
