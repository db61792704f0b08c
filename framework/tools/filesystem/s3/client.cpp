/*
 * Talks to an S3-compatible object store over HTTP. An operation builds a request from a key or
 * query, lets the caller's options change it, and then has it signed and sent; the answer is read
 * from its headers or its XML body. The options must run before signing, so that the signature is
 * made over the final request. Statuses from 400 up become errors in one place, so the operations
 * deal only with successful answers. Apart from the download, whose body goes to the caller, the
 * operations close the response body themselves.
 */
#include "framework/tools/filesystem/s3/client.h"

#include <charconv>

#include <fmt/format.h>

#include "framework/tools/filesystem/s3/curl_transport.h"
#include "framework/tools/filesystem/s3/escape.h"
#include "framework/tools/filesystem/s3/response_error.h"
#include "framework/tools/filesystem/s3/signer.h"
#include "framework/tools/filesystem/s3/xml.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3 {

namespace client_detail {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// Accepts the text only if all of it is a number: "12" gives 12, while "", "12a", " 12" and values
// too large for 64 bits give nothing.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Numbers, flags and times of an XML answer: blanks around them are
// ignored and an empty element reads as zero; anything else malformed is
// an error, as the document does not say what it claims.
Result<int64_t> xmlInt(const XMLNode& parent, std::string_view name) {
  // For example, " 12 " reads as 12, a missing or empty element as 0, and "12a" is an error that
  // names the element.
  const std::string text(textfmt::trimSpace(parent.ChildText(name)));
  if (text.empty()) return int64_t{0};
  std::optional<int64_t> v = parseInt(text);
  if (!v) return fail(fmt::format("parsing <{}>: invalid integer {}", name, textfmt::quote(text)));
  return *v;
}

Result<bool> xmlBool(const XMLNode& parent, std::string_view name) {
  const std::string text(textfmt::trimSpace(parent.ChildText(name)));
  // Only these spellings count as false and the ones below as true; something like "yes" is an
  // error rather than a silent false.
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  return fail(fmt::format("parsing <{}>: invalid boolean {}", name, textfmt::quote(text)));
}

Result<TimePoint> xmlTime(const XMLNode& parent, std::string_view name) {
  const std::string text(textfmt::trimSpace(parent.ChildText(name)));
  // An absent time is the default TimePoint, which callers must take as "not given".
  if (text.empty()) return TimePoint{};
  std::optional<TimePoint> t = parseRFC3339(text);
  if (!t) return fail(fmt::format("parsing <{}>: invalid time {}", name, textfmt::quote(text)));
  return *t;
}

// Reads one listed object. Owner and RestoreStatus are optional and keep their defaults when
// absent, but a malformed number, flag or time fails the entry.
Result<ListObjectContent> readContent(const XMLNode& n) {
  ListObjectContent c;
  if (const XMLNode* owner = n.Child("Owner")) {
    c.Owner.DisplayName = owner->ChildText("DisplayName");
    c.Owner.ID = owner->ChildText("ID");
  }
  c.ChecksumAlgorithm = n.ChildText("ChecksumAlgorithm");
  c.ETag = n.ChildText("ETag");
  c.Key = n.ChildText("Key");
  c.StorageClass = n.ChildText("StorageClass");
  QS_ASSIGN_OR_RETURN(c.LastModified, xmlTime(n, "LastModified"));
  if (const XMLNode* restore = n.Child("RestoreStatus")) {
    QS_ASSIGN_OR_RETURN(c.RestoreStatus.RestoreExpiryDate, xmlTime(*restore, "RestoreExpiryDate"));
    QS_ASSIGN_OR_RETURN(c.RestoreStatus.IsRestoreInProgress, xmlBool(*restore, "IsRestoreInProgress"));
  }
  QS_ASSIGN_OR_RETURN(c.Size, xmlInt(n, "Size"));
  return c;
}

Result<ListObjectsResponse> readListing(const XMLNode& root) {
  ListObjectsResponse out;
  out.EncodingType = root.ChildText("EncodingType");
  out.Name = root.ChildText("Name");
  out.Prefix = root.ChildText("Prefix");
  out.Delimiter = root.ChildText("Delimiter");
  out.ContinuationToken = root.ChildText("ContinuationToken");
  out.NextContinuationToken = root.ChildText("NextContinuationToken");
  out.StartAfter = root.ChildText("StartAfter");
  // CommonPrefixes and Contents may occur many times, so the children are walked in document order
  // instead of being looked up by name. One bad entry fails the whole listing, so a caller never
  // takes a partial one for complete.
  for (const XMLNode& child : root.Children) {
    if (child.Name == "CommonPrefixes") {
      out.CommonPrefixes.push_back({child.ChildText("Prefix")});
    } else if (child.Name == "Contents") {
      QS_ASSIGN_OR_RETURN(ListObjectContent c, readContent(child));
      out.Contents.push_back(std::move(c));
    }
  }
  QS_ASSIGN_OR_RETURN(out.KeyCount, xmlInt(root, "KeyCount"));
  QS_ASSIGN_OR_RETURN(out.MaxKeys, xmlInt(root, "MaxKeys"));
  QS_ASSIGN_OR_RETURN(out.IsTruncated, xmlBool(root, "IsTruncated"));
  return out;
}

// The whole body, closed in any case.
Result<std::string> drain(Response& resp) {
  // Kept in a variable so that the body is closed before a read error is returned.
  Result<std::string> body = ReadAll(*resp.Body);
  (void)resp.Body->Close();
  return body;
}

}  // namespace client_detail

// Fills the fields from the response headers. It can't fail: a missing or malformed Last-Modified
// becomes the default time and a bad Content-Length becomes 0.
void HeadObjectResponse::load(const Headers& headers) {
  for (const auto& [name, value] : headers.All()) {
    // Header names don't depend on case, so the name is lower-cased before the prefix is compared:
    // "X-Amz-Meta-Color: red" is stored as "color" with the value "red".
    std::string lower = textfmt::toLowerAscii(name);
    if (!lower.starts_with(client_detail::kMetaPrefix)) continue;
    // If two headers give the same name, the first one stays.
    Metadata.try_emplace(lower.substr(client_detail::kMetaPrefix.size()), value);
  }
  LastModified = parseRFC1123(headers.Get("Last-Modified")).value_or(TimePoint{});
  CacheControl = headers.Get("Cache-Control");
  ContentDisposition = headers.Get("Content-Disposition");
  ContentEncoding = headers.Get("Content-Encoding");
  ContentLanguage = headers.Get("Content-Language");
  ContentType = headers.Get("Content-Type");
  ContentRange = headers.Get("Content-Range");
  ETag = headers.Get("ETag");
  ContentLength = client_detail::parseInt(headers.Get("Content-Length")).value_or(0);
}

std::string ListParams::Encode() const {
  // Selects version 2 of the listing call, the one that pages with continuation tokens.
  QueryParams q{{"list-type", "2"}};
  if (!ContinuationToken.empty()) q.emplace_back("continuation-token", ContinuationToken);
  if (!Delimiter.empty()) q.emplace_back("delimiter", Delimiter);
  if (!Prefix.empty()) q.emplace_back("prefix", Prefix);
  if (!EncodingType.empty()) q.emplace_back("encoding-type", EncodingType);
  if (!StartAfter.empty()) q.emplace_back("start-after", StartAfter);
  if (FetchOwner) q.emplace_back("fetch-owner", "true");
  // Zero or less means no limit was asked for; the parameter is left out and the server uses its
  // own.
  if (MaxKeys > 0) q.emplace_back("max-keys", std::to_string(MaxKeys));
  return encodeForm(std::move(q));
}

Result<std::string> S3::URL(std::string_view path) const {
  std::string_view endpoint = Endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  // An endpoint without a scheme gets https; plain http has to be asked for.
  std::string_view scheme = "https";
  if (endpoint.starts_with("https://")) {
    endpoint.remove_prefix(8);
  } else if (endpoint.starts_with("http://")) {
    endpoint.remove_prefix(7);
    scheme = "http";
  }

  std::string_view fragment, query;
  // The fragment is cut off first, because a "?" after the "#" belongs to the fragment and doesn't
  // start a query.
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // Decoded and then escaped again, so a path that arrives already escaped isn't escaped twice.
  // The query and fragment are passed on as they are.
  std::optional<std::string> decoded = unescapePath(path);
  if (!decoded) return fail(fmt::format("invalid URL escape in {}", textfmt::quote(path)));
  std::string rest = escapePath(*decoded);
  if (!query.empty()) rest.append("?").append(query);
  if (!fragment.empty()) rest.append("#").append(fragment);
  // The formats below put in the slash before the path, so leading ones are dropped; a path of
  // slashes alone becomes empty.
  const size_t lead = rest.find_first_not_of('/');
  rest.erase(0, lead == std::string::npos ? rest.size() : lead);

  if (UsePathStyle) return fmt::format("{}://{}/{}/{}", scheme, endpoint, Bucket, rest);
  return fmt::format("{}://{}.{}/{}", scheme, Bucket, endpoint, rest);
}

// Only builds the request. Nothing is signed or sent until SignAndSend, which leaves room to add
// headers in between.
Result<Request> S3::NewRequest(const blob::Context& ctx, std::string_view method, std::string_view path,
                               std::string body) const {
  QS_ASSIGN_OR_RETURN(std::string url, URL(path));
  Request req;
  req.Method = std::string(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  req.Ctx = ctx;
  return req;
}

// Takes a request that is complete, as a change after signing could make the signature wrong. On
// success the body is still open and the caller has to close it; on an error status it is read and
// closed here.
Result<Response> S3::SignAndSend(Request req) const {
  signRequest(req, {AccessKey, SecretKey, Region});
  // A client set on the object is used first; the shared default serves the rest.
  std::shared_ptr<HTTPClient> client = Client ? Client : DefaultHTTPClient();
  QS_ASSIGN_OR_RETURN(Response resp, client->Do(std::move(req)));
  if (resp.StatusCode < 400) return resp;

  ResponseError re;
  re.Status = resp.StatusCode;
  Result<std::string> raw = client_detail::drain(resp);
  // Both errors are joined, so the HTTP status isn't lost when the body can't be read. The same
  // holds below for a body that isn't the expected XML.
  if (!raw) return fail(*Error::join({raw.error(), re.AsError()}));
  re.Raw = std::move(*raw);
  // An error may come without a body, as for a HEAD request; the status alone then describes it.
  if (!re.Raw.empty()) {
    Result<XMLNode> doc = parseXMLRoot(re.Raw, "Error");
    if (!doc) return fail(*Error::join({doc.error(), re.AsError()}));
    re.Code = doc->ChildText("Code");
    re.Message = doc->ChildText("Message");
    re.RequestId = doc->ChildText("RequestId");
    re.Resource = doc->ChildText("Resource");
  }
  return fail(re.AsError());
}

void applyOptions(Request& req, const RequestOptions& opts) {
  for (const RequestOption& opt : opts) {
    // Empty options are skipped, as calling an empty std::function throws.
    if (opt) opt(req);
  }
}

Result<GetObjectResponse> S3::GetObject(const blob::Context& ctx, std::string_view key,
                                        const RequestOptions& opts) const {
  QS_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "GET", key));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, SignAndSend(std::move(req)));
  GetObjectResponse out;
  out.load(resp.Header);
  // Handed over unread, so a large object isn't held in memory here; the caller reads and closes
  // it.
  out.Body = std::move(resp.Body);
  return out;
}

// Asks for the headers only, using the same loading code as GetObject.
Result<HeadObjectResponse> S3::HeadObject(const blob::Context& ctx, std::string_view key,
                                          const RequestOptions& opts) const {
  QS_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "HEAD", key));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, SignAndSend(std::move(req)));
  (void)resp.Body->Close();
  HeadObjectResponse out;
  out.load(resp.Header);
  return out;
}

Result<ListObjectsResponse> S3::ListObjects(const blob::Context& ctx, const ListParams& params,
                                            const RequestOptions& opts) const {
  // A path of just a query addresses the bucket itself: with Prefix "x" the request goes to the
  // bucket root with list-type=2 and prefix=x.
  std::string path = "?";
  path += params.Encode();
  QS_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "GET", path));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, SignAndSend(std::move(req)));
  QS_ASSIGN_OR_RETURN(std::string body, client_detail::drain(resp));
  // Requires the root element to be a listing, so another well-formed XML answer isn't read as an
  // empty one.
  QS_ASSIGN_OR_RETURN(XMLNode root, parseXMLRoot(body, "ListBucketResult"));
  return client_detail::readListing(root);
}

Result<CopyObjectResponse> S3::CopyObject(const blob::Context& ctx, std::string_view srcKey, std::string_view dstKey,
                                          const RequestOptions& opts) const {
  QS_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "PUT", dstKey));
  while (srcKey.starts_with('/')) srcKey.remove_prefix(1);
  std::string source = Bucket;
  source.append("/").append(srcKey);
  // The source travels in a header, so the request has no body and the server copies the data
  // itself.
  req.Header.Set("x-amz-copy-source", escapePathSegment(source));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, SignAndSend(std::move(req)));
  QS_ASSIGN_OR_RETURN(std::string body, client_detail::drain(resp));
  QS_ASSIGN_OR_RETURN(XMLNode root, parseXML(body));
  CopyObjectResponse out;
  out.ETag = root.ChildText("ETag");
  out.ChecksumType = root.ChildText("ChecksumType");
  out.ChecksumCRC32 = root.ChildText("ChecksumCRC32");
  out.ChecksumCRC32C = root.ChildText("ChecksumCRC32C");
  out.ChecksumCRC64NVME = root.ChildText("ChecksumCRC64NVME");
  out.ChecksumSHA1 = root.ChildText("ChecksumSHA1");
  out.ChecksumSHA256 = root.ChildText("ChecksumSHA256");
  QS_ASSIGN_OR_RETURN(out.LastModified, client_detail::xmlTime(root, "LastModified"));
  return out;
}

Status S3::DeleteObject(const blob::Context& ctx, std::string_view key, const RequestOptions& opts) const {
  QS_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "DELETE", key));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, SignAndSend(std::move(req)));
  (void)resp.Body->Close();
  // The status was already checked in SignAndSend, so getting here means that the server accepted
  // the delete.
  return ok();
}

Status S3::PutObject(const blob::Context& ctx, std::string_view key, std::string body,
                     const RequestOptions& opts) const {
  // Taken before the body is moved into the request, after which its size could no longer be
  // relied on.
  const size_t size = body.size();
  QS_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, "PUT", key, std::move(body)));
  req.Header.Set("Content-Length", std::to_string(size));
  // Applied after the length is set, so the options see the header and may change it.
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, SignAndSend(std::move(req)));
  (void)resp.Body->Close();
  return ok();
}

}  // namespace qs::filesystem::s3
