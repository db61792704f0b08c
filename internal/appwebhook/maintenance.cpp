/*
 * Answers two questions from the data directory's path: whether the app's work is held back, which
 * fleetlayout decides, and what the app is called in webhook chains.
 */
#include "internal/appwebhook/maintenance.h"

#include <filesystem>

#include "internal/fleetlayout/fleetlayout.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appwebhook {

namespace {

// Without this a path ending in a separator would have an empty last element.
std::filesystem::path cleaned(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();  // a trailing separator
}

std::string lastElement(const std::filesystem::path& p) {
  if (p.empty()) return ".";
  if (p == p.root_path()) return "/";
  return p.filename().string();
}

}  // namespace

bool migrationFencedAt(const std::string& dataDir, bool hosted) { return fleetlayout::fenced(dataDir, hosted); }

bool migrationFenced(const qs::core::App& app) { return migrationFencedAt(app.DataDir(), tavix::sealkey::hosted()); }

std::string runtimeAppIDAt(const std::string& dataDir) {
  const auto d = cleaned(dataDir);
  // "/srv/shop/qs_data/" gives "shop". "/qs_data" and a bare "qs_data" have no named parent and
  // give "".
  if (lastElement(d) != "qs_data") return {};
  const auto parent = d.parent_path();
  if (parent == d) return {};
  const std::string name = lastElement(parent);
  if (name.empty() || name == "." || name == "/") return {};
  return name;
}

std::string runtimeAppID(const qs::core::App& app) { return runtimeAppIDAt(app.DataDir()); }

}  // namespace tavix::appwebhook
