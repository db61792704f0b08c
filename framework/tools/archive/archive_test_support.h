/*
 * Lets tests build and inspect archives through libzip directly, so the code under test is not its
 * own judge. Input trees and results live in directories that vanish with their TempDir; makeZip
 * turns chosen names, contents and attributes into an archive, and readZip reports what an archive
 * really stores.
 */
#pragma once

// Scratch directories, small files and hand-made zip archives for the
// archive tests.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

namespace qs::archive::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qs-archive-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t permissions(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target. The mask drops the file type but keeps
  // setuid, setgid and sticky.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every path below `root` (relative, directories with a trailing "/"),
// sorted.
inline std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_directory() follows links, so the second test keeps a link to a directory from being
    // listed as a directory.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct ZipEntry {
  std::string name;
  std::string content;
  zip_uint8_t opsys = ZIP_OPSYS_UNIX;
  // Unix mode bits belong in the upper 16 bits: 0100644 is 0x81A4, giving 0x81A40000.
  zip_uint32_t attrs = (S_IFREG | 0644u) << 16;
};

// Writes an archive holding exactly `entries`, in order.
inline void makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // A failed ASSERT leaves only this function; the calling test carries on unless it checks for
  // fatal failures.
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    // The last argument 0 leaves the buffer owned by the caller. libzip reads it during zip_close,
    // so `entries` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, e.opsys, e.attrs), 0);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

struct StoredEntry {
  std::string name;
  std::string content;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  zip_uint16_t method = 0;
};

// The entries of an archive in central-directory order.
inline std::vector<StoredEntry> readZip(const std::string& path) {
  std::vector<StoredEntry> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  // ASSERT needs a function returning void, hence EXPECT and an explicit return.
  EXPECT_NE(za, nullptr) << "code " << code;
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    StoredEntry e;
    e.name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_file_get_external_attributes(za, idx, 0, &e.opsys, &e.attrs);
    zip_stat_t st;
    zip_stat_index(za, idx, 0, &st);
    e.method = st.comp_method;
    if (zip_file_t* zf = zip_fopen_index(za, idx, 0)) {
      char buf[4096];
      zip_int64_t got = 0;
      while ((got = zip_fread(zf, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<size_t>(got));
      zip_fclose(zf);
    }
    out.push_back(std::move(e));
  }
  // Releases the archive without writing anything back.
  zip_discard(za);
  return out;
}

}  // namespace qs::archive::testing
