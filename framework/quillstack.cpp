#include "framework/quillstack.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/cmd/serve.h"
#include "framework/cmd/superuser.h"
#include "framework/core/restore_swap.h"
#include "framework/signal_waiter.h"
#include "framework/tools/color/color.h"
#include "framework/tools/osutils/run_dirs.h"
#include "framework/tools/osutils/clean_path.h"

namespace qs {

namespace {

std::vector<std::string> processArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string currentDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::string baseDirFor(const std::string& argv0, const std::string& workingDir) {
  if (osutils::IsDevelopmentRun(argv0)) return workingDir;
  auto slash = argv0.rfind('/');
  if (slash == std::string::npos) return ".";
  return osutils::CleanPath(slash == 0 ? "/" : argv0.substr(0, slash));
}

bool skipBootstrap(const core::App& app, cmd::Command& root, const std::vector<std::string>& args) {
  if (app.IsBootstrapped()) return true;
  auto found = cmd::Find(root, args);
  if (!found) return true;
  const cmd::Command& c = *found->command;
  for (const std::string& arg : args) {
    if (arg != "-h" && arg != "--help" && arg != "-v" && arg != "--version") continue;
    std::string_view trimmed(arg);
    while (trimmed.starts_with('-')) trimmed.remove_prefix(1);
    if (trimmed.size() > 1 && !c.LookupFlag(trimmed)) return true;
    if (trimmed.size() == 1 && !c.LookupShorthand(trimmed[0])) return true;
  }
  return false;
}

struct QuillStack::Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;      // guarded by mu
  bool commandEnded = false;  // guarded by mu
  Status commandResult = ok();  // guarded by mu, once commandEnded
};

namespace {

// A start on restored content that the command did not settle itself (the
// server commits it once it listens) and that ended: one that ended well
// commits it; one that failed leaves it for the next start to try again,
// since a command may fail for reasons of its own (a mistyped argument). A
// restore that left the data directory in neither state ends the process
// with a failure its supervisor sees, whatever the command.
Status settleRestoredStart(core::App& app, const Status& commandResult) {
  if (!commandResult && is(commandResult.error(), core::restore_detail::ErrRestoreUndoFailed)) return commandResult;
  if (!core::RestoredStartPending(app)) return ok();
  if (!commandResult) {
    core::DeferRestoredStart(app);
    return ok();
  }
  Status committed = core::CommitRestoredStart(app);
  if (committed) return ok();
  return core::RevertRestoredStart(app, committed.error());
}

}  // namespace

QuillStack::~QuillStack() = default;

std::unique_ptr<QuillStack> QuillStack::NewWithConfig(Config config) {
  std::unique_ptr<QuillStack> q(new QuillStack());
  q->args_ = config.Args.empty() ? processArgs() : config.Args;
  if (q->args_.empty()) q->args_.push_back("quillstack");
  const std::string& argv0 = q->args_.front();

  if (config.DefaultDataDir.empty()) {
    std::string base = baseDirFor(argv0, currentDir());
    config.DefaultDataDir = base.empty() ? "qs_data" : osutils::CleanPath(base + "/qs_data");
  }
  if (config.DefaultQueryTimeout <= std::chrono::milliseconds::zero()) config.DefaultQueryTimeout = core::kDefaultQueryTimeout;

  auto root = std::make_shared<cmd::Command>();
  root->Use = osutils::BaseName(argv0);
  root->Short = root->Use + " CLI";
  root->Version = "(untracked)";
  root->TolerateUnknownFlags = true;
  root->SetErr([](std::string_view text) {
    std::string colored = color::red(text);
    std::fwrite(colored.data(), 1, colored.size(), stderr);
  });
  q->rootCmd_ = root;
  q->hideStartBanner_ = config.HideStartBanner;

  auto& flags = root->PersistentFlags();
  flags.StringVar(&q->dataDirFlag_, "dir", config.DefaultDataDir, "the QuillStack data directory");
  flags.StringVar(&q->encryptionEnvFlag_, "encryptionEnv", config.DefaultEncryptionEnv,
                  "the env variable whose value of 32 characters will be used \n"
                  "as encryption key for the app settings (default none)");
  flags.BoolVar(&q->devFlag_, "dev", config.DefaultDev,
                "enable dev mode, aka. printing logs and sql statements to the console");
  flags.IntVar(&q->queryTimeout_, "queryTimeout",
               std::chrono::duration_cast<std::chrono::seconds>(config.DefaultQueryTimeout).count(),
               "the default SELECT queries timeout in seconds");
  // Errors surface again, through the parser, when the command runs.
  (void)cmd::ParseFlags(*root, std::vector<std::string>(q->args_.begin() + 1, q->args_.end()));

  core::BaseAppConfig appConfig;
  appConfig.DBConnect = config.DBConnect;
  appConfig.DataDir = q->dataDirFlag_;
  appConfig.EncryptionEnv = q->encryptionEnvFlag_;
  appConfig.QueryTimeout = std::chrono::seconds(q->queryTimeout_);
  appConfig.DataMaxOpenConns = config.DataMaxOpenConns;
  appConfig.DataMaxIdleConns = config.DataMaxIdleConns;
  appConfig.AuxMaxOpenConns = config.AuxMaxOpenConns;
  appConfig.AuxMaxIdleConns = config.AuxMaxIdleConns;
  appConfig.IsDev = q->devFlag_;
  q->app_ = core::BaseApp::New(std::move(appConfig));

  // "help" is taken by a hidden command that does nothing of its own; the
  // help flags keep working.
  auto help = std::make_shared<cmd::Command>();
  help->Use = "help";
  help->Hidden = true;
  root->AddCommand(help);
  return q;
}

Status QuillStack::Start() {
  rootCmd_->AddCommand(cmd::NewSuperuserCommand(app_));
  rootCmd_->AddCommand(cmd::NewServeCommand(app_, !hideStartBanner_));
  return Execute();
}

Status QuillStack::Execute() {
  std::vector<std::string> args(args_.begin() + 1, args_.end());

  auto done = std::make_shared<Completion>();
  completion_ = done;
  // Listening before the bootstrap: a stop during the migrations ends in
  // an orderly terminate instead of killing the process mid-write.
  SignalWaiter signals([done] {
    {
      std::lock_guard lock(done->mu);
      done->signaled = true;
    }
    done->cv.notify_all();
  });
  if (!skipBootstrap(*app_, *rootCmd_, args)) QS_TRY(app_->Bootstrap());

  bool stopRequested = false;
  {
    std::lock_guard lock(done->mu);
    stopRequested = done->signaled;
  }
  std::thread command;
  if (!stopRequested) {
    // The command owns what it needs, so it may outlive this object.
    command = std::thread([root = rootCmd_, args, done] {
      Status result = cmd::Execute(*root, args);
      {
        std::lock_guard lock(done->mu);
        done->commandEnded = true;
        done->commandResult = std::move(result);
      }
      done->cv.notify_all();
    });
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->signaled || done->commandEnded; });
  }
  std::optional<Status> commandResult;
  {
    std::lock_guard lock(done->mu);
    if (done->commandEnded) commandResult = done->commandResult;
  }
  Status settled = commandResult ? settleRestoredStart(*app_, *commandResult) : ok();

  core::TerminateEvent event;
  event.App = app_;
  event.IsRestart = false;
  Status result = app_->OnTerminate().Trigger(
      event, [](core::TerminateEvent& e) -> Status { return e.App->ResetBootstrapState(); });

  if (command.joinable()) {
    // A command stopped by the terminate hooks (a server) ends promptly; one
    // that does not is left to end with the process.
    {
      std::unique_lock lock(done->mu);
      done->cv.wait_for(lock, std::chrono::seconds(3), [&] { return done->commandEnded; });
    }
    if (CommandStillRunning()) {
      command.detach();
    } else {
      command.join();
    }
  }
  // Stopped before the command ended (a signal during the server's
  // start-up): now that nothing serves any more, the next start tries the
  // restored content again.
  if (!commandResult) core::DeferRestoredStart(*app_);
  if (!settled) return settled;
  return result;
}

bool QuillStack::CommandFailed() const {
  if (!completion_) return false;
  std::lock_guard lock(completion_->mu);
  return completion_->commandEnded && !completion_->commandResult;
}

bool QuillStack::CommandStillRunning() const {
  if (!completion_) return false;
  std::lock_guard lock(completion_->mu);
  return !completion_->commandEnded;
}

}  // namespace qs
