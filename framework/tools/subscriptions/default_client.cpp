/*
 * Implements the realtime client: values and subscriptions live in maps under a shared lock, and
 * messages pass through a channel with its own lock. Reads take the lock shared and changes take
 * it exclusively, and both finish before any wait on the channel. Discarding sets a flag under the
 * lock and then closes the channel, which releases senders still waiting there. Prefix matching is
 * a free function that the filtered listing applies to each held text.
 */
#include "framework/tools/subscriptions/default_client.h"

#include <mutex>
#include <utility>

#include "framework/tools/security/random.h"

namespace qs::subscriptions {

// Without building k + "?".
bool MatchesPrefix(std::string_view k, std::string_view prefix) {
  // A prefix no longer than the text never reaches the appended "?", so a plain comparison
  // decides.
  if (prefix.size() <= k.size()) return k.starts_with(prefix);
  // The one longer prefix that can match is the text plus "?". For "posts/abc" the prefix
  // "posts/abc?" is 9 + 1 = 10 characters, ends in "?" and starts with the text.
  return prefix.size() == k.size() + 1 && prefix.back() == '?' && prefix.starts_with(k);
}

DefaultClient::DefaultClient()
    : DefaultClient(security::RandomStringWithAlphabet(kClientIdLength, security::kDefaultAlphabet)) {}

DefaultClient::DefaultClient(std::string id) : id_(std::move(id)) {}

void DefaultClient::Discard() {
  {
    std::unique_lock lock(mu_);
    // Only the first call gets past this point, so the channel is closed once however many threads
    // discard.
    if (isDiscarded_) return;
    isDiscarded_ = true;
  }
  // Closed outside the client's lock: the channel's waker may call back
  // into the client.
  channel_.Close();
}

Any DefaultClient::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(key);
  return it == store_.end() ? Any() : it->second;
}

bool DefaultClient::HasSubscription(std::string_view subscription) const {
  std::shared_lock lock(mu_);
  return subscriptions_.contains(subscription);
}

bool DefaultClient::IsDiscarded() const {
  std::shared_lock lock(mu_);
  return isDiscarded_;
}

void DefaultClient::Send(Message message) {
  if (IsDiscarded()) return;
  // A Discard between the check and the hand-over closes the channel,
  // which fails the send; the message is then dropped.
  (void)channel_.Send(std::move(message));
}

void DefaultClient::Set(std::string_view key, Any value) {
  std::unique_lock lock(mu_);
  store_.insert_or_assign(std::string(key), std::move(value));
}

void DefaultClient::Unset(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = store_.find(key);
  if (it != store_.end()) store_.erase(it);
}

void DefaultClient::Subscribe(const std::vector<std::string>& subscriptions) {
  // Parsed before taking the lock: the options depend only on the text.
  std::vector<std::pair<const std::string*, SubscriptionOptions>> parsed;
  parsed.reserve(subscriptions.size());
  for (const std::string& s : subscriptions) {
    // Keeps a pointer to the caller's string, which outlives this call, so the text is copied only
    // when it is stored.
    if (!s.empty()) parsed.emplace_back(&s, parseSubscriptionOptions(s));
  }
  std::unique_lock lock(mu_);
  // Applied in the order given, so for a text listed twice the later entry stands.
  for (auto& [text, options] : parsed) subscriptions_.insert_or_assign(*text, std::move(options));
}

SubscriptionMap DefaultClient::Subscriptions(const std::vector<std::string>& prefixes) const {
  std::shared_lock lock(mu_);
  if (prefixes.empty()) return subscriptions_;
  SubscriptionMap out;
  for (const auto& [text, options] : subscriptions_) {
    for (const std::string& prefix : prefixes) {
      if (MatchesPrefix(text, prefix)) {
        out.emplace(text, options);
        // One matching prefix is enough; further ones would only offer the same text again.
        break;
      }
    }
  }
  return out;
}

void DefaultClient::Unsubscribe(const std::vector<std::string>& subscriptions) {
  std::unique_lock lock(mu_);
  // An empty list means everything here, so a caller that filters its list down to nothing would
  // clear the client.
  if (subscriptions.empty()) {
    subscriptions_.clear();
    return;
  }
  for (const std::string& s : subscriptions) {
    auto it = subscriptions_.find(s);
    if (it != subscriptions_.end()) subscriptions_.erase(it);
  }
}

std::shared_ptr<DefaultClient> NewDefaultClient() { return std::make_shared<DefaultClient>(); }

}  // namespace qs::subscriptions
