// The attribute sidecars: one JSON object and a line feed in the file
// "<object>.attrs". Data directories written earlier must stay readable, so
// the keys and their order are fixed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/json/value.hpp>

#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/osutils/durable.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::fileblob::detail {

namespace sidecar_detail {

constexpr std::string_view kCacheControl = "user.cache_control";
constexpr std::string_view kContentDisposition = "user.content_disposition";
constexpr std::string_view kContentEncoding = "user.content_encoding";
constexpr std::string_view kContentLanguage = "user.content_language";
constexpr std::string_view kContentType = "user.content_type";
constexpr std::string_view kMetadata = "user.metadata";
constexpr std::string_view kMD5 = "md5";

// A null leaves `out` as it was, which is empty unless an earlier duplicate set it. Any other type
// is an error that names the key.
Status readText(const boost::json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return fail("json: cannot unmarshal " + std::string(json::kindName(v)) + " into " + std::string(key));
  out = std::string(v.get_string());
  return ok();
}

}  // namespace sidecar_detail

// Every key is written even when its value is empty, so the layout of the line does not depend on
// the attributes.
std::string encodeXAttrs(const XAttrs& attrs) {
  namespace d = sidecar_detail;
  json::Writer w;
  w.beginObject();
  w.key(d::kCacheControl);
  w.string(attrs.CacheControl);
  w.key(d::kContentDisposition);
  w.string(attrs.ContentDisposition);
  w.key(d::kContentEncoding);
  w.string(attrs.ContentEncoding);
  w.key(d::kContentLanguage);
  w.string(attrs.ContentLanguage);
  w.key(d::kContentType);
  w.string(attrs.ContentType);
  w.key(d::kMetadata);
  // An empty map becomes null and not {}; decodeXAttrs reads both as no metadata.
  if (attrs.Metadata.empty()) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [k, v] : attrs.Metadata) {  // the map is sorted
      w.key(k);
      w.string(v);
    }
    w.endObject();
  }
  w.key(d::kMD5);
  if (attrs.MD5.empty()) {
    w.null();
  } else {
    // The digest is raw bytes, which need not be valid text in JSON, hence the base64.
    w.string(security::base64Encode(attrs.MD5, security::Base64::Std));
  }
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

// One bad value fails the whole sidecar; no partly filled attributes are returned.
Result<XAttrs> decodeXAttrs(std::string_view text) {
  namespace d = sidecar_detail;
  QS_ASSIGN_OR_RETURN(boost::json::value doc, json::parse(text));
  if (!doc.is_object()) return fail("json: cannot unmarshal " + std::string(json::kindName(doc)) + " into xattrs");
  XAttrs out;
  // Later duplicates win, keys match regardless of case.
  for (const auto& member : doc.get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& v = member.value();
    if (textfmt::equalFoldAscii(key, d::kCacheControl)) {
      QS_TRY(d::readText(v, key, out.CacheControl));
    } else if (textfmt::equalFoldAscii(key, d::kContentDisposition)) {
      QS_TRY(d::readText(v, key, out.ContentDisposition));
    } else if (textfmt::equalFoldAscii(key, d::kContentEncoding)) {
      QS_TRY(d::readText(v, key, out.ContentEncoding));
    } else if (textfmt::equalFoldAscii(key, d::kContentLanguage)) {
      QS_TRY(d::readText(v, key, out.ContentLanguage));
    } else if (textfmt::equalFoldAscii(key, d::kContentType)) {
      QS_TRY(d::readText(v, key, out.ContentType));
    } else if (textfmt::equalFoldAscii(key, d::kMetadata)) {
      // Cleared before the null check, so a later duplicate replaces the map and does not merge
      // into it: "user.metadata" with {"a":"1"} followed by "User.Metadata" with {"b":"2"} leaves
      // only "b", and a null leaves nothing.
      out.Metadata.clear();
      if (v.is_null()) continue;
      if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(json::kindName(v)) + " into " + std::string(key));
      for (const auto& item : v.get_object()) {
        std::string value;
        // `value` is new for each item, so a null item is stored as an empty string. An error
        // names the metadata key, not the item's.
        QS_TRY(d::readText(item.value(), key, value));
        out.Metadata.insert_or_assign(std::string(item.key()), std::move(value));
      }
    } else if (textfmt::equalFoldAscii(key, d::kMD5)) {
      out.MD5.clear();
      if (v.is_null()) continue;
      std::string encoded;
      QS_TRY(d::readText(v, key, encoded));
      // Turns the text back into the raw bytes that encodeXAttrs started from; text that does not
      // decode is an error.
      QS_ASSIGN_OR_RETURN(out.MD5, security::base64Decode(encoded, security::Base64::Std));
    }
  }
  return out;
}

Result<XAttrs> getAttrs(const std::string& path) {
  const std::string sidecar = path + std::string(kAttrsExt);
  std::ifstream in(sidecar, std::ios::binary);
  if (!in.is_open()) {
    // Read at once, before another call can change it.
    const int err = errno;
    // Only a sidecar that is not there gives the default. Any other failure, such as a denied
    // open, is returned, so stored attributes are not silently replaced by it.
    if (err == ENOENT || err == ENOTDIR) {
      XAttrs none;
      none.ContentType = "application/octet-stream";
      return none;
    }
    return fail(pathError("open", sidecar, err));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(pathError("read", sidecar, errno ? errno : EIO));
  // The line feed (and any blank) after the object is no part of it.
  std::string content = std::move(text).str();
  // With "{...}\n" the parser gets just "{...}". Only trailing characters are dropped.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
    content.pop_back();
  }
  return decodeXAttrs(content);
}

// The steps run in a fixed order: write, sync, close, rename. Until the rename, a failure leaves
// the sidecar already in place untouched.
Status setAttrs(const std::string& path, const XAttrs& attrs, mode_t mode) {
  // Through a synced temporary file: replacing the sidecar of an existing
  // object in place could leave it cut short by a crash, and the object
  // unreadable with it.
  const std::string sidecar = path + std::string(kAttrsExt);
  // Placed beside the target whatever the driver's options say, since a rename cannot cross file
  // systems.
  QS_ASSIGN_OR_RETURN(TempFile temp, createTemp(sidecar, true, mode));
  // Shared exit for every failure below. The caller builds its error first, so the close and
  // unlink here cannot disturb the errno it reports.
  const auto discard = [&](Error err) -> Status {
    if (temp.fd >= 0) ::close(temp.fd);
    ::unlink(temp.path.c_str());
    return fail(std::move(err));
  };
  const std::string text = encodeXAttrs(attrs);
  std::string_view rest = text;
  // A write may take only part of the text: if 200 of 300 bytes are accepted, the next round sends
  // the remaining 100. An interrupted call is repeated with nothing removed.
  while (!rest.empty()) {
    const ssize_t n = ::write(temp.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(pathError("write", temp.path, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename, or after a power cut the final name could point at content that
  // never reached the disk.
  if (auto synced = osutils::SyncFile(temp.fd, temp.path); !synced) return discard(synced.error());
  // The descriptor becomes -1 before the result is known, so discard does not close it a second
  // time.
  if (::close(std::exchange(temp.fd, -1)) != 0) return discard(pathError("close", temp.path, errno));
  // The directory is synced once the object itself is renamed beside it.
  if (auto renamed = osutils::RenameEntry(temp.path, sidecar); !renamed) return discard(renamed.error());
  return ok();
}

}  // namespace qs::filesystem::fileblob::detail
