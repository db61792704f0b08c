#include "framework/apis/server/http1_parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace qs::apis::server {

namespace beasthttp = boost::beast::http;

// Named, not file-local: RequestParser::Impl, declared in the header, holds
// one.
class RequestParserCore final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParserCore(router::Request& target) : target_(&target) {}

  std::string* bodyOut = nullptr;
  int version = 11;
  bool fieldsDone = false;

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int httpVersion, boost::beast::error_code&) override {
    target_->Method.assign(method.data(), method.size());
    target_->RequestURI.assign(target.data(), target.size());
    version = httpVersion;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (fieldsDone) return;  // trailer fields: the handler already has the header
    target_->Headers.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override { fieldsDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    if (bodyOut != nullptr) bodyOut->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    if (bodyOut != nullptr) bodyOut->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  router::Request* target_;
};

namespace {

// A chunk-size line with its extensions is never this long in practice;
// the parser library itself would buffer one without end.
constexpr size_t kChunkLineLimit = 4096;

}  // namespace

struct RequestParser::Impl {
  explicit Impl(router::Request& target) : core(target) {}
  RequestParserCore core;
  std::string error;
  size_t headerLimit = 0;
  size_t headerBytes = 0;  // the request line and header fields, once parsed
  // The size of input the body parser last asked more of without taking
  // anything: fed the same bytes again it may fail an assertion, so it
  // is fed again only when more have arrived.
  size_t starvedAt = 0;

  // Whether an element the body parser is waiting to see whole (a chunk
  // line, or the trailer after the last chunk) has already outgrown its
  // limit in `data`, which holds it from its start.
  [[nodiscard]] ParseResult checkIncomplete(std::string_view data) {
    size_t from = data.starts_with("\r\n") ? 2 : 0;  // the end of the previous chunk
    if (data.find("\r\n", from) == std::string_view::npos) {
      if (data.size() <= kChunkLineLimit) return ParseResult::NeedMore;
      error = "http: chunk line too long";
      return ParseResult::Malformed;
    }
    // The line is whole, so it is the last chunk and the trailer is not;
    // trailer fields count against the header limit.
    if (headerBytes + data.size() <= headerLimit) return ParseResult::NeedMore;
    error = "http: trailer too large";
    return ParseResult::HeaderTooLarge;
  }
};

RequestParser::RequestParser(router::Request& target, size_t headerLimit) : impl_(std::make_unique<Impl>(target)) {
  auto limit = static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX));
  impl_->headerLimit = limit;
  impl_->core.header_limit(limit);
  impl_->core.body_limit(boost::none);
  // The header phase stops at the end of the header, so the caller can
  // set up where the body goes before any of it is parsed.
  impl_->core.eager(false);
}

RequestParser::~RequestParser() = default;

ParseResult RequestParser::feed(std::string_view data, size_t& consumed) {
  boost::beast::error_code ec;
  consumed = 0;
  bool body = impl_->core.is_header_done();
  if (body) {
    if (impl_->core.is_done()) return ParseResult::Progress;
    if (data.size() <= impl_->starvedAt) return ParseResult::NeedMore;
    impl_->core.eager(true);
  }
  consumed = impl_->core.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (!body && impl_->core.is_header_done()) impl_->headerBytes = consumed;
  impl_->starvedAt = 0;
  if (!ec) return ParseResult::Progress;
  if (ec == beasthttp::error::need_more) {
    if (!body || consumed > 0) return ParseResult::NeedMore;
    impl_->starvedAt = data.size();
    return impl_->checkIncomplete(data);
  }
  if (ec == beasthttp::error::header_limit) return ParseResult::HeaderTooLarge;
  impl_->error = ec.message();
  return ParseResult::Malformed;
}

void RequestParser::setBodyOut(std::string* out) { impl_->core.bodyOut = out; }
bool RequestParser::headerDone() const { return impl_->core.is_header_done(); }
bool RequestParser::done() const { return impl_->core.is_done(); }
int RequestParser::version() const { return impl_->core.version; }
bool RequestParser::keepAlive() const { return impl_->core.keep_alive(); }
bool RequestParser::chunked() const { return impl_->core.chunked(); }

std::optional<uint64_t> RequestParser::contentLength() const {
  auto length = impl_->core.content_length();
  if (!length) return std::nullopt;
  return *length;
}

const std::string& RequestParser::errorText() const { return impl_->error; }

}  // namespace qs::apis::server
