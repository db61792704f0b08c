#pragma once

// The local S3-compatible server of tests/peers as a child process, for
// tests that talk to real object storage. The including test target
// defines QS_TEST_PEERS_DIR (the tests/peers directory).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef QS_TEST_PEERS_DIR
#error "QS_TEST_PEERS_DIR must name the tests/peers directory"
#endif

extern char** environ;

namespace qs::filesystem::s3::peer_support {

inline constexpr std::string_view kNoNode = "node is not on PATH: run scripts/install-deps";

// One running server with its own data directory; stopped (its standard
// input closed, then SIGTERM) and its directory removed when the object
// goes. Path style, access key and secret "S3RVER".
class S3PeerProcess {
 public:
  S3PeerProcess() = default;
  S3PeerProcess(const S3PeerProcess&) = delete;
  S3PeerProcess& operator=(const S3PeerProcess&) = delete;
  ~S3PeerProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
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
    int outPipe[2];
    int inPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) return "pipe failed";
    out_ = outPipe[0];
    in_ = inPipe[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    // The server's listing tokens need DES, which OpenSSL 3 keeps in its
    // legacy provider.
    std::vector<std::string> all{"node", "--openssl-legacy-provider",
                                 (std::filesystem::path(QS_TEST_PEERS_DIR) / "s3_peer.mjs").string(), dir_, bucket};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int e = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    if (e != 0) {
      pid_ = -1;
      return e == ENOENT ? std::string(kNoNode) : "cannot start node: " + std::string(std::strerror(e));
    }
    // {"event":"listening","port":N}, within 20 s.
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "the peer did not start listening";
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "the peer ended before it listened";
      line.append(chunk, static_cast<size_t>(n));
    }
    const size_t at = line.find("\"port\":");
    if (at == std::string::npos) return "unexpected peer output: " + line;
    port_ = std::stoi(line.substr(at + 7));
    return {};
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Where the server keeps its buckets (one directory per bucket).
  [[nodiscard]] const std::string& directory() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace qs::filesystem::s3::peer_support
