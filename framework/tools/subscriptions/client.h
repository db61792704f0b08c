#pragma once

// A realtime client: one open event stream, what it subscribed to, a few
// values kept for it (its IP address, its auth record, ...) and the
// channel on which the stream's writer receives its messages.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/subscriptions/message.h"
#include "framework/tools/subscriptions/message_channel.h"
#include "framework/tools/subscriptions/subscription_options.h"

namespace qs::subscriptions {

// Subscription texts (options query included) with their options.
using SubscriptionMap = std::map<std::string, SubscriptionOptions, std::less<>>;

// Whether the subscription `text` falls under `prefix` as Subscriptions
// matches them: text + "?" starts with the prefix.
[[nodiscard]] bool MatchesPrefix(std::string_view text, std::string_view prefix);

// Every operation is safe to call from any thread.
class Client {
 public:
  virtual ~Client() = default;

  // The channel the stream's writer reads; closed once discarded.
  [[nodiscard]] virtual MessageChannel& Channel() = 0;
  // Marks the client gone and closes its channel; later calls do nothing.
  virtual void Discard() = 0;
  // The value stored under the key; null when none is.
  [[nodiscard]] virtual Any Get(std::string_view key) const = 0;
  // Whether exactly this subscription text is held.
  [[nodiscard]] virtual bool HasSubscription(std::string_view subscription) const = 0;
  [[nodiscard]] virtual std::string Id() const = 0;
  [[nodiscard]] virtual bool IsDiscarded() const = 0;
  // Hands the message to the stream and waits until its writer takes it.
  // A realtime stream's writer takes it at once into the connection's
  // bounded list of events (a client whose list overflows is discarded),
  // so there the wait never depends on the reader. On a discarded client
  // (or one discarded while waiting) the message is dropped without an
  // error.
  virtual void Send(Message message) = 0;
  virtual void Set(std::string_view key, Any value) = 0;
  // Adds the subscriptions, replacing any held under the same text; empty
  // texts are skipped.
  virtual void Subscribe(const std::vector<std::string>& subscriptions) = 0;
  // The held subscriptions; with prefixes, only each text k for which
  // k + "?" starts with one of them ("posts/" matches every subscription
  // under posts/, "posts/abc?" matches "posts/abc" and "posts/abc?options=…"
  // but not "posts/abcd"). An empty list means no filter.
  [[nodiscard]] virtual SubscriptionMap Subscriptions(const std::vector<std::string>& prefixes) const = 0;
  virtual void Unset(std::string_view key) = 0;
  // Removes each text exactly as given (a subscription with options goes
  // only by its full text); an empty list removes every subscription.
  virtual void Unsubscribe(const std::vector<std::string>& subscriptions) = 0;
};

}  // namespace qs::subscriptions
