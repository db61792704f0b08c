/*
 * Moves bytes from a writing thread to a reading one by lending a view: Write publishes its
 * argument in pending_, Read copies out of it and shortens it, and the emptied view wakes the
 * writer. One mutex guards the shared state, and one condition variable serves both sides, so each
 * waiter rechecks its own predicate after a wake-up.
 */
#include "framework/tools/filesystem/s3/pipe.h"

#include <algorithm>
#include <cstring>

namespace qs::filesystem::s3 {

template <class Pred>
bool Pipe::waitFor(std::unique_lock<std::mutex>& lock, Pred ready, Error* err) {
  const std::stop_token stop = ctx_.StopToken();
  for (;;) {
    if (ready()) return true;
    // The predicate is tested before the context, so bytes or a close that are already there win
    // over a context that has ended too.
    if (Status live = ctx_.Err(); !live) {
      *err = live.error();
      return false;
    }
    if (const auto& deadline = ctx_.Deadline()) {
      cv_.wait_until(lock, stop, *deadline, ready);
    } else {
      cv_.wait(lock, stop, ready);
    }
  }
}

Status Pipe::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (readError_) return fail(*readError_);
  if (writeClosed_) return fail("write on a closed pipe");
  if (bytes.empty()) return ok();
  pending_ = bytes;
  cv_.notify_all();
  Error err("");
  const bool taken = waitFor(lock, [this] { return pending_.empty() || readError_.has_value(); }, &err);
  const bool allTaken = pending_.empty();
  // The view points into the caller's bytes, so it must be dropped before Write returns, on
  // failure as well.
  pending_ = {};
  if (allTaken) return ok();
  if (readError_) return fail(*readError_);
  if (!taken) return fail(err);
  return ok();
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeError_ = std::move(err);
  cv_.notify_all();
}

Result<size_t> Pipe::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  Error err("");
  if (!waitFor(lock, [this] { return !pending_.empty() || writeClosed_ || readError_.has_value(); }, &err)) {
    return fail(err);
  }
  if (readError_) return fail(*readError_);
  if (pending_.empty()) {
    if (writeError_) return fail(*writeError_);
    return size_t{0};
  }
  const size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void Pipe::CloseRead(const Error& err) {
  std::lock_guard lock(mu_);
  if (!readError_) readError_ = err;
  cv_.notify_all();
}

}  // namespace qs::filesystem::s3
