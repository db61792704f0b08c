/*
 * Runs the fencing decision against real directory trees under the system's temporary directory,
 * so the look-up meets the errors a live file system gives. Each test takes a TempDir as the fleet
 * root, shapes the caddy/maint side of it, and passes on the data directory path that dataDirOf
 * spells out. The data directory itself is not created, since the marker's place follows from the
 * path alone.
 */
#include "internal/fleetlayout/fleetlayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tavix::fleetlayout {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in the buffer it is given, so the template has to be a
    // mutable string.
    std::string tmpl = (fs::temp_directory_path() / "fleetlayout-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] fs::path path() const { return path_; }

 private:
  std::string path_;
};

void touch(const fs::path& p) {
  // Parents come first, so touch(r / "caddy/maint") leaves caddy a directory and maint a plain
  // file.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

std::string dataDirOf(const fs::path& root, const std::string& app) {
  return (root / "apps" / app / "qs_data").string();
}

// Each case builds its own fleet root, then asks whether the app "shop" is
// fenced. Only a marker that is known not to exist lets work run.
TEST(MaintenanceMarker, FencedUnlessKnownToBeMissing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> build;
    bool fenced;
  } cases[] = {
      {"marker file", [](const fs::path& r) { touch(r / "caddy/maint/shop.maint"); }, true},
      {"marker directory", [](const fs::path& r) { fs::create_directories(r / "caddy/maint/shop.maint"); }, true},
      {"dangling link as marker",
       [](const fs::path& r) {
         fs::create_directories(r / "caddy/maint");
         // The target is not there, so a look-up that followed the link would report a missing
         // marker and let work run.
         fs::create_symlink(r / "nowhere", r / "caddy/maint/shop.maint");
       },
       true},
      {"no marker", [](const fs::path& r) { fs::create_directories(r / "caddy/maint"); }, false},
      {"another app's marker", [](const fs::path& r) { touch(r / "caddy/maint/blog.maint"); }, false},
      {"no maint directory", [](const fs::path& r) { fs::create_directories(r / "caddy"); }, false},
      {"no caddy directory", [](const fs::path&) {}, false},
      {"caddy is a plain file", [](const fs::path& r) { touch(r / "caddy"); }, true},
      {"maint is a plain file", [](const fs::path& r) { touch(r / "caddy/maint"); }, true},
      {"caddy is a link loop", [](const fs::path& r) { fs::create_symlink(r / "caddy", r / "caddy"); }, true},
  };
  for (const auto& c : cases) {
    TempDir root;
    c.build(root.path());
    EXPECT_EQ(fenced(dataDirOf(root.path(), "shop"), false), c.fenced) << c.name;
    EXPECT_EQ(fenced(dataDirOf(root.path(), "shop"), true), c.fenced) << c.name << ", hosted";
  }
}

TEST(MaintenanceMarker, NameTooLongIsFenced) {
  TempDir root;
  fs::create_directories(root.path() / "caddy/maint");
  // 300 characters exceed the usual limit of 255 for a file name, so the look-up fails with
  // another error than "does not exist".
  EXPECT_TRUE(fenced(dataDirOf(root.path(), std::string(300, 'x')), false));
}

TEST(MaintenanceMarker, UnreadableMarkerDirectoryIsFenced) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir root;
  fs::create_directories(root.path() / "caddy/maint");
  // Without search permission on the directory, nobody can tell whether the marker is in it.
  fs::permissions(root.path() / "caddy/maint", fs::perms::none);
  EXPECT_TRUE(fenced(dataDirOf(root.path(), "shop"), false));
  // The rights are given back so that the TempDir destructor can clear the directory.
  fs::permissions(root.path() / "caddy/maint", fs::perms::owner_all);
}

TEST(MaintenanceMarker, OutsideTheFleetLayoutHostedModeDecides) {
  TempDir root;
  // This path lacks the apps/<app>/qs_data tail, so no marker can be derived from it.
  const std::string elsewhere = (root.path() / "data").string();
  EXPECT_FALSE(fleetMaintenanceMarker(elsewhere));
  EXPECT_FALSE(fenced(elsewhere, false));
  EXPECT_TRUE(fenced(elsewhere, true));
}

}  // namespace
}  // namespace tavix::fleetlayout
