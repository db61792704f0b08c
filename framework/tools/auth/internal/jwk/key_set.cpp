/*
 * Finds the key a token names and runs the whole token check with it. Key sets are kept in one map
 * for the process, by URL; Fetch looks there first and downloads when the set is absent, out of
 * date or lacks the key. The mutex is held for work on the map but not during a download, so two
 * threads may fetch the same URL at once, and the one that stores last wins.
 * ValidateTokenSignature goes from decoding to key, method, signature and time claims, and stops
 * at the first step that fails.
 */
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "framework/tools/auth/internal/jwk/jwk.h"
#include "framework/tools/auth/internal/jwk/jws.h"
#include "framework/tools/auth/profile.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth::jwk {

namespace key_set_detail {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultKeep{600};
constexpr std::chrono::seconds kMinKeep{60};
constexpr std::chrono::seconds kMaxKeep{86400};
// Bounds the memory used when many different URLs are asked for.
constexpr size_t kMaxKeptSets = 64;

struct KeptSet {
  std::vector<JWK> keys;
  // Measured on the steady clock, so a change of the system time neither extends nor shortens it.
  Clock::time_point until;
};

struct Cache {
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, KeptSet, std::less<>> sets;  // guarded by mu
};

// The static is created on first use, and the language makes that creation thread-safe.
Cache& cache() {
  static Cache c;
  return c;
}

// How long an answer may be kept: its max-age within the bounds, the
// default without one, nothing for "no-store".
std::chrono::seconds keepFor(std::string_view cacheControl) {
  std::string lower = textfmt::toLowerAscii(cacheControl);
  std::string_view rest = lower;
  std::chrono::seconds keep = kDefaultKeep;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = textfmt::trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Returns at once, since the clamp at the end would raise 0 to a minute.
    if (item == "no-store") return std::chrono::seconds(0);
    if (item.starts_with("max-age=")) {
      const std::string_view digits = item.substr(8);
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // A value with other characters after the digits, or one too large for 64 bits, is ignored
      // and the time so far stays. With several good values the last one counts.
      if (ec == std::errc() && end == digits.data() + digits.size()) keep = std::chrono::seconds(n);
    }
  }
  // "max-age=30" and "max-age=0" both become 60 seconds, and "max-age=100000" becomes 86400.
  return std::clamp(keep, kMinKeep, kMaxKeep);
}

// The result points into `keys` and is valid only while that vector lives unchanged. An entry
// without "alg" is passed over, so a later one with the same id can still match.
const JWK* findKey(const std::vector<JWK>& keys, std::string_view kid) {
  for (const JWK& k : keys) {
    if (k.Kid == kid && !k.Alg.empty()) return &k;
  }
  return nullptr;
}

// Returns a copy, because another thread may replace or drop the set once the lock is released. A
// set past its time counts as absent here but stays in the map until keep removes it.
std::optional<std::vector<JWK>> keptKeys(std::string_view url) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  const auto it = c.sets.find(url);
  if (it == c.sets.end() || Clock::now() >= it->second.until) return std::nullopt;
  return it->second.keys;
}

void keep(std::string_view url, const std::vector<JWK>& keys, std::chrono::seconds keepFor) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  const Clock::time_point now = Clock::now();
  // Runs before the size test so that outdated sets do not push out a live one.
  std::erase_if(c.sets, [&](const auto& kv) { return now >= kv.second.until; });
  // The map is ordered by URL, so this drops the set whose URL sorts first, whatever its age. At
  // most 64 sets remain after the insert.
  if (c.sets.size() >= kMaxKeptSets) c.sets.erase(c.sets.begin());
  c.sets.insert_or_assign(std::string(url), KeptSet{keys, now + keepFor});
}

Result<std::vector<JWK>> download(const CallContext& ctx, std::string_view url) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  // This is 1,048,576 bytes.
  req.maxBodyBytes = 1u << 20;
  req.headers.emplace_back("Accept", "application/json");
  QS_ASSIGN_OR_RETURN(HttpResponse res, sendHttp(ctx, req));
  if (res.status >= 400) {
    std::string text = "failed to fetch JSON Web Key Set from ";
    text += url;
    text += " (";
    text += std::to_string(res.status);
    text += "):\n";
    text += res.body;
    return fail(std::move(text));
  }
  // Parsing comes before storing, so an answer that is not a key set never replaces a kept one.
  QS_ASSIGN_OR_RETURN(std::vector<JWK> keys, parseKeySet(res.body));
  const std::chrono::seconds keepSecs = keepFor(res.header("Cache-Control"));
  // A time of 0 comes only from "no-store"; the keys then serve this call alone.
  if (keepSecs.count() > 0) keep(url, keys, keepSecs);
  return keys;
}

}  // namespace key_set_detail

Result<std::vector<JWK>> parseKeySet(std::string_view json) {
  QS_ASSIGN_OR_RETURN(ProfileNode doc, ProfileNode::parse(json));
  if (doc.kindName() != "object") {
    return fail("json: cannot unmarshal " + std::string(doc.kindName()) + " into a key set object");
  }
  QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> items, doc.list("keys"));
  std::vector<JWK> keys;
  keys.reserve(items.size());
  for (const ProfileNode& item : items) {
    // Members are taken over as texts, without checking the key type or decoding anything. A key
    // of an unsupported kind therefore does not spoil the set; it fails only when PublicKey is
    // called on it.
    JWK k;
    QS_TRY(item.text("kty", k.Kty));
    QS_TRY(item.text("kid", k.Kid));
    QS_TRY(item.text("use", k.Use));
    QS_TRY(item.text("alg", k.Alg));
    QS_TRY(item.text("e", k.E));
    QS_TRY(item.text("n", k.N));
    QS_TRY(item.text("crv", k.Crv));
    QS_TRY(item.text("x", k.X));
    QS_TRY(item.text("y", k.Y));
    keys.push_back(std::move(k));
  }
  return keys;
}

// A download already under way can still store its set after this returns.
void clearKeySetCache() {
  key_set_detail::Cache& c = key_set_detail::cache();
  std::lock_guard lock(c.mu);
  c.sets.clear();
}

Result<JWK> Fetch(const CallContext& ctx, std::string_view url, std::string_view kid) {
  if (std::optional<std::vector<JWK>> kept = key_set_detail::keptKeys(url)) {
    // The key is copied into the result before the local list is destroyed.
    if (const JWK* k = key_set_detail::findKey(*kept, kid)) return *k;
  }
  QS_ASSIGN_OR_RETURN(std::vector<JWK> keys, key_set_detail::download(ctx, url));
  // Searches the downloaded keys directly and not the cache, which may not have stored them.
  if (const JWK* k = key_set_detail::findKey(keys, kid)) return *k;
  return fail("missing JWK with kid " + textfmt::quote(kid) + " and non-empty alg");
}

Status ValidateTokenSignature(const CallContext& ctx, std::string_view token, std::string_view url) {
  QS_ASSIGN_OR_RETURN(DecodedJWT jwt, decodeJWT(token));
  const auto kidIt = jwt.header.find("kid");
  const std::string* kid = kidIt == jwt.header.end() ? nullptr : kidIt->second.ifString();
  if (kid == nullptr || kid->empty()) return fail("missing kid header value");

  QS_ASSIGN_OR_RETURN(JWK key, Fetch(ctx, url, *kid));

  const auto algIt = jwt.header.find("alg");
  const std::string* alg = algIt == jwt.header.end() ? nullptr : algIt->second.ifString();
  // The key's method decides, not the token's: with a key for RS256, a header saying "HS256" or
  // "rs256" fails here. Fetch returns only keys with a non-empty "alg", so an empty header value
  // cannot match.
  if (alg == nullptr || *alg != key.Alg) {
    // "<nil>" stands for an "alg" that is absent or not a text.
    const std::string method = alg ? textfmt::quote(*alg) : std::string("<nil>");
    return fail(taggedError(security::ErrTokenSignatureInvalid, "signing method " + method + " is invalid"));
  }
  Result<Key> publicKey = key.PublicKey();
  if (!publicKey) {
    return fail(taggedError(security::ErrTokenUnverifiable,
                                       "error while executing keyfunc: " + publicKey.error().message(),
                                       publicKey.error()));
  }
  Result<bool> verified = publicKey->verify(*alg, jwt.signingInput, jwt.signature);
  // Reached, for example, when a key set lists "RS256" for an EC key. The identity is the same as
  // for a wrong signature, with the reason kept as the cause.
  if (!verified) {
    return fail(taggedError(security::ErrTokenSignatureInvalid, verified.error().message(), verified.error()));
  }
  if (!*verified) return fail(Error(security::ErrTokenSignatureInvalid));

  // The signature holds; the time claims are checked once more, without
  // tolerance.
  return checkClaims(jwt.claims, ClaimsCheck{}, std::chrono::system_clock::now());
}

}  // namespace qs::auth::jwk
