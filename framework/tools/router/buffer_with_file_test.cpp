/*
 * Checks a buffer that starts in memory and spills to a temporary file: where the limit lies, that
 * bytes come back in write order across both parts, and that the file is private and goes away
 * with the buffer. The tests look at the real file system through the buffer's path.
 */
#include "framework/tools/router/buffer_with_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::router {
namespace {

// Reads until a read returns 0, the sign of the end. The chunk size must not be 0, or the first
// read would already look like the end.
std::string readAll(BufferWithFile& b, size_t chunk = 4096) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = b.Read(buf.data(), buf.size());
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The limit is inclusive: exactly DefaultMaxMemory bytes stay in memory and one more goes to the
// file, whether in one write or spread over two.
TEST(BufferWithFileTest, MemoryLimitDecidesWhereWritesGo) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    bool file;
  } cases[] = {
      {"exactly the limit stays in memory", {DefaultMaxMemory}, false},
      {"one byte more in one write", {DefaultMaxMemory + 1}, true},
      {"the write that crosses the limit", {DefaultMaxMemory - 1, 2}, true},
      {"small writes", {10, 20, 30}, false},
  };
  for (const auto& c : cases) {
    BufferWithFile b(DefaultMaxMemory);
    std::string expected;
    char fill = 'a';
    for (size_t n : c.writes) {
      // Each write gets its own letter, so parts returned in the wrong order would not compare
      // equal.
      std::string chunk(n, fill++);
      auto w = b.Write(chunk);
      ASSERT_TRUE(w.has_value()) << c.name;
      EXPECT_EQ(*w, n);
      expected += chunk;
    }
    EXPECT_EQ(b.HasFile(), c.file) << c.name;
    // Compared inside EXPECT_TRUE, so a mismatch does not print strings of this size.
    EXPECT_TRUE(readAll(b, 1 << 20) == expected) << c.name;
    EXPECT_TRUE(b.Close().has_value());
  }
}

TEST(BufferWithFileTest, LaterWritesFollowToTheFileInOrder) {
  // With a limit of 4, "abc" fits. "defg" would make 7 and goes to the file whole, not split at
  // the limit. "h" would make 4 again but must follow "defg", or the order would break.
  BufferWithFile b(4);
  ASSERT_TRUE(b.Write("abc").has_value());   // memory
  ASSERT_TRUE(b.Write("defg").has_value());  // crosses: to the file
  ASSERT_TRUE(b.Write("h").has_value());     // would fit, but the file exists
  ASSERT_TRUE(b.HasFile());
  // Small reads cross from the memory part into the file part.
  EXPECT_EQ(readAll(b, 2), "abcdefgh");
  // The file keeps its content; reading at the end keeps saying so.
  char c;
  EXPECT_EQ(*b.Read(&c, 1), 0u);
}

TEST(BufferWithFileTest, TemporaryFileIsPrivateAndRemovedOnClose) {
  BufferWithFile b(1);
  ASSERT_TRUE(b.Write("spill").has_value());
  const std::string path = b.FilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("qs_buffer_file_", 0), 0u);
  // Holds as long as no SetBodyTempDir call in the same process has named another directory.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::temp_directory_path());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(b.Close().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));

  // A closed buffer must refuse reads and writes with an error, as a plain 0 from Read would look
  // like a normal end of the content.
  char c;
  auto r = b.Read(&c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "[bufferWithFile.Read] not initialized or already closed");
  auto w = b.Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "[bufferWithFile.Write] not initialized or already closed");
}

TEST(BufferWithFileTest, DestructionWithoutCloseRemovesTheFile) {
  std::string path;
  {
    // A limit of 0 sends the first byte to a file at once, so the destructor has one to remove.
    BufferWithFile b(0);
    ASSERT_TRUE(b.Write("x").has_value());
    path = b.FilePath();
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qs::router
