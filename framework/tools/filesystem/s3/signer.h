#pragma once

// Request signing with AWS Signature Version 4 for the service "s3". The
// payload is never hashed: requests carry "x-amz-content-sha256:
// UNSIGNED-PAYLOAD" unless they set that header themselves. Signed are the
// headers "host", "content-type" and every "x-amz-*" one; the secret key
// only derives the signing key and never leaves this file's functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/filesystem/s3/http.h"

namespace qs::filesystem::s3 {

struct SigningCredentials {
  std::string_view AccessKey;
  std::string_view SecretKey;
  std::string_view Region;
};

// Signs the request in place: sets "accept-encoding" (when absent),
// "x-amz-content-sha256" (when absent), "x-amz-date" (when absent or
// unreadable: the current time), "host" and "authorization". A request that
// already carries a readable "x-amz-date" is signed for that time.
void signRequest(Request& req, const SigningCredentials& creds);

// The pieces of the signature, for the signer and its tests.
struct CanonicalHeaders {
  std::string Canonical;  // "name:value\n" per signed header, names sorted
  std::string Signed;     // the names joined with ";"
};
[[nodiscard]] CanonicalHeaders canonicalAndSignedHeaders(const Headers& headers);

// The six lines of the canonical request: method, canonical URI (the
// decoded path, escaped again), canonical query (from the raw query),
// canonical headers (ending with their own line feed), signed headers and
// the payload hash.
[[nodiscard]] std::string canonicalRequest(std::string_view method, std::string_view decodedPath,
                                           std::string_view rawQuery, const CanonicalHeaders& headers,
                                           std::string_view payloadHash);

// "AWS4-HMAC-SHA256", amzDate, scope and the hex SHA-256 of the canonical
// request, one per line.
[[nodiscard]] std::string stringToSign(std::string_view amzDate, std::string_view scope,
                                       std::string_view canonicalRequest);
// "<YYYYMMDD>/<region>/s3/aws4_request".
[[nodiscard]] std::string credentialScope(std::string_view date, std::string_view region);
// The lower-case hex signature of the string to sign, with the signing key
// derived from the secret, the date (YYYYMMDD) and the region.
[[nodiscard]] std::string signature(std::string_view secretKey, std::string_view date, std::string_view region,
                                    std::string_view stringToSign);

[[nodiscard]] std::string sha256Hex(std::string_view data);

// "YYYYMMDDTHHMMSSZ" and back; none for text of another form.
[[nodiscard]] std::string formatAmzDate(std::chrono::system_clock::time_point t);
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view text);

}  // namespace qs::filesystem::s3
