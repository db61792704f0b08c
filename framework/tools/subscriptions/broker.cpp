/*
 * Keeps connected clients in one store keyed by their ids and hands out copies or shared pointers,
 * so callers work on clients without holding the store. Registering only stores a client, while
 * unregistering also discards it.
 */
#include "framework/tools/subscriptions/broker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::subscriptions {

Broker::ClientMap Broker::Clients() const { return store_.GetAll(); }

std::vector<Broker::Chunk> Broker::ChunkedClients(int chunkSize) const {
  std::vector<std::shared_ptr<Client>> all = store_.Values();
  // Keeps the step above zero; with a step of 0 the loop below would never advance.
  size_t size = chunkSize <= 0 ? 1 : static_cast<size_t>(chunkSize);
  std::vector<Chunk> chunks;
  // Division rounded up: 5 clients by 2 give (5 + 2 - 1) / 2 = 3 lists.
  chunks.reserve((all.size() + size - 1) / size);
  for (size_t begin = 0; begin < all.size(); begin += size) {
    size_t end = std::min(all.size(), begin + size);
    chunks.emplace_back(std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(begin)),
                        std::make_move_iterator(all.begin() + static_cast<ptrdiff_t>(end)));
  }
  return chunks;
}

size_t Broker::TotalClients() const { return store_.Length(); }

Result<std::shared_ptr<Client>> Broker::ClientById(std::string_view id) const {
  auto [client, found] = store_.GetOk(id);
  if (!found) return fail(fmt::format("no client associated with connection ID {}", textfmt::quote(id)));
  return client;
}

void Broker::Register(std::shared_ptr<Client> client) {
  if (!client) return;
  // Read first, because the move on the next line may leave the pointer empty.
  std::string id = client->Id();
  store_.Set(id, std::move(client));
}

void Broker::Unregister(std::string_view id) {
  auto [client, found] = store_.GetOk(id);
  if (!found) return;
  if (client) client->Discard();
  store_.Remove(id);
}

std::unique_ptr<Broker> NewBroker() { return std::make_unique<Broker>(); }

}  // namespace qs::subscriptions
