// The manager against a real test authority (Debian's pebble) on loopback
// ports: one run where the authority accepts every challenge, and one where
// it validates them for real, resolving names through a mock DNS server to
// this machine, where a small listener serves the manager's HTTP handler.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/apis/autocert/acme_client.h"
#include "framework/apis/autocert/autocert_test_support.h"
#include "framework/apis/autocert/manager.h"

// Runs the certificate manager end to end against child processes on loopback. The helpers pick
// ports, write a self-signed certificate and a JSON config, start the authority and poll its port;
// the fixture then turns the running authority into a manager config. The first test follows one
// cache directory through issue, reload and a second host. The second wires a DNS server, an HTTP
// listener, the authority and the manager together in that order, since the authority's settings
// name the ports of the first two and the manager's name the authority's URL.
extern char** environ;

namespace qs::apis::autocert {
namespace {

using test_support::fileMode;
using test_support::readFile;
using test_support::writeFile;

// Absolute paths are required, because execve does not search PATH.
constexpr const char* kPebblePath = "/usr/bin/pebble";
constexpr const char* kChallengeServerPath = "/usr/bin/pebble-challtestsrv";

// A loopback port nobody listens on right now.
int unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel to choose a free port, and getsockname writes the chosen
  // one back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  // The socket never listened or connected, so no lingering connection state keeps the port from
  // being bound again.
  return ntohs(addr.sin_port);
}

// Makes one TCP connection and drops it without sending anything. On loopback a port without a
// listener refuses at once, so a failed probe costs next to no time.
bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool waitUntilListening(int port) {
  // 300 tries with 100 ms between them give the child about 30 seconds to open its port; the first
  // successful connection ends the wait.
  for (int i = 0; i < 300; ++i) {
    if (acceptsConnections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A child process killed when this object goes, or when the test process
// dies first.
class ChildProcess {
 public:
  // All strings and pointer arrays are built before the fork, so that the child has only plain
  // system calls left to make; allocating memory in the child of a threaded process could
  // deadlock.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& log) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Inherited entries that env also names are left out, so each overridden variable appears
      // once. With PEBBLE_VA_NOSLEEP in env, an inherited "PEBBLE_VA_NOSLEEP=0" is dropped and the
      // value from env is added below.
      if (!env.contains(std::string(entry.substr(0, entry.find('='))))) envText.emplace_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // The pointers refer to the buffers inside argv, which must not change from here to the
    // execve. The closing null pointer marks the end of the array.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Collected only once envText is complete: growing that vector could move its strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at the execve, while the copies dup2 makes as 1 and 2 do
    // not carry the flag and stay open for the program's output.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Noted before the fork so the child can tell whether its parent is still the same process.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had the parent died between the fork and the prctl, the death signal would never come; the
      // changed parent id reveals that case and the child quits by itself.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~ChildProcess() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child, so no zombie remains and its ports are released by the time the
    // destructor returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A second owner of the same pid would kill and reap it twice, perhaps after the number had gone
  // to another process.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Tells only that the fork worked. A program that could not be executed still counts as started
  // and shows up as an early exit with 127.
  [[nodiscard]] bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The authority's own HTTPS certificate: self-signed for 127.0.0.1, which
// is then the whole trust bundle the manager is given.
void writeLoopbackCertificate(const std::string& certPath, const std::string& keyPath) {
  const ECKey key = ECKey::Generate().value();
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day from now, so the present lies well inside the range.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // Points into the certificate, which keeps ownership, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test authority"), -1, -1,
                             0);
  // Issuer and subject are the same name, and the key that is certified also signs: that makes the
  // certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The directory URL holds an IP address, which TLS clients match against address entries of this
  // extension and not against DNS names.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  // The certificate takes a copy of the extension, so the original is freed right after.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above. On failure ASSERT_GT
  // leaves only this function, before either file is written.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The data still belongs to the BIO; the string built below copies it while the BIO is alive.
  const long len = BIO_get_mem_data(bio.get(), &data);
  writeFile(certPath, std::string(data, static_cast<size_t>(len)));
  writeFile(keyPath, key.PEM().value());
}

struct AuthorityOptions {
  bool alwaysValid = true;
  // The ports the authority connects to when it validates an http-01 or a tls-alpn-01 challenge.
  int httpPort = 0;
  int tlsPort = 0;
  int dnsPort = 0;  // 0: the system's resolver
};

// A pebble instance on free loopback ports, stopped with this object.
class TestAuthority {
 public:
  // Writes the certificate, key and config before starting the process that reads them. A failed
  // start does not throw; it is left in listening_ for the test to assert on.
  TestAuthority(const std::string& dir, const AuthorityOptions& options) {
    caBundle_ = dir + "/authority-cert.pem";
    const std::string keyPath = dir + "/authority-key.pem";
    writeLoopbackCertificate(caBundle_, keyPath);
    port_ = unusedLoopbackPort();
    const int managementPort = unusedLoopbackPort();
    const std::string configPath = dir + "/pebble-config.json";
    // Doubled braces are fmt's escape for literal ones. The paths go into the JSON unescaped, so
    // dir must not contain quotes or backslashes.
    writeFile(configPath,
              fmt::format(R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}",)"
                          R"("certificate":"{}","privateKey":"{}","httpPort":{},"tlsPort":{},)"
                          R"("ocspResponderURL":"","externalAccountBindingRequired":false}}}})",
                          port_, managementPort, caBundle_, keyPath, options.httpPort, options.tlsPort));
    std::vector<std::string> argv = {kPebblePath, "-config", configPath};
    if (options.dnsPort != 0) {
      argv.emplace_back("-dnsserver");
      argv.push_back(fmt::format("127.0.0.1:{}", options.dnsPort));
    }
    std::map<std::string, std::string> env = {{"PEBBLE_VA_NOSLEEP", "1"}};
    if (options.alwaysValid) env["PEBBLE_VA_ALWAYS_VALID"] = "1";
    log_ = dir + "/pebble.log";
    process_ = std::make_unique<ChildProcess>(argv, env, log_);
    // When the fork failed, the short circuit avoids the 30 second wait.
    listening_ = process_->Started() && waitUntilListening(port_);
  }

  [[nodiscard]] bool Listening() const { return listening_; }
  [[nodiscard]] std::string DirectoryURL() const { return fmt::format("https://127.0.0.1:{}/dir", port_); }
  [[nodiscard]] const std::string& CABundle() const { return caBundle_; }
  // Read anew from the file on each call, so it holds what the process has written up to now.
  [[nodiscard]] std::string Log() const { return readFile(log_); }

 private:
  std::string caBundle_;
  std::string log_;
  int port_ = 0;
  bool listening_ = false;
  // Declared last and so destroyed first: the process is gone before the other members are.
  std::unique_ptr<ChildProcess> process_;
};

// The three flags describe the first certificate of the chain, the one issued for the host; the
// count covers the whole chain.
struct ChainFacts {
  size_t certificates = 0;
  bool namesHost = false;
  bool matchesKey = false;
  bool expiresLater = false;
};

ChainFacts factsOf(const server::CertifiedKey& key, const std::string& host) {
  ChainFacts facts;
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(
      BIO_new_mem_buf(key.CertificateChainPEM.data(), static_cast<int>(key.CertificateChainPEM.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBIO(
      BIO_new_mem_buf(key.PrivateKeyPEM.data(), static_cast<int>(key.PrivateKeyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Reads one PEM block per round and stops at the first read that yields no certificate, normally
  // the end of the data.
  while (X509* cert = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    // The old count is compared, so with two certificates the counter goes 0, 1, 2 and only the
    // first is examined.
    if (facts.certificates++ == 0) {
      // The check returns 1 for a match, 0 for none and a negative number on an error, hence the
      // comparison with exactly 1.
      facts.namesHost = X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
      facts.matchesKey = pkey && X509_check_private_key(cert, pkey.get()) == 1;
      // A null time means now. The result is 0 when the date cannot be read, so that also counts
      // as not expiring later.
      facts.expiresLater = X509_cmp_time(X509_get0_notAfter(cert), nullptr) > 0;
    }
    X509_free(cert);
  }
  return facts;
}

class PebbleTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (::access(kPebblePath, X_OK) != 0) GTEST_SKIP() << kPebblePath << " is not installed (scripts/install-deps)";
  }

  Config managerConfig(const TestAuthority& authority, const std::string& cacheDir, std::string host) const {
    Config c;
    c.CacheDir = cacheDir;
    c.DirectoryURL = authority.DirectoryURL();
    c.DirectoryCABundle = authority.CABundle();
    c.Hosts = {std::move(host)};
    return c;
  }

  // A fixture member outlives the locals of the test body, so authorities and managers working in
  // this directory end before it does.
  test_support::TempDir tmp_;
};

TEST_F(PebbleTest, ObtainsACertificateOnceAndServesItFromTheCache) {
  TestAuthority authority(
      tmp_.path(),
      AuthorityOptions{.alwaysValid = true, .httpPort = unusedLoopbackPort(), .tlsPort = unusedLoopbackPort()});
  ASSERT_TRUE(authority.Listening()) << authority.Log();
  const std::string host = "always.tavix.test";
  const std::string cacheDir = tmp_.path() + "/data/.autocert_cache";
  // Kept outside the block so that the results of later managers can be compared with it.
  server::CertifiedKeyPtr obtained;
  {
    Manager manager(managerConfig(authority, cacheDir, host));
    // Handshakes arriving together share one order.
    std::vector<Result<server::CertifiedKeyPtr>> results(4, fail("not run"));
    {
      // The threads are joined when this block closes, so results is read only after all four
      // calls have ended. Each thread writes its own element, and the vector is not resized
      // meanwhile.
      std::vector<std::jthread> handshakes;
      for (auto& result : results) {
        handshakes.emplace_back([&manager, &result, &host] { result = manager.GetCertificate({host, {"h2"}}); });
      }
    }
    for (const auto& result : results) ASSERT_TRUE(result) << result.error().message() << "\n" << authority.Log();
    obtained = *results.front();
    // Comparing pointers, not contents, shows that the four calls got one and the same object.
    for (const auto& result : results) EXPECT_EQ(result->get(), obtained.get());

    const ChainFacts facts = factsOf(*obtained, host);
    EXPECT_GE(facts.certificates, 2U) << "the chain holds the issuer too";
    EXPECT_TRUE(facts.namesHost);
    EXPECT_TRUE(facts.matchesKey);
    EXPECT_TRUE(facts.expiresLater);

    auto again = manager.GetCertificate({host, {}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), obtained.get());
    // The name is certified, yet no challenge is pending for it.
    EXPECT_FALSE(manager.GetCertificate({host, {std::string(kALPNProtocol)}}));
  }
  EXPECT_EQ(fileMode(cacheDir), 0700);
  EXPECT_EQ(fileMode(cacheDir + "/" + host), 0600);
  EXPECT_EQ(fileMode(cacheDir + "/acme_account+key"), 0600);

  // A fresh manager finds it on disk and needs no authority at all.
  {
    Config offline = managerConfig(authority, cacheDir, host);
    // Replaces the authority's URL, so a success below must have come from the files in cacheDir.
    offline.DirectoryURL = "http://127.0.0.1:1/directory";
    Manager restarted(offline);
    auto fromDisk = restarted.GetCertificate({host, {}});
    ASSERT_TRUE(fromDisk) << fromDisk.error().message();
    // A new manager builds a new object, so here the contents are compared instead of the
    // pointers.
    EXPECT_EQ((*fromDisk)->CertificateChainPEM, obtained->CertificateChainPEM);
    EXPECT_EQ((*fromDisk)->PrivateKeyPEM, obtained->PrivateKeyPEM);
  }

  // Another start orders for a new host with the account it already has:
  // registering the cached key again finds that account.
  const std::string accountKey = readFile(cacheDir + "/acme_account+key");
  Config more = managerConfig(authority, cacheDir, host);
  more.Hosts.emplace_back("second.tavix.test");
  Manager restarted(more);
  auto second = restarted.GetCertificate({"second.tavix.test", {}});
  ASSERT_TRUE(second) << second.error().message() << "\n" << authority.Log();
  EXPECT_TRUE(factsOf(**second, "second.tavix.test").namesHost);
  EXPECT_NE((*second)->PrivateKeyPEM, obtained->PrivateKeyPEM) << "each certificate has a key of its own";
  // The unchanged key file shows that the account key was reused and not generated again.
  EXPECT_EQ(readFile(cacheDir + "/acme_account+key"), accountKey);
  EXPECT_EQ(fileMode(cacheDir + "/second.tavix.test"), 0600);
  // These two checks depend on the wording of the authority's log: one account was counted, and a
  // second never was, although two managers placed orders.
  EXPECT_NE(authority.Log().find("There are now 1 accounts in memory"), std::string::npos);
  EXPECT_EQ(authority.Log().find("There are now 2 accounts in memory"), std::string::npos);
}

// A plain HTTP/1.1 listener on a loopback port that hands each request to
// a handler: enough for the authority's validation requests.
class LoopbackHTTPListener {
 public:
  explicit LoopbackHTTPListener(router::HTTPHandler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The thread starts only after all three calls succeed. Otherwise port_ stays 0, which the
    // test asserts against.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~LoopbackHTTPListener() {
    // The thread must end before the descriptor it polls is closed. It is not joinable when the
    // constructor returned early.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  LoopbackHTTPListener(const LoopbackHTTPListener&) = delete;
  LoopbackHTTPListener& operator=(const LoopbackHTTPListener&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::vector<std::string> Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 100 ms limit brings the loop back to its stop check even when nobody connects.
      // Connections are served one after another on this thread.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serveOne(conn);
      ::close(conn);
    }
  }

  void serveOne(int conn) {
    // Limits each read to 5 seconds, so a silent client cannot hold up the thread, and with it the
    // destructor, for good.
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the headers, or until 64 KiB have arrived. A request
    // body is not waited for.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    router::Request r;
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    r.Method = line.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position 4 give
    // "/a?b=1". Below, that splits into the path "/a" and the query "b=1".
    r.RequestURI = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = r.RequestURI.find('?');
    r.Path = r.RequestURI.substr(0, q);
    if (q != std::string::npos) r.RawQuery = r.RequestURI.substr(q + 1);
    for (size_t at = lineEnd + 2; at < head.size();) {
      const size_t end = head.find("\r\n", at);
      // A line that ends where it starts is the blank one after the headers.
      if (end == std::string::npos || end == at) break;
      const std::string header = head.substr(at, end - at);
      const size_t colon = header.find(':');
      if (colon != std::string::npos && router::CanonicalHeaderKey(header.substr(0, colon)) == "Host") {
        r.Host = header.substr(header.find_first_not_of(' ', colon + 1));
      }
      at = end + 2;
    }
    // The response is recorded in full before anything is sent, so its length is known when the
    // headers are written.
    router::RecordingResponseWriter w;
    handler_(w, r);
    // A handler that set no status leaves the code at 0, which goes out as 200.
    std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", w.Code() == 0 ? 200 : w.Code());
    for (const auto& [name, values] : w.SentHeader().All()) {
      // Left out because the length is computed from the recorded body below and must appear only
      // once.
      if (name == "Content-Length") continue;
      for (const std::string& v : values) out += fmt::format("{}: {}\r\n", name, v);
    }
    out += fmt::format("Content-Length: {}\r\n\r\n", w.BodyText().size());
    out += w.BodyText();
    (void)::write(conn, out.data(), out.size());
    std::lock_guard lock(mu_);
    // An entry reads like "GET /path 200", with the handler's own code and without the query; the
    // test matches its start and end.
    answered_.push_back(fmt::format("{} {} {}", r.Method, r.Path, w.Code()));
  }

  router::HTTPHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> answered_;  // guarded by mu_
  std::jthread thread_;
};

TEST_F(PebbleTest, FallsBackToHTTP01WhenTheTLSChallengeFails) {
  if (::access(kChallengeServerPath, X_OK) != 0) GTEST_SKIP() << kChallengeServerPath << " is not installed";
  // Every name resolves to 127.0.0.1, the mock server's default answer.
  const int dnsPort = unusedLoopbackPort();
  ChildProcess dns(
      {kChallengeServerPath, "-dns01", fmt::format("127.0.0.1:{}", dnsPort), "-http01", "", "-https01", "",
       "-tlsalpn01", "", "-management", fmt::format("127.0.0.1:{}", unusedLoopbackPort()), "-defaultIPv6", ""},
      {}, tmp_.path() + "/dns.log");
  ASSERT_TRUE(dns.Started());

  // The listener comes first (the authority's config names its port); the
  // manager's handler is put behind it once the manager exists.
  std::mutex handlerMu;
  // Empty until the manager exists. This and its mutex are declared before the listener, so they
  // outlive the thread that uses them through the lambda's references.
  router::HTTPHandler mounted;
  LoopbackHTTPListener listener([&](router::ResponseWriter& w, router::Request& r) {
    router::HTTPHandler h;
    {
      std::lock_guard lock(handlerMu);
      // Copied under the lock and called outside it, so a running handler does not hold the mutex.
      h = mounted;
    }
    if (h) h(w, r);
  });
  ASSERT_GT(listener.Port(), 0);
  // Nothing listens on the TLS port: the preferred challenge fails there.
  TestAuthority authority(
      tmp_.path(),
      AuthorityOptions{
          .alwaysValid = false, .httpPort = listener.Port(), .tlsPort = unusedLoopbackPort(), .dnsPort = dnsPort});
  ASSERT_TRUE(authority.Listening()) << authority.Log();

  const std::string host = "http01.tavix.test";
  Manager manager(managerConfig(authority, tmp_.path() + "/cache", host));
  {
    std::lock_guard lock(handlerMu);
    mounted = manager.HTTPHandler();
  }
  auto certificate = manager.GetCertificate({host, {"h2", "http/1.1"}});
  ASSERT_TRUE(certificate) << certificate.error().message() << "\n" << authority.Log();
  const ChainFacts facts = factsOf(**certificate, host);
  EXPECT_TRUE(facts.namesHost);
  EXPECT_TRUE(facts.matchesKey);
  const std::vector<std::string> answered = listener.Answered();
  // At least one validation request must have reached the manager's handler and got 200, which
  // shows that http-01 was really used.
  EXPECT_TRUE(std::ranges::any_of(answered, [](const std::string& a) {
    return a.starts_with("GET /.well-known/acme-challenge/") && a.ends_with(" 200");
  })) << fmt::format("{}", fmt::join(answered, "\n"));

  // A manager whose handler nobody serves fails both challenges, and says
  // how each failed.
  const std::string unserved = "unserved.tavix.test";
  // The listener still serves the first manager's handler, and the separate cache directory keeps
  // the two managers' files apart.
  Manager unmounted(managerConfig(authority, tmp_.path() + "/cache2", unserved));
  auto refused = unmounted.GetCertificate({unserved, {}});
  ASSERT_FALSE(refused);
  const std::string& message = refused.error().message();
  // The message lists the attempts in the order they were made, tls-alpn-01 before http-01.
  EXPECT_TRUE(message.starts_with("acme/autocert: obtaining a certificate for unserved.tavix.test: tls-alpn-01: "))
      << message;
  EXPECT_NE(message.find("; http-01: "), std::string::npos) << message;
  // The authority's problem document can still be found as a typed error, not only as text in the
  // message.
  EXPECT_NE(as<Problem>(refused.error()), nullptr) << message;
}

}  // namespace
}  // namespace qs::apis::autocert
