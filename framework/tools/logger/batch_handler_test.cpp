/*
 * Drives a batch handler against a recording sink and checks what reaches the write function, in
 * which batches and from which thread. Tests build a root handler through the fixture, log through
 * it or through handlers derived from it, then drain the sink, so each drain shows just the
 * batches written since the one before. Derived handlers share the root's buffer and level, which
 * is why a test can log through a child and count or flush on the root. Record counts are picked
 * to land just below, on or past a batch size or buffer bound.
 */
#include "framework/tools/logger/batch_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/validation/validation.h"

namespace qs::logger {
namespace {

// Collects what the handler writes, with the thread that wrote each batch.
struct Sink {
  // The thread id is taken inside the write function, so it names the thread that ran the write,
  // which need not be one that logged the records.
  struct Batch {
    std::vector<Log> logs;
    std::thread::id writer;
  };

  // The returned function holds a pointer to this sink, so the sink has to outlive the handlers
  // that use it. The batch is stored before failWith is looked at, so a write that reports failure
  // can still be inspected through take().
  std::function<Status(std::vector<Log>)> writeFunc() {
    return [this](std::vector<Log> logs) -> Status {
      std::lock_guard lock(mu);
      batches.push_back({std::move(logs), std::this_thread::get_id()});
      if (failWith) return fail(*failWith);
      return ok();
    };
  }

  // Moving the vector out leaves the member empty, so a second take() returns only what was
  // written after the first.
  std::vector<Batch> take() {
    std::lock_guard lock(mu);
    return std::move(batches);
  }

  std::mutex mu;
  std::vector<Batch> batches;
  // Once set, every later write reports this error. Tests set it while no other thread is logging,
  // because the assignment itself does not take mu.
  std::optional<Error> failWith;
};

Record record(std::string msg, std::vector<Attr> attrs = {}, Level level = LevelInfo) {
  return Record{std::chrono::system_clock::now(), std::move(msg), level, std::move(attrs)};
}

// Keys come out sorted, so the expected strings below list them in that order and not in the order
// they were logged.
std::string dataJSON(const Log& log) { return json::marshal(Any(log.Data)).value(); }

class BatchHandlerTest : public ::testing::Test {
 protected:
  // The fixture's sink is put in only when the options carry no write function, since a handler
  // cannot be built without one.
  std::shared_ptr<BatchHandler> newHandler(BatchOptions opts = {}) {
    if (!opts.WriteFunc) opts.WriteFunc = sink.writeFunc();
    return NewBatchHandler(std::move(opts));
  }

  // The data of the single entry written by WriteAll.
  std::string onlyEntryData(BatchHandler& h) {
    // Non-fatal checks are used because gtest's ASSERT macros need a function returning void. On a
    // wrong count the empty string goes back to the caller, whose own comparison then fails as
    // well and names the case.
    EXPECT_TRUE(h.WriteAll());
    auto batches = sink.take();
    if (batches.size() != 1 || batches[0].logs.size() != 1) {
      ADD_FAILURE() << "expected one entry";
      return "";
    }
    return dataJSON(batches[0].logs[0]);
  }

  Sink sink;
};

// Each case logs one record through a derived handler and compares the resulting data. For
// example, binding a=1, opening group g, then binding b=2 and logging k=3 puts a at the top and
// both b and k inside g.
TEST_F(BatchHandlerTest, DerivedHandlersShapeTheData) {
  struct Case {
    const char* name;
    // Takes and returns the base handler type, so a case can chain WithAttrs and WithGroup calls
    // in any order.
    std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)> derive;
    std::vector<Attr> recordAttrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"group holds the record's attributes",
       [](auto h) { return h->WithGroup("g"); }, {{"k", 1}}, R"({"g":{"k":1}})"},
      {"group without attributes gives no key",
       [](auto h) { return h->WithGroup("g"); }, {}, "{}"},
      {"empty group name changes nothing",
       [](auto h) { return h->WithGroup(""); }, {{"k", 1}}, R"({"k":1})"},
      {"attributes before a group stay on top",
       [](auto h) { return h->WithAttrs({{"a", 1}})->WithGroup("g"); }, {{"k", 2}},
       R"({"a":1,"g":{"k":2}})"},
      {"attributes after a group nest",
       [](auto h) { return h->WithGroup("g")->WithAttrs({{"b", 1}}); }, {{"k", 2}},
       R"({"g":{"b":1,"k":2}})"},
      {"before and after together",
       [](auto h) { return h->WithAttrs({{"a", 1}})->WithGroup("g")->WithAttrs({{"b", 2}}); },
       {{"k", 3}}, R"({"a":1,"g":{"b":2,"k":3}})"},
      {"groups nest in order",
       [](auto h) { return h->WithGroup("g")->WithGroup("h"); }, {{"k", 1}},
       R"({"g":{"h":{"k":1}}})"},
      {"bound attributes come after the record's, so they win a shared key",
       [](auto h) { return h->WithAttrs({{"a", "bound"}}); }, {{"a", "record"}},
       R"({"a":"bound"})"},
  };
  // A fresh root for each case keeps the buffers apart. The record goes in through the derived
  // handler but is flushed through the root, which works only because the two share one buffer.
  for (const Case& c : cases) {
    auto root = newHandler();
    auto derived = c.derive(root);
    ASSERT_TRUE(derived->Handle(record("m", c.recordAttrs))) << c.name;
    EXPECT_EQ(onlyEntryData(*root), c.want) << c.name;
  }
}

// Compares addresses, not behaviour: an empty group name or attribute list must hand back the very
// same object instead of a new wrapper around it.
TEST_F(BatchHandlerTest, EmptyDerivationsReturnTheSameHandler) {
  auto root = newHandler();
  EXPECT_EQ(root->WithGroup("").get(), root.get());
  EXPECT_EQ(root->WithAttrs({}).get(), root.get());
}

TEST_F(BatchHandlerTest, ValidationErrorAttributeStoredAsDataAndRaw) {
  validation::Errors errs;
  errs.set("name", validation::newError("validation_required", "cannot be blank"));
  // The wrapped error has to keep both forms: the field map for the data key and the full text for
  // the raw key. The text is the wrapping message, a colon, then the map's own text with its
  // closing full stop.
  Error err = Error::wrap("failed to save collection", *errs.toError());

  auto root = newHandler();
  ASSERT_TRUE(root->Handle(record("m", {{"error", err}})));
  EXPECT_EQ(onlyEntryData(*root),
            R"({"error":{"data":{"name":"cannot be blank"},"raw":"failed to save collection: name: cannot be blank."}})");
}

TEST_F(BatchHandlerTest, EntryKeepsRecordFields) {
  auto root = newHandler();
  // Level 3 lies between LevelInfo (0) and LevelWarn (4), so rounding it to a named level would
  // show up here.
  Record r = record("hello", {{"k", 1}}, 3);
  // Copied before the record is moved into Handle, after which its fields can no longer be relied
  // on.
  auto when = r.time;
  ASSERT_TRUE(root->Handle(std::move(r)));
  ASSERT_TRUE(root->WriteAll());
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  const Log& log = batches[0].logs.at(0);
  EXPECT_EQ(log.Time, when);
  EXPECT_EQ(log.Message, "hello");
  EXPECT_EQ(log.Level, 3);
}

TEST_F(BatchHandlerTest, BeforeAddFuncDropsAndEdits) {
  BatchOptions opts;
  // Returning false keeps the entry out of the buffer, while changes made through the reference
  // end up in the stored entry. Here level 0 is below 4 and is dropped, and level 8 is kept and
  // gains the seen key.
  opts.BeforeAddFunc = [](Log& log) {
    if (log.Level < LevelWarn) return false;
    log.Data.insert_or_assign("seen", true);
    return true;
  };
  auto root = newHandler(std::move(opts));
  // Through a derived handler too: the root's function decides.
  auto child = root->WithAttrs({{"a", 1}});
  // A dropped record is not an error: Handle still reports success, and only the buffered count
  // shows that nothing was added.
  ASSERT_TRUE(child->Handle(record("dropped", {}, LevelInfo)));
  ASSERT_TRUE(child->Handle(record("kept", {}, LevelError)));
  EXPECT_EQ(root->bufferedCount(), 1u);
  ASSERT_TRUE(root->WriteAll());
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].logs.size(), 1u);
  EXPECT_EQ(batches[0].logs[0].Message, "kept");
  EXPECT_EQ(dataJSON(batches[0].logs[0]), R"({"a":1,"seen":true})");
}

TEST_F(BatchHandlerTest, FullBatchIsWrittenByTheThreadThatFilledIt) {
  BatchOptions opts;
  opts.BatchSize = 200;
  auto root = newHandler(std::move(opts));
  auto child = root->WithGroup("g");
  // One record short of the batch size, so nothing may be written yet. The child's records must
  // show up in the root's count.
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(child->Handle(record("m" + std::to_string(i))));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(root->bufferedCount(), 199u);

  // Set before the thread starts, so the thread is sure to see it when its record triggers the
  // write.
  sink.failWith = Error("disk full");
  Status last;
  std::thread::id logger;
  // The 200th record comes from a separate thread so that its id differs from the main thread's. A
  // write done by whoever filled the batch must carry this id.
  std::thread t([&] {
    logger = std::this_thread::get_id();
    last = child->Handle(record("m199"));
  });
  // The join must come before last and logger are read, because the thread writes both without a
  // lock.
  t.join();

  // The failure of an inline write comes back from the Handle call that caused it, so the logging
  // caller sees the sink's error unchanged.
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "disk full");
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].writer, logger);
  ASSERT_EQ(batches[0].logs.size(), 200u);
  EXPECT_EQ(batches[0].logs.front().Message, "m0");
  EXPECT_EQ(batches[0].logs.back().Message, "m199");
  // The buffer is empty even though the write failed: a failed batch is not put back to be tried
  // again.
  EXPECT_EQ(root->bufferedCount(), 0u);
}

TEST_F(BatchHandlerTest, PartialBatchWaitsForWriteAll) {
  BatchOptions opts;
  opts.BatchSize = 200;
  auto root = newHandler(std::move(opts));
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(root->Handle(record("m")));
  EXPECT_TRUE(sink.take().empty());

  // WithAttrs returns the base handler type, which has no WriteAll, so the cast is needed to flush
  // through the child.
  auto child = std::dynamic_pointer_cast<BatchHandler>(root->WithAttrs({{"a", 1}}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WriteAll());  // a derived handler flushes the shared buffer
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].logs.size(), 199u);

  ASSERT_TRUE(root->WriteAll());  // nothing buffered: no call
  EXPECT_TRUE(sink.take().empty());
}

// No batch size is given here. The 99th record leaves the sink empty and the 100th triggers one
// write holding all 100.
TEST_F(BatchHandlerTest, BatchSizeDefaultsToOneHundred) {
  auto root = newHandler();
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(root->Handle(record("m")));
  EXPECT_TRUE(sink.take().empty());
  ASSERT_TRUE(root->Handle(record("m")));
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].logs.size(), 100u);
}

TEST_F(BatchHandlerTest, BatchNotWrittenInlineWhenTheThreadMustNot) {
  // Without an attached flusher the full batch stays buffered until a
  // thread that may write logs again (or WriteAll runs).
  thread_local bool holdsWriter = false;
  BatchOptions opts;
  opts.BatchSize = 2;
  // The callback reads the thread_local flag of whichever thread calls it, so the answer belongs
  // to that thread and not to the handler.
  opts.FlushInline = [] { return !holdsWriter; };
  auto root = newHandler(std::move(opts));

  holdsWriter = true;
  // The second record fills the batch and the third goes past it. All three stay buffered, so the
  // batch size is a trigger for writing and not a limit on what is held.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(root->Handle(record("m")));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(root->bufferedCount(), 3u);

  holdsWriter = false;
  // The fourth record is the first logged with writing allowed. It takes out everything held as
  // one batch of 4, not as two batches of 2.
  ASSERT_TRUE(root->Handle(record("m")));
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].logs.size(), 4u);
}

// A request thread defers: the full batch goes to the flush request, and
// only a thread outside the scope writes inline again.
TEST_F(BatchHandlerTest, DeferredThreadsHandFullBatchesToTheFlusher) {
  BatchOptions opts;
  opts.BatchSize = 2;
  auto root = newHandler(std::move(opts));
  int requests = 0;
  root->setFlushRequest([&] { ++requests; });
  {
    // The guard applies only inside this block, so the record logged after it is free to write
    // inline again.
    DeferBatchWrites deferred;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(root->Handle(record("m")));
  }
  EXPECT_TRUE(sink.take().empty());
  // The first record leaves the buffer below 2. The second and the third each find it at or over
  // the batch size, which gives two requests.
  EXPECT_EQ(requests, 2) << "every full batch asks the flusher";
  ASSERT_TRUE(root->Handle(record("m")));
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].logs.size(), 4u);
}

// A thread that must never block on the log store (an I/O thread of the
// server) neither writes a full batch nor waits for room in a full buffer.
TEST_F(BatchHandlerTest, AThreadThatNeverWritesHandsBatchesOnAndNeverWaits) {
  BatchOptions opts;
  opts.BatchSize = 2;
  opts.MaxBuffered = 4;
  // An hour is far longer than a test run, so a handler that waited for room would hang here.
  // Reaching the checks below is itself part of the test.
  opts.FullWait = std::chrono::hours(1);
  auto root = newHandler(std::move(opts));
  int requests = 0;
  root->setFlushRequest([&] { ++requests; });
  {
    NeverWriteBatches never;
    DeferBatchWrites deferred;  // a request scope inside changes nothing
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(root->Handle(record("m")));
  }
  EXPECT_TRUE(sink.take().empty());
  // Only a lower bound, because what matters is that full batches are handed on, not how often the
  // request repeats.
  EXPECT_GE(requests, 1);
  EXPECT_EQ(root->bufferedCount(), 4u) << "the two past the bound were dropped, not waited for";
}

// Writes that cannot keep up (deferred here, and no flusher) leave the
// buffer at its bound; the next write carries what was held plus one
// warning with the number dropped, and the count starts again.
TEST_F(BatchHandlerTest, ABoundedBufferDropsAndCountsWhatDoesNotFit) {
  BatchOptions opts;
  opts.BatchSize = 2;
  opts.MaxBuffered = 3;
  auto root = newHandler(std::move(opts));
  {
    DeferBatchWrites deferred;
    // With a bound of 3, m0 to m2 are kept and m3 and m4 are dropped. The oldest entries survive,
    // and Handle reports success for the dropped ones too.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(root->Handle(record("m" + std::to_string(i))));
  }
  EXPECT_EQ(root->bufferedCount(), 3u);
  ASSERT_TRUE(root->WriteAll());
  auto batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  // Three held entries plus the warning make 4, so the warning is added on top of the bound and
  // comes last, after the entries it follows in time.
  ASSERT_EQ(batches[0].logs.size(), 4u);
  EXPECT_EQ(batches[0].logs[2].Message, "m2");
  const Log& warning = batches[0].logs[3];
  EXPECT_EQ(warning.Level, LevelWarn);
  EXPECT_EQ(warning.Data.at("dropped"), Any(int64_t{2}));

  // A second round shows that the drop count was reset: the next batch holds just the new record.
  ASSERT_TRUE(root->Handle(record("later")));
  ASSERT_TRUE(root->WriteAll());
  batches = sink.take();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].logs.size(), 1u) << "the warning is written once";
}

TEST_F(BatchHandlerTest, LevelsAndSetLevelAreShared) {
  auto root = newHandler();
  auto child = root->WithGroup("g");
  // No level was set, so the default is LevelInfo: -4 is refused, while 0 and 1 pass.
  EXPECT_FALSE(child->Enabled(LevelDebug));
  EXPECT_TRUE(child->Enabled(LevelInfo));
  EXPECT_TRUE(child->Enabled(1));

  // The child was derived before this call and still follows it, so the level is looked up in
  // shared state and not copied on derivation.
  root->SetLevel(LevelWarn);
  EXPECT_FALSE(child->Enabled(3));
  EXPECT_TRUE(child->Enabled(LevelWarn));

  Level current = -99999;
  BatchOptions opts;
  // Here the level comes from a function that is asked again on later Enabled calls. Raising
  // current from -99999 to 8 takes effect without touching the handler, so level 4 is then
  // refused.
  opts.Level = [&current] { return current; };
  auto dynamic = newHandler(std::move(opts));
  EXPECT_TRUE(dynamic->Enabled(-50));
  current = LevelError;
  EXPECT_FALSE(dynamic->Enabled(LevelWarn));
}

TEST_F(BatchHandlerTest, ConcurrentLoggingLosesNothing) {
  BatchOptions opts;
  // A small batch makes writes happen while other threads are still logging. The 1000 records do
  // not divide evenly by 7, so a remainder is to be expected for the final WriteAll.
  opts.BatchSize = 7;
  auto root = newHandler(std::move(opts));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      auto h = root->WithAttrs({{"thread", t}});
      for (int i = 0; i < kPerThread; ++i) (void)h->Handle(record("m", {{"i", i}}));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(root->WriteAll());
  size_t total = 0;
  // Only the sum is checked, since how records are split over batches depends on thread timing.
  for (const auto& b : sink.take()) total += b.logs.size();
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
}

TEST(BatchHandlerDeathTest, MissingWriteFuncStopsTheProcess) {
  // The threadsafe style runs the test binary again for the dying child instead of only forking,
  // which suits a process where other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)NewBatchHandler(BatchOptions{}), "options.WriteFunc must be set");
}

}  // namespace
}  // namespace qs::logger
