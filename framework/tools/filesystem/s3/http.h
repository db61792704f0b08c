#pragma once

// The plain HTTP shapes the S3 client trades with its transport: a request
// (method, absolute URL, headers, body bytes, the context that bounds it),
// a response (status, headers, a body stream the receiver must close) and
// the transport interface. The default transport is libcurl
// (curl_transport.h); tests put a recording fake in its place.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/context.h"

namespace qs::filesystem::s3 {

// Header fields in the order they were added; names compare without regard
// to ASCII case, and a name may repeat.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  [[nodiscard]] bool Has(std::string_view name) const;
  // The first value, "" when the name is absent.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] const std::vector<Entry>& All() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A byte stream read once from start to end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buf.size() bytes into buf; 0 only at the end of the data (and for
  // an empty buf).
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A response body: read it, then close it (closing early drops the rest).
class Body : public ByteReader {
 public:
  virtual Status Close() = 0;
};

// A body that has nothing to read.
[[nodiscard]] std::unique_ptr<Body> NewEmptyBody();
// A body over bytes held in memory.
[[nodiscard]] std::unique_ptr<Body> NewBytesBody(std::string bytes);
// Everything left in the body (it is not closed).
[[nodiscard]] Result<std::string> ReadAll(ByteReader& r);

struct Request {
  std::string Method;
  std::string URL;  // absolute; the path is sent exactly as written
  Headers Header;
  std::string Body;  // sent as is, its size as Content-Length
  blob::Context Ctx;  // the request fails once it is done
};

struct Response {
  int StatusCode = 0;
  Headers Header;
  std::unique_ptr<s3::Body> Body;  // never null
};

// Sends one request. A transport error (connection, time limit, the
// context ending) is an error; any HTTP status is a response. Must accept
// concurrent calls.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  [[nodiscard]] virtual Result<Response> Do(Request req) = 0;
};

}  // namespace qs::filesystem::s3
