#pragma once

// The HTTP shapes the router works on, free of any server library: a
// request with its header map and body reader, and the response writer a
// handler answers through. The server adapts its own connection types to
// these; tests build them in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::router {

// Thrown by a handler to abort the response: the server drops the
// connection (an HTTP/2 stream is reset) without answering or logging.
// Panic recovery lets it through.
class AbortHandler final : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "the handler aborted the response"; }
};

// A capability a writer or reader does not offer.
inline constexpr Sentinel ErrNotSupported{"feature not supported"};

// Whether the byte may stand in an HTTP token (a method, a header or
// cookie name).
[[nodiscard]] bool IsTokenByte(unsigned char c);

// Header names in canonical form ("content-type" -> "Content-Type"), the
// form under which they are stored and looked up.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// An ordered multi-valued header map; names are canonicalised on every
// access, so lookups ignore letter case.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value, "" when absent.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>* Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  [[nodiscard]] const Map& All() const { return values_; }
  [[nodiscard]] bool empty() const { return values_.empty(); }

 private:
  Map values_;
};

// A byte source read in chunks, as a request body is.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to `len` bytes into `buf`. Returns the count read; 0 for a
  // non-zero `len` means the end of the data. An error may follow bytes
  // already delivered by earlier calls, never bytes of this call.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t len) = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

// A body over bytes held in memory.
[[nodiscard]] std::shared_ptr<ReadCloser> NewBytesBody(std::string bytes);
// Reads the rest of `body` into a text (at most `limit` bytes when given;
// more fails with ErrBodyTooLarge).
inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large"};
[[nodiscard]] Result<std::string> ReadAll(ReadCloser& body, std::optional<size_t> limit = std::nullopt);

// Parsed form values (key to ordered values), as a query string or a
// URL-encoded or multipart body yields them.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

class MultipartForm;  // the parsed parts of a multipart body

struct Request {
  std::string Method;
  // The request-target as sent (origin form: path and query).
  std::string RequestURI;
  // The decoded path and the raw query of the target.
  std::string Path;
  std::string RawQuery;
  std::string Host;
  std::string Proto = "HTTP/1.1";
  Header Headers;
  // The declared length; -1 when unknown (chunked), 0 for no body.
  int64_t ContentLength = 0;
  // Never null: an empty body when the request has none.
  std::shared_ptr<ReadCloser> Body = NewBytesBody("");
  // "host:port" of the direct peer ("[v6]:port" for IPv6).
  std::string RemoteAddr;
  // Whether the connection is TLS terminated by this server.
  bool TLS = false;
  // Requested when the client went away or the server shuts down.
  std::stop_token Done;

  // The pattern of the route that matched, as it was registered
  // ("GET /api/collections/{collection}/records"); set by the mux.
  std::string Pattern;
  // Wildcard values of the route pattern that matched.
  std::map<std::string, std::string, std::less<>> PathValues;
  [[nodiscard]] std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { PathValues[std::move(name)] = std::move(value); }

  // Query values, parsed from RawQuery on first use (invalid pairs are
  // skipped here; ParseQuery reports them).
  [[nodiscard]] const Values& Query() const;

  // Filled by the form parsers; absent until parsed.
  std::optional<Values> Form;           // query and body values together
  std::optional<Values> PostForm;       // body values only
  std::shared_ptr<MultipartForm> Multipart;

 private:
  mutable std::optional<Values> query_;
};

// Parses a URL-encoded query or form text; the first malformed pair
// (including a raw ';') is reported after the valid ones were stored.
struct ParsedValues {
  Values values;
  std::optional<Error> error;
};
[[nodiscard]] ParsedValues ParseQuery(std::string_view text);

// A response body the server goes on writing after the handler returned:
// the handler starts it (the status and headers go out), returns, and any
// thread queues bytes later. The server's I/O threads write the queue, so
// an idle stream holds no thread. Used by long-lived streams (server-sent
// events).
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Queues bytes behind those already queued. False, with nothing queued,
  // when the stream has ended or when bytes are waiting and these would take
  // the queue above its limit (an empty queue takes bytes of any size); the
  // caller decides whether to wait (OnDrain) or give up.
  [[nodiscard]] virtual bool Send(std::string bytes) = 0;
  // Bytes queued and not yet handed to the connection.
  [[nodiscard]] virtual size_t Queued() const = 0;
  // Ends the response once the queued bytes are written.
  virtual void Close() = 0;
  [[nodiscard]] virtual bool Closed() const = 0;
  // Runs once, on a server thread, when the stream ended for any reason:
  // Close, the client went away, a write outlasted the write timeout, or
  // the server shut down. Runs at once when the stream already ended.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Runs, on a server thread, each time the queue was written out and
  // became empty.
  virtual void OnDrain(std::function<void()> fn) = 0;
};

struct AsyncStreamOptions {
  // Most bytes waiting in the queue; 0 for the server's default.
  size_t MaxQueuedBytes = 0;
  // How long one write to the client may take before the stream is ended;
  // zero for the server's write timeout.
  std::chrono::milliseconds WriteTimeout{0};
};

// Where a handler writes its answer. Beyond the three basic operations a
// writer may offer capabilities; the defaults say it does not. A wrapper
// exposes the writer it wraps through Unwrap so capabilities can be found
// along the chain.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  [[nodiscard]] virtual Header& ResponseHeader() = 0;
  // Sends the status line and the headers; later calls are ignored by the
  // connection.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes (a status 200 first when none was sent).
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;

  // The wrapped writer, null when this one wraps none.
  [[nodiscard]] virtual ResponseWriter* Unwrap() { return nullptr; }
  // Whether the response was started / its status; absent when this writer
  // does not track it.
  [[nodiscard]] virtual std::optional<bool> TrackedWritten() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<int> TrackedStatus() const { return std::nullopt; }
  // Pushes buffered bytes to the client; ErrNotSupported when this writer
  // cannot (callers then look further down the chain).
  [[nodiscard]] virtual Status FlushError() { return fail(ErrNotSupported); }
  // Copies a reader straight into the connection; absent when this writer
  // has no such fast path.
  [[nodiscard]] virtual std::optional<Result<int64_t>> ReadFrom(ReadCloser& /*src*/) { return std::nullopt; }
  // Hands the next `length` bytes of the body over to the connection,
  // which reads them from `src` in pieces as the client takes them, so a
  // large answer to a slow client holds no handler thread. The head is
  // written first (200 when none was). ErrNotSupported when this writer
  // cannot (the caller then copies); a writer that changes the bytes on
  // their way refuses with another error. Nothing was written on failure.
  [[nodiscard]] virtual Status HandOverBody(std::shared_ptr<ReadCloser> /*src*/, int64_t /*length*/) {
    return fail(ErrNotSupported);
  }
  // Server push of a resource; ErrNotSupported by default.
  [[nodiscard]] virtual Status Push(std::string_view /*target*/, const Header& /*headers*/) {
    return fail(ErrNotSupported);
  }
  // Takes the connection over (for protocols that leave HTTP); the server
  // hands back an opaque connection object.
  [[nodiscard]] virtual Result<std::shared_ptr<void>> Hijack() { return fail(ErrNotSupported); }
  // Moves the deadline of the response's writes (none: no limit), as a
  // long-lived stream must; ErrNotSupported when the writer has none.
  [[nodiscard]] virtual Status SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> /*at*/) {
    return fail(ErrNotSupported);
  }
  // Lets the response (its head included) leave no earlier than `at`, so
  // that a handler that must answer late returns at once instead of
  // holding its thread for the delay. ErrNotSupported when the writer
  // cannot, or the head was already sent.
  [[nodiscard]] virtual Status HoldResponseUntil(std::chrono::steady_clock::time_point /*at*/) {
    return fail(ErrNotSupported);
  }
  // Sends the status and headers now and hands the rest of the body over
  // to an asynchronous stream; nothing may be written through this writer
  // afterwards. ErrNotSupported when the connection cannot.
  [[nodiscard]] virtual Result<std::shared_ptr<AsyncStream>> StartAsyncStream(int /*status*/,
                                                                              const AsyncStreamOptions& /*options*/) {
    return fail(ErrNotSupported);
  }
};

// An in-memory writer: records the status, headers and body. Used by
// tests and by internal sub-requests.
class RecordingResponseWriter final : public ResponseWriter {
 public:
  [[nodiscard]] Header& ResponseHeader() override { return header_; }
  void WriteHeader(int status) override;
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;
  [[nodiscard]] Status FlushError() override {
    ++flushes_;
    return {};
  }

  [[nodiscard]] int Code() const { return code_; }
  [[nodiscard]] bool HeaderSent() const { return headerSent_; }
  [[nodiscard]] const std::string& BodyText() const { return body_; }
  [[nodiscard]] const Header& SentHeader() const { return sentHeader_; }
  [[nodiscard]] int Flushes() const { return flushes_; }

 private:
  Header header_;
  Header sentHeader_;  // the headers as they were when the status went out
  int code_ = 0;
  bool headerSent_ = false;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace qs::router
