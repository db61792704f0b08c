#pragma once

// A request body on its way from a connection's I/O thread to the handler:
// the I/O side pushes decoded bytes, the handler's thread reads them,
// blocking while none are there. The pipe holds a bounded amount; the
// reader tells the I/O side when it wants more through the wake function,
// which the connection sets to a post onto its own thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace qs::apis::server {

class BodyPipe {
 public:
  // `capacity`: the level up to which the I/O side fills the pipe.
  explicit BodyPipe(size_t capacity) : capacity_(capacity) {}

  // Reader side (a worker thread).
  [[nodiscard]] Result<size_t> read(char* buf, size_t len);

  // I/O side.
  void push(const char* data, size_t n);
  // All of the body arrived.
  void finish();
  // The body cannot complete; readers get `err` once the bytes already
  // pushed are read.
  void failWith(Error err);
  // Room left below the capacity.
  [[nodiscard]] size_t space() const;
  // Marks the I/O side as filling; false when the pipe wants nothing (it
  // ended or is full; the reader asks again once it made room).
  [[nodiscard]] bool beginFill();
  // The I/O side stops filling; true when it really stopped (the pipe is
  // full or ended), false when the reader meanwhile made room, in which
  // case filling should go on.
  [[nodiscard]] bool endFill();
  [[nodiscard]] bool complete() const;
  // Whether the body broke (malformed, or the client went away).
  [[nodiscard]] bool failed() const;
  [[nodiscard]] uint64_t received() const;
  // Bytes the reader took since the last call (for flow control).
  [[nodiscard]] uint64_t takeConsumed();
  // Whether the reader is blocked waiting for bytes now.
  [[nodiscard]] bool readerWaiting() const;
  // Whether the reader ever asked the I/O side to fetch more.
  [[nodiscard]] bool demanded() const;

  // What the reader calls, outside the lock, when it wants the I/O side
  // to act (fill, or account consumed bytes). Set before the pipe is
  // shared.
  std::function<void()> wake;
  // When set, every consumption calls wake (at most one pending call at a
  // time, until takeConsumed), not only demand for more bytes.
  bool wakeOnConsume = false;

 private:
  [[nodiscard]] size_t levelLocked() const { return data_.size() - rpos_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;  // guarded by mu_, bytes from rpos_ on are unread
  size_t rpos_ = 0;
  uint64_t received_ = 0;
  uint64_t consumed_ = 0;  // since the last takeConsumed
  bool complete_ = false;
  std::optional<Error> err_;
  bool filling_ = false;     // the I/O side fills or was asked to
  bool wakePending_ = false;  // a consumption wake not yet taken
  bool demanded_ = false;
  bool waiting_ = false;
};

// The request body handlers see: reads from the pipe.
class PipeBody final : public router::ReadCloser {
 public:
  explicit PipeBody(std::shared_ptr<BodyPipe> pipe) : pipe_(std::move(pipe)) {}
  [[nodiscard]] Result<size_t> Read(char* buf, size_t len) override;
  [[nodiscard]] Status Close() override;

 private:
  std::shared_ptr<BodyPipe> pipe_;
  bool closed_ = false;
};

}  // namespace qs::apis::server
