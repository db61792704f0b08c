#pragma once

// The log lines one invocation collects while it runs: written by the
// function through the broker and by the runtime for its own failures,
// kept with the invocation's history. Bounded so a chatty function cannot
// grow a history row without end.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"

namespace tavix::appfunction {

inline constexpr size_t kMaxLogBytes = 65536;
inline constexpr size_t kMaxLogMessageBytes = 2000;

// A time as RFC 3339 in UTC with up to nine fractional digits, trailing
// zeros dropped ("2026-01-05T03:17:00.5Z", "2026-01-05T03:17:00Z").
[[nodiscard]] std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);

class BoundedLogs {
 public:
  // One line {"at","fields","level","message"}; after the text is full,
  // one line {"truncated":true} and nothing more.
  void Add(std::string_view level, std::string_view message, const qs::Any& fields);
  [[nodiscard]] std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string text_;       // guarded by mu_
  bool truncated_ = false;  // guarded by mu_
};

// The first n bytes of the text (all of it when shorter).
[[nodiscard]] inline std::string_view truncate(std::string_view text, size_t n) { return text.substr(0, n); }

}  // namespace tavix::appfunction
