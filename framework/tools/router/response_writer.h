#pragma once

// The writer the router puts around every response: it records whether
// the response was started and with which status, so that the error
// handler answers only while nothing went out. Middlewares may wrap it
// again; the finders below look through such wrappers with Unwrap.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace qs::router {

class TrackingResponseWriter final : public ResponseWriter {
 public:
  // `inner` must outlive the wrapper.
  explicit TrackingResponseWriter(ResponseWriter& inner) : inner_(&inner) {}

  [[nodiscard]] Header& ResponseHeader() override { return inner_->ResponseHeader(); }
  // The first status wins; later calls are ignored.
  void WriteHeader(int status) override;
  // Sends 200 first when nothing was sent.
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;

  [[nodiscard]] ResponseWriter* Unwrap() override { return inner_; }
  [[nodiscard]] std::optional<bool> TrackedWritten() const override { return written_; }
  [[nodiscard]] std::optional<int> TrackedStatus() const override { return status_; }
  // Flushes the first writer down the chain that can; a flush that
  // happened (or failed for another reason than "not supported") counts
  // as a started response, its status left as it was.
  [[nodiscard]] qs::Status FlushError() override;
  // Sends 200 when nothing was sent, then lets the first writer down the
  // chain with a fast path copy the reader, or copies it itself. Always
  // has a result.
  [[nodiscard]] std::optional<Result<int64_t>> ReadFrom(ReadCloser& src) override;
  // Sends 200 when nothing was sent, then asks the chain below.
  [[nodiscard]] qs::Status HandOverBody(std::shared_ptr<ReadCloser> src, int64_t length) override;
  [[nodiscard]] qs::Status Push(std::string_view target, const Header& headers) override;
  [[nodiscard]] Result<std::shared_ptr<void>> Hijack() override;
  [[nodiscard]] qs::Status SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) override;
  // A stream that started counts as a written response with its status.
  [[nodiscard]] Result<std::shared_ptr<AsyncStream>> StartAsyncStream(int status,
                                                                      const AsyncStreamOptions& options) override;

  [[nodiscard]] bool Written() const { return written_; }
  [[nodiscard]] int Status() const { return status_; }
  void Flush() { (void)FlushError(); }

 private:
  ResponseWriter* inner_;
  bool written_ = false;
  int status_ = 0;
};

// Whether the response was started / its status, asked of the first
// writer in the chain that tracks it; ErrNotSupported when none does.
[[nodiscard]] Result<bool> getWritten(ResponseWriter& writer);
[[nodiscard]] Result<int> getStatus(ResponseWriter& writer);

// The capability operations of the first writer in the chain that offers
// them (ErrNotSupported when none does).
[[nodiscard]] qs::Status flushWriterChain(ResponseWriter& writer);
[[nodiscard]] qs::Status pushWriterChain(ResponseWriter& writer, std::string_view target, const Header& headers);
[[nodiscard]] Result<std::shared_ptr<void>> hijackWriterChain(ResponseWriter& writer);
[[nodiscard]] qs::Status setWriteDeadlineWriterChain(ResponseWriter& writer,
                                                     std::optional<std::chrono::steady_clock::time_point> at);
[[nodiscard]] Result<std::shared_ptr<AsyncStream>> startAsyncStreamWriterChain(ResponseWriter& writer, int status,
                                                                               const AsyncStreamOptions& options);
[[nodiscard]] qs::Status handOverBodyWriterChain(ResponseWriter& writer, std::shared_ptr<ReadCloser> src,
                                                 int64_t length);
[[nodiscard]] qs::Status holdResponseWriterChain(ResponseWriter& writer, std::chrono::steady_clock::time_point at);

// Copies the reader to its end into the writer; the count written.
[[nodiscard]] Result<int64_t> copyToWriter(ResponseWriter& writer, ReadCloser& src);

}  // namespace qs::router
