#pragma once

// The first-run installer: while no real superuser exists, a placeholder
// installer superuser is kept, and the admin interface's install page is
// opened with a short-lived token of it.

#include <functional>
#include <string>
#include <string_view>

#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// Does nothing without an installer function or while a superuser other
// than the installer placeholder exists; otherwise calls the function with
// the placeholder superuser (made when missing) and the base URL.
[[nodiscard]] Status loadInstaller(const core::AppPtr& app, const std::string& baseURL,
                                   const core::InstallerFunc& installerFunc);

// Whether the superusers collection holds nobody but the placeholder; a
// failed count counts as no.
[[nodiscard]] bool needInstallerSuperuser(core::App& app);

// The placeholder superuser, saved with a random password when missing.
[[nodiscard]] Result<core::RecordPtr> findOrCreateInstallerSuperuser(core::App& app);

// With the admin interface present: a 30-minute token of the placeholder,
// the install URL "<base>/_/#/qsinstall/<token>" opened through the
// desktop launcher, and, when standard output is a terminal, the URL
// printed. A process hosted in the fleet (TAVIX_CLOUD is "1") opens and
// prints nothing. Otherwise an info log says that an installer is waiting,
// without the token. Without the admin interface only the command that
// creates a superuser is shown.
[[nodiscard]] Status DefaultInstallerFunc(const core::AppPtr& app, const core::RecordPtr& installer,
                                          const std::string& baseURL);

// Where the installer writes what a person at the terminal should see.
struct InstallerConsole {
  bool isTerminal = false;
  std::function<void(std::string_view text)> write;
};
// The console on the process's standard output.
[[nodiscard]] InstallerConsole stdoutInstallerConsole();
// Replaces the console (tests) and returns the previous one; a console
// without a write function restores standard output.
InstallerConsole setInstallerConsole(InstallerConsole console);

// How a person runs this program: its invocation path, or, for a program
// run from a temporary build, the command that builds and runs it.
[[nodiscard]] std::string installerProgramCommand();

}  // namespace qs::apis
