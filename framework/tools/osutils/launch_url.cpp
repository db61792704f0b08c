#include "framework/tools/osutils/launch_url.h"

#include <mutex>

#include "framework/tools/osutils/detached_process.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::osutils {

namespace {

constexpr const char* kOpener = "open";

struct LauncherSlot {
  std::mutex mu;
  Launcher launcher;  // guarded by mu; empty means StartDetached
};

LauncherSlot& slot() {
  static LauncherSlot s;
  return s;
}

Launcher currentLauncher() {
  std::lock_guard lock(slot().mu);
  return slot().launcher;
}

}  // namespace

Launcher SetLauncher(Launcher launcher) {
  std::lock_guard lock(slot().mu);
  std::swap(slot().launcher, launcher);
  return launcher;
}

Status LaunchURL(std::string_view url) {
  // An empty text passes the URL rule (it stands for "not given"), but
  // there is nothing to open then.
  if (url.empty()) return fail(validation::newError("validation_is_url", "must be a valid URL"));
  if (auto err = validation::isURL(Any(url))) return fail(*err);
  const std::vector<std::string> args{std::string(url)};
  if (Launcher launcher = currentLauncher()) return launcher(kOpener, args);
  return StartDetached(kOpener, args);
}

}  // namespace qs::osutils
