/*
 * Passes each record up the chain from a derived handler to the root, where it becomes an entry in
 * one shared buffer that is written out in batches. Each handler adds its attributes or group on
 * the way, and the root then buffers, waits, drops or writes. One mutex guards the buffer, the
 * drop count and the flush request, and is released before the write function runs. Thread-local
 * markers help decide whether the current thread may write or wait.
 */
#include "framework/tools/logger/batch_handler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "framework/tools/logger/log_data.h"

namespace qs::logger {

namespace {

constexpr int kDefaultBatchSize = 100;

using LevelFunc = std::function<Level()>;

}  // namespace

// Defined only here, so the constructor can be public for std::make_shared while code elsewhere,
// seeing an incomplete type, cannot make the argument it needs.
struct BatchHandler::Token {};

struct BatchHandler::Shared {
  // A BatchSize of zero or less becomes 100, so batchSize is at least 1 and the division in
  // WriteBatches never sees a zero chunk.
  explicit Shared(BatchOptions opts)
      : writeFunc(std::move(opts.WriteFunc)),
        beforeAdd(std::move(opts.BeforeAddFunc)),
        flushInline(std::move(opts.FlushInline)),
        batchSize(opts.BatchSize > 0 ? static_cast<size_t>(opts.BatchSize) : kDefaultBatchSize),
        maxBuffered(opts.MaxBuffered),
        fullWait(opts.FullWait) {
    if (opts.Level) level = std::make_shared<const LevelFunc>(std::move(opts.Level));
    logs.reserve(batchSize);
  }

  // Set at construction, read without the lock.
  const std::function<Status(std::vector<Log>)> writeFunc;
  const std::function<bool(Log&)> beforeAdd;
  const std::function<bool()> flushInline;
  const size_t batchSize;
  const size_t maxBuffered;  // zero: no bound
  const std::chrono::milliseconds fullWait;

  // Set by SetLevel: then Enabled reads the level without the lock, which
  // every logged entry would otherwise take once more.
  std::atomic<bool> levelFixed{false};
  std::atomic<Level> fixedLevel{LevelInfo};

  mutable std::mutex mu;
  std::condition_variable roomMade;        // the buffer was taken, or the flusher left
  uint64_t dropped = 0;                    // guarded by mu
  // Copied out under mu and called outside it. Null: info.
  std::shared_ptr<const LevelFunc> level;  // guarded by mu
  std::vector<Log> logs;                   // guarded by mu
  std::function<void()> flushRequest;      // guarded by mu
};

std::shared_ptr<BatchHandler> NewBatchHandler(BatchOptions options) {
  if (!options.WriteFunc) {
    std::fputs("options.WriteFunc must be set\n", stderr);
    std::abort();
  }
  auto shared = std::make_shared<BatchHandler::Shared>(std::move(options));
  return std::make_shared<BatchHandler>(BatchHandler::Token{}, std::move(shared), nullptr,
                                        std::string(), std::vector<Attr>{});
}

BatchHandler::BatchHandler(const Token&, std::shared_ptr<Shared> shared,
                           std::shared_ptr<BatchHandler> parent, std::string group,
                           std::vector<Attr> attrs)
    : shared_(std::move(shared)),
      parent_(std::move(parent)),
      group_(std::move(group)),
      attrs_(std::move(attrs)) {}

bool BatchHandler::Enabled(logger::Level level) const {
  if (shared_->levelFixed.load(std::memory_order_acquire)) {
    return level >= shared_->fixedLevel.load(std::memory_order_relaxed);
  }
  std::shared_ptr<const LevelFunc> current;
  {
    std::lock_guard lock(shared_->mu);
    current = shared_->level;
  }
  Level minLevel = current ? (*current)() : LevelInfo;
  return level >= minLevel;
}

void BatchHandler::SetLevel(logger::Level level) {
  // The level goes in before the flag, and the release store pairs with the acquire load in
  // Enabled: a thread that sees the flag also sees a level set here.
  shared_->fixedLevel.store(level, std::memory_order_relaxed);
  shared_->levelFixed.store(true, std::memory_order_release);
}

std::shared_ptr<Handler> BatchHandler::WithAttrs(std::vector<Attr> attrs) {
  if (attrs.empty()) return shared_from_this();
  auto self = std::static_pointer_cast<BatchHandler>(shared_from_this());
  return std::make_shared<BatchHandler>(Token{}, shared_, std::move(self), std::string(),
                                        std::move(attrs));
}

std::shared_ptr<Handler> BatchHandler::WithGroup(std::string_view name) {
  if (name.empty()) return shared_from_this();
  auto self = std::static_pointer_cast<BatchHandler>(shared_from_this());
  return std::make_shared<BatchHandler>(Token{}, shared_, std::move(self), std::string(name),
                                        std::vector<Attr>{});
}

namespace {
// Counters rather than flags, so guards of one kind can nest: the effect lasts until the outermost
// one ends.
thread_local int deferredBatchWrites = 0;
thread_local int neverWriteBatches = 0;
// Set while this thread runs a write function: an entry it logs then must
// not wait for room, since the room comes from the write it is inside.
thread_local bool writingBatch = false;

struct WritingBatch {
  WritingBatch() : outer(writingBatch) { writingBatch = true; }
  ~WritingBatch() { writingBatch = outer; }
  bool outer;
};
}  // namespace

DeferBatchWrites::DeferBatchWrites() { ++deferredBatchWrites; }
DeferBatchWrites::~DeferBatchWrites() { --deferredBatchWrites; }
bool batchWritesDeferred() { return deferredBatchWrites > 0; }
NeverWriteBatches::NeverWriteBatches() { ++neverWriteBatches; }
NeverWriteBatches::~NeverWriteBatches() { --neverWriteBatches; }

// For root.WithAttrs({a}).WithGroup("g").WithAttrs({b}) and a record with c, the innermost handler
// makes the list c, b, the group handler wraps it as g{c, b}, and the next one appends a outside
// the group. The root then receives g{c, b}, a.
Status BatchHandler::Handle(Record record) {
  if (!group_.empty()) {
    std::vector<Attr> members;
    members.reserve(attrs_.size() + record.attrs.size());
    members.insert(members.end(), attrs_.begin(), attrs_.end());
    for (Attr& a : record.attrs) members.push_back(std::move(a));
    record.attrs.clear();
    record.attrs.push_back(group(group_, std::move(members)));
  } else if (!attrs_.empty()) {
    record.attrs.insert(record.attrs.end(), attrs_.begin(), attrs_.end());
  }
  if (parent_) return parent_->Handle(std::move(record));
  return add(std::move(record));
}

Status BatchHandler::add(Record record) {
  Shared& s = *shared_;
  Log entry{record.time, resolveAttrs(std::move(record.attrs)), std::move(record.message), record.level};
  if (s.beforeAdd && !s.beforeAdd(entry)) return ok();

  const bool mayWrite = !writingBatch && neverWriteBatches == 0 && (!s.flushInline || s.flushInline());
  size_t count = 0;
  {
    std::unique_lock lock(s.mu);
    const auto full = [&s] { return s.maxBuffered > 0 && s.logs.size() >= s.maxBuffered; };
    // The flusher needs this lock to empty the buffer, and wait_for releases it while waiting. The
    // wait ends when there is room, when the flusher detaches or after fullWait, so the buffer may
    // still be full and is tested again below.
    if (full() && batchWritesDeferred() && mayWrite && s.fullWait.count() > 0 && s.flushRequest) {
      s.flushRequest();
      s.roomMade.wait_for(lock, s.fullWait, [&] { return !full() || !s.flushRequest; });
    }
    if (full()) {
      ++s.dropped;
    } else {
      s.logs.push_back(std::move(entry));
    }
    count = s.logs.size();
  }
  if (count < s.batchSize) return ok();

  if (!batchWritesDeferred() && mayWrite) return WriteAll();
  // Writing here could wait on a resource this thread holds: let the
  // flusher write the batch (or the next flush, when none is attached).
  std::lock_guard lock(s.mu);
  if (s.flushRequest) s.flushRequest();
  return ok();
}

Status BatchHandler::WriteAll() {
  bool taken = false;
  return writeTaken(0, taken);
}

Status BatchHandler::WriteBatches() {
  // Only what is buffered now, so that logging threads that keep adding
  // cannot hold the caller here for ever.
  const size_t chunk = std::max(shared_->batchSize, shared_->maxBuffered / 2);
  // Rounds up: with BatchSize 100 and MaxBuffered 1000 the chunk is 500, so 900 entries give 2
  // batches. The loop allows one pass more, 3 here, which can pick up entries added meanwhile, and
  // stops sooner once a pass finds nothing.
  const size_t batches = (bufferedCount() + chunk - 1) / chunk;
  Status first = ok();
  bool taken = true;
  for (size_t i = 0; taken && i <= batches; ++i) {
    Status st = writeTaken(chunk, taken);
    if (!st && first) first = std::move(st);
  }
  return first;
}

Status BatchHandler::writeTaken(size_t most, bool& taken) {
  Shared& s = *shared_;
  std::vector<Log> batch;
  {
    std::lock_guard lock(s.mu);
    taken = !s.logs.empty() || s.dropped > 0;
    if (!taken) return ok();
    if (most == 0 || s.logs.size() <= most) {
      batch.swap(s.logs);
      s.logs.reserve(s.batchSize);
    } else {
      const auto end = s.logs.begin() + static_cast<std::ptrdiff_t>(most);
      batch.assign(std::make_move_iterator(s.logs.begin()), std::make_move_iterator(end));
      s.logs.erase(s.logs.begin(), end);
    }
    // While a partial take leaves entries behind, the count stays for a later pass. The warning
    // goes straight into the batch, past BeforeAddFunc and the bound, so a full buffer of 8 can
    // give a batch of 9.
    if (s.dropped > 0 && s.logs.empty()) {
      batch.push_back(Log{std::chrono::system_clock::now(),
                          Any::Map{{"dropped", Any(static_cast<int64_t>(s.dropped))}},
                          "Log entries were dropped: the log store could not keep up", LevelWarn});
      s.dropped = 0;
    }
  }
  // Before the write, not after it: the room exists already, so waiting threads need not sit
  // through a slow store. All are woken, and each checks for room again.
  s.roomMade.notify_all();
  WritingBatch writing;
  return s.writeFunc(std::move(batch));
}

size_t BatchHandler::bufferedCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->logs.size();
}

// The request is only ever called under this same lock, so once this returns the old function is
// neither running nor called again, and what it refers to may be destroyed.
void BatchHandler::setFlushRequest(std::function<void()> request) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->flushRequest = std::move(request);
  }
  // Threads waiting for a flusher that is gone stop waiting.
  shared_->roomMade.notify_all();
}

}  // namespace qs::logger
