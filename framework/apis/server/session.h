#pragma once

// One accepted connection in one of its phases (TLS set-up, HTTP/1,
// HTTP/2). Sessions live on one I/O thread each; the thread keeps a list
// of its sessions so that shutdown and cancellation reach all of them.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "framework/apis/server/server_shared.h"
#include "framework/apis/server/transport.h"

namespace qs::apis::server {

class Session;

struct IoThread {
  IoThread() : ctx(1) {}
  asio::io_context ctx;
  std::list<std::weak_ptr<Session>> sessions;  // touched on this thread only
  std::thread thread;
  bool wakeCheckPending = false;  // touched on this thread only

  // Hands a handler task of `client` (its network) to the workers: queued
  // now, a sleeping worker woken (if still needed) once this thread is
  // through the events it is handling, so that a burst of requests costs
  // one wake-up, or none when a spinning worker takes them.
  void dispatch(WorkerPool& pool, const std::string& client, WorkerPool::Task task);

  // Runs `fn` on this thread; any thread may call. Calls made before the
  // thread comes round to them run as one batch, in order, after a single
  // wake-up: a broadcast that fills the streams of thousands of
  // connections wakes the thread once per pass, not once per connection.
  void runSoon(std::move_only_function<void()> fn);

 private:
  void runBatch();
  // A batch larger than this does not keep its storage for the next one:
  // one broadcast to a crowd should not pin that much memory for good.
  static constexpr size_t kKeptBatchCapacity = 1024;
  std::mutex batchMu_;
  std::vector<std::move_only_function<void()>> batch_;  // guarded by batchMu_
  // The storage of the batch run last, emptied, handed to batch_ at the
  // next run so that batches do not grow their storage from nothing;
  // touched on this thread only.
  std::vector<std::move_only_function<void()>> spare_;
};

inline void IoThread::runSoon(std::move_only_function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(batchMu_);
    first = batch_.empty();
    batch_.push_back(std::move(fn));
  }
  // Otherwise the batch's run is already on its way.
  if (first) asio::post(ctx, [this] { runBatch(); });
}

inline void IoThread::runBatch() {
  // Taken out of the member while the batch runs: a task may post again
  // (into batch_, now holding the spare storage), and even a nested run
  // would find spare_ merely empty.
  std::vector<std::move_only_function<void()>> now = std::move(spare_);
  spare_.clear();
  {
    std::lock_guard lock(batchMu_);
    now.swap(batch_);
  }
  for (auto& fn : now) fn();
  now.clear();
  if (now.capacity() <= kKeptBatchCapacity) spare_ = std::move(now);
}

inline void IoThread::dispatch(WorkerPool& pool, const std::string& client, WorkerPool::Task task) {
  pool.submitQuietly(client, std::move(task));
  if (wakeCheckPending) return;
  wakeCheckPending = true;
  asio::post(ctx, [this, &pool] {
    wakeCheckPending = false;
    pool.wakeIfNeeded();
  });
}

// Reads the next piece of a handed-over body, at most kSourcePiece bytes
// of the `left` still due, on a worker: the content may sit on a slow disk
// or a remote store, which must not stall the I/O thread's other
// connections. `done` runs on `io`'s thread with what was read; a read
// error or an end before the piece is full counts as failed, as the
// response announced more. The read is work for the answer's client
// network, never refused: its answer is on its way.
inline void readSourcePiece(IoThread& io, WorkerPool& pool, const std::string& network,
                            std::shared_ptr<router::ReadCloser> source, int64_t left,
                            std::move_only_function<void(std::string piece, bool failed)> done) {
  size_t want = static_cast<size_t>(std::clamp<int64_t>(left, 0, static_cast<int64_t>(kSourcePiece)));
  io.dispatch(pool, network, [&io, source = std::move(source), want, done = std::move(done)]() mutable {
    std::string piece(want, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      auto n = source->Read(piece.data() + got, want - got);
      if (!n || *n == 0) {
        failed = true;
        break;
      }
      got += *n;
    }
    piece.resize(got);
    asio::post(io.ctx, [done = std::move(done), piece = std::move(piece), failed]() mutable {
      done(std::move(piece), failed);
    });
  });
}

class Session : public TransportUser, public std::enable_shared_from_this<Session> {
 public:
  Session(ServerShared& shared, IoThread& io) : shared_(shared), io_(io) {}
  ~Session() override = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // All three on the session's I/O thread.
  // Closes at once when idle, else after the work in progress; async
  // streams are ended.
  virtual void beginShutdown() = 0;
  // Requests the Done token of every active request and ends streams.
  virtual void cancelBase() = 0;
  virtual void forceClose() = 0;

  [[nodiscard]] IoThread& io() { return io_; }

 protected:
  template <class T>
  [[nodiscard]] std::shared_ptr<T> self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }
  // Joins / leaves the I/O thread's list.
  void enroll() {
    if (enrolled_) return;
    io_.sessions.push_front(weak_from_this());
    where_ = io_.sessions.begin();
    enrolled_ = true;
  }
  void withdraw() {
    if (!enrolled_) return;
    io_.sessions.erase(where_);
    enrolled_ = false;
  }

  ServerShared& shared_;
  IoThread& io_;

 private:
  std::list<std::weak_ptr<Session>>::iterator where_;
  bool enrolled_ = false;
};

}  // namespace qs::apis::server
