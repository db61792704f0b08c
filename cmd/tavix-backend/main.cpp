// The Tavix server: the root command line with every part of the product
// registered on it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tavix-backend/fence.h"
#include "cmd/tavix-backend/recovery.h"
#include "cmd/tavix-backend/registrations.h"
#include "cmd/tavix-backend/storage_faults.h"
#include "framework/quillstack.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/migrations/migrations.h"
#include "framework/plugins/migratecmd/migratecmd.h"

namespace {

std::string workingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // A restart re-executes what was typed, never the rewritten recovery
  // command with its credentials.
  qs::core::setProcessStart(args, workingDir());

  if (auto st = tavix::backend::rewriteHostLossSuperuserCommand(args); !st) {
    qs::routine::plainLog(st.error().message());
    return 1;
  }

  // Before any database is opened: the layer must be under all of them.
  tavix::backend::installStorageFaultsFromEnv();

  qs::Config config;
  if (const char* dir = std::getenv("TAVIX_QS_DATA")) config.DefaultDataDir = dir;
  config.Args = std::move(args);
  auto root = qs::QuillStack::NewWithConfig(std::move(config));
  // First of all registrations, with the defaults: C++ files in
  // "migrations" beside the data directory, automigrate off.
  if (auto st = qs::plugins::migratecmd::Register(root->AppPtr(), &root->RootCmd(), {}); !st) {
    qs::routine::plainLog(st.error().message());
    return 1;
  }

  qs::core::App& app = root->App();
  tavix::backend::registerControlPlane(app);
  tavix::backend::registerQuillStackBackgroundFence(app);
  tavix::backend::registerCronAutomations(app);
  tavix::backend::registerWebhooks(app);
  tavix::backend::registerFunctions(app);
  tavix::backend::registerPageSessions(app);
  qs::migrations::RegisterSystemMigrations();

  if (auto st = root->Start(); !st) {
    qs::routine::plainLog(st.error().message());
    return 1;
  }
  if (root->CommandStillRunning()) {
    // The command is left to end with the process.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // A command that failed (a server that could not listen, a refused
  // argument) ends with a status a supervisor can act on.
  return root->CommandFailed() ? 1 : 0;
}
