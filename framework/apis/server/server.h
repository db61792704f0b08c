#pragma once

// The HTTP server: HTTP/1.1 and HTTP/2 (h2 over TLS, prior-knowledge h2c on
// plain connections), plain or TLS with the certificate chosen per server
// name. Connections run on a few I/O threads; each request's handler runs
// on a worker pool, so handlers may block (SQLite, mail) without stalling
// other connections. Handlers see only the shapes of router/http.h.
//
// This header is free of the networking and TLS libraries on purpose: only
// this package's own files include them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/mux.h"

namespace qs::apis::server {

// What Serve returns after Shutdown or Close.
inline constexpr Sentinel ErrServerClosed{"http: Server closed"};

// A certificate chain and its private key, both PEM. The server parses a
// value once and keeps the parsed form for as long as the same pointer is
// handed out.
struct CertifiedKey {
  std::string CertificateChainPEM;
  std::string PrivateKeyPEM;
};
using CertifiedKeyPtr = std::shared_ptr<const CertifiedKey>;

// What a TLS client asked for in its hello.
struct ClientHello {
  // The SNI name in lower case; empty when the client sent none.
  std::string ServerName;
  // The application protocols the client offered, in its order.
  std::vector<std::string> ALPNProtocols;
};

struct TLSConfig {
  // Chooses the certificate of one handshake; an error fails it.
  std::function<Result<CertifiedKeyPtr>(const ClientHello&)> GetCertificate;
  // Application protocols served besides "h2" and "http/1.1" (a
  // certificate authority's TLS challenge protocol): a connection that
  // negotiates one of them is closed once the handshake is done.
  std::vector<std::string> ExtraALPNProtocols;
};

struct Config {
  // "host:port"; an empty host listens on every address; ":http" and
  // ":https" name the well-known ports.
  std::string Addr{};
  router::HTTPHandler Handler{};

  // Zero switches a limit off.
  std::chrono::milliseconds ReadTimeout{std::chrono::minutes(5)};        // headers and body of one request
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(20)};  // the request line and headers
  std::chrono::milliseconds WriteTimeout{std::chrono::minutes(5)};       // one response, from the end of its headers
  std::chrono::milliseconds IdleTimeout{0};  // between keep-alive requests; zero: the read timeout
  // A request body (HTTP/1 and HTTP/2 alike) is read whole before its
  // handler starts, so that no worker waits on a slow sender: its first
  // 64 KiB in memory, the rest in a temporary file. A body declared longer than MaxBodyReadAhead
  // is handed to its handler as it arrives (routes refuse most such bodies
  // from their declared length alone), and only a quarter of the workers
  // (at least two) serve such bodies at once; a chunked body is handed
  // over once that much of it is in. Zero: every body is read whole.
  uint64_t MaxBodyReadAhead = uint64_t{32} << 20;
  // The body limit of the route a request goes to, from its method, path
  // and headers alone, known before its body is read: a body up to it is
  // read ahead whatever MaxBodyReadAhead says, so that no long upload
  // waits for a streamed turn, and one declared (or, chunked, growing)
  // longer reaches its handler at once with a body that fails past the
  // limit, so that the route refuses it without a worker waiting. Zero or
  // less, or none: not known, MaxBodyReadAhead decides. Called on the I/O
  // threads: it must not block.
  std::function<int64_t(const router::Request&)> BodyLimitOf{};
  // The connections of one client network (an IPv4 address, an IPv6 /64)
  // whose bodies are being read at once; past it a request gets 429.
  // Zero: no cap.
  size_t MaxBodiesPerClient = 64;
  // Open connections of one client network; past it a new connection gets
  // a 429 and is closed. Zero: a sixteenth of the connection cap, at
  // least 8 and at most 256.
  size_t MaxConnectionsPerClient = 0;
  // Which socket peers are proxies that name the client of each request
  // (their address as "127.0.0.1" or "::1"), and that client's address in
  // a request from one (empty: the proxy itself). A proxy's connections
  // carry many clients: they are held to the connection cap, not to one
  // network's share, and what each of its requests holds (its body, its
  // answer bytes) counts for the network of the client it names. None:
  // every peer is its own client. Called on the accepting and I/O
  // threads: they must not block.
  std::function<bool(std::string_view peer)> IsTrustedProxy{};
  std::function<std::string(const router::Request&)> ClientAddressOf{};
  // Request body bytes one client network may hold at once (memory and
  // temporary files; past it a body gets 429), and all clients together
  // (past it, a network holding an eighth of its own bound gets 429).
  uint64_t MaxBodyBytesPerClient = uint64_t{1} << 30;
  uint64_t MaxBodyBytes = uint64_t{8} << 30;
  // Body bytes kept in memory per client network and for all together;
  // past them bodies go to their temporary file from the first byte.
  uint64_t MaxBodyMemoryPerClient = uint64_t{4} << 20;
  uint64_t MaxBodyMemory = uint64_t{64} << 20;
  // Answer bytes built and not yet taken by the client: past the bound of
  // one connection its next HTTP/2 streams wait until the client reads;
  // past the bound of its network (or, for a network holding an eighth of
  // its own, of all clients together) new requests get 429 (an HTTP/2
  // stream is refused).
  uint64_t MaxUnsentPerConnection = uint64_t{8} << 20;
  uint64_t MaxUnsentPerClient = uint64_t{32} << 20;
  uint64_t MaxUnsent = uint64_t{512} << 20;
  // A request body must bring at least MinBodyBytes in every
  // MinBodyWindow while it is read (ahead, or by a waiting handler), or it
  // fails and the connection closes, so that slow senders cannot hold
  // connections, disk or workers for long. Zero: no floor.
  size_t MinBodyBytes = 4096;
  std::chrono::milliseconds MinBodyWindow{std::chrono::seconds(10)};
  // How long the network of a client whose HTTP/2 connection flooded the
  // server with reset streams is refused new connections. Zero: never.
  std::chrono::milliseconds AbusePenalty{std::chrono::seconds(10)};
  // Request line and headers together; larger requests get 431.
  size_t MaxHeaderBytes = 1 << 20;
  // Open connections at most; past it (or past the process's
  // ConnectionBudget) new connections get a 503 and are closed. Zero:
  // derived from the process's open-file limit.
  size_t MaxConnections = 0;
  // Zero: chosen from the cores the process may use: half of them (one
  // to four) for I/O, four per core (at least eight) for handlers.
  int IOThreads = 0;
  int Workers = 0;

  std::optional<TLSConfig> TLS{};
  // Accept HTTP/2 with prior knowledge on plain connections.
  bool H2C = true;

  // Lines about connections and handshakes that failed and handlers that
  // threw; none when empty. Called from the server's threads, possibly
  // from several at once.
  std::function<void(std::string_view line)> ErrorLog{};
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; an error when the address cannot be bound.
  [[nodiscard]] Status Listen();
  // Serves on a socket that is already bound and listening (the server
  // takes it over and closes it); instead of Listen.
  [[nodiscard]] Status UseListener(int fd);
  // The bound address ("127.0.0.1:8090"), once listening.
  [[nodiscard]] std::string Addr() const;
  // Accepts and serves until Shutdown or Close; listens first when Listen
  // was not called. ErrServerClosed after a shutdown.
  [[nodiscard]] Status Serve();

  // Ends every request's and stream's Done token (the base context of all
  // of them); connections stay open until their handlers return.
  void CancelBase();
  // Stops accepting, lets active requests finish for at most `grace`, then
  // closes every connection; Serve returns. Safe from any thread, also
  // before Serve.
  void Shutdown(std::chrono::milliseconds grace);
  // Shutdown without grace.
  void Close();

  // Open connections now (for tests and the connection cap).
  [[nodiscard]] size_t ActiveConnections() const;
  // The connection cap in force.
  [[nodiscard]] size_t MaxConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit, as servers do so
// that thousands of clients fit; returns the soft limit now in force.
[[nodiscard]] Result<uint64_t> RaiseOpenFileLimit();

// The connection cap for an open-file limit: what is left after a reserve
// for the databases, log files and uploads.
[[nodiscard]] size_t ConnectionCapForFileLimit(uint64_t fileLimit);

// The connections all servers of the process may hold together, so that
// connections to one listener cannot take the descriptors the others and
// the databases need. Derived from the open-file limit unless set; a zero
// goes back to that.
[[nodiscard]] size_t ConnectionBudget();
void SetConnectionBudget(size_t connections);

}  // namespace qs::apis::server
