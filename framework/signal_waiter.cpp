/*
 * Turns SIGINT and SIGTERM into one callback on an ordinary thread. The handler only writes a byte
 * to a pipe; the thread polls that pipe together with a second one that the destructor writes to,
 * so a signal or destruction ends the wait. The pipe's write end sits in a process-wide atomic
 * because a signal handler has no object to reach it through.
 */
#include "framework/signal_waiter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qs {

namespace {

std::atomic<int> gSignalFd{-1};
struct sigaction gPreviousInt, gPreviousTerm;

void onSignalReceived(int) {
  const int saved = errno;
  const int fd = gSignalFd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  // The interrupted code may be about to read errno, so the value write() leaves must not reach
  // it.
  errno = saved;
}

}  // namespace

SignalWaiter::SignalWaiter(std::function<void()> onSignal) {
  int signalFds[2] = {-1, -1};
  if (::pipe2(signalFds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) return;
  gSignalFd.store(signalFds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignalReceived;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gPreviousInt);
  ::sigaction(SIGTERM, &sa, &gPreviousTerm);
  signalReadFd_ = signalFds[0];
  thread_ = std::jthread([signalFd = signalFds[0], wakeFd = wakeFds_[0], onSignal = std::move(onSignal)] {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && (fds[0].revents & POLLIN)) onSignal();
      return;
    }
  });
}

SignalWaiter::~SignalWaiter() {
  if (wakeFds_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wakeFds_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Still -1 when the constructor gave up before installing handlers. The old dispositions return
  // before the descriptor closes, so a late signal is not handled with a closed pipe.
  if (gSignalFd.load() >= 0) {
    ::sigaction(SIGINT, &gPreviousInt, nullptr);
    ::sigaction(SIGTERM, &gPreviousTerm, nullptr);
    const int fd = gSignalFd.exchange(-1);
    ::close(fd);
  }
  for (int fd : {wakeFds_[0], wakeFds_[1], signalReadFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qs
