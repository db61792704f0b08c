#pragma once

// Test helpers of the package: a temporary directory, file reads and modes,
// and cache entries made from self-signed certificates.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/apis/autocert/certificates.h"
#include "framework/apis/autocert/keys.h"

namespace qs::apis::autocert::test_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "autocert-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The permission bits of a file; -1 when it does not exist.
inline int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A cache entry for `name`: a fresh key and a self-signed certificate
// valid from `notBefore` to `notAfter`.
inline std::string selfSignedEntry(const std::string& name, std::chrono::system_clock::time_point notBefore,
                                   std::chrono::system_clock::time_point notAfter) {
  const ECKey key = ECKey::Generate().value();
  SelfSignedOptions options;
  options.Name = name;
  options.NotBefore = notBefore;
  options.NotAfter = notAfter;
  const server::CertifiedKey certified{.CertificateChainPEM = CreateSelfSigned(key, options).value(),
                                       .PrivateKeyPEM = key.PEM().value()};
  return EncodeCacheEntry(certified);
}

}  // namespace qs::apis::autocert::test_support
