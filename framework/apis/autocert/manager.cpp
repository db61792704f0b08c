#include "framework/apis/autocert/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "framework/apis/autocert/acme_client.h"
#include "framework/apis/autocert/certificates.h"
#include "framework/apis/autocert/challenges.h"
#include "framework/apis/autocert/dir_cache.h"
#include "framework/apis/autocert/keys.h"
#include "framework/apis/autocert/transport.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/routine/wait_group.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::autocert {

namespace {

constexpr std::string_view kAccountKeyEntry = "acme_account+key";
constexpr std::string_view kTLSALPNChallenge = "tls-alpn-01";
constexpr std::string_view kHTTPChallenge = "http-01";
// The challenges answered, the preferred first: TLS-ALPN-01 needs only the
// HTTPS port, which a server with certificates listens on anyway.
constexpr std::string_view kChallengePreference[] = {kTLSALPNChallenge, kHTTPChallenge};
// After a failed order a handshake gets the same error for this long
// instead of starting another order: clients retry handshakes far more
// often than an authority allows orders.
constexpr std::chrono::minutes kOrderRetryBackoff{1};
// A failed background renewal is tried again after this long; the current
// certificate is served meanwhile.
constexpr std::chrono::hours kRenewalRetryBackoff{1};

using Clock = std::chrono::system_clock;

std::string normalizedName(std::string_view name) {
  std::string out = textfmt::toLowerAscii(name);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

bool isChallengeHello(const server::ClientHello& hello) {
  return hello.ALPNProtocols.size() == 1 && hello.ALPNProtocols.front() == kALPNProtocol;
}

// Runs a clean-up when the scope ends, however it ends.
class OnScopeExit {
 public:
  explicit OnScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnScopeExit() { fn_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

struct Manager::Impl {
  struct Entry {
    server::CertifiedKeyPtr key;
    Clock::time_point notAfter;
    Clock::time_point renewAt;
  };
  using Outcome = Result<Entry>;
  struct Failure {
    Clock::time_point at;
    Error error;
  };

  explicit Impl(Config c)
      : config(std::move(c)),
        cache(config.CacheDir),
        transport(NewCurlTransport(CurlTransportOptions{.CABundle = config.DirectoryCABundle})) {
    if (config.DirectoryURL.empty()) config.DirectoryURL = std::string(kDefaultDirectoryURL);
    for (const std::string& host : config.Hosts) hosts.insert(normalizedName(host));
  }

  Result<server::CertifiedKeyPtr> getCertificate(const server::ClientHello& hello);
  Result<server::CertifiedKeyPtr> certificate(const std::string& name);
  Outcome shared(const std::string& name);
  Outcome loadOrOrder(const std::string& name, bool& renewalDue);
  Result<std::optional<Entry>> loadCached(const std::string& name);
  Outcome order(const std::string& name);
  Result<Order> authorize(Client& client, const std::string& name, std::vector<std::string>& tried);
  Status answer(Client& client, const std::string& name, const Challenge& challenge, const std::string& authzURL);
  Outcome issue(Client& client, const std::string& name, const Order& order);
  Result<Client*> acmeClient();
  Result<ECKey> accountKey();

  // Takes the name's in-flight slot and records how its work ended.
  void settle(const std::string& name, const Outcome& outcome, std::promise<Outcome>& promise);
  void startRenewalLocked(const std::string& name, Clock::time_point now);
  static bool dueForRenewal(const Entry& e, Clock::time_point now) { return now >= e.renewAt; }
  Entry entryFor(server::CertifiedKey key, const Validity& validity) const;
  bool caching() const { return !config.CacheDir.empty(); }

  Config config;
  std::set<std::string, std::less<>> hosts;
  const DirCache cache;
  const std::unique_ptr<Transport> transport;
  const std::shared_ptr<PendingChallenges> challenges = std::make_shared<PendingChallenges>();
  std::stop_source stop;
  routine::WaitGroup renewals;

  std::mutex accountMu;
  std::unique_ptr<Client> client;  // guarded by accountMu; made once

  std::mutex mu;
  std::map<std::string, Entry, std::less<>> certs;                           // guarded by mu
  std::map<std::string, std::shared_future<Outcome>, std::less<>> inflight;  // guarded by mu
  std::map<std::string, Failure, std::less<>> failures;                      // guarded by mu
};

Manager::Manager(Config config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Manager::~Manager() {
  // Renewals capture the state by pointer: they must be over before it goes.
  impl_->stop.request_stop();
  impl_->renewals.Wait();
}

router::HTTPHandler Manager::HTTPHandler() { return NewHTTPHandler(impl_->challenges); }

Result<server::CertifiedKeyPtr> Manager::GetCertificate(const server::ClientHello& hello) {
  return impl_->getCertificate(hello);
}

server::TLSConfig Manager::TLSConfig() {
  // The state outlives the manager here; after it is gone no renewal
  // starts and orders end at once as canceled.
  return server::TLSConfig{
      .GetCertificate = [impl = impl_](const server::ClientHello& hello) { return impl->getCertificate(hello); },
      .ExtraALPNProtocols = {std::string(kALPNProtocol)}};
}

Result<server::CertifiedKeyPtr> Manager::Impl::getCertificate(const server::ClientHello& hello) {
  const std::string name = normalizedName(hello.ServerName);
  if (name.empty()) return fail(Error::wrapWithText("acme/autocert: missing server name", Error(ErrHostNotAllowed)));
  if (isChallengeHello(hello)) {
    if (auto pending = challenges->TLSCertificate(name)) return pending;
    return fail(fmt::format("acme/autocert: no {} challenge pending for {}", kTLSALPNChallenge, name));
  }
  if (!hosts.contains(name)) return fail(ErrHostNotAllowed);
  return certificate(name);
}

Result<server::CertifiedKeyPtr> Manager::Impl::certificate(const std::string& name) {
  {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (const auto it = certs.find(name); it != certs.end() && now < it->second.notAfter) {
      if (dueForRenewal(it->second, now)) startRenewalLocked(name, now);
      return it->second.key;
    }
  }
  QS_ASSIGN_OR_RETURN(const Entry entry, shared(name));
  return entry.key;
}

// One piece of work per name at a time: the first caller runs it, later
// callers wait for its outcome.
Manager::Impl::Outcome Manager::Impl::shared(const std::string& name) {
  std::promise<Outcome> promise;
  {
    std::unique_lock lock(mu);
    if (const auto it = inflight.find(name); it != inflight.end()) {
      std::shared_future<Outcome> running = it->second;
      lock.unlock();
      try {
        return running.get();
      } catch (const std::future_error&) {
        // Only a renewal dropped unrun by the task pool at process exit.
        return fail(fmt::format("acme/autocert: the order for {} was abandoned", name));
      }
    }
    if (const auto it = failures.find(name);
        it != failures.end() && Clock::now() < it->second.at + kOrderRetryBackoff) {
      return fail(it->second.error);
    }
    inflight.emplace(name, promise.get_future().share());
  }
  bool renewalDue = false;
  Outcome outcome = loadOrOrder(name, renewalDue);
  settle(name, outcome, promise);
  if (renewalDue) {
    std::lock_guard lock(mu);
    startRenewalLocked(name, Clock::now());
  }
  return outcome;
}

void Manager::Impl::settle(const std::string& name, const Outcome& outcome, std::promise<Outcome>& promise) {
  {
    std::lock_guard lock(mu);
    if (outcome) {
      certs.insert_or_assign(name, *outcome);
      failures.erase(name);
    } else {
      failures.insert_or_assign(name, Failure{.at = Clock::now(), .error = outcome.error()});
    }
    inflight.erase(name);
  }
  promise.set_value(outcome);
}

void Manager::Impl::startRenewalLocked(const std::string& name, Clock::time_point now) {
  if (stop.stop_requested() || inflight.contains(name)) return;
  if (const auto it = failures.find(name); it != failures.end() && now < it->second.at + kRenewalRetryBackoff) return;
  auto promise = std::make_shared<std::promise<Outcome>>();
  inflight.emplace(name, promise->get_future().share());
  // `this` outlives the work: the manager waits for its renewals.
  routine::FireAndForget(
      [this, name, promise] {
        Outcome outcome = order(name);
        if (!outcome) {
          routine::plainLog(
              fmt::format("acme/autocert: renewing the certificate of {}: {}", name, outcome.error().message()));
        }
        settle(name, outcome, *promise);
      },
      &renewals);
}

Manager::Impl::Outcome Manager::Impl::loadOrOrder(const std::string& name, bool& renewalDue) {
  auto cached = loadCached(name);
  if (!cached) {
    // A broken entry is replaced by a fresh certificate.
    routine::plainLog(
        fmt::format("acme/autocert: ignoring the cached certificate of {}: {}", name, cached.error().message()));
  } else if (*cached && Clock::now() < (*cached)->notAfter) {
    renewalDue = dueForRenewal(**cached, Clock::now());
    return **cached;
  }
  return order(name);
}

Result<std::optional<Manager::Impl::Entry>> Manager::Impl::loadCached(const std::string& name) {
  if (!caching()) return std::optional<Entry>();
  QS_ASSIGN_OR_RETURN(const std::optional<std::string> data, cache.Get(name));
  if (!data) return std::optional<Entry>();
  QS_ASSIGN_OR_RETURN(server::CertifiedKey key, DecodeCacheEntry(*data));
  QS_ASSIGN_OR_RETURN(const Validity validity, VerifyCertifiedKey(key, name));
  return std::optional<Entry>(entryFor(std::move(key), validity));
}

Manager::Impl::Entry Manager::Impl::entryFor(server::CertifiedKey key, const Validity& validity) const {
  // A window as long as the certificate's life would renew it on every
  // handshake: short-lived certificates renew at half their life instead.
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(validity.NotAfter - validity.NotBefore);
  const auto window = std::min<std::chrono::seconds>(config.RenewBefore, lifetime / 2);
  return Entry{.key = std::make_shared<const server::CertifiedKey>(std::move(key)),
               .notAfter = validity.NotAfter,
               .renewAt = validity.NotAfter - window};
}

Result<ECKey> Manager::Impl::accountKey() {
  if (!caching()) return ECKey::Generate();
  QS_ASSIGN_OR_RETURN(const std::optional<std::string> pem, cache.Get(kAccountKeyEntry));
  if (pem) {
    auto key = ECKey::FromPEM(*pem);
    if (!key) return fail(Error::wrap("acme/autocert: the cached account key", key.error()));
    return key;
  }
  QS_ASSIGN_OR_RETURN(ECKey key, ECKey::Generate());
  QS_ASSIGN_OR_RETURN(const std::string text, key.PEM());
  QS_TRY(cache.Put(kAccountKeyEntry, text));
  return key;
}

Result<Client*> Manager::Impl::acmeClient() {
  std::lock_guard lock(accountMu);
  if (!client) {
    QS_ASSIGN_OR_RETURN(ECKey key, accountKey());
    QS_ASSIGN_OR_RETURN(client, Client::Create(*transport, config.DirectoryURL, std::move(key)));
  }
  return client.get();
}

Manager::Impl::Outcome Manager::Impl::order(const std::string& name) {
  const auto context = [&name](const Error& err) {
    return Error::wrap(fmt::format("acme/autocert: obtaining a certificate for {}", name), err);
  };
  auto c = acmeClient();
  if (!c) return fail(context(c.error()));
  Client& acme = **c;
  if (auto registered = acme.Register(stop.get_token()); !registered) return fail(context(registered.error()));

  // An authorization whose challenge failed is final: the next challenge
  // type gets an order of its own.
  std::vector<std::string> tried;
  std::vector<std::string> reasons;  // one per order, in order
  for (;;) {
    const size_t triedBefore = tried.size();
    auto ready = authorize(acme, name, tried);
    if (ready) {
      auto issued = issue(acme, name, *ready);
      if (!issued) return fail(context(issued.error()));
      return issued;
    }
    const bool answeredOne = tried.size() > triedBefore;
    reasons.push_back(answeredOne ? fmt::format("{}: {}", tried.back(), ready.error().message())
                                   : ready.error().message());
    const bool moreToTry = std::ranges::any_of(
        kChallengePreference, [&](std::string_view type) { return std::ranges::find(tried, type) == tried.end(); });
    if (!answeredOne || !moreToTry || stop.stop_requested()) {
      if (reasons.size() < 2) return fail(context(ready.error()));
      std::string text = fmt::format("acme/autocert: obtaining a certificate for {}: {}", name, reasons.front());
      for (size_t i = 1; i < reasons.size(); ++i) text += "; " + reasons[i];
      return fail(Error::wrapWithText(std::move(text), ready.error()));
    }
  }
}

Result<Order> Manager::Impl::authorize(Client& acme, const std::string& name, std::vector<std::string>& tried) {
  QS_ASSIGN_OR_RETURN(Order order, acme.NewOrder(name, stop.get_token()));
  for (const std::string& url : order.Authorizations) {
    QS_ASSIGN_OR_RETURN(const Authorization authz, acme.GetAuthorization(url, stop.get_token()));
    if (authz.Status == "valid") continue;
    if (authz.Status != "pending") return fail(fmt::format("acme: authorization for {} is {}", name, authz.Status));
    const Challenge* chosen = nullptr;
    for (std::string_view type : kChallengePreference) {
      if (std::ranges::find(tried, type) != tried.end()) continue;
      const auto it = std::ranges::find_if(authz.Challenges, [&](const Challenge& c) { return c.Type == type; });
      if (it != authz.Challenges.end()) {
        chosen = &*it;
        break;
      }
    }
    if (chosen == nullptr) {
      std::string offered;
      for (const Challenge& c : authz.Challenges) offered += (offered.empty() ? "" : ", ") + c.Type;
      return fail(fmt::format("acme/autocert: no challenge left to answer for {} (offered: {})", name, offered));
    }
    tried.push_back(chosen->Type);
    QS_TRY(answer(acme, name, *chosen, url));
  }
  return order;
}

Status Manager::Impl::answer(Client& acme, const std::string& name, const Challenge& challenge,
                             const std::string& authzURL) {
  if (challenge.Token.empty()) return fail(fmt::format("acme: the {} challenge has no token", challenge.Type));
  std::string keyAuthorization = acme.KeyAuthorization(challenge.Token);
  std::function<void()> withdraw;
  if (challenge.Type == kTLSALPNChallenge) {
    QS_ASSIGN_OR_RETURN(server::CertifiedKeyPtr certificate, CreateChallengeCertificate(name, keyAuthorization));
    challenges->PutTLSCertificate(name, std::move(certificate));
    withdraw = [this, &name] { challenges->RemoveTLSCertificate(name); };
  } else {
    challenges->PutHTTPToken(challenge.Token, std::move(keyAuthorization));
    withdraw = [this, &challenge] { challenges->RemoveHTTPToken(challenge.Token); };
  }
  const OnScopeExit withdrawn(std::move(withdraw));
  QS_TRY(acme.Accept(challenge, stop.get_token()));
  QS_TRY(acme.WaitAuthorization(authzURL, stop.get_token()));
  return ok();
}

Manager::Impl::Outcome Manager::Impl::issue(Client& acme, const std::string& name, const Order& order) {
  QS_ASSIGN_OR_RETURN(const ECKey key, ECKey::Generate());
  QS_ASSIGN_OR_RETURN(const std::string csr, CreateCSR(key, name));
  QS_ASSIGN_OR_RETURN(const Order issued, acme.Finalize(order, csr, stop.get_token()));
  QS_ASSIGN_OR_RETURN(std::string chain, acme.FetchCertificate(issued.Certificate, stop.get_token()));
  QS_ASSIGN_OR_RETURN(std::string keyPEM, key.PEM());
  server::CertifiedKey certified{.CertificateChainPEM = std::move(chain), .PrivateKeyPEM = std::move(keyPEM)};
  auto validity = VerifyCertifiedKey(certified, name);
  if (!validity) return fail(Error::wrap("acme: the issued certificate", validity.error()));
  if (caching()) {
    // The certificate is good even when the disk is not: serve it, and a
    // later start orders again.
    if (auto stored = cache.Put(name, EncodeCacheEntry(certified)); !stored) {
      routine::plainLog(
          fmt::format("acme/autocert: caching the certificate of {}: {}", name, stored.error().message()));
    }
  }
  return entryFor(std::move(certified), *validity);
}

}  // namespace qs::apis::autocert
