/*
 * Passes bytes from a filling thread to a reading one through a string under one mutex, with a
 * read offset marking what is already taken. A fill runs from beginFill to an endFill that returns
 * true. While filling_ is set, read does not ask for more, since the filler is at work or already
 * asked. Pushed bytes are handed out before an error or the end is reported.
 */
#include "framework/apis/server/body_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qs::apis::server {

Result<size_t> BodyPipe::read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  bool callWake = false;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      size_t level = levelLocked();
      if (level > 0) {
        n = std::min(len, level);
        std::memcpy(buf, data_.data() + rpos_, n);
        rpos_ += n;
        consumed_ += n;
        if (rpos_ == data_.size()) {
          data_.clear();
          rpos_ = 0;
        }
        break;
      }
      if (err_) return fail(*err_);
      if (complete_) return size_t{0};
      if (!filling_) {
        filling_ = true;
        demanded_ = true;
        callWake = true;
      }
      // Called unlocked, since wake may call back into the pipe and mu_ is not recursive. Bytes
      // can arrive meanwhile, so the loop looks again before it waits.
      if (callWake && wake) {
        lock.unlock();
        wake();
        callWake = false;
        lock.lock();
        continue;
      }
      waiting_ = true;
      cv_.wait(lock);
      waiting_ = false;
    }
    // With a capacity of 1024, a read that leaves 600 bytes asks for nothing; one that leaves 512
    // does.
    if (!complete_ && !err_ && !filling_ && levelLocked() <= capacity_ / 2) {
      filling_ = true;
      demanded_ = true;
      callWake = true;
    }
    if (wakeOnConsume && !wakePending_) {
      wakePending_ = true;
      callWake = true;
    }
  }
  if (callWake && wake) wake();
  return n;
}

void BodyPipe::push(const char* data, size_t n) {
  if (n == 0) return;
  bool notify;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // Waiting until half is read means an erase never moves more than it drops: 600 read of 1000
    // moves 400.
    if (rpos_ > 0 && rpos_ >= data_.size() / 2) {
      data_.erase(0, rpos_);
      rpos_ = 0;
    }
    data_.append(data, n);
    received_ += n;
    notify = waiting_;
  }
  if (notify) cv_.notify_one();
}

void BodyPipe::finish() {
  bool notify;
  {
    std::lock_guard lock(mu_);
    complete_ = true;
    filling_ = false;
    notify = waiting_;
  }
  if (notify) cv_.notify_one();
}

void BodyPipe::failWith(Error err) {
  bool notify;
  {
    std::lock_guard lock(mu_);
    if (complete_ || err_) return;
    err_ = std::move(err);
    filling_ = false;
    notify = waiting_;
  }
  if (notify) cv_.notify_one();
}

size_t BodyPipe::space() const {
  std::lock_guard lock(mu_);
  size_t level = levelLocked();
  return level >= capacity_ ? 0 : capacity_ - level;
}

bool BodyPipe::beginFill() {
  std::lock_guard lock(mu_);
  filling_ = !complete_ && !err_ && levelLocked() < capacity_;
  return filling_;
}

bool BodyPipe::endFill() {
  std::lock_guard lock(mu_);
  if (complete_ || err_) {
    filling_ = false;
    return true;
  }
  // False leaves filling_ set, so read will not ask again and the filler must carry on by itself.
  if (levelLocked() < capacity_ && (waiting_ || levelLocked() <= capacity_ / 2)) return false;
  filling_ = false;
  return true;
}

bool BodyPipe::complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

bool BodyPipe::failed() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

uint64_t BodyPipe::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

uint64_t BodyPipe::takeConsumed() {
  std::lock_guard lock(mu_);
  // Reset under the same lock as the count, so bytes read later get a wake of their own.
  wakePending_ = false;
  return std::exchange(consumed_, 0);
}

bool BodyPipe::readerWaiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool BodyPipe::demanded() const {
  std::lock_guard lock(mu_);
  return demanded_;
}

Result<size_t> PipeBody::Read(char* buf, size_t len) {
  if (closed_) return fail("http: invalid Read on closed Body");
  return pipe_->read(buf, len);
}

Status PipeBody::Close() {
  closed_ = true;
  return ok();
}

}  // namespace qs::apis::server
