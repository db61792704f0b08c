#include "framework/apis/server/memory_return.h"

#include <malloc.h>

#include <chrono>
#include <mutex>

namespace qs::apis::server {

namespace {

struct TrimState {
  std::mutex mu;
  int active = 0;           // handlers with a body, guarded by mu
  bool largeSeen = false;   // a large body since the last trim, guarded by mu
  std::chrono::steady_clock::time_point lastTrim{};  // guarded by mu
};

TrimState& trimState() {
  static TrimState state;
  return state;
}

}  // namespace

void bodyHandlerStarted() {
  TrimState& s = trimState();
  std::lock_guard lock(s.mu);
  ++s.active;
}

void bodyHandlerDone(uint64_t bodyBytes) {
  TrimState& s = trimState();
  {
    std::lock_guard lock(s.mu);
    --s.active;
    if (bodyBytes >= kTrimAfterBodyBytes) s.largeSeen = true;
    auto now = std::chrono::steady_clock::now();
    if (!s.largeSeen || (s.active > 0 && now - s.lastTrim < std::chrono::seconds(1))) return;
    s.largeSeen = false;
    s.lastTrim = now;
  }
  ::malloc_trim(0);
}

}  // namespace qs::apis::server
