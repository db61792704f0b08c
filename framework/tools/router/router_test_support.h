#pragma once

// In-memory requests for the router's tests.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/router/http.h"
#include "framework/tools/router/url_path.h"

namespace qs::router::testing {

// A request for `target` (path and optional query, as sent on the wire).
inline Request newRequest(std::string method, std::string_view target, std::string body = "") {
  Request r;
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  const size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  r.Path = unescapePath(rawPath).value_or(std::string(rawPath));
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  r.Host = "example.com";
  r.RemoteAddr = "127.0.0.1:52000";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = NewBytesBody(std::move(body));
  return r;
}

// A body that hands out at most `chunk` bytes per read (so parsers see
// delimiters split at every position), can fail from a position on, and
// records its closing.
class ChunkedBody final : public ReadCloser {
 public:
  ChunkedBody(std::string bytes, size_t chunk, std::optional<Error> closeError = std::nullopt)
      : bytes_(std::move(bytes)), chunk_(chunk), closeError_(std::move(closeError)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (failAt_ && pos_ >= *failAt_) return fail("connection reset");
    size_t n = std::min({len, chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  Status Close() override {
    ++closes;
    if (closeError_) return fail(*closeError_);
    return ok();
  }
  void failAt(size_t pos) { failAt_ = pos; }
  int closes = 0;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t chunk_;
  std::optional<Error> closeError_;
  std::optional<size_t> failAt_;
};

// A body that records whether it was closed.
class TrackedBody final : public ReadCloser {
 public:
  explicit TrackedBody(std::string bytes, bool* closed) : inner_(NewBytesBody(std::move(bytes))), closed_(closed) {}
  Result<size_t> Read(char* buf, size_t len) override { return inner_->Read(buf, len); }
  Status Close() override {
    *closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<ReadCloser> inner_;
  bool* closed_;
};

// A middleware's wrapper that offers nothing but Unwrap.
class PassThroughWriter final : public ResponseWriter {
 public:
  explicit PassThroughWriter(ResponseWriter& inner) : inner_(&inner) {}
  Header& ResponseHeader() override { return inner_->ResponseHeader(); }
  void WriteHeader(int status) override { inner_->WriteHeader(status); }
  Result<size_t> Write(std::string_view bytes) override { return inner_->Write(bytes); }
  ResponseWriter* Unwrap() override { return inner_; }

 private:
  ResponseWriter* inner_;
};

}  // namespace qs::router::testing
