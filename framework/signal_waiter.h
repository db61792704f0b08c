#pragma once

// Waits for SIGINT or SIGTERM on its own thread. While a waiter exists the
// two signals no longer end the process; the previous dispositions come
// back when it is destroyed. One waiter at a time per process.

#include <functional>
#include <thread>

namespace qs {

class SignalWaiter {
 public:
  // Calls `onSignal` once, on the waiter's thread, at the first signal.
  explicit SignalWaiter(std::function<void()> onSignal);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  int wakeFds_[2] = {-1, -1};
  int signalReadFd_ = -1;
  std::jthread thread_;
};

}  // namespace qs
