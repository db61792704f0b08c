#include "framework/apis/autocert/manager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "framework/apis/autocert/autocert_test_support.h"
#include "framework/apis/autocert/dir_cache.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::apis::autocert {
namespace {

using std::chrono::hours;
using Clock = std::chrono::system_clock;
using test_support::fileMode;
using test_support::readFile;
using test_support::selfSignedEntry;
using test_support::writeFile;

constexpr hours kDay{24};

// Each test's manager talks to no authority: its directory URL is a closed
// port of this machine, so any order fails at once, and whether one was
// tried shows in the error and in the account key appearing in the cache.
class ManagerTest : public ::testing::Test {
 protected:
  Config config() const {
    Config c;
    c.CacheDir = cacheDir_;
    c.DirectoryURL = "http://127.0.0.1:1/directory";
    c.Hosts = {"a.example.test", "B.Example.Test"};
    c.RenewBefore = 30 * kDay;
    return c;
  }
  std::string entryPath(const std::string& name) const { return cacheDir_ + "/" + name; }
  std::string accountKeyPath() const { return cacheDir_ + "/acme_account+key"; }
  std::string cacheEntry(const std::string& name, Clock::time_point notBefore, Clock::time_point notAfter) {
    std::string entry = selfSignedEntry(name, notBefore, notAfter);
    writeFile(entryPath(name), entry);
    return entry;
  }

  test_support::TempDir tmp_;
  // Below a data directory that does not exist yet, as on a first start.
  std::string cacheDir_ = tmp_.path() + "/data/.autocert_cache";
};

TEST_F(ManagerTest, RefusesNamesOutsideTheHostListWithoutOrdering) {
  Manager manager(config());
  const struct {
    const char* name;
    server::ClientHello hello;
    bool hostNotAllowed;
    const char* message;
  } cases[] = {
      {"no server name", {"", {"h2", "http/1.1"}}, true, "acme/autocert: missing server name"},
      {"another host", {"c.example.test", {"h2"}}, true, "acme/autocert: host not configured"},
      {"a suffix of a host", {"example.test", {}}, true, "acme/autocert: host not configured"},
      {"challenge without a name", {"", {"acme-tls/1"}}, true, "acme/autocert: missing server name"},
      {"challenge not pending",
       {"a.example.test", {"acme-tls/1"}},
       false,
       "acme/autocert: no tls-alpn-01 challenge pending for a.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificate = manager.GetCertificate(c.hello);
    ASSERT_FALSE(certificate);
    EXPECT_EQ(is(certificate.error(), ErrHostNotAllowed), c.hostNotAllowed);
    EXPECT_EQ(certificate.error().message(), c.message);
  }
  EXPECT_EQ(fileMode(accountKeyPath()), -1) << "an order was started";
}

TEST_F(ManagerTest, ServesACachedCertificateWithoutTheNetwork) {
  const auto now = Clock::now();
  const struct {
    const char* name;
    std::string host;
    Clock::time_point notBefore;
    Clock::time_point notAfter;
  } cases[] = {
      {"long-lived", "b.example.test", now - kDay, now + 60 * kDay},
      // Expires within RenewBefore, but is not past half its life.
      {"short-lived", "a.example.test", now - kDay, now + 9 * kDay},
  };
  Manager manager(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = cacheEntry(c.host, c.notBefore, c.notAfter);
    auto first = manager.GetCertificate({c.host, {"h2", "http/1.1"}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->PrivateKeyPEM + (*first)->CertificateChainPEM, entry);
    // Kept in memory: the same value again, also for the name as a client
    // may write it.
    std::string shouted = c.host;
    for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto second = manager.GetCertificate({shouted + ".", {}});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->get(), first->get());
  }
  EXPECT_EQ(fileMode(accountKeyPath()), -1) << "an order was started";
}

TEST_F(ManagerTest, TLSConfigKeepsServingAfterTheManagerIsGone) {
  const auto now = Clock::now();
  cacheEntry("b.example.test", now - kDay, now + 60 * kDay);
  server::TLSConfig tls;
  {
    Manager manager(config());
    tls = manager.TLSConfig();
  }
  EXPECT_EQ(tls.ExtraALPNProtocols, std::vector<std::string>{"acme-tls/1"});
  auto served = tls.GetCertificate({"b.example.test", {"h2"}});
  ASSERT_TRUE(served) << served.error().message();
  auto refused = tls.GetCertificate({"c.example.test", {"h2"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrHostNotAllowed));
  // No order outlives the manager.
  auto canceled = tls.GetCertificate({"a.example.test", {"h2"}});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), ErrCanceled)) << canceled.error().message();
}

// Collects the plain log while a test runs.
class PlainLogCapture {
 public:
  PlainLogCapture() {
    previous_ = routine::setPlainLogSink([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      entries_ += entry;
      entries_ += '\n';
      changed_.notify_all();
    });
  }
  ~PlainLogCapture() { routine::setPlainLogSink(previous_); }
  PlainLogCapture(const PlainLogCapture&) = delete;
  PlainLogCapture& operator=(const PlainLogCapture&) = delete;

  // Whether `text` was logged within a generous bound.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entries_.find(text) != std::string::npos; });
  }

 private:
  routine::PlainLogSink previous_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string entries_;
};

TEST_F(ManagerTest, RenewsInTheBackgroundWhileServingTheCachedCertificate) {
  PlainLogCapture log;
  const auto now = Clock::now();
  const std::string entry = cacheEntry("a.example.test", now - 80 * kDay, now + 10 * kDay);
  Manager manager(config());
  auto served = manager.GetCertificate({"a.example.test", {}});
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ((*served)->PrivateKeyPEM + (*served)->CertificateChainPEM, entry);
  EXPECT_TRUE(log.WaitFor("acme/autocert: renewing the certificate of a.example.test: "));
  // The failed renewal leaves the certificate in service and on disk.
  auto again = manager.GetCertificate({"a.example.test", {}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->get(), served->get());
  EXPECT_EQ(readFile(entryPath("a.example.test")), entry);
}

TEST_F(ManagerTest, OrdersAgainForAnExpiredOrBrokenEntryAndKeepsTheCacheFiles) {
  const auto now = Clock::now();
  const std::string expired = cacheEntry("a.example.test", now - 90 * kDay, now - hours(1));
  const std::string broken =
      "-----BEGIN EC PRIVATE KEY-----\nnot a key\n-----END EC PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  writeFile(entryPath("b.example.test"), broken);
  PlainLogCapture log;
  Manager manager(config());
  for (const char* name : {"a.example.test", "b.example.test"}) {
    SCOPED_TRACE(name);
    auto certificate = manager.GetCertificate({name, {}});
    ASSERT_FALSE(certificate);
    const std::string& message = certificate.error().message();
    EXPECT_TRUE(message.starts_with(std::string("acme/autocert: obtaining a certificate for ") + name + ": "))
        << message;
    EXPECT_NE(message.find("127.0.0.1:1"), std::string::npos) << message;
    // Right after a failure the same error comes back without a new order.
    auto again = manager.GetCertificate({name, {}});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().sameAs(certificate.error()));
  }
  EXPECT_TRUE(log.WaitFor("acme/autocert: ignoring the cached certificate of b.example.test: "));
  EXPECT_EQ(readFile(entryPath("a.example.test")), expired);
  EXPECT_EQ(readFile(entryPath("b.example.test")), broken);
}

TEST_F(ManagerTest, MakesThePrivateCacheOnTheFirstOrder) {
  Manager manager(config());
  ASSERT_FALSE(manager.GetCertificate({"a.example.test", {}}));
  // The order got as far as the account key, kept for the next one.
  EXPECT_EQ(fileMode(cacheDir_), 0700);
  EXPECT_EQ(fileMode(accountKeyPath()), 0600);
  EXPECT_TRUE(ECKey::FromPEM(readFile(accountKeyPath())));
}

TEST_F(ManagerTest, ABrokenAccountKeyIsAnErrorAndStays) {
  writeFile(accountKeyPath(), "garbage");
  Manager manager(config());
  auto certificate = manager.GetCertificate({"a.example.test", {}});
  ASSERT_FALSE(certificate);
  EXPECT_NE(certificate.error().message().find("the cached account key: reading a private key"), std::string::npos)
      << certificate.error().message();
  EXPECT_EQ(readFile(accountKeyPath()), "garbage");
}

TEST(DirCacheTest, WritesPrivateFilesThroughARename) {
  test_support::TempDir tmp;
  const DirCache cache(tmp.path() + "/a/b/cache");
  auto missing = cache.Get("host.test");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(cache.Put("host.test", "one"));
  ASSERT_TRUE(cache.Put("host.test", "two"));
  EXPECT_EQ(fileMode(cache.Dir()), 0700);
  EXPECT_EQ(fileMode(cache.Dir() + "/host.test"), 0600);
  auto read = cache.Get("host.test");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "two");
  size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(cache.Dir())) ++files;
  EXPECT_EQ(files, 1U) << "a temporary file was left behind";

  for (const char* key : {"", ".hidden", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(cache.Put(key, "x"));
    EXPECT_FALSE(cache.Get(key));
  }
}

TEST(ConfigFromEnvTest, TakesTheTestAuthorityFromTheEnvironment) {
  Config base;
  base.DirectoryURL = "https://ca.example/dir";
  base.Hosts = {"a.test"};
  ::setenv("QS_ACME_DIRECTORY", "https://127.0.0.1:14000/dir", 1);
  ::setenv("QS_ACME_CA_BUNDLE", "/tmp/ca.pem", 1);
  Config set = ConfigFromEnv(base);
  EXPECT_EQ(set.DirectoryURL, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(set.DirectoryCABundle, "/tmp/ca.pem");
  EXPECT_EQ(set.Hosts, base.Hosts);

  ::setenv("QS_ACME_DIRECTORY", "", 1);
  ::unsetenv("QS_ACME_CA_BUNDLE");
  Config unset = ConfigFromEnv(base);
  EXPECT_EQ(unset.DirectoryURL, "https://ca.example/dir");
  EXPECT_EQ(unset.DirectoryCABundle, "");
  ::unsetenv("QS_ACME_DIRECTORY");
}

}  // namespace
}  // namespace qs::apis::autocert
