/*
 * Keeps objects and unfinished uploads in two maps and answers requests from them through a
 * FakeS3Server. Each request enters at handle, which takes the mutex, decodes the key and picks
 * the operation from the method, query and headers, passing listings and upload steps on to list
 * and multipart. Those two expect the mutex to be held already. An upload collects its parts apart
 * from the objects, and becomes visible as an object when it is completed.
 */
#pragma once

// Tests only: an S3-compatible bucket held in memory behind the scripted
// loopback server, for the drivers' conformance suite. It answers the part
// of the REST interface the driver uses as S3 documents it: objects with
// their content headers and metadata, HEAD, GET with one byte range,
// PUT, server-side copy, DELETE (idempotent), ListObjectsV2 with prefix,
// delimiter, max-keys and continuation tokens in key order, and multipart
// uploads. Signatures are not checked.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/md5.h"
#include "framework/tools/filesystem/s3/escape.h"
#include "framework/tools/filesystem/s3/fake_s3_server_test_support.h"
#include "framework/tools/filesystem/s3/xml.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3::testing {

class MemoryS3Server {
 public:
  explicit MemoryS3Server(std::string bucket) : bucket_(std::move(bucket)) {}

  [[nodiscard]] std::string endpoint() const { return server_.endpoint(); }
  [[nodiscard]] const std::string& bucket() const { return bucket_; }
  [[nodiscard]] size_t objectCount() const {
    std::lock_guard lock(mu_);
    return objects_.size();
  }

 private:
  struct Object {
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;  // content headers and x-amz-meta-*
    std::string ETag;
  };

  // Two digits for each byte, so 0x0a gives "0a" and not "a".
  static std::string hex(std::string_view raw) {
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
  }

  // Picks the request headers that stay with an object and come back on GET and HEAD; the others,
  // such as Host, are dropped.
  static bool stored(std::string_view name) {
    const std::string lower = textfmt::toLowerAscii(name);
    return lower == "content-type" || lower == "cache-control" || lower == "content-disposition" ||
           lower == "content-encoding" || lower == "content-language" || lower.starts_with("x-amz-meta-");
  }

  static Object objectOf(const RecordedRequest& r, std::string body) {
    Object o;
    for (const auto& [k, v] : r.Headers) {
      if (stored(k)) o.Headers.emplace_back(k, v);
    }
    blob::Md5Hash h;
    // The body must be hashed before it is moved into the object below.
    h.Update(body);
    o.ETag = "\"" + hex(h.Sum()) + "\"";
    o.Body = std::move(body);
    return o;
  }

  static FakeResponse notFound(bool head) {
    // A HEAD answer carries no error document, so the status alone tells that the key is missing.
    if (head) return {404, {}, ""};
    return {404, {}, errorDocument("NoSuchKey", "The specified key does not exist.")};
  }

  static std::string param(const QueryParams& q, std::string_view name) {
    for (const auto& [k, v] : q) {
      if (k == name) return v;
    }
    return {};
  }

  // Needed for names sent without a value, such as "uploads", where param gives "" just as for an
  // absent one.
  static bool hasParam(const QueryParams& q, std::string_view name) {
    for (const auto& [k, v] : q) {
      if (k == name) return true;
    }
    return false;
  }

  // The lock is held for the whole call, so requests take effect one after the other although they
  // arrive on separate threads. The order of the checks matters, as several operations share a
  // method and differ in the query or a header.
  FakeResponse handle(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    const QueryParams q = parseQuery(r.Query());
    const std::string prefix = "/" + bucket_ + "/";
    const std::string rawPath = r.Path();
    if (!rawPath.starts_with(prefix)) return {404, {}, errorDocument("NoSuchBucket", "no such bucket")};
    // The bucket was matched on the raw path; the key is decoded after that, so "a%2Fb" and "a/b"
    // name the same object.
    std::optional<std::string> key = unescapePath(rawPath.substr(prefix.size()));
    if (!key) return {400, {}, errorDocument("InvalidURI", "bad escape")};

    if (key->empty() && r.Method == "GET" && param(q, "list-type") == "2") return list(q);
    if (r.Method == "POST" && hasParam(q, "uploads")) {
      const std::string id = "upload-" + std::to_string(++nextUpload_);
      // The headers come with this first request, so they are kept here for the finished object;
      // the empty body and its ETag are replaced on completion.
      uploads_[id] = Upload{*key, objectOf(r, ""), {}};
      return {200, {}, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>"};
    }
    // Must come before the plain PUT and DELETE below, or a part would overwrite the object and an
    // abort would delete it.
    if (hasParam(q, "uploadId")) return multipart(r, q, *key);

    // Tested before the plain PUT, which would store the copy request's own body under the key.
    if (r.Method == "PUT" && r.HasHeader("x-amz-copy-source")) {
      std::optional<std::string> source = unescapePath(r.Header("x-amz-copy-source"));
      // The source has the form "bucket/key", without a leading slash, and must lie in this
      // bucket.
      if (!source || !source->starts_with(bucket_ + "/")) return {400, {}, errorDocument("InvalidArgument", "source")};
      auto it = objects_.find(source->substr(bucket_.size() + 1));
      if (it == objects_.end()) return notFound(false);
      // Body, headers and ETag are taken over from the source. Inserting into a map leaves its
      // iterators valid, so "it" can still be used below.
      objects_[*key] = it->second;
      return {200, {}, "<CopyObjectResult><ETag>" + xmlEscapeText(it->second.ETag) + "</ETag></CopyObjectResult>"};
    }
    if (r.Method == "PUT") {
      objects_[*key] = objectOf(r, r.Body);
      return {200, {{"ETag", objects_[*key].ETag}}, ""};
    }
    if (r.Method == "DELETE") {
      // Erasing an absent key does nothing, and the answer is 204 either way.
      objects_.erase(*key);
      return {204, {}, ""};
    }
    // GET and HEAD end up here. HEAD gets the full body too, from which FakeS3Server works out the
    // length before leaving the bytes out.
    auto it = objects_.find(*key);
    if (it == objects_.end()) return notFound(r.Method == "HEAD");
    const Object& o = it->second;
    FakeResponse resp{200, o.Headers, o.Body};
    resp.Headers.emplace_back("ETag", o.ETag);
    resp.Headers.emplace_back("Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT");
    const std::string range = r.Header("Range");
    if (!range.empty() && r.Method == "GET") {
      const size_t dash = range.find('-');
      const int64_t size = static_cast<int64_t>(o.Body.size());
      // Skips the six characters of "bytes=". For "bytes=2-5" the dash is at 7, so first is 2 and
      // last is 5; "bytes=2-" has nothing after the dash and runs to the last byte.
      const int64_t first = std::stoll(range.substr(6, dash - 6));
      int64_t last = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) : size - 1;
      // An empty object fails here for any start, as size is 0.
      if (first >= size) return {416, {}, errorDocument("InvalidRange", "The requested range is not satisfiable")};
      // An end past the data is cut back: "bytes=2-9" on 4 bytes gives last = 3, two bytes and
      // "bytes 2-3/4".
      last = std::min(last, size - 1);
      resp.Status = 206;
      resp.Body = o.Body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      resp.Headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    }
    return resp;
  }

  // Walks the keys in map order and builds one page. A key or a common prefix counts as one entry,
  // and the token for the next page is the last entry returned. With "a/1", "a/2" and "b",
  // delimiter "/" and one entry a page, page one returns "a/" with the token "a/", and page two
  // skips both "a/" keys and returns "b".
  FakeResponse list(const QueryParams& q) {
    const std::string prefix = param(q, "prefix");
    const std::string delimiter = param(q, "delimiter");
    const std::string token = param(q, "continuation-token");
    const std::string maxKeysText = param(q, "max-keys");
    const size_t maxKeys = maxKeysText.empty() ? 1000 : std::stoul(maxKeysText);
    std::string contents, prefixes, next;
    size_t count = 0;
    bool truncated = false;
    std::string lastPrefix;
    // upper_bound starts after the token, so the last key returned is not repeated.
    for (auto it = token.empty() ? objects_.begin() : objects_.upper_bound(token); it != objects_.end(); ++it) {
      const std::string& k = it->first;
      if (!k.starts_with(prefix)) continue;
      // Keys under a common prefix already returned on an earlier page.
      if (!token.empty() && !delimiter.empty() && token.ends_with(delimiter) && k.starts_with(token)) continue;
      std::string entry;
      // The search starts behind the prefix, so its own delimiters do not count: with prefix "a/"
      // the key "a/b/c" falls under "a/b/".
      if (const size_t d = delimiter.empty() ? std::string::npos : k.find(delimiter, prefix.size());
          d != std::string::npos) {
        const std::string cp = k.substr(0, d + delimiter.size());
        // Keys under one prefix are neighbours in the sorted map, so remembering the last prefix
        // is enough. This comes before the limit check, so further keys of a group already
        // returned do not mark the page as truncated.
        if (cp == lastPrefix) continue;
        if (count == maxKeys) {
          truncated = true;
          break;
        }
        lastPrefix = cp;
        prefixes += "<CommonPrefixes><Prefix>" + xmlEscapeText(cp) + "</Prefix></CommonPrefixes>";
        next = cp;
      } else {
        // The limit is tested when one more entry is due, so a listing that fits exactly is not
        // truncated.
        if (count == maxKeys) {
          truncated = true;
          break;
        }
        contents += "<Contents><Key>" + xmlEscapeText(k) + "</Key><LastModified>2024-01-02T03:04:05.000Z" +
                    "</LastModified><ETag>" + xmlEscapeText(it->second.ETag) + "</ETag><Size>" +
                    std::to_string(it->second.Body.size()) + "</Size></Contents>";
        next = k;
      }
      ++count;
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>" + bucket_ +
                       "</Name><KeyCount>" + std::to_string(count) + "</KeyCount><IsTruncated>" +
                       (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) body += "<NextContinuationToken>" + xmlEscapeText(next) + "</NextContinuationToken>";
    body += contents + prefixes + "</ListBucketResult>";
    return {200, {}, body};
  }

  // Serves the later steps of an upload: PUT stores a part, DELETE drops the upload, and other
  // methods are taken as completion. The key must be the one the upload was started with.
  FakeResponse multipart(const RecordedRequest& r, const QueryParams& q, const std::string& key) {
    auto up = uploads_.find(param(q, "uploadId"));
    if (up == uploads_.end() || up->second.Key != key) return {404, {}, errorDocument("NoSuchUpload", "no upload")};
    if (r.Method == "PUT") {
      const int n = std::stoi(param(q, "partNumber"));
      // Sending a part number again replaces the earlier bytes.
      up->second.Parts[n] = r.Body;
      return {200, {{"ETag", "\"part-" + std::to_string(n) + "\""}}, ""};
    }
    if (r.Method == "DELETE") {
      uploads_.erase(up);
      return {204, {}, ""};
    }
    Result<XMLNode> doc = parseXMLRoot(r.Body, "CompleteMultipartUpload");
    if (!doc) return {400, {}, errorDocument("MalformedXML", doc.error().message())};
    std::string body;
    int last = 0;
    for (const XMLNode& part : doc->Children) {
      const int n = std::stoi(part.ChildText("PartNumber"));
      auto p = up->second.Parts.find(n);
      // Part numbers must rise strictly and have been stored: 1, 3 is accepted, while 2, 2 and 3,
      // 1 are refused. A refused completion leaves the upload in place, so it can be tried again.
      if (n <= last || p == up->second.Parts.end()) return {400, {}, errorDocument("InvalidPart", "part")};
      body += p->second;
      last = n;
    }
    // Starts from the headers saved at the beginning; parts that were stored but not listed are
    // left out of the body.
    Object o = up->second.Meta;
    o.Body = std::move(body);
    // The tag is fixed text plus the number of listed parts, so two parts give one ending in "-2";
    // it does not depend on the content.
    o.ETag = "\"0123456789abcdef0123456789abcdef-" + std::to_string(doc->Children.size()) + "\"";
    objects_[key] = std::move(o);
    // With the upload gone, a second completion gets NoSuchUpload.
    uploads_.erase(up);
    return {200, {}, "<CompleteMultipartUploadResult/>"};
  }

  struct Upload {
    std::string Key;
    Object Meta;  // the headers given at the start
    std::map<int, std::string> Parts;
  };

  std::string bucket_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;  // guarded by mu_
  std::map<std::string, Upload> uploads_;  // guarded by mu_
  int nextUpload_ = 0;                     // guarded by mu_
  // Must stay the last member. Its constructor starts the thread whose requests use the fields
  // above, so they have to exist first; and as it is destroyed first, its threads are joined
  // before the maps and the mutex go away.
  FakeS3Server server_{[this](const RecordedRequest& r) { return handle(r); }};
};

}  // namespace qs::filesystem::s3::testing
