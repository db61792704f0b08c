/*
 * Compresses response bodies by putting gzipResponseWriter in place of the request's response
 * while the rest of the chain runs. The writer holds the status and the first bytes back until the
 * minimum length is reached or a flush comes, then sends the headers and feeds a GzipCompressor
 * that writes to the original response. After the chain, finishGzipResponse either ends the gzip
 * stream or sends the short body as it is. GzipRequestScope restores the original response and
 * returns the compressor and buffer to pools shared by the middleware's requests.
 */
#include "framework/apis/gzip.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "framework/tools/filesystem/mime.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/response_writer.h"

namespace qs::apis {

// A deflate stream in gzip framing whose output goes to a response writer.
class GzipCompressor {
 public:
  GzipCompressor(int level, int strategy) {
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    ok_ = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, strategy) == Z_OK;
  }
  ~GzipCompressor() {
    if (ok_) deflateEnd(&stream_);
  }
  // A copy would share zlib's internal state, and both destructors would then free it.
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  [[nodiscard]] bool ready() const { return ok_; }

  // Starts a new stream into `out`.
  void reset(router::ResponseWriter* out) {
    // Resetting keeps the allocated state, the level and the strategy, which is what makes pooling
    // compressors worthwhile.
    deflateReset(&stream_);
    out_ = out;
  }
  // Nothing more is written; the stream is dropped unfinished.
  void detach() { out_ = nullptr; }

  [[nodiscard]] Status write(std::string_view bytes) { return run(bytes, Z_NO_FLUSH); }
  // A sync flush pushes out all input taken so far, so the client can decode it while the stream
  // stays open.
  [[nodiscard]] Status flush() { return run({}, Z_SYNC_FLUSH); }
  // Writes the end of the stream when still attached, then detaches.
  [[nodiscard]] Status close() {
    if (out_ == nullptr) return qs::ok();
    Status st = run({}, Z_FINISH);
    // Detached even when finishing failed, so a further close does nothing and a further write is
    // refused.
    out_ = nullptr;
    return st;
  }

 private:
  Status run(std::string_view input, int flush) {
    if (out_ == nullptr) return fail("gzip: the compressor is not attached");
    // deflate only reads its input; the cast is there because next_in may be declared without
    // const.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    char chunk[16 * 1024];
    while (true) {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk);
      stream_.avail_out = sizeof(chunk);
      const int ret = deflate(&stream_, flush);
      // Z_BUF_ERROR is let through on purpose: it only means that no progress was possible. If one
      // call fills the 16384-byte chunk exactly and nothing is left, the next call may report it
      // with avail_out still 16384, and the loop ends normally.
      if (ret == Z_STREAM_ERROR) return fail("gzip: deflate failed");
      const size_t produced = sizeof(chunk) - stream_.avail_out;
      // Written before the end is checked, because the call that returns Z_STREAM_END can also
      // produce the last bytes.
      if (produced > 0) QS_TRY(out_->Write(std::string_view(chunk, produced)));
      // Finishing may need more than one chunk, so deflate is called again until it reports the
      // end of the stream.
      if (flush == Z_FINISH) {
        if (ret == Z_STREAM_END) return qs::ok();
        continue;
      }
      // Used-up input alone is not enough: a full chunk can mean that more output is waiting
      // inside zlib.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return qs::ok();
    }
  }

  // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own
  // allocator.
  z_stream stream_{};
  bool ok_ = false;
  // Not owned; null while no response is attached, as in the pool.
  router::ResponseWriter* out_ = nullptr;
};

namespace {

constexpr size_t kGzipSniffBytes = 512;

// Compressors and body buffers reused across requests of one middleware.
class GzipPools {
 public:
  GzipPools(int level, int strategy) : level_(level), strategy_(strategy) {}

  // Reuses a pooled compressor or builds one, outside the lock so that zlib's setup does not hold
  // up other requests. Returns null when zlib could not be initialised. The pool has no upper
  // limit and grows to the number of compressors in use at once.
  std::unique_ptr<GzipCompressor> takeCompressor() {
    {
      std::lock_guard lock(mu_);
      if (!compressors_.empty()) {
        auto c = std::move(compressors_.back());
        compressors_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<GzipCompressor>(level_, strategy_);
    if (!c->ready()) return nullptr;
    return c;
  }
  void putCompressor(std::unique_ptr<GzipCompressor> c) {
    std::lock_guard lock(mu_);
    compressors_.push_back(std::move(c));
  }
  std::string takeBuffer() {
    std::lock_guard lock(mu_);
    if (buffers_.empty()) return {};
    std::string b = std::move(buffers_.back());
    buffers_.pop_back();
    b.clear();
    return b;
  }
  void putBuffer(std::string b) {
    b.clear();
    std::lock_guard lock(mu_);
    buffers_.push_back(std::move(b));
  }

 private:
  const int level_;
  const int strategy_;
  std::mutex mu_;
  std::vector<std::unique_ptr<GzipCompressor>> compressors_;  // guarded by mu_
  std::vector<std::string> buffers_;                          // guarded by mu_
};

// Puts the original response back and returns the pooled parts however
// the chain ended, an exception included.
class GzipRequestScope {
 public:
  GzipRequestScope(core::RequestEvent& e, router::ResponseWriter& underlying, GzipPools& pools,
                   std::unique_ptr<GzipCompressor> compressor, std::string buffer)
      : event_(e), underlying_(underlying), pools_(pools), compressor_(std::move(compressor)),
        buffer_(std::move(buffer)) {}
  GzipRequestScope(const GzipRequestScope&) = delete;
  GzipRequestScope& operator=(const GzipRequestScope&) = delete;
  // Runs after the writer is gone, since the writer is declared later in the middleware, so the
  // event must stop pointing at it. Detaching comes before pooling, so that no pooled compressor
  // keeps a pointer to a finished request's response.
  ~GzipRequestScope() {
    event_.Response = &underlying_;
    compressor_->detach();
    pools_.putCompressor(std::move(compressor_));
    pools_.putBuffer(std::move(buffer_));
  }

  GzipCompressor& compressor() { return *compressor_; }
  std::string& buffer() { return buffer_; }

 private:
  core::RequestEvent& event_;
  router::ResponseWriter& underlying_;
  GzipPools& pools_;
  std::unique_ptr<GzipCompressor> compressor_;
  std::string buffer_;
};

// What the chain left behind: nothing compressed for an empty or short
// body, else the end of the stream.
Status finishGzipResponse(core::RequestEvent& e, router::ResponseWriter& underlying, gzipResponseWriter& writer,
                          GzipRequestScope& scope) {
  // The handler may have set the encoding itself, for example on a 304, and without a body it
  // would be wrong. A recorded status of 0 means that none was set, so none is passed on.
  if (!writer.wroteBody()) {
    auto& header = underlying.ResponseHeader();
    if (header.Get("Content-Encoding") == "gzip") header.Del("Content-Encoding");
    e.Response = &underlying;
    if (writer.recordedStatus() != 0) underlying.WriteHeader(writer.recordedStatus());
    scope.compressor().detach();
    return ok();
  }
  // The whole body is still in the buffer: with a minimum of 10, "tiny" has 4 bytes and goes out
  // as plain text, without Content-Encoding.
  if (!writer.minLengthExceeded()) {
    e.Response = &underlying;
    if (writer.recordedStatus() != 0) underlying.WriteHeader(writer.recordedStatus());
    scope.compressor().detach();
    if (!scope.buffer().empty()) QS_TRY(underlying.Write(scope.buffer()));
    return ok();
  }
  // Without this the client would get a stream that lacks its last data and the gzip trailer.
  return scope.compressor().close();
}

}  // namespace

// The status is not passed on yet, because headers can no longer change once it is sent and the
// choice to compress is still open.
void gzipResponseWriter::WriteHeader(int status) {
  underlying_->ResponseHeader().Del("Content-Length");
  if (code_ == 0) code_ = status;
}

// The headers must be set before the status goes out, and the status before the first compressed
// byte.
Status gzipResponseWriter::startCompressing() {
  minLengthExceeded_ = true;
  auto& header = underlying_->ResponseHeader();
  header.Set("Content-Encoding", "gzip");
  header.Del("Content-Length");
  if (code_ != 0) underlying_->WriteHeader(code_);
  std::string pending = std::move(*buffer_);
  buffer_->clear();
  if (!pending.empty()) return compressor_->write(pending);
  return ok();
}

Result<size_t> gzipResponseWriter::Write(std::string_view bytes) {
  auto& header = underlying_->ResponseHeader();
  // The type is detected from the plain bytes here; further down only gzip data would be seen. It
  // looks at the first chunk alone, as later calls find the header set.
  if (header.Get("Content-Type").empty()) {
    auto sniffed = filesystem::DetectMimeType(bytes.substr(0, kGzipSniffBytes));
    header.Set("Content-Type", sniffed ? *sniffed : std::string("application/octet-stream"));
  }
  wroteBody_ = true;
  if (minLengthExceeded_) {
    QS_TRY(compressor_->write(bytes));
    // Reports the bytes accepted from the caller, not the compressed size.
    return bytes.size();
  }
  buffer_->append(bytes);
  // With a minimum of 10, a write of 4 bytes is held, and 6 more reach 10 and send all of them to
  // the compressor. With 0 the first write starts compression.
  if (buffer_->size() >= minLength_) QS_TRY(startCompressing());
  return bytes.size();
}

Status gzipResponseWriter::FlushError() {
  // A flush has to send something now, so it settles the choice for compression even below the
  // minimum length.
  if (!minLengthExceeded_) QS_TRY(startCompressing());
  QS_TRY(compressor_->flush());
  Status st = router::flushWriterChain(*underlying_);
  // The compressed bytes have already been handed to the wrapped writer, so a writer that cannot
  // flush is no failure.
  if (!st && is(st.error(), router::ErrNotSupported)) return ok();
  return st;
}

Status gzipResponseWriter::Push(std::string_view target, const router::Header& headers) {
  return router::pushWriterChain(*underlying_, target, headers);
}

Result<std::shared_ptr<void>> gzipResponseWriter::Hijack() { return router::hijackWriterChain(*underlying_); }

Middleware GzipWithConfig(GzipConfig config) {
  if (config.Level < -2 || config.Level > 9) throw std::invalid_argument("invalid gzip level");
  const size_t minLength = config.MinLength > 0 ? static_cast<size_t>(config.MinLength) : 0;
  int level = config.Level;
  int strategy = Z_DEFAULT_STRATEGY;
  // -2 becomes level 1 with the Huffman-only strategy, 0 and -1 become zlib's default, and 1 to 9
  // stay. zlib's own level 0, which stores without compressing, can therefore not be chosen.
  if (level == -2) {
    level = 1;
    strategy = Z_HUFFMAN_ONLY;
  } else if (level <= 0) {
    level = Z_DEFAULT_COMPRESSION;
  }
  // Shared ownership lets the closure and its copies use the same pools after this function has
  // returned.
  auto pools = std::make_shared<GzipPools>(level, strategy);

  return Middleware{[pools, minLength](core::RequestEvent& e) -> Status {
                      // Added before the check, so that uncompressed answers also tell caches that
                      // the body depends on this header.
                      e.Response->ResponseHeader().Add("Vary", "Accept-Encoding");
                      if (e.Request->Headers.Get("Accept-Encoding").find("gzip") == std::string::npos) {
                        return e.Next();
                      }
                      auto compressor = pools->takeCompressor();
                      if (!compressor) {
                        return fail(router::NewInternalServerError("", Error("failed to get gzip.Writer")));
                      }
                      router::ResponseWriter& underlying = *e.Response;
                      compressor->reset(&underlying);
                      // Must be declared before the writer, which borrows the scope's compressor
                      // and buffer and so has to be destroyed first.
                      GzipRequestScope scope(e, underlying, *pools, std::move(compressor), pools->takeBuffer());
                      gzipResponseWriter writer(underlying, scope.compressor(), scope.buffer(), minLength);
                      e.Response = &writer;

                      Status chain = e.Next();
                      // Runs even when the chain failed, so that a body already begun gets its
                      // end. If nothing was written, the error can still be answered uncompressed.
                      // The chain's error is returned ahead of one from finishing.
                      Status finished = finishGzipResponse(e, underlying, writer, scope);
                      if (!chain) return chain;
                      return finished;
                    },
                    std::string(kGzipMiddlewareId), 0};
}

Middleware Gzip() { return GzipWithConfig(GzipConfig{}); }

}  // namespace qs::apis
