/*
 * Collects log entries as JSON lines up to a fixed size. Each line is encoded before the lock is
 * taken; only the size check and the append happen under it.
 */
#include "internal/appfunction/bounded_logs.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "framework/tools/json/json.h"

namespace tavix::appfunction {

namespace {

constexpr std::string_view kTruncatedLine = "{\"truncated\":true}\n";

}  // namespace

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t) {
  // Rounds down, so the remainder is not negative even before 1970: half a second before the epoch
  // gives second -1 and 500000000 nanoseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

void BoundedLogs::Add(std::string_view level, std::string_view message, const qs::Any& fields) {
  qs::json::Writer w;
  w.beginObject();
  w.key("at");
  w.string(formatRFC3339Nano(std::chrono::system_clock::now()));
  w.key("fields");
  // A value that cannot be written (a NaN, say) becomes null rather than
  // losing the line.
  auto encoded = qs::json::marshal(fields);
  w.raw(encoded ? *encoded : "null");
  w.key("level");
  w.string(level);
  w.key("message");
  w.string(truncate(message, kMaxLogMessageBytes));
  w.endObject();
  std::string line = w.take();
  line += '\n';

  std::lock_guard lock(mu_);
  if (truncated_) return;
  // Cannot wrap below zero: a line is added only if the 19-byte marker still fits after it. With
  // 100 bytes left, a line of 81 is kept and one of 82 ends the log.
  const size_t room = kMaxLogBytes - text_.size();
  if (room < line.size() + kTruncatedLine.size()) {
    if (room >= kTruncatedLine.size()) text_ += kTruncatedLine;
    truncated_ = true;
    return;
  }
  text_ += line;
}

std::string BoundedLogs::String() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace tavix::appfunction
