// The ceiling for the HTTP server's benchmark: the least an HTTP/1.1
// keep-alive server on Beast does for a tiny JSON answer, with as many I/O
// threads as the server under test (one io_context per thread, the
// request parsed and answered on the I/O thread itself).
//
//   http_hello [--addr 127.0.0.1:8091] [--threads N]

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHealthBody = R"({"message":"API is healthy.","code":200,"data":{}})";

// Serves one connection by alternating read and answer, with one operation pending at a time. Each
// pending operation holds a shared pointer to the session; when close starts no further one, the
// last pointer goes and the socket with it.
class HelloSession : public std::enable_shared_from_this<HelloSession> {
 public:
  explicit HelloSession(tcp::socket socket) : stream_(std::move(socket)) {}
  void start() { read(); }

 private:
  void read() {
    // Only the request is cleared: buffer_ may already hold the first bytes of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }
  void answer() {
    // A member rather than a local, because it must live until the asynchronous write has
    // finished.
    response_ = {};
    response_.version(11);
    // Comes after version, since how keep-alive is expressed depends on the HTTP version.
    response_.keep_alive(request_.keep_alive());
    response_.set(http::field::content_type, "application/json");
    if (request_.target() == "/api/health") {
      response_.result(http::status::ok);
      response_.body() = kHealthBody;
    } else {
      response_.result(http::status::not_found);
      response_.body() = R"({"data":{},"message":"The requested resource wasn't found.","status":404})";
    }
    // Derives Content-Length from the body, so the body must be set by now.
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->read();
    });
  }
  void close() {
    // With an error code, shutting down a connection the peer has already dropped does not throw.
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

// Prefers the cores this process may run on, which can be fewer than the machine has, as under
// taskset.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8091";
  int threads = std::min(4, usableCores());
  // Arguments are read in pairs; a last flag without a value is ignored, as is an unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--addr") == 0) addr = argv[i + 1];
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  size_t colon = addr.rfind(':');
  auto endpoint = tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // The 1 tells Asio that a single thread will run each context.
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*contexts[0]);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  size_t next = 0;
  std::function<void()> accept = [&] {
    // Connections go round the contexts: with four, the fifth lands on the first again. Accept
    // handlers run on the acceptor's context, contexts[0], so the counter needs no lock.
    auto& ctx = *contexts[next++ % contexts.size()];
    acceptor.async_accept(ctx, [&](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        auto executor = socket.get_executor();
        // Starts the session on its own context's thread, so that no other thread ever touches it.
        asio::post(executor, [s = std::move(socket)]() mutable {
          std::make_shared<HelloSession>(std::move(s))->start();
        });
      }
      // Accepts again after an error too; otherwise one failed accept would stop the server taking
      // connections.
      accept();
    });
  };
  accept();
  std::printf("listening on %s with %d threads\n", addr.c_str(), threads);
  std::fflush(stdout);

  std::vector<std::thread> runners;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Without a guard, a context that has no connection yet would run out of work and its run()
  // would return at once.
  for (auto& ctx : contexts) guards.push_back(asio::make_work_guard(*ctx));
  for (size_t i = 1; i < contexts.size(); ++i) runners.emplace_back([&, i] { contexts[i]->run(); });
  // The main thread serves the first context, so only threads - 1 others are started.
  contexts[0]->run();
  for (auto& t : runners) t.join();
}
