#pragma once

// The client of a realtime stream. Its values and subscriptions sit under
// one read/write lock; its channel locks itself, so a blocked Send holds
// no lock of the client and Discard can always close the channel.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/subscriptions/client.h"

namespace qs::subscriptions {

// The length of generated client ids.
inline constexpr size_t kClientIdLength = 40;

class DefaultClient final : public Client {
 public:
  // A client with a fresh random id.
  DefaultClient();
  // A client with the given id (for callers that name their clients).
  explicit DefaultClient(std::string id);

  [[nodiscard]] MessageChannel& Channel() override { return channel_; }
  void Discard() override;
  [[nodiscard]] Any Get(std::string_view key) const override;
  [[nodiscard]] bool HasSubscription(std::string_view subscription) const override;
  [[nodiscard]] std::string Id() const override { return id_; }
  [[nodiscard]] bool IsDiscarded() const override;
  void Send(Message message) override;
  void Set(std::string_view key, Any value) override;
  void Subscribe(const std::vector<std::string>& subscriptions) override;
  [[nodiscard]] SubscriptionMap Subscriptions(const std::vector<std::string>& prefixes) const override;
  void Unset(std::string_view key) override;
  void Unsubscribe(const std::vector<std::string>& subscriptions) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Any, std::less<>> store_;  // guarded by mu_
  SubscriptionMap subscriptions_;                  // guarded by mu_
  bool isDiscarded_ = false;                       // guarded by mu_
  MessageChannel channel_;                         // locks itself
  const std::string id_;                           // never changes
};

// A new client: a 40-character id drawn from the cryptographic source over
// A-Z, a-z and 0-9, no values, no subscriptions, an open channel.
[[nodiscard]] std::shared_ptr<DefaultClient> NewDefaultClient();

}  // namespace qs::subscriptions
