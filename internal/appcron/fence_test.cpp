/*
 * Checks migrationFenced against real directory trees built under a temporary root. The fixture
 * clears TAVIX_CLOUD before and after each test, because the answer can depend on that
 * process-wide variable. Each test then sets up the layout, marker or variable value it needs.
 */
#include "internal/appcron/fence.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "framework/core/core_test_models.h"

namespace tavix::appcron {
namespace {

namespace fs = std::filesystem;

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TAVIX_CLOUD"); }
  void TearDown() override { ::unsetenv("TAVIX_CLOUD"); }
  fs::path root() const { return dir.path(); }
  qs::core::testing::TempDir dir;
};

TEST_F(FenceTest, FleetLayoutFollowsTheMarker) {
  const fs::path dataDir = root() / "apps" / "shop" / "qs_data";
  fs::create_directories(dataDir);
  fs::create_directories(root() / "caddy" / "maint");
  EXPECT_FALSE(migrationFenced(dataDir.string()));
  // A cloud process inside the layout goes by the marker alone.
  ::setenv("TAVIX_CLOUD", "1", 1);
  // With the variable at "1", a path taken as outside the layout would be fenced, so false shows
  // that the trailing slash still counts as inside.
  EXPECT_FALSE(migrationFenced(dataDir.string() + "/"));
  // An empty file is enough, since existence counts and not content.
  std::ofstream(root() / "caddy" / "maint" / "shop.maint") << "";
  EXPECT_TRUE(migrationFenced(dataDir.string()));
  EXPECT_TRUE(migrationFenced((root() / "apps" / "shop" / "." / "qs_data").string()));
}

TEST_F(FenceTest, MarkerThatCannotBeLookedUpFences) {
  const fs::path dataDir = root() / "apps" / "shop" / "qs_data";
  fs::create_directories(dataDir);
  fs::create_directories(root() / "caddy" / "maint");
  // A link to itself: looking it up fails, and not because it is absent.
  fs::create_symlink("shop.maint", root() / "caddy" / "maint" / "shop.maint");
  EXPECT_TRUE(migrationFenced(dataDir.string()));
}

TEST_F(FenceTest, OutsideTheLayoutOnlyCloudFences) {
  const fs::path dataDir = root() / "qs_data";
  EXPECT_FALSE(migrationFenced(dataDir.string()));
  ::setenv("TAVIX_CLOUD", "true", 1);
  // Only the exact value "1" marks a cloud process; "true" leaves the directory unfenced.
  EXPECT_FALSE(migrationFenced(dataDir.string()));
  ::setenv("TAVIX_CLOUD", "1", 1);
  EXPECT_TRUE(migrationFenced(dataDir.string()));
}

}  // namespace
}  // namespace tavix::appcron
