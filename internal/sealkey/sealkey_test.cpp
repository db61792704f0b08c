#include "internal/sealkey/sealkey.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavix::sealkey {
namespace {

std::filesystem::path freshDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("sealkey-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(SealKey, CreatedOnceWithOwnerOnlyModeAndStable) {
  auto dir = freshDir("once");
  EXPECT_FALSE(existingLocalKey(dir.string()));
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k, &dir] { k = localKey(dir.string()).value(); });
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kLocalKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(existingLocalKey(dir.string()), keys[0]);
  std::filesystem::remove_all(dir);
}

TEST(SealKey, DamagedFileIsAnErrorNotANewKey) {
  auto dir = freshDir("damaged");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kLocalKeyFile) << "short";
  EXPECT_FALSE(localKey(dir.string()));
  EXPECT_FALSE(existingLocalKey(dir.string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavix::sealkey
