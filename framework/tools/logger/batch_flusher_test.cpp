#include "framework/tools/logger/batch_flusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qs::logger {
namespace {

using namespace std::chrono_literals;

// Records written batches and lets a test wait for them.
class Written {
 public:
  std::function<Status(std::vector<Log>)> writeFunc() {
    return [this](std::vector<Log> logs) -> Status {
      {
        std::lock_guard lock(mu_);
        sizes_.push_back(logs.size());
        writers_.push_back(std::this_thread::get_id());
      }
      cv_.notify_all();
      return ok();
    };
  }

  // Waits until `n` batches were written; false after a long guard (a hang,
  // not a speed check).
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return sizes_.size() >= n; });
  }

  std::vector<size_t> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard lock(mu_);
    return writers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> sizes_;
  std::vector<std::thread::id> writers_;
};

Record record() { return Record{std::chrono::system_clock::now(), "m", LevelInfo, {}}; }

// A thread that holds what the write function needs: it must not write.
thread_local bool holdsWriter = false;

std::shared_ptr<BatchHandler> handlerFor(Written& w, int batchSize = 100) {
  BatchOptions opts;
  opts.WriteFunc = w.writeFunc();
  opts.BatchSize = batchSize;
  opts.FlushInline = [] { return !holdsWriter; };
  return NewBatchHandler(std::move(opts));
}

TEST(BatchFlusher, TickWritesBufferedEntries) {
  Written w;
  auto handler = handlerFor(w);
  BatchFlusher flusher(handler, 5ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handler->Handle(record()));
  flusher.Reset();
  ASSERT_TRUE(w.waitFor(1));
  EXPECT_EQ(w.sizes().front(), 3u);
  EXPECT_NE(w.writers().front(), std::this_thread::get_id());
}

TEST(BatchFlusher, FullBatchFromAThreadThatMustNotWriteGoesToTheFlusher) {
  Written w;
  auto handler = handlerFor(w, 2);
  BatchFlusher flusher(handler, 1h);  // no tick during the test

  holdsWriter = true;
  ASSERT_TRUE(handler->Handle(record()));
  ASSERT_TRUE(handler->Handle(record()));  // full: handed over, not written here
  holdsWriter = false;

  ASSERT_TRUE(w.waitFor(1));
  EXPECT_EQ(w.sizes().front(), 2u);
  EXPECT_NE(w.writers().front(), std::this_thread::get_id());
}

TEST(BatchFlusher, RequestFlushWritesAtOnce) {
  Written w;
  auto handler = handlerFor(w);
  BatchFlusher flusher(handler, 1h);
  ASSERT_TRUE(handler->Handle(record()));
  flusher.RequestFlush();
  ASSERT_TRUE(w.waitFor(1));
  EXPECT_EQ(w.sizes(), std::vector<size_t>{1});
}

TEST(BatchFlusher, StopDetachesFromTheHandler) {
  Written w;
  auto handler = handlerFor(w, 2);
  {
    BatchFlusher flusher(handler, 1h);
    flusher.Stop();
    flusher.Stop();  // harmless
    holdsWriter = true;
    ASSERT_TRUE(handler->Handle(record()));
    ASSERT_TRUE(handler->Handle(record()));
    holdsWriter = false;
  }
  // Nobody took the batch: it is still there for the final WriteAll.
  EXPECT_TRUE(w.sizes().empty());
  EXPECT_EQ(handler->bufferedCount(), 2u);
  ASSERT_TRUE(handler->WriteAll());
  EXPECT_EQ(w.sizes(), std::vector<size_t>{2});
}

TEST(BatchFlusher, StopFromInsideAWriteDoesNotHang) {
  std::unique_ptr<BatchFlusher> flusher;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  BatchOptions opts;
  opts.WriteFunc = [&](std::vector<Log>) -> Status {
    flusher->Stop();
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    return ok();
  };
  auto handler = NewBatchHandler(std::move(opts));
  flusher = std::make_unique<BatchFlusher>(handler, 1h);
  ASSERT_TRUE(handler->Handle(record()));
  flusher->RequestFlush();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return stopped; }));
  }
  flusher.reset();  // joins the ended thread
}

}  // namespace
}  // namespace qs::logger
