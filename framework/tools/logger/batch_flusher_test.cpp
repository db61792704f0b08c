#include "framework/tools/logger/batch_flusher.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A store slower than the logging threads: with a wait for room, a thread
// that may wait is held back until the flusher takes the buffer, so every
// entry arrives and none is dropped; a thread that must not wait (it holds
// what the write needs) drops and counts instead of hanging.
TEST(BatchFlusher, AFullBufferHoldsBackThreadsThatMayWait) {
  struct Case {
    const char* name;
    bool holdsTheWriter;
  };
  for (const Case& c : {Case{"may wait", false}, Case{"holds the writer", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kEntries = 200;
    constexpr size_t kMaxBuffered = 8;
    std::mutex mu;
    size_t written = 0, largest = 0;
    int64_t dropped = 0;
    BatchOptions opts;
    opts.BatchSize = 4;
    opts.MaxBuffered = kMaxBuffered;
    opts.FullWait = 30s;  // a guard against a hang, not a speed check
    opts.FlushInline = [] { return !holdsWriter; };
    opts.WriteFunc = [&](std::vector<Log> logs) -> Status {
      std::this_thread::sleep_for(1ms);  // slower than the logging thread
      std::lock_guard lock(mu);
      for (const Log& l : logs) {
        if (auto it = l.Data.find("dropped"); it != l.Data.end()) {
          dropped += it->second.asInt();
        } else {
          ++written;
        }
      }
      largest = std::max(largest, logs.size());
      return ok();
    };
    auto handler = NewBatchHandler(std::move(opts));
    {
      BatchFlusher flusher(handler, 1h);
      holdsWriter = c.holdsTheWriter;
      {
        DeferBatchWrites deferred;
        for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(handler->Handle(record()));
      }
      holdsWriter = false;
      flusher.Stop();
    }
    ASSERT_TRUE(handler->WriteAll());
    std::lock_guard lock(mu);
    EXPECT_EQ(written + static_cast<size_t>(dropped), static_cast<size_t>(kEntries));
    EXPECT_LE(largest, kMaxBuffered + 1) << "the buffer never outgrows its bound (plus the warning)";
    if (c.holdsTheWriter) {
      EXPECT_GT(dropped, 0);
    } else {
      EXPECT_EQ(dropped, 0);
    }
  }
}

}  // namespace
}  // namespace qs::logger
