/*
 * Leads a person to create the first superuser when an app starts without one. loadInstaller
 * decides whether anything is needed, fetches or makes the placeholder account and hands it to the
 * installer function. DefaultInstallerFunc then picks one of several ways to tell the person: a
 * printed command, a log entry, or an install URL with a token that is launched and, on a
 * terminal, printed. Terminal output goes through a replaceable console, shared by the whole
 * process and guarded by a mutex.
 */
#include "framework/apis/installer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/admin_ui.h"
#include "framework/core/app.h"
#include "framework/core/settings.h"
#include "framework/core/superuser_hooks.h"
#include "framework/tools/color/color.h"
#include "framework/tools/osutils/launch_url.h"
#include "framework/tools/osutils/run_dirs.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"

namespace qs::apis {

namespace {

// The minutes convert to seconds without loss, so the token duration handed on is 1800 seconds.
constexpr std::chrono::seconds kInstallerTokenDuration = std::chrono::minutes(30);
// What a developer runs instead of a temporary build's path: the script
// that builds the program and passes its arguments on.
constexpr std::string_view kDevelopmentRunCommand = "./scripts/run";

std::mutex& installerConsoleMutex() {
  static std::mutex mu;
  return mu;
}
InstallerConsole& installerConsoleOverride() {
  static InstallerConsole console;  // guarded by installerConsoleMutex()
  return console;
}

// Returns a copy made under the lock, so the caller can write without holding the mutex, and a
// later setInstallerConsole does not change the console it already has.
InstallerConsole currentInstallerConsole() {
  std::lock_guard lock(installerConsoleMutex());
  const InstallerConsole& console = installerConsoleOverride();
  if (console.write) return console;
  return stdoutInstallerConsole();
}

// Only the exact value "1" counts: an unset variable, "true" or "01" all mean not hosted.
bool isHostedProcess() {
  const char* cloud = std::getenv(core::kCloudEnv);
  return cloud != nullptr && std::string_view(cloud) == "1";
}

const color::Color& magenta() {
  static const color::Color c{color::FgMagenta};
  return c;
}

}  // namespace

// The terminal check runs once, when the console is made. Each write is flushed, since standard
// output may be buffered and the text would otherwise appear late.
InstallerConsole stdoutInstallerConsole() {
  InstallerConsole console;
  console.isTerminal = ::isatty(STDOUT_FILENO) == 1;
  console.write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return console;
}

InstallerConsole setInstallerConsole(InstallerConsole console) {
  std::lock_guard lock(installerConsoleMutex());
  InstallerConsole previous = std::move(installerConsoleOverride());
  installerConsoleOverride() = std::move(console);
  return previous;
}

std::string installerProgramCommand() {
  const std::string argv0 = program_invocation_name != nullptr ? program_invocation_name : "";
  // An empty path falls back to the development command as well, so the hint shown to a person
  // always starts with something to run.
  if (argv0.empty() || osutils::IsDevelopmentRun(argv0)) return std::string(kDevelopmentRunCommand);
  return argv0;
}

bool needInstallerSuperuser(core::App& app) {
  auto collection = app.FindCachedCollectionByNameOrId(core::kSuperusersCollectionName);
  if (!collection) return false;
  // The placeholder is left out of the count, so a database that holds only that account still
  // needs the installer. One more superuser makes the total 1 and the answer false.
  auto total = app.CountRecords(
      *collection, {sqldb::NewExp("[[email]] != {:email}", {{"email", std::string(core::kDefaultInstallerEmail)}})});
  return total && *total == 0;
}

Result<core::RecordPtr> findOrCreateInstallerSuperuser(core::App& app) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(core::kSuperusersCollectionName));
  auto found = app.FindAuthRecordByEmail(collection, core::kDefaultInstallerEmail);
  if (found) return *found;
  // Only a lookup that found no row goes on to create the account; any other error is returned, so
  // a failing database is not taken for a missing placeholder.
  if (!is(found.error(), sqldb::ErrNoRows)) return fail(found.error());

  auto record = core::NewRecord(collection);
  record->SetEmail(core::kDefaultInstallerEmail);
  record->SetRandomPassword();
  QS_TRY(app.Save(record));
  return record;
}

Status loadInstaller(const core::AppPtr& app, const std::string& baseURL, const core::InstallerFunc& installerFunc) {
  // The order of the tests matters: app is checked for null before it is dereferenced, and without
  // an installer function the superusers are not counted at all. Returning here also keeps the
  // placeholder from being created needlessly.
  if (!installerFunc || !app || !needInstallerSuperuser(*app)) return ok();
  QS_ASSIGN_OR_RETURN(auto installer, findOrCreateInstallerSuperuser(*app));
  return installerFunc(app, installer, baseURL);
}

Status DefaultInstallerFunc(const core::AppPtr& app, const core::RecordPtr& installer, const std::string& baseURL) {
  const InstallerConsole console = currentInstallerConsole();
  const std::string command = installerProgramCommand();
  const bool hosted = isHostedProcess();

  // This branch comes before the token is made, as there is no page that could use one. The
  // command is printed even when the console is no terminal, because it holds no secret.
  if (!adminFS()) {
    if (!hosted) {
      console.write(magenta().Sprint(
                        fmt::format("You can create your first superuser by running: {} superuser upsert EMAIL PASS",
                                    command)) +
                    "\n");
    }
    return ok();
  }

  if (hosted) {
    app->Logger().Info("An installer is waiting for the first superuser; create one with the superuser command");
    return ok();
  }

  QS_ASSIGN_OR_RETURN(std::string token, installer->NewStaticAuthToken(kInstallerTokenDuration));
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/_/#/qsinstall/{}", base, token);

  (void)osutils::LaunchURL(url);

  if (!console.isTerminal) {
    // The entry names the plain admin address, built from base and not from url, since url carries
    // the token.
    app->Logger().Info("An installer is waiting for the first superuser at the admin interface",
                       {{"url", base + "/_/"}});
    return ok();
  }

  // The whole message is gathered first and written in one call. The newlines are added outside
  // the coloured parts.
  std::string text;
  magenta().appendTo(
      text,
      "\n(!) Launch the URL below in the browser if it hasn't been open already to create your first superuser "
      "account:");
  text.push_back('\n');
  color::Color({color::Bold, color::FgCyan}).appendTo(text, url);
  text.push_back('\n');
  color::Color({color::FgHiBlack, color::Italic})
      .appendTo(text, fmt::format("(you can also create your first superuser by running: {} superuser upsert EMAIL PASS)",
                                  command));
  text += "\n\n";
  console.write(text);
  return ok();
}

}  // namespace qs::apis
