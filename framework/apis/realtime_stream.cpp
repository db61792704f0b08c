/*
 * Wraps a server stream so that writers learn at once whether bytes were queued, and hear later of
 * room or the end. Callbacks are picked under the mutex but run after it is released, since they
 * may call back into the writer.
 */
#include "framework/apis/realtime_stream.h"

#include <utility>

namespace qs::apis::realtime_detail {

StreamWriter::StreamWriter(std::shared_ptr<router::AsyncStream> stream) : stream_(std::move(stream)) {}

std::shared_ptr<StreamWriter> newStreamWriter(std::shared_ptr<router::AsyncStream> stream) {
  auto writer = std::make_shared<StreamWriter>(std::move(stream));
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
  // Send reports only failure, so the end is checked apart: a full queue is worth a retry, an
  // ended stream is not.
  return ended() || stream_->Closed() ? WriteResult::kEnded : WriteResult::kFull;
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
  // Already ended: streamEnded will not run callbacks again, so the caller's runs here.
  if (fn) fn();
}

void StreamWriter::onRoom(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onRoom_ = std::move(fn);
}

void StreamWriter::drained() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Copied, not moved, because every later drain needs it again.
    fn = onRoom_;
  }
  if (fn) fn();
}

void StreamWriter::streamEnded() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    // Moved out, and both callbacks cleared, so whatever they captured is released.
    fn = std::move(onEnd_);
    onEnd_ = nullptr;
    onRoom_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace qs::apis::realtime_detail
