#pragma once

// The local S3-compatible server of tests/peers as a child process, for
// tests that talk to real object storage. The including test target
// defines QS_TEST_PEERS_DIR (the tests/peers directory).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/tools/osutils/node_peer_test_support.h"

#ifndef QS_TEST_PEERS_DIR
#error "QS_TEST_PEERS_DIR must name the tests/peers directory"
#endif

namespace qs::filesystem::s3::peer_support {

inline constexpr std::string_view kNoNode = osutils::testing::NodePeer::kNoNode;

// One running server with its own data directory; stopped (its standard
// input closed, then SIGTERM) and its directory removed when the object
// goes. Path style, access key and secret "S3RVER".
class S3PeerProcess {
 public:
  S3PeerProcess() = default;
  S3PeerProcess(const S3PeerProcess&) = delete;
  S3PeerProcess& operator=(const S3PeerProcess&) = delete;
  // The peer stops with its process object; then its directory goes.
  ~S3PeerProcess() {
    peer_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Why the peer cannot run here (then the test is skipped), or "".
  static std::string unavailable() {
    if (!std::filesystem::exists(std::filesystem::path(QS_TEST_PEERS_DIR) / "node_modules" / "s3rver" /
                                 "package.json")) {
      return "the S3 test peer is not installed: run scripts/install-deps";
    }
    return {};
  }

  // "" once it listens with `bucket` created, else what went wrong
  // (kNoNode without node).
  std::string start(const std::string& bucket) {
    char tmpl[] = "/tmp/qs_s3_peer_XXXXXX";
    if (!::mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    peer_.emplace();
    // The server's listing tokens need DES, which OpenSSL 3 keeps in its
    // legacy provider.
    if (std::string failed = peer_->spawn({"--openssl-legacy-provider",
                                           (std::filesystem::path(QS_TEST_PEERS_DIR) / "s3_peer.mjs").string(),
                                           dir_, bucket});
        !failed.empty()) {
      return failed;
    }
    // {"event":"listening","port":N}, within 20 s.
    const std::optional<std::string> line = peer_->nextLine(std::chrono::seconds(20));
    if (!line) return "the peer did not start listening";
    const size_t at = line->find("\"port\":");
    if (at == std::string::npos) return "unexpected peer output: " + *line;
    port_ = std::stoi(line->substr(at + 7));
    return {};
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Where the server keeps its buckets (one directory per bucket).
  [[nodiscard]] const std::string& directory() const { return dir_; }

 private:
  std::optional<osutils::testing::NodePeer> peer_;
  int port_ = 0;
  std::string dir_;
};

}  // namespace qs::filesystem::s3::peer_support
