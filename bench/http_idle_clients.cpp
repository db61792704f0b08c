// Opens N keep-alive connections to an HTTP server, sends one request on
// each and reads its answer, then holds them all idle until stdin closes.
// Prints "ready N" once every connection is idle. Used by
// scripts/bench-http to weigh idle connections.
//
//   http_idle_clients HOST PORT N [PATH]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT N [PATH]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]);
  int count = std::atoi(argv[3]);
  std::string path = argc > 4 ? argv[4] : "/api/health";
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  // The server holds at most 256 connections per client address: on
  // loopback they leave from 127.0.0.2 to 127.0.0.201 (50 of 10,000 on
  // each), so that they weigh as many clients' connections do.
  const bool loopback = (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(2 + i % 200));
    if (fd >= 0 && loopback && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::perror("bind");
      return 1;
    }
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1;
    // One small answer: read its head, then as many body bytes as its
    // Content-Length gives.
    std::string got;
    for (;;) {
      const size_t headEnd = got.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const size_t field = got.find("Content-Length: ");
        const size_t length = field < headEnd ? std::strtoul(got.c_str() + field + 16, nullptr, 10) : 0;
        if (got.size() >= headEnd + 4 + length) break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection %d: no answer\n", i);
        return 1;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    fds.push_back(fd);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
