#pragma once

// The read-ahead of one request body, the same for both protocols: the
// body takes one of its client network's body slots, is stored in a
// BodySpool counted for that network, and its handler is given the
// stored body once it is whole; a body declared longer than the server
// reads ahead streams to its handler instead, holding one of the few
// streamed turns. The sessions feed the bytes and watch the rate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/apis/server/body_spool.h"
#include "framework/apis/server/server_shared.h"

namespace qs::apis::server {

// The first bytes of a stored body are kept in memory (within the
// network's memory bounds), the rest in its temporary file.
inline constexpr size_t kSpoolMemory = 64 * 1024;

class ReadAhead {
 public:
  ReadAhead(ServerShared& shared, std::string network) : shared_(shared), network_(std::move(network)) {}
  ~ReadAhead() { leave(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Store: read ahead; Stream: to the handler as it comes; TooLong: past
  // its route's limit, to the handler at once with a body that fails;
  // Refuse: answered with `status` and never handled.
  enum class Way { Store, Stream, TooLong, Refuse };
  struct Start {
    Way way = Way::Store;
    int status = 0;  // for Refuse
    std::string_view detail;
  };
  // Takes the body slot and decides from the declared length (-1: none)
  // and the request's route.
  [[nodiscard]] Start begin(const router::Request& request, int64_t declaredLength);
  // Stores decoded body bytes; a refusal when they cannot be held.
  [[nodiscard]] std::optional<BodyStoreRefusal> append(std::string_view bytes);
  // Whether the store reached what the server reads ahead: the rest then
  // streams (handOver).
  [[nodiscard]] bool full() const;
  // Whether the store passed its route's limit (tooLong).
  [[nodiscard]] bool pastLimit() const;
  // A body past its route's limit: what is stored, then a failure, so that
  // the route's limit refuses it; the slot is given back.
  [[nodiscard]] std::shared_ptr<router::ReadCloser> tooLong();
  [[nodiscard]] uint64_t stored() const { return spool_ ? spool_->size() : 0; }
  // The whole body for its handler; the slot is given back.
  [[nodiscard]] std::shared_ptr<router::ReadCloser> finish();
  // The stored start and then `rest` for its handler, with one of the
  // streamed turns (null when none is free: 503). The slot is kept until
  // leave().
  [[nodiscard]] std::shared_ptr<router::ReadCloser> handOver(std::shared_ptr<BodyPipe> rest);
  // A streamed body (Way::Stream) takes its turn: false when none is free.
  [[nodiscard]] bool takeTurn();
  // The turn of a streamed body, to be given back before its answer's
  // last bytes (null when the body was stored).
  [[nodiscard]] const std::shared_ptr<StreamedTurn>& turn() const { return turn_; }
  // Gives the slot (and the stored bytes) back; the turn goes once its
  // holders are done with it.
  void leave();
  [[nodiscard]] bool holdsSlot() const { return slot_; }

 private:
  ServerShared& shared_;
  std::string network_;
  bool slot_ = false;
  int64_t routeLimit_ = 0;  // known when above zero
  std::shared_ptr<BodySpool> spool_;
  std::shared_ptr<StreamedTurn> turn_;
};

}  // namespace qs::apis::server
