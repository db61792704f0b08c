/*
 * Accepts TCP connections on the first I/O thread, deals them out in turn to all I/O threads, and
 * starts a plain or TLS session for each on the thread it was given. Before that handoff a
 * connection is checked against the shut-out networks, the connection caps and its network's
 * share; the counts it takes are given back through ServerShared::connectionClosed. Serve sets up
 * the threads and then sleeps until a shutdown has finished. Shutdown works in stages that must
 * keep their order: close the listener, tell the sessions, wait, force them closed, stop and join
 * the threads. The flags of that lifecycle are guarded by Impl::mu, while the accepting state
 * belongs to the first I/O thread.
 */
#include "framework/apis/server/server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "framework/apis/server/client_network.h"
#include "framework/apis/server/http1_session.h"
#include "framework/apis/server/listen_address.h"
#include "framework/apis/server/refused_connection.h"
#include "framework/apis/server/spare_descriptor.h"
#include "framework/apis/server/tls_contexts.h"
#include "framework/apis/server/tls_session.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/osutils/usable_cores.h"

namespace qs::apis::server {

namespace {

using tcp = asio::ip::tcp;

// With 1 to 3 usable cores this gives 1 thread, with 6 it gives 3, and from 8 on it stays at 4.
int defaultIoThreads() {
  // The I/O threads only parse and copy; half the cores (at most four)
  // keep the sockets moving while the rest go to the handlers. On two
  // cores one I/O thread serves as many requests as two with a far
  // shorter tail, as it leaves the other core to the workers.
  return std::clamp(osutils::UsableCores() / 2, 1, 4);
}

// With 1 or 2 usable cores this gives 8 workers, with 4 it gives 16.
int defaultWorkers() {
  // Handlers block on SQLite, files and mail: several per core.
  return std::max(8, 4 * osutils::UsableCores());
}

// The sessions of an I/O thread, held alive: a callback may close one,
// which unlinks it from the list being walked. Run on that thread.
std::vector<std::shared_ptr<Session>> liveSessions(IoThread& thread) {
  std::vector<std::shared_ptr<Session>> sessions;
  for (auto& weak : thread.sessions) {
    // lock() yields null for a session whose last owner is already gone, so such entries are
    // skipped.
    if (auto s = weak.lock()) sessions.push_back(std::move(s));
  }
  return sessions;
}

// Stands in when Config.Handler is empty, so that shared.handler can be called without a check.
void serverNotFound(router::ResponseWriter& w, router::Request&) {
  w.ResponseHeader().Set("Content-Type", "text/plain; charset=utf-8");
  w.ResponseHeader().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace

// The address a request names is looked at only on a proxy's connection; on any other the request
// has no say in which network it counts under. A proxy's request that names no client counts under
// the proxy's own network.
std::string ServerShared::requestNetwork(bool viaProxy, const std::string& connectionNetwork,
                                         const router::Request& req) const {
  if (!viaProxy || !clientAddressOf) return connectionNetwork;
  std::string address = clientAddressOf(req);
  if (address.empty()) return connectionNetwork;
  return clientNetworkOf(address);
}

// The server's whole state, held by a shared_ptr so that a running Serve can outlast the Server
// object. mu guards the lifecycle flags and boundAddr. Once serving, acceptor, acceptRetry, spare,
// acceptDelay and nextIo are used on the thread of io[0] until that thread has been joined.
struct Server::Impl {
  explicit Impl(Config c);
  ~Impl();

  Status listen();
  Status useListener(int fd);
  Status serve();
  void cancelBase();
  void shutdown(std::chrono::milliseconds grace);

  void doAccept();
  void onAccept(const error_code& ec, tcp::socket socket, IoThread& target);
  void startConnection(IoThread& target, tcp::socket socket, std::chrono::steady_clock::time_point start,
                       std::string network, bool viaProxy);
  void onEverySession(const std::function<void(Session&)>& fn);

  Config config;
  ServerShared shared;
  int ioCount = 1;
  int workerCount = 1;
  size_t maxConnections = 0;
  std::vector<std::unique_ptr<IoThread>> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::unique_ptr<QuietTrimmer> trimmer;  // holds the process's trimmer while serving
  std::unique_ptr<SpareDescriptor> spare;  // used by the accepting thread only
  // Zero while accepts succeed; otherwise the last wait after a failed accept, from which the next
  // one is doubled.
  std::chrono::milliseconds acceptDelay{0};
  size_t nextIo = 0;

  mutable std::mutex mu;
  // Signalled once stopped is set; both Serve and any later caller of shutdown wait on it.
  std::condition_variable stateChanged;
  bool listening = false;
  bool serving = false;
  // Set by the first shutdown and never cleared: a server that was shut down cannot listen or
  // serve again.
  bool shutdownStarted = false;
  bool stopped = false;
  std::string boundAddr;
  // Keep each context's run() from returning while a thread has no connections, and so nothing to
  // do.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
};

// Settles every default once, before any thread exists, so that sessions can read the settings in
// shared without a lock. The I/O contexts are made here too, but not their threads, because
// listen() needs io[0]'s context before Serve starts anything.
Server::Impl::Impl(Config c) : config(std::move(c)) {
  ioCount = config.IOThreads > 0 ? config.IOThreads : defaultIoThreads();
  workerCount = config.Workers > 0 ? config.Workers : defaultWorkers();
  if (config.MaxConnections > 0) {
    maxConnections = config.MaxConnections;
  } else {
    maxConnections = ConnectionBudget();
  }
  shared.handler = config.Handler ? config.Handler : router::HTTPHandler(serverNotFound);
  shared.readTimeout = config.ReadTimeout;
  shared.readHeaderTimeout = config.ReadHeaderTimeout;
  shared.writeTimeout = config.WriteTimeout;
  shared.idleTimeout = config.IdleTimeout;
  shared.maxHeaderBytes = config.MaxHeaderBytes > 0 ? config.MaxHeaderBytes : (1 << 20);
  shared.minBodyBytes = config.MinBodyBytes;
  shared.minBodyWindow = config.MinBodyWindow;
  shared.maxBodyReadAhead = config.MaxBodyReadAhead;
  shared.bodyLimitOf = config.BodyLimitOf;
  shared.isTrustedProxy = config.IsTrustedProxy;
  shared.clientAddressOf = config.ClientAddressOf;
  ClientBounds bounds;
  // With a cap of 1600 connections a network may hold 100; a cap of 80 gives 5, raised to 8, and a
  // cap of 8000 gives 500, lowered to 256.
  bounds.connections = config.MaxConnectionsPerClient > 0
                           ? config.MaxConnectionsPerClient
                           : std::clamp<size_t>(maxConnections / 16, 8, 256);
  bounds.bodies = config.MaxBodiesPerClient;
  bounds.bodyBytes = config.MaxBodyBytesPerClient;
  bounds.allBodyBytes = config.MaxBodyBytes;
  bounds.bodyMemory = config.MaxBodyMemoryPerClient;
  bounds.allBodyMemory = config.MaxBodyMemory;
  bounds.unsent = config.MaxUnsentPerClient;
  bounds.allUnsent = config.MaxUnsent;
  shared.clients->setBounds(bounds);
  shared.maxUnsentPerConnection = config.MaxUnsentPerConnection;
  // A quarter of 32 workers is 8 streamed bodies at once; with 8 workers or fewer the minimum of 2
  // applies.
  shared.maxStreamedBodies = std::max(2, workerCount / 4);
  shared.abusePenalty = config.AbusePenalty;
  shared.h2c = config.H2C;
  shared.tls = config.TLS;
  shared.errorLog = config.ErrorLog;
  if (config.TLS) shared.tlsContexts = std::make_shared<TlsContexts>(config.TLS->ExtraALPNProtocols);
  for (int i = 0; i < ioCount; ++i) io.push_back(std::make_unique<IoThread>());
}

// When ~Server has already shut everything down, the shutdown call here finds stopped set and
// returns at once.
Server::Impl::~Impl() {
  shutdown(std::chrono::milliseconds(0));
  // Handlers still running finish first: they may post to the I/O
  // contexts, which must outlive them.
  shared.workers.reset();
  // The timer and the acceptor are bound to io[0]'s context, so they go before io.clear() destroys
  // it.
  acceptRetry.reset();
  acceptor.reset();
  io.clear();
}

// Tries the candidate endpoints in order and keeps the first that opens, binds and listens, so one
// socket serves even when a host name resolves to several addresses. A second call is a successful
// no-op, which lets serve() call it whether or not the owner did, or handed over a socket.
Status Server::Impl::listen() {
  std::lock_guard lock(mu);
  if (shutdownStarted) return fail(ErrServerClosed);
  if (listening) return ok();
  std::string addr = config.Addr.empty() ? (config.TLS ? ":https" : ":http") : config.Addr;
  QS_ASSIGN_OR_RETURN(ListenAddress where, parseListenAddress(addr));
  auto prefix = [&](std::string_view what, const error_code& ec) {
    return Error(fmt::format("listen tcp {}: {}: {}", addr, what, ec.message()));
  };

  std::vector<tcp::endpoint> endpoints;
  bool anyAddress = where.host.empty();
  if (anyAddress) {
    // The IPv6 wildcard comes first because, with v6_only off, its one socket takes IPv4 clients
    // as well. The IPv4 wildcard is the fallback for hosts where the IPv6 socket cannot be opened
    // or bound.
    endpoints.emplace_back(asio::ip::address_v6::any(), where.port);
    endpoints.emplace_back(asio::ip::address_v4::any(), where.port);
  } else {
    error_code ec;
    auto address = asio::ip::make_address(where.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, where.port);
    } else {
      tcp::resolver resolver(io[0]->ctx);
      auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
      if (ec) return fail(prefix("lookup " + where.host, ec));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
  }

  std::optional<Error> last;
  for (const auto& endpoint : endpoints) {
    auto candidate = std::make_unique<tcp::acceptor>(io[0]->ctx);
    error_code ec;
    candidate->open(endpoint.protocol(), ec);
    if (ec) {
      last = prefix("socket", ec);
      continue;
    }
    candidate->set_option(asio::socket_base::reuse_address(true), ec);
    if (anyAddress && endpoint.protocol() == tcp::v6()) candidate->set_option(asio::ip::v6_only(false), ec);
    candidate->bind(endpoint, ec);
    if (ec) {
      last = prefix("bind", ec);
      continue;
    }
    candidate->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = prefix("listen", ec);
      continue;
    }
    acceptor = std::move(candidate);
    break;
  }
  // When several endpoints failed, the error reported is that of the last one tried.
  if (!acceptor) return fail(last ? *last : Error("listen tcp " + addr + ": no address"));
  error_code ec;
  boundAddr = formatEndpoint(acceptor->local_endpoint(ec));
  listening = true;
  return ok();
}

// The descriptor belongs to the server from the call on, so every failing path closes it. After a
// successful assign the acceptor owns it and closes it.
Status Server::Impl::useListener(int fd) {
  std::lock_guard lock(mu);
  if (shutdownStarted || listening) {
    ::close(fd);
    return fail(shutdownStarted ? Error(ErrServerClosed) : Error("http: the server is already listening"));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return fail("http: the listener is not a socket");
  }
  auto candidate = std::make_unique<tcp::acceptor>(io[0]->ctx);
  error_code ec;
  candidate->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("http: taking over the listener: " + ec.message());
  }
  acceptor = std::move(candidate);
  boundAddr = formatEndpoint(acceptor->local_endpoint(ec));
  listening = true;
  return ok();
}

Status Server::Impl::serve() {
  {
    std::lock_guard lock(mu);
    if (shutdownStarted) return fail(ErrServerClosed);
    if (serving) return fail("http: Serve called twice");
  }
  // listen() locks mu itself, so the lock is dropped around it. A shutdown may slip in meanwhile,
  // hence the second look at shutdownStarted afterwards.
  QS_TRY(listen());
  std::unique_lock lock(mu);
  if (shutdownStarted) return fail(ErrServerClosed);
  // mu stays held from here until the wait below, so a shutdown that sees serving set also finds
  // the timer, the guards and all threads in place.
  serving = true;
  capAllocatorArenas(workerCount + ioCount);
  trimmer = std::make_unique<QuietTrimmer>();
  shared.workers = std::make_unique<WorkerPool>(workerCount);
  acceptRetry = std::make_unique<asio::steady_timer>(io[0]->ctx);
  spare = std::make_unique<SpareDescriptor>();
  for (auto& t : io) {
    guards.push_back(asio::make_work_guard(t->ctx));
    t->thread = std::thread([this, ctx = &t->ctx] {
      // Logging here must never wait on the log store: every connection
      // of this thread would wait with it.
      logger::NeverWriteBatches neverWrite;
      for (;;) {
        try {
          // An exception thrown by a callback leaves run(), but the context stays usable. Calling
          // run() again keeps the thread's other connections going; a normal return means the
          // context was stopped or has no work left.
          ctx->run();
          return;
        } catch (const std::exception& e) {
          shared.log(fmt::format("http: I/O thread: {}", e.what()));
        } catch (...) {
          shared.log("http: I/O thread: unknown exception");
        }
      }
    });
  }
  // Posted rather than called, so that accepting starts on the thread of io[0] and its state needs
  // no lock.
  asio::post(io[0]->ctx, [this] { doAccept(); });
  // Waiting releases mu, which is what lets shutdown, Addr and cancelBase get in while the server
  // runs.
  stateChanged.wait(lock, [this] { return stopped; });
  return fail(ErrServerClosed);
}

void Server::Impl::doAccept() {
  if (!acceptor || !acceptor->is_open()) return;
  // Takes the threads in turn: with three, accepts go to 0, 1, 2, 0 and so on. The new socket is
  // tied to the target's context, while the callback runs on the acceptor's own, that of io[0].
  IoThread& target = *io[nextIo++ % io.size()];
  acceptor->async_accept(target.ctx, [this, &target](const error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), target);
  });
}

// Runs on io[0]'s thread with one accept outstanding at a time. Each path either arms the next
// accept, directly or through a wait, or returns for good because the server is closing.
void Server::Impl::onAccept(const error_code& ec, tcp::socket socket, IoThread& target) {
  // The accept may have completed just before the acceptor was closed, its callback still queued;
  // is_open() catches that case, where ec shows no error.
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    int code = ec.value();
    bool exhausted = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    if (!exhausted) return doAccept();  // the client gave up before we took it
    // Giving up the spare helps only when descriptors ran out. A lack of buffers or memory goes
    // straight to the timed retry.
    if ((code == EMFILE || code == ENFILE) && spare->held()) {
      // A waiting client hears so at once, through the descriptor kept for
      // that. With none waiting (the accept fails before it looks), the
      // next client that comes wakes this up.
      if (spare->refuseOne(acceptor->native_handle())) return doAccept();
      if (spare->held()) {
        acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& waitEc) {
          if (!waitEc) doAccept();
        });
        return;
      }
    }
    // Else wait for some to be freed rather than spin.
    acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    shared.log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), acceptDelay.count()));
    acceptRetry->expires_after(acceptDelay);
    acceptRetry->async_wait([this](const error_code& waitEc) {
      if (!waitEc) doAccept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  spare->retake();
  // Taken at the accept and carried along, so that time spent queued for the target thread is
  // included.
  auto start = std::chrono::steady_clock::now();
  // A socket option that cannot be set is no reason to drop the connection, so these errors are
  // not looked at.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // Dead peers of idle connections are found within a minute or so.
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  if (shared.shuttingDown.load()) return;
  error_code peerEc;
  auto peer = socket.remote_endpoint(peerEc);
  if (peerEc) {
    // Gone before it was looked at.
    socket.close(ignored);
    return doAccept();
  }
  std::string network = clientNetworkOf(peer.address());
  if (shared.abusePenalty.count() > 0 && !shared.abusers.empty() && shared.abusers.isShutOut(network, start)) {
    // Shut out for a while: closed before anything is read or written.
    socket.close(ignored);
    return doAccept();
  }
  // The caps are tested before the network's share because enterConnection in the next condition
  // takes a place in the ledger when it succeeds; a connection refused here must not hold one.
  if (shared.open.load() >= maxConnections ||
      processConnections.load(std::memory_order_relaxed) >= ConnectionBudget()) {
    asio::post(target.ctx, [this, &target, s = std::move(socket)]() mutable {
      refuseConnection(shared, target, std::move(s));
    });
  } else if (const bool proxy = shared.isTrustedProxy && shared.isTrustedProxy(unmapV4(peer.address()).to_string());
             !shared.clients->enterConnection(network, !proxy)) {
    // The network has its share open already: it hears so at once, and
    // its connection costs nothing past this.
    socket.non_blocking(true, ignored);
    refuseAtOnce(socket.native_handle(), true);
    socket.close(ignored);
  } else {
    // Counted now and not in startConnection, so that the next accept already sees this connection
    // while it is still queued for its thread.
    shared.open.fetch_add(1);
    processConnections.fetch_add(1, std::memory_order_relaxed);
    asio::post(target.ctx,
               [this, &target, s = std::move(socket), start, network = std::move(network), proxy]() mutable {
                 startConnection(target, std::move(s), start, std::move(network), proxy);
               });
  }
  doAccept();
}

// Runs on the target's thread. The client network and the proxy flag travel with the connection,
// since closing it must release the same network it was counted under.
void Server::Impl::startConnection(IoThread& target, tcp::socket socket, std::chrono::steady_clock::time_point start,
                                   std::string network, bool viaProxy) {
  if (shared.tls) {
    std::make_shared<TlsSession>(shared, target, std::move(socket), start, std::move(network), viaProxy)->start();
  } else {
    auto transport = makePlainTransport(std::move(socket));
    transport->clientNetwork = std::move(network);
    transport->viaProxy = viaProxy;
    std::make_shared<H1Session>(shared, target, std::move(transport), ReadBuffer{}, start)->start();
  }
}

// Runs fn on each session's own I/O thread and returns when all threads are through, which is why
// fn and the latch can be captured by reference. fn may run on several threads at once. The caller
// must not be an I/O thread: it would wait for a callback that only it could run.
void Server::Impl::onEverySession(const std::function<void(Session&)>& fn) {
  std::latch done(static_cast<ptrdiff_t>(io.size()));
  for (auto& t : io) {
    asio::post(t->ctx, [&fn, &done, thread = t.get()] {
      for (auto& s : liveSessions(*thread)) fn(*s);
      done.count_down();
    });
  }
  done.wait();
}

void Server::Impl::cancelBase() {
  // The flag is set before the walk, and also when the server is not serving yet, so that later
  // requests can find it. Unlike onEverySession, this does not wait for the sessions to be told.
  shared.baseCanceled.store(true);
  std::lock_guard lock(mu);
  if (!serving || stopped) return;
  for (auto& t : io) {
    asio::post(t->ctx, [thread = t.get()] {
      for (auto& s : liveSessions(*thread)) s->cancelBase();
    });
  }
}

void Server::Impl::shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(mu);
  // Only the first call does the work; later ones wait for it to finish, and their own grace has
  // no effect.
  if (shutdownStarted) {
    stateChanged.wait(lock, [this] { return stopped; });
    return;
  }
  shutdownStarted = true;
  // No I/O thread was started, so the acceptor can be closed directly from this one.
  if (!serving) {
    if (acceptor) {
      error_code ec;
      acceptor->close(ec);
    }
    stopped = true;
    stateChanged.notify_all();
    return;
  }
  lock.unlock();

  shared.shuttingDown.store(true);
  {
    // The acceptor is closed on the thread that uses it. Waiting for that ensures no further
    // connection is accepted once the sessions are told to finish.
    std::latch closed(1);
    asio::post(io[0]->ctx, [this, &closed] {
      error_code ec;
      acceptor->close(ec);
      acceptRetry->cancel();
      closed.count_down();
    });
    closed.wait();
  }
  onEverySession([](Session& s) { s.beginShutdown(); });
  // Connections get most of the grace; the rest is for handlers that go
  // on after their connection was closed (their Done fired then), so
  // that nothing the caller closes next (logs, databases) is still in
  // use when this returns.
  auto start = std::chrono::steady_clock::now();
  // With a grace of 10 seconds, connections get until second 8 and handlers the last 2. With no
  // grace both waits end at once.
  auto connectionsBy = deadline <= start ? deadline : start + (deadline - start) * 4 / 5;
  {
    std::unique_lock wait(shared.mu);
    // The close that brings open to zero takes shared.mu before it notifies, so it cannot slip
    // between this check and the sleep.
    shared.allClosed.wait_until(wait, connectionsBy, [this] { return shared.open.load() == 0; });
  }
  (void)shared.workers->waitIdle(connectionsBy);
  onEverySession([](Session& s) { s.forceClose(); });
  if (!shared.workers->waitIdle(deadline)) shared.log("http: handlers still running after the shutdown grace");
  // The forced closes have run by now, as onEverySession waits for them. A stopped context runs no
  // further callbacks, and after the joins no I/O thread touches the server's state.
  guards.clear();
  for (auto& t : io) t->ctx.stop();
  for (auto& t : io) {
    if (t->thread.joinable()) t->thread.join();
  }
  trimmer.reset();

  lock.lock();
  // Set last, so that Serve and other callers of shutdown return only after the I/O threads have
  // ended.
  stopped = true;
  stateChanged.notify_all();
}

Server::Server(Config config) : impl_(std::make_shared<Impl>(std::move(config))) {}

// Waits for the shutdown, not for Serve to return on its thread; Serve's own reference keeps the
// Impl alive until then.
Server::~Server() {
  if (impl_) impl_->shutdown(std::chrono::milliseconds(0));
}

Status Server::Listen() { return impl_->listen(); }
Status Server::UseListener(int fd) { return impl_->useListener(fd); }

std::string Server::Addr() const {
  // listen() may be writing the address on another thread; before it has, the result is empty.
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

Status Server::Serve() {
  auto impl = impl_;  // alive until Serve returns, whatever the owner does
  return impl->serve();
}

void Server::CancelBase() { impl_->cancelBase(); }
void Server::Shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }
void Server::Close() { impl_->shutdown(std::chrono::milliseconds(0)); }
// Connections being turned away at a cap are not included, as they are never added to open.
size_t Server::ActiveConnections() const { return impl_->shared.open.load(); }
size_t Server::MaxConnections() const { return impl_->maxConnections; }

}  // namespace qs::apis::server
