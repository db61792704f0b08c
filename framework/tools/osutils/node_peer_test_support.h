#pragma once

// Tests only: a network peer of the tests (a node script under tests/peers)
// run with its standard input and output on pipes. The peers report their
// events as one JSON object a line on standard output; a peer stops when
// its standard input closes, so it cannot outlive a test process that dies.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qs::osutils::testing {

class NodePeer {
 public:
  static constexpr std::string_view kNoNode = "node is not on PATH: run scripts/install-deps";

  NodePeer() = default;
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  // Closes its standard input, sends SIGTERM and reaps it.
  ~NodePeer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
  }

  // Runs `node` with `args` (options, the script, its arguments); "" once
  // it runs, kNoNode without node, else what went wrong. With
  // `quietStderr` its standard error goes to /dev/null.
  std::string spawn(std::vector<std::string> args, bool quietStderr = false) {
    int outPipe[2];
    int inPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return "pipe failed";
    }
    out_ = outPipe[0];
    in_ = inPipe[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (quietStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), "node");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int e = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    if (e != 0) {
      pid_ = -1;
      return e == ENOENT ? std::string(kNoNode) : "cannot start node: " + std::string(std::strerror(e));
    }
    return {};
  }

  // The next line of its standard output (without the line end), or none
  // when it ends or stays silent for `silence`; the bound only keeps a
  // broken peer from hanging the test.
  std::optional<std::string> nextLine(std::chrono::milliseconds silence) {
    for (;;) {
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(silence.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Writes one line (a command) to its standard input.
  bool writeLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

}  // namespace qs::osutils::testing
