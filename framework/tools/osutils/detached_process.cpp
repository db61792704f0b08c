#include "framework/tools/osutils/detached_process.h"
#include "framework/tools/osutils/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/textfmt/textfmt.h"

extern char** environ;

namespace qs::osutils {

namespace {

// Collects the exit status of started programs. One thread serves every
// program: it looks at each pending child without blocking (waitpid with
// WNOHANG) a few times a second while any is pending and sleeps otherwise.
// Blocking on one child would leave the others as zombies while it runs,
// and waitpid(-1) would steal children that other code waits for.
class Reaper {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mu_);
    pending_.push_back(pid);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    wake_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kPollInterval{250};

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      wake_.wait(lock, st, [this] { return !pending_.empty(); });
      if (st.stop_requested()) return;
      std::erase_if(pending_, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Gone when reaped, or when it is no longer our child to reap
        // (SIGCHLD ignored, or reaped elsewhere).
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (!pending_.empty()) wake_.wait_for(lock, st, kPollInterval, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<pid_t> pending_;  // guarded by mu_
  std::jthread thread_;         // last: stopped and joined before the members above go
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

// The program's standard streams go to /dev/null; 0 or an errno value.
int initSpawn(SpawnSetup& setup) {
  if (int e = setup.init()) return e;
  for (int fd = 0; fd <= 2; ++fd) {
    if (int e = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0)) {
      return e;
    }
  }
  return 0;
}

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string context = "start " + textfmt::quote(program);
  SpawnSetup setup;
  if (int e = initSpawn(setup)) return fail(Error(context + ": " + detail::errnoText(e)));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be executed (and reaps that
  // failed child itself).
  if (int e = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)) {
    return fail(Error(context + ": " + detail::errnoText(e)));
  }
  reaper().add(pid);
  return ok();
}

}  // namespace qs::osutils
