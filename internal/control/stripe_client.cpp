/*
 * Builds a stripeClient from NAME=value entries and holds the parts of it that need no network:
 * readiness, the reconciliation health record, the per-thread call deadline, the wait gate and
 * redaction. newStripeClientFromEnvList settles the API origin, passes the entries through
 * EnvReader, cross-checks the filled maps and joins the problems into configurationError, which
 * configured() requires to be empty. A bad setting therefore still yields a client, but one that
 * reports itself as not configured. The health record is shared between threads under reconcileMu_
 * and the gate's counters under mu_, while the call deadline is thread_local and needs no lock.
 */
#include "internal/control/stripe_client.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/rfc3339.h"
#include "internal/control/shared_text.h"

extern char** environ;

namespace tavix::control {

namespace {

using qs::textfmt::toLowerAscii;
using qs::textfmt::trimSpace;

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Splits at commas, trims each piece and silently drops those that are not price ids. Repeats are
// kept, so callers that need unique prices check for themselves.
std::vector<std::string> priceList(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    // The last piece has no comma, so it ends at the end of the value; start then becomes size + 1
    // and the loop stops.
    if (comma == std::string_view::npos) comma = value.size();
    std::string piece(trimSpace(value.substr(start, comma - start)));
    if (validStripeID(piece, "price_")) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

// The whole text must be a number: "12x", an overflow and a negative value all give nullopt.
// Blanks are not skipped, so the caller trims first.
std::optional<int64_t> parseNonNegative(std::string_view s) {
  int64_t n = 0;
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || n < 0) return std::nullopt;
  return n;
}

// On a match, tier receives the rest of the name in lower case: STRIPE_PRICE_GROW gives "grow".
// Without a match it is left untouched.
bool startsWith(std::string_view name, std::string_view prefix, std::string& tier) {
  if (!name.starts_with(prefix)) return false;
  tier = toLowerAscii(name.substr(prefix.size()));
  return true;
}

struct EnvReader {
  stripeClient& c;
  std::vector<std::string> problems;

  // The first tier given to a price stays. A second, different tier is only recorded as a problem,
  // while the same tier again is harmless, so a price may be listed twice.
  void recordBuilderPrice(const std::string& price, const std::string& tier) {
    auto it = c.priceToTier.find(price);
    if (it == c.priceToTier.end() || it->second.empty() || it->second == tier) {
      c.priceToTier[price] = tier;
      return;
    }
    problems.push_back(fmt::format("price {} is assigned to tiers {} and {}", price, it->second, tier));
  }

  // Sorts one variable into the client's maps by its name. A blank or placeholder value counts as
  // unset, and a number that does not parse leaves its tier without an entry instead of recording
  // a problem.
  void entry(std::string_view name, std::string_view rawValue) {
    const std::string value = usableStripeEnvValue(rawValue);
    if (value.empty()) return;
    std::string tier;
    if (startsWith(name, "STRIPE_PRICE_", tier)) {
      for (const auto& price : priceList(value)) {
        recordBuilderPrice(price, tier);
        auto& list = c.tierToPrices[tier];
        if (std::find(list.begin(), list.end(), price) == list.end()) list.push_back(price);
        // try_emplace keeps the first valid price of the tier as its default; later ones only
        // extend tierToPrices.
        c.tierToPrice.try_emplace(tier, price);
      }
    }
    if (startsWith(name, "STRIPE_ARCHIVED_PRICE_", tier)) {
      // An archived price still maps to its tier but enters neither tierToPrice nor tierToPrices,
      // so crossCheck asks no app capacity for it.
      for (const auto& price : priceList(value)) recordBuilderPrice(price, tier);
    }
    if (startsWith(name, "STRIPE_CRONS_", tier)) {
      // Unlike the three limits below, crons has no unlimited form: "unlimited" or "-1" leaves no
      // entry.
      if (auto n = parseNonNegative(value)) c.cronsByTier[tier] = *n;
    }
    if (startsWith(name, "STRIPE_ROLLBACK_", tier)) {
      if (auto n = parseRollbackDepth(value)) c.rollbackByTier[tier] = *n;
    }
    if (startsWith(name, "STRIPE_CUSTOMDOMAINS_", tier)) {
      if (auto n = parseRollbackDepth(value)) c.customDomainsByTier[tier] = *n;
    }
    if (startsWith(name, "STRIPE_APPS_", tier)) {
      if (auto n = parseRollbackDepth(value)) c.appsByTier[tier] = *n;
    }
    // The exact names are tested before the prefixes STRIPE_TESTENV_ and STRIPE_RELAY_; otherwise
    // STRIPE_TESTENV_PRICE would be read as a switch for a tier named "price".
    if (name == "STRIPE_TESTENV_PRICE") {
      for (const auto& price : priceList(value)) {
        c.testEnvPriceIDs.insert(price);
        c.testEnvSellablePriceIDs.insert(price);
        if (c.testEnvPrice.empty()) c.testEnvPrice = price;
      }
    } else if (name == "STRIPE_ARCHIVED_TESTENV_PRICE") {
      for (const auto& price : priceList(value)) c.testEnvPriceIDs.insert(price);
    } else if (startsWith(name, "STRIPE_TESTENV_", tier)) {
      c.testEnvByTier[tier] = parseBoolish(value);
    } else if (name == "STRIPE_RELAY_PRICE") {
      for (const auto& price : priceList(value)) {
        // relayPriceIDs decides whether the price is new to the list, so this check has to run
        // before the insert below.
        if (!c.relayPriceIDs.contains(price)) c.relayPriceList.push_back(price);
        c.relayPriceIDs.insert(price);
        c.relaySellablePriceIDs.insert(price);
        if (c.relayPrice.empty()) c.relayPrice = price;
      }
    } else if (name == "STRIPE_ARCHIVED_RELAY_PRICE") {
      for (const auto& price : priceList(value)) c.relayPriceIDs.insert(price);
    } else if (startsWith(name, "STRIPE_RELAY_", tier)) {
      c.relayByTier[tier] = parseBoolish(value);
    }
  }

  // Runs after the last entry, because the environment has no fixed order and a conflict shows
  // only once the maps are full.
  void crossCheck() {
    for (const auto& price : c.testEnvPriceIDs) {
      if (auto it = c.priceToTier.find(price); it != c.priceToTier.end()) {
        problems.push_back(fmt::format("price {} is both Builder tier {} and test environment", price, it->second));
      }
      if (c.relayPriceIDs.contains(price)) {
        problems.push_back(fmt::format("price {} is both test environment and relay", price));
      }
    }
    for (const auto& price : c.relayPriceIDs) {
      if (auto it = c.priceToTier.find(price); it != c.priceToTier.end()) {
        problems.push_back(fmt::format("price {} is both Builder tier {} and relay", price, it->second));
      }
    }
    for (const auto& [tier, price] : c.tierToPrice) {
      auto it = c.appsByTier.find(tier);
      // Only a missing or zero capacity is a problem; -1, the unlimited value, passes.
      if (it == c.appsByTier.end() || it->second == 0) {
        problems.push_back(fmt::format("sellable Builder price {} for tier {} has no nonzero STRIPE_APPS_{} capacity",
                                       price, tier, upperAscii(tier)));
      }
    }
  }
};

// The first entry with the name wins and its value comes back untrimmed. A missing name and an
// empty value look the same to the caller.
std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name) return e.substr(eq + 1);
  }
  return {};
}

}  // namespace

// The prefix alone is refused, and the whole id may have at most 255 characters.
bool validStripeID(std::string_view id, std::string_view prefix) {
  if (id.size() <= prefix.size() || id.size() >= 256 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string usableStripeEnvValue(std::string_view value) {
  std::string v(trimSpace(value));
  if (toLowerAscii(v) == "replace_me") return {};
  return v;
}

// -1 stands for unlimited and is the only negative result; "-2" gives nullopt. The words are
// matched after trimming, but a number must arrive already trimmed, as entry passes it.
std::optional<int64_t> parseRollbackDepth(std::string_view value) {
  const std::string word = lowerTrim(value);
  if (word == "-1" || word == "all" || word == "unlimited") return -1;
  return parseNonNegative(value);
}

bool parseBoolish(std::string_view value) {
  const std::string word = lowerTrim(value);
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::string unixToRFC3339(int64_t seconds) { return formatRfc3339(SysSeconds(std::chrono::seconds(seconds))); }

std::string appendQuery(std::string_view url, std::string_view query) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += query;
  return out;
}

// The same key gives the same identifier. Each of the first eight digest bytes becomes a letter by
// its remainder modulo 26: a byte of 200 leaves 18, which is 's'.
std::string checkoutIntegrationIdentifier(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string out = "tavix_checkout_";
  for (int i = 0; i < 8; ++i) out += static_cast<char>('a' + digest[i] % 26);
  return out;
}

bool acceptableStripeAPIBase(std::string_view base) {
  if (base.starts_with("https://") && base.size() > 8) return true;
  if (!base.starts_with("http://")) return false;
  std::string_view host = base.substr(7);
  // With an '@' the loopback name could be mere user info before another host, and a path is not
  // part of an origin.
  if (host.find('/') != std::string_view::npos || host.find('@') != std::string_view::npos) return false;
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    // The name must end there or be followed by a port, so "127.0.0.1.evil.test" does not pass as
    // loopback.
    if (host == loopback || (host.starts_with(loopback) && host.substr(loopback.size()).starts_with(':'))) return true;
  }
  return false;
}

std::shared_ptr<stripeClient> newStripeClientFromEnvList(const std::vector<std::string>& env) {
  auto c = std::make_shared<stripeClient>();
  EnvReader reader{*c, {}};
  // Trimmed (a pasted value with a trailing blank is still the origin) and
  // held to https, so the secret key never travels in clear except to the
  // loopback peer of the tests.
  std::string base(trimSpace(envValue(env, "STRIPE_API_BASE")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kDefaultStripeAPIBase;
  if (!acceptableStripeAPIBase(base)) {
    reader.problems.push_back("STRIPE_API_BASE must be an https origin (plain http only for a loopback host)");
  }
  c->apiBase = base;
  c->returnURL = envValue(env, "STRIPE_PORTAL_RETURN_URL");
  if (c->returnURL.empty()) c->returnURL = kDefaultStripeReturnURL;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    reader.entry(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
  reader.crossCheck();
  c->secretKey = usableStripeEnvValue(envValue(env, "STRIPE_SECRET_KEY"));
  c->webhookSecret = usableStripeEnvValue(envValue(env, "STRIPE_WEBHOOK_SECRET"));
  // These switches compare the raw value, so "1 " with a trailing blank is off.
  c->mixedTiersEnabled = envValue(env, "TAVIX_MIXED_APP_TIERS") == "1";
  c->taxEnabled = envValue(env, "STRIPE_TAX") == "1";
  // A value that is not a number or lies outside 100 to 20000 keeps the default and records no
  // problem.
  if (auto ms = parseNonNegative(envValue(env, "STRIPE_TIMEOUT_MS")); ms && *ms >= 100 && *ms <= 20'000) {
    c->timeout = std::chrono::milliseconds(*ms);
  }
  std::string joined;
  for (const auto& p : reader.problems) {
    if (!joined.empty()) joined += "; ";
    joined += p;
  }
  c->configurationError = std::move(joined);
  return c;
}

std::shared_ptr<stripeClient> newStripeClientFromEnv() {
  std::vector<std::string> env;
  // The environment array ends with a null pointer.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return newStripeClientFromEnvList(env);
}

// One price of whatever kind is enough, an archived one included.
bool stripeClient::configured() const {
  return configurationError.empty() && !secretKey.empty() && !webhookSecret.empty() &&
         priceToTier.size() + testEnvPriceIDs.size() + relayPriceIDs.size() > 0;
}

// LastCompleted is left alone, so readiness does not change while a pass runs.
void stripeClient::beginReconciliation(std::chrono::system_clock::time_point now) {
  std::unique_lock lock(reconcileMu_);
  reconcileHealth_.InProgress = true;
  reconcileHealth_.Accounts = 0;
  reconcileHealth_.LastAttempt = formatRfc3339(std::chrono::floor<std::chrono::seconds>(now));
}

void stripeClient::setReconciliationAccounts(int64_t n) {
  std::unique_lock lock(reconcileMu_);
  reconcileHealth_.Accounts = n;
}

void stripeClient::finishReconciliation(std::chrono::system_clock::time_point now,
                                        const std::optional<qs::Error>& err) {
  std::unique_lock lock(reconcileMu_);
  const std::string at = formatRfc3339(std::chrono::floor<std::chrono::seconds>(now));
  reconcileHealth_.InProgress = false;
  reconcileHealth_.LastCompleted = at;
  if (err) {
    // Redaction comes before the cut: a secret split at byte 500 would no longer match and its
    // first part would stay in the record.
    reconcileHealth_.LastError = redactSecrets(err->message()).substr(0, 500);
  } else {
    reconcileHealth_.LastSuccess = at;
    reconcileHealth_.LastError.clear();
  }
}

stripeReconciliationHealth stripeClient::reconciliationStatus() const {
  std::shared_lock lock(reconcileMu_);
  return reconcileHealth_;
}

// Without a usable configuration there is nothing to wait for, so the answer is true. Otherwise a
// pass, even a failed one, must have completed less than 72 hours ago; at exactly 72 hours it no
// longer counts.
bool stripeClient::reconciliationReady(std::chrono::system_clock::time_point now) const {
  if (!configured()) return true;
  const auto health = reconciliationStatus();
  auto done = parseRfc3339(health.LastCompleted);
  return done && instantBefore(now, Rfc3339Time{done->seconds + std::chrono::hours(72)});
}

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> callDeadline;
}  // namespace

StripeCallDeadline::StripeCallDeadline(std::chrono::steady_clock::time_point deadline) : previous_(callDeadline) {
  // An inner scope can only shorten the time, never extend the outer deadline.
  callDeadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

StripeCallDeadline::~StripeCallDeadline() { callDeadline = previous_; }

std::chrono::milliseconds StripeCallDeadline::remaining(std::chrono::milliseconds limit) {
  if (!callDeadline) return limit;
  // Rounded up, so 4.2 ms left counts as 5 ms. The clamp needs a limit of at least 1 ms.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*callDeadline - std::chrono::steady_clock::now());
  // At least a millisecond: zero would mean no timeout at all.
  return std::clamp(left, std::chrono::milliseconds(1), limit);
}

// Both bounds are checked and both counters raised under one lock, so two threads cannot take the
// same last place. A refusal changes nothing.
std::optional<StripeWaitGate::Slot> StripeWaitGate::tryEnter(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  const int mine = it == byKey_.end() ? 0 : it->second;
  if (inUse_ >= total_ || mine >= perKey_) return std::nullopt;
  ++inUse_;
  if (it == byKey_.end()) {
    byKey_.emplace(std::string(key), 1);
  } else {
    ++it->second;
  }
  // The temporary Slot loses its gate pointer when moved into the optional, so its destruction
  // here does not call leave(), which would lock mu_ again. The gate must outlive its slots.
  return Slot(this, std::string(key));
}

int StripeWaitGate::waiting() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

void StripeWaitGate::leave(const std::string& key) {
  std::lock_guard lock(mu_);
  --inUse_;
  // A key with no waiter left is erased, so the map holds only keys that wait now.
  if (auto it = byKey_.find(key); it != byKey_.end() && --it->second == 0) byKey_.erase(it);
}

std::string stripeClient::redactSecrets(std::string text) const {
  for (const std::string* secret : {&secretKey, &webhookSecret}) {
    // An empty secret would match at every position, and a very short one would blot out ordinary
    // text.
    if (secret->size() < 4) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "[redacted]");
    }
  }
  return text;
}

}  // namespace tavix::control
