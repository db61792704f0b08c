// The HTTP server under load: a tiny JSON health answer, a JSON 404, and
// a request body limit that refuses a declared Content-Length past it with
// 413 before reading any of the body. Run by scripts/bench-http.
//
//   http_server_load [--addr 127.0.0.1:8090] [--io-threads N] [--workers N]
//                    [--body-limit BYTES]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "framework/apis/server/server.h"

namespace {

constexpr std::string_view kHealth = R"({"message":"API is healthy.","code":200,"data":{}})";
constexpr std::string_view kNotFound = R"({"data":{},"message":"The requested resource wasn't found.","status":404})";
constexpr std::string_view kTooLarge = R"({"data":{},"message":"Request entity too large.","status":413})";

void answerJson(qs::router::ResponseWriter& w, int status, std::string_view body) {
  w.ResponseHeader().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

int main(int argc, char** argv) {
  qs::apis::server::Config config;
  config.Addr = "127.0.0.1:8090";
  int64_t bodyLimit = 32LL << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--addr") == 0) config.Addr = argv[i + 1];
    if (std::strcmp(argv[i], "--io-threads") == 0) config.IOThreads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--workers") == 0) config.Workers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--body-limit") == 0) bodyLimit = std::atoll(argv[i + 1]);
  }
  config.Handler = [bodyLimit](qs::router::ResponseWriter& w, qs::router::Request& r) {
    if (r.ContentLength > bodyLimit) return answerJson(w, 413, kTooLarge);
    if (r.Path == "/api/health") return answerJson(w, 200, kHealth);
    answerJson(w, 404, kNotFound);
  };
  config.ErrorLog = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };

  // SIGINT / SIGTERM shut the server down with a second of grace.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qs::apis::server::Server server(config);
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Addr().c_str());
  std::fflush(stdout);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Shutdown(std::chrono::seconds(1));
  });
  auto st = server.Serve();
  waiter.join();
  return st || qs::is(st.error(), qs::apis::server::ErrServerClosed) ? 0 : 1;
}
