#pragma once

// The root object of the program: the command line and the application
// object built from its base flags.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/cmd/command.h"
#include "framework/core/base_app.h"

namespace qs {

// Every field is optional; zero means the default.
struct Config {
  bool HideStartBanner = false;
  bool DefaultDev = false;
  // Default of --dir; empty: "qs_data" in the base directory.
  std::string DefaultDataDir;
  std::string DefaultEncryptionEnv;
  // Default of --queryTimeout (whole seconds; zero: 30 s).
  std::chrono::milliseconds DefaultQueryTimeout{0};
  int DataMaxOpenConns = 0;
  int DataMaxIdleConns = 0;
  int AuxMaxOpenConns = 0;
  int AuxMaxIdleConns = 0;
  core::DBConnectFunc DBConnect;
  // The process arguments as the command line reads them, program path
  // first; empty: the arguments the process was started with.
  std::vector<std::string> Args;
};

class QuillStack {
 public:
  // Builds the root command, parses the base flags (ignoring errors; the
  // full parse happens when the command runs) and the app from them.
  [[nodiscard]] static std::unique_ptr<QuillStack> NewWithConfig(Config config);

  QuillStack(const QuillStack&) = delete;
  QuillStack& operator=(const QuillStack&) = delete;
  ~QuillStack();

  [[nodiscard]] core::App& App() { return *app_; }
  [[nodiscard]] std::shared_ptr<core::App> AppPtr() const { return app_; }
  [[nodiscard]] core::BaseApp& Base() { return *app_; }
  // Other parts add their commands here.
  [[nodiscard]] cmd::Command& RootCmd() { return *rootCmd_; }

  // Adds the serve command and executes.
  [[nodiscard]] Status Start();
  // Bootstraps unless the arguments ask only for help, the version or an
  // unknown command; runs the command beside a waiter of SIGINT and
  // SIGTERM; on the first of the two ends fires the terminate hooks (whose
  // last step resets the bootstrap state) and returns their result. A
  // failing command is printed, not returned.
  [[nodiscard]] Status Execute();

  // Whether the command was still running when Execute returned (it is
  // left to end with the process).
  [[nodiscard]] bool CommandStillRunning() const;

  // Whether the command ended with an error (it was printed then); the
  // process then ends with a failure its supervisor sees. A server that
  // could not listen is such a command; one stopped by a signal is not.
  [[nodiscard]] bool CommandFailed() const;

  [[nodiscard]] bool devFlag() const { return devFlag_; }
  [[nodiscard]] const std::string& dataDirFlag() const { return dataDirFlag_; }
  [[nodiscard]] const std::string& encryptionEnvFlag() const { return encryptionEnvFlag_; }
  [[nodiscard]] int64_t queryTimeout() const { return queryTimeout_; }
  [[nodiscard]] bool hideStartBanner() const { return hideStartBanner_; }

 private:
  QuillStack() = default;

  std::shared_ptr<core::BaseApp> app_;
  bool devFlag_ = false;
  std::string dataDirFlag_;
  std::string encryptionEnvFlag_;
  int64_t queryTimeout_ = 0;
  bool hideStartBanner_ = false;
  std::shared_ptr<cmd::Command> rootCmd_;
  std::vector<std::string> args_;
  struct Completion;
  std::shared_ptr<Completion> completion_;
};

// Whether Execute leaves the app as it is for these arguments (the process
// arguments after the program path).
[[nodiscard]] bool skipBootstrap(const core::App& app, cmd::Command& root, const std::vector<std::string>& args);

// The directory of the default data directory: the working directory when
// the program runs from a temporary build (empty when unreadable), else the
// directory part of its start path.
[[nodiscard]] std::string baseDirFor(const std::string& argv0, const std::string& workingDir);

}  // namespace qs
