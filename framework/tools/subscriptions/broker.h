#pragma once

// The registry of connected realtime clients, keyed by client id. One
// broker lives as long as the application object; the realtime endpoints
// register and unregister clients, and broadcasters walk them in chunks.

#include <memory>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/store/store.h"
#include "framework/tools/subscriptions/client.h"

namespace qs::subscriptions {

class Broker {
 public:
  using ClientMap = store::Store<std::shared_ptr<Client>>::Map;
  using Chunk = std::vector<std::shared_ptr<Client>>;

  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A copy of the map from id to client.
  [[nodiscard]] ClientMap Clients() const;
  // Every client, in no fixed order, cut into lists of at most chunkSize
  // (0 or less counts as 1); no clients give no lists.
  [[nodiscard]] std::vector<Chunk> ChunkedClients(int chunkSize) const;
  [[nodiscard]] size_t TotalClients() const;
  // The client registered under the id, or the error
  // `no client associated with connection ID "<id>"`.
  [[nodiscard]] Result<std::shared_ptr<Client>> ClientById(std::string_view id) const;
  // Stores the client under its id; a client already there is replaced
  // without being discarded. A null client is ignored.
  void Register(std::shared_ptr<Client> client);
  // Discards and removes the client registered under the id, if any.
  void Unregister(std::string_view id);

 private:
  store::Store<std::shared_ptr<Client>> store_;
};

[[nodiscard]] std::unique_ptr<Broker> NewBroker();

}  // namespace qs::subscriptions
