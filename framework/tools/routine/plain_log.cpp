/*
 * Writes log entries one at a time under a single mutex, either to an installed sink or, when
 * there is none, to standard error with a local-time prefix. Both plainLog forms and the sink's
 * replacement take the same lock.
 */
#include "framework/tools/routine/plain_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qs::routine {

namespace {

struct LogState {
  std::mutex mu;
  PlainLogSink sink;  // empty: standard error; guarded by mu
};

// Never destroyed: background threads may still log while statics are torn
// down at exit.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

void writeStderr(std::string_view entry) {
  std::string line = plainLogPrefix(std::chrono::system_clock::now());
  line.append(entry);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The caller holds s.mu. The sink runs under that lock, so it must not call plainLog or
// setPlainLogSink itself.
void writeLocked(LogState& s, std::string_view entry) {
  if (s.sink) {
    s.sink(entry);
  } else {
    writeStderr(entry);
  }
}

}  // namespace

void plainLog(std::string_view entry) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  writeLocked(s, entry);
}

void plainLog(std::initializer_list<std::string_view> entries) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  // One lock spans the whole list, so entries from other threads cannot come between these.
  for (std::string_view e : entries) writeLocked(s, e);
}

PlainLogSink setPlainLogSink(PlainLogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  // After the swap the parameter holds the previous sink, which the caller gets back and can
  // reinstall.
  std::swap(s.sink, sink);
  return sink;
}

std::string plainLogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace qs::routine
