#pragma once

// A handler that turns records into JSON-shaped entries, keeps them in
// memory and hands them to a write function in batches: when a batch is
// full, on WriteAll (a timer, termination) and never under its lock.
//
// Handlers derived with WithAttrs/WithGroup share the root's lock, options
// and buffer. Attributes bound before a group stay at the top level; those
// bound or logged after it nest under the group's name.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/logger/handler.h"

namespace qs::logger {

// One buffered entry.
struct Log {
  std::chrono::system_clock::time_point Time;
  Any::Map Data;
  std::string Message;
  logger::Level Level = LevelInfo;
};

struct BatchOptions {
  // Required: stores one batch (entries in logging order).
  std::function<Status(std::vector<Log> logs)> WriteFunc;
  // Optional: sees every entry before it is buffered and may change it;
  // false drops the entry.
  std::function<bool(Log& log)> BeforeAddFunc;
  // Optional: the current minimum level, asked on every Enabled until
  // SetLevel fixes one; info when empty. Called outside the handler's lock,
  // so it may take locks of its own (settings) even when their holders log.
  std::function<logger::Level()> Level;
  // Entries per batch; 100 when zero.
  int BatchSize = 0;
  // Entries held at most while the writes cannot keep up; zero: no bound.
  // Past it new entries are dropped and counted, and the next write adds
  // one warning with their number, so a log store slower than the traffic
  // cannot grow the process's memory without end.
  size_t MaxBuffered = 0;
  // How long a thread whose entry finds the buffer full waits for the
  // attached flusher to make room before the entry is dropped; zero: no
  // wait. The wait turns a log store slower than the traffic into
  // back-pressure on the threads that log instead of lost entries. Only
  // threads inside DeferBatchWrites wait (those answering requests, whose
  // entries are the traffic), and only with a flusher attached; never a
  // thread that may not write (FlushInline says no) or that is writing a
  // batch, as those could be what the flusher waits for, and never another
  // thread (an I/O thread must not stall its sockets on the log).
  std::chrono::milliseconds FullWait{0};
  // Optional: whether the thread that completes a batch may write it
  // itself. A thread that holds what the write function needs (the
  // database writer inside a transaction) answers false; the full batch
  // then goes to the attached BatchFlusher instead, or waits for the next
  // flush when none is attached. Empty: always inline.
  std::function<bool()> FlushInline;
};

// While one lives, a batch that this thread fills is not written by it but
// handed to the handler's flusher (or left for the next flush), as if the
// handler's FlushInline said no: a thread answering a request logs without
// waiting on the log store, unless the store has fallen a full buffer
// behind (see FullWait).
class DeferBatchWrites {
 public:
  DeferBatchWrites();
  ~DeferBatchWrites();
  DeferBatchWrites(const DeferBatchWrites&) = delete;
  DeferBatchWrites& operator=(const DeferBatchWrites&) = delete;
};
[[nodiscard]] bool batchWritesDeferred();

// While one lives, this thread never writes a batch itself nor waits for
// room in a full buffer: a batch it fills goes to the handler's flusher
// (or the next flush). For threads that must never block on the log
// store, such as the HTTP server's I/O threads, whose every connection
// would stall with them.
class NeverWriteBatches {
 public:
  NeverWriteBatches();
  ~NeverWriteBatches();
  NeverWriteBatches(const NeverWriteBatches&) = delete;
  NeverWriteBatches& operator=(const NeverWriteBatches&) = delete;
};

class BatchHandler final : public Handler {
 public:
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  // Resolves the record into an entry and buffers it; when that fills the
  // batch, writes the buffer and returns the write function's error.
  [[nodiscard]] Status Handle(Record record) override;
  [[nodiscard]] std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  [[nodiscard]] std::shared_ptr<Handler> WithGroup(std::string_view name) override;

  // Fixes the minimum level (for this handler and all that share it); read
  // without a lock from then on.
  void SetLevel(logger::Level level);
  // Takes every buffered entry and writes them (outside the lock); success
  // when nothing was buffered.
  [[nodiscard]] Status WriteAll();
  // Writes what is buffered now one batch at a time, each taken from the
  // buffer just before it is written; returns the first error. A thread waiting for room gets it a batch at a time instead of
  // once per whole buffer. The flusher's way of writing.
  [[nodiscard]] Status WriteBatches();

  // How many entries are buffered now.
  [[nodiscard]] size_t bufferedCount() const;
  // The function called (under the handler's lock; it must only signal) when
  // a full batch may not be written inline; empty detaches. Set by
  // BatchFlusher.
  void setFlushRequest(std::function<void()> request);

  struct Shared;
  struct Token;
  BatchHandler(const Token&, std::shared_ptr<Shared> shared, std::shared_ptr<BatchHandler> parent,
               std::string group, std::vector<Attr> attrs);

 private:
  [[nodiscard]] Status add(Record record);
  // Takes up to `most` buffered entries (all when zero), and the dropped
  // warning once the buffer is empty, and writes them. `taken` tells
  // whether anything was.
  [[nodiscard]] Status writeTaken(size_t most, bool& taken);

  std::shared_ptr<Shared> shared_;          // never null
  std::shared_ptr<BatchHandler> parent_;    // null for the root
  const std::string group_;                 // immutable, so read without lock
  const std::vector<Attr> attrs_;           // immutable, so read without lock
};

// A root handler. Without a write function this is a programming error:
// the process stops with "options.WriteFunc must be set".
[[nodiscard]] std::shared_ptr<BatchHandler> NewBatchHandler(BatchOptions options);

}  // namespace qs::logger
