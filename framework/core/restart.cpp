// Restarting the process in place.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "framework/core/base_app.h"
#include "framework/core/restore_swap.h"

extern char** environ;

namespace qs::core {

namespace {

struct ProcessStart {
  std::mutex mu;
  std::vector<std::string> argv;
  std::string workingDir;
  ExecFunc exec;
};

ProcessStart& processStart() {
  static ProcessStart p;
  return p;
}

Status realExec(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execve(path.c_str(), args.data(), environ);
  return fail(std::string("failed to restart: ") + std::strerror(errno));
}

constexpr const char* kSelfExe = "/proc/self/exe";

// The running program. Its own link in /proc, which names the program that
// runs even when its file was replaced or removed since (an upgrade renames
// a new file over it): a restart runs the same code, not whatever now lies
// at the path it was started from. Without /proc, the start path.
Result<std::string> executablePath() {
  if (::access(kSelfExe, X_OK) == 0) return std::string(kSelfExe);
  auto& p = processStart();
  std::lock_guard lock(p.mu);
  if (p.argv.empty() || p.argv[0].empty()) return fail("cannot find executable path");
  std::filesystem::path start(p.argv[0]);
  if (start.is_absolute()) return start.string();
  if (p.workingDir.empty()) return fail("cannot find executable path: the working directory is unknown");
  std::string rel = p.argv[0].starts_with("./") ? p.argv[0].substr(2) : p.argv[0];
  return (std::filesystem::path(p.workingDir) / rel).string();
}

}  // namespace

void setProcessStart(std::vector<std::string> argv, std::string workingDir) {
  auto& p = processStart();
  std::lock_guard lock(p.mu);
  p.argv = std::move(argv);
  p.workingDir = std::move(workingDir);
}

ExecFunc setExecFunc(ExecFunc fn) {
  auto& p = processStart();
  std::lock_guard lock(p.mu);
  ExecFunc old = p.exec;
  p.exec = std::move(fn);
  return old;
}

Status BaseApp::Restart() {
  QS_ASSIGN_OR_RETURN(std::string path, executablePath());
  TerminateEvent event;
  event.App = shared_from_this();
  event.IsRestart = true;
  return OnTerminate().Trigger(event, [path](TerminateEvent& e) -> Status {
    (void)e.App->ResetBootstrapState();
    std::vector<std::string> argv;
    ExecFunc exec;
    {
      auto& p = processStart();
      std::lock_guard lock(p.mu);
      argv = p.argv.empty() ? std::vector<std::string>{path} : p.argv;
      exec = p.exec ? p.exec : realExec;
    }
    Status st = exec(path, argv);
    // Only a failed replacement comes back here, or one a test stands in
    // for: that counts as a new process, which knows nothing of a restore
    // this one was part of.
    if (st) restore_detail::setProcessRestore(restore_detail::ProcessRestore::None);
    if (auto re = e.App->Bootstrap(); !re) {
      e.App->Logger().Error("Failed to rebootstrap the application after failed app.Restart()", {{"error", re.error()}});
    }
    return st;
  });
}

}  // namespace qs::core
