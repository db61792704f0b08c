#pragma once

// A synchronous in-memory pipe with no buffer of its own: a Write returns
// only once the reading side has taken all its bytes (or the pipe failed).
// Closing the write end makes the reader see the end of data after the
// bytes already taken, or the error it was closed with; closing the read
// end with an error fails a waiting Write and every later one. Both sides
// give up with the context's error once the context is done.
//
// One thread writes and one reads (the reads of several threads are fine
// when they take turns).

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/context.h"
#include "framework/tools/filesystem/s3/http.h"

namespace qs::filesystem::s3 {

class Pipe final : public ByteReader {
 public:
  explicit Pipe(blob::Context ctx) : ctx_(std::move(ctx)) {}

  // Writer side.
  [[nodiscard]] Status Write(std::string_view bytes);
  // No more data: the reader gets the end of data, or `err` when given.
  void CloseWrite(std::optional<Error> err = std::nullopt);

  // Reader side: up to buf.size() bytes, 0 at the end of data.
  [[nodiscard]] Result<size_t> Read(std::span<char> buf) override;
  // The reader is gone: writes fail with `err`.
  void CloseRead(const Error& err);

 private:
  // Waits for `ready` or the context's end; false with the context's error
  // in `err` on the latter.
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, Pred ready, Error* err);

  blob::Context ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string_view pending_;           // guarded by mu_: bytes offered by the writer
  bool writeClosed_ = false;           // guarded by mu_
  std::optional<Error> writeError_;    // guarded by mu_: what the reader gets at the end
  std::optional<Error> readError_;     // guarded by mu_: set once the reader is gone
};

}  // namespace qs::filesystem::s3
