#include "framework/apis/realtime_stream.h"

#include <utility>

namespace qs::apis::realtime_detail {

StreamWriter::StreamWriter(std::shared_ptr<router::AsyncStream> stream, std::chrono::milliseconds writeTimeout)
    : stream_(std::move(stream)), writeTimeout_(writeTimeout) {}

std::shared_ptr<StreamWriter> newStreamWriter(std::shared_ptr<router::AsyncStream> stream,
                                              std::chrono::milliseconds writeTimeout) {
  auto writer = std::make_shared<StreamWriter>(std::move(stream), writeTimeout);
  // Weak: the stream keeps its callbacks until it ends, and the writer
  // owns the stream.
  std::weak_ptr<StreamWriter> weak = writer;
  writer->stream_->OnDrain([weak] {
    if (auto w = weak.lock()) w->drained();
  });
  writer->stream_->OnClose([weak] {
    if (auto w = weak.lock()) w->streamEnded();
  });
  return writer;
}

StreamWriter::WriteResult StreamWriter::tryWrite(const std::string& bytes) {
  if (stream_->Send(bytes)) return WriteResult::kQueued;
  return ended() || stream_->Closed() ? WriteResult::kEnded : WriteResult::kFull;
}

StreamWriter::WriteResult StreamWriter::write(const std::string& bytes) {
  WriteResult first = tryWrite(bytes);
  if (first != WriteResult::kFull) return first;
  const auto deadline = Clock::now() + writeTimeout_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (ended_) return WriteResult::kEnded;
    // Tried under the lock: a drain between the try and the wait would
    // otherwise be missed.
    if (stream_->Send(bytes)) return WriteResult::kQueued;
    if (stream_->Closed()) return WriteResult::kEnded;
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (ended_) return WriteResult::kEnded;
      if (stream_->Send(bytes)) return WriteResult::kQueued;
      lock.unlock();
      stream_->Close();
      return WriteResult::kTimedOut;
    }
  }
}

void StreamWriter::close() { stream_->Close(); }

bool StreamWriter::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void StreamWriter::onEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      onEnd_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void StreamWriter::drained() {
  std::lock_guard lock(mu_);
  room_.notify_all();
}

void StreamWriter::streamEnded() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    fn = std::move(onEnd_);
    onEnd_ = nullptr;
    room_.notify_all();
  }
  if (fn) fn();
}

}  // namespace qs::apis::realtime_detail
