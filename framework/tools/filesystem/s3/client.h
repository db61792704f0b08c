#pragma once

// A small client for the objects of one bucket on S3-compatible storage.
// Every request is signed (signer.h) and sent through a replaceable
// transport; an answer with status 400 or more becomes a ResponseError
// (response_error.h) that carries the server's error document. Keys reach
// URL() as they are: callers that need safe keys escape them first (the
// blob driver does).
//
// The record is filled once and only read afterwards, so one client serves
// concurrent calls. Each call is bound to its context: it fails when the
// context is cancelled or past its deadline, and the transport bounds the
// connect and every wait for data on its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/context.h"
#include "framework/tools/filesystem/s3/http.h"
#include "framework/tools/filesystem/s3/wire_time.h"

namespace qs::filesystem::s3 {

// Called with the prepared request before it is signed; may only add or
// set headers. An empty function is skipped.
using RequestOption = std::function<void(Request&)>;
using RequestOptions = std::vector<RequestOption>;

// What a HEAD or GET answer says about an object.
struct HeadObjectResponse {
  // "x-amz-meta-<name>" headers: lower-cased <name> -> first value.
  std::map<std::string, std::string> Metadata;
  TimePoint LastModified{};  // TimePoint{} when missing or unreadable
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  std::string ContentRange;
  std::string ETag;  // as sent, quotes included
  int64_t ContentLength = 0;  // 0 when missing or malformed

  void load(const Headers& headers);
};

struct GetObjectResponse : HeadObjectResponse {
  std::unique_ptr<s3::Body> Body;  // the caller reads and closes it
};

// The query of a ListObjectsV2 request.
struct ListParams {
  std::string ContinuationToken;
  std::string Delimiter;
  std::string Prefix;
  std::string EncodingType;
  std::string StartAfter;
  int MaxKeys = 0;  // sent only when above 0
  bool FetchOwner = false;

  // Form-encoded, parameters sorted by name, "list-type=2" always.
  [[nodiscard]] std::string Encode() const;
};

struct ListObjectCommonPrefix {
  std::string Prefix;
};

struct ListObjectOwner {
  std::string DisplayName;
  std::string ID;
};

struct ListObjectRestoreStatus {
  TimePoint RestoreExpiryDate{};
  bool IsRestoreInProgress = false;
};

struct ListObjectContent {
  ListObjectOwner Owner;
  std::string ChecksumAlgorithm;
  std::string ETag;
  std::string Key;
  std::string StorageClass;
  TimePoint LastModified{};
  ListObjectRestoreStatus RestoreStatus;
  int64_t Size = 0;
};

struct ListObjectsResponse {
  std::string EncodingType;
  std::string Name;
  std::string Prefix;
  std::string Delimiter;
  std::string ContinuationToken;
  std::string NextContinuationToken;
  std::string StartAfter;
  std::vector<ListObjectCommonPrefix> CommonPrefixes;
  std::vector<ListObjectContent> Contents;
  int64_t KeyCount = 0;
  int64_t MaxKeys = 0;
  bool IsTruncated = false;
};

struct CopyObjectResponse {
  std::string ETag;
  std::string ChecksumType;
  std::string ChecksumCRC32;
  std::string ChecksumCRC32C;
  std::string ChecksumCRC64NVME;
  std::string ChecksumSHA1;
  std::string ChecksumSHA256;
  TimePoint LastModified{};
};

struct S3 {
  // The transport; the process's shared libcurl client when empty.
  std::shared_ptr<HTTPClient> Client;
  std::string Bucket;
  std::string Region;
  // With or without "https://" or "http://" (https when none) and trailing
  // slashes.
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;  // derives the signing key; never sent or logged
  // True: the bucket is the first path segment; false: the first label of
  // the host name.
  bool UsePathStyle = false;

  // The absolute URL of a key, or of a key with a sub-resource ("k?uploads").
  // The path part (before "?" or "#") is percent-decoded and escaped again,
  // so "%41" addresses "A"; a "%" without two hex digits fails.
  [[nodiscard]] Result<std::string> URL(std::string_view path) const;

  // A request for `path` bound to ctx.
  [[nodiscard]] Result<Request> NewRequest(const blob::Context& ctx, std::string_view method, std::string_view path,
                                           std::string body = {}) const;
  // Signs and sends. Status below 400: the response, whose body the caller
  // closes. Otherwise the body is read whole and closed, and the result is
  // a ResponseError, or a join (reader's failure, ResponseError) when the
  // body cannot be read or is not an "Error" document.
  [[nodiscard]] Result<Response> SignAndSend(Request req) const;

  [[nodiscard]] Result<GetObjectResponse> GetObject(const blob::Context& ctx, std::string_view key,
                                                    const RequestOptions& opts = {}) const;
  [[nodiscard]] Result<HeadObjectResponse> HeadObject(const blob::Context& ctx, std::string_view key,
                                                      const RequestOptions& opts = {}) const;
  [[nodiscard]] Result<ListObjectsResponse> ListObjects(const blob::Context& ctx, const ListParams& params,
                                                        const RequestOptions& opts = {}) const;
  // Server-side copy; the answer must be a well-formed XML document.
  [[nodiscard]] Result<CopyObjectResponse> CopyObject(const blob::Context& ctx, std::string_view srcKey,
                                                      std::string_view dstKey,
                                                      const RequestOptions& opts = {}) const;
  [[nodiscard]] Status DeleteObject(const blob::Context& ctx, std::string_view key,
                                    const RequestOptions& opts = {}) const;
  // One PUT of the whole body, with its Content-Length.
  [[nodiscard]] Status PutObject(const blob::Context& ctx, std::string_view key, std::string body,
                                 const RequestOptions& opts = {}) const;
};

// Calls each non-empty option with the request.
void applyOptions(Request& req, const RequestOptions& opts);

}  // namespace qs::filesystem::s3
