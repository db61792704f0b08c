/*
 * Decides how a request body reaches its handler and keeps count of the shared slot and turn it
 * uses. After begin, a stored body grows through append while full and pastLimit tell when to
 * switch to handOver or tooLong; finish delivers it whole. The destructor calls leave, so a slot
 * is returned on every path.
 */
#include "framework/apis/server/read_ahead.h"

namespace qs::apis::server {

ReadAhead::Start ReadAhead::begin(const router::Request& request, int64_t declaredLength) {
  if (shared_.bodyLimitOf) routeLimit_ = shared_.bodyLimitOf(request);
  // Returns before a slot is taken, so tooLong then has nothing stored and nothing to give back.
  if (routeLimit_ > 0 && declaredLength > routeLimit_) return {Way::TooLong, 0, {}};
  // Connections that upload at once, per client network, are capped, so
  // that a few clients cannot take every connection and the disk.
  if (!shared_.enterBodyRead(network_)) return {Way::Refuse, 429, "too many request bodies at once from one address"};
  slot_ = true;
  const uint64_t limit = routeLimit_ > 0 ? static_cast<uint64_t>(routeLimit_) : shared_.maxBodyReadAhead;
  // An undeclared length is stored too; full or pastLimit catches it as it grows. A limit of 0
  // means no bound.
  if (declaredLength < 0 || limit == 0 || static_cast<uint64_t>(declaredLength) <= limit) {
    spool_ = std::make_shared<BodySpool>(kSpoolMemory, shared_.clients, network_);
    return {Way::Store, 0, {}};
  }
  // Too long to store first: the handler reads it as it comes (a route
  // whose limit it passes refuses it from its declared length at once).
  if (!takeTurn()) return {Way::Refuse, 503, "too many large request bodies at once"};
  return {Way::Stream, 0, {}};
}

std::optional<BodyStoreRefusal> ReadAhead::append(std::string_view bytes) {
  if (!spool_) return BodyStoreRefusal{500, "the request body cannot be stored"};
  auto st = spool_->append(bytes);
  if (st) return std::nullopt;
  // Running into the bound on held bytes is not logged; other storage errors are.
  if (!is(st.error(), ErrBodyBytesHeld)) shared_.log(st.error().message());
  return refusalOf(st.error());
}

bool ReadAhead::full() const {
  // Applies only without a route limit; with one, pastLimit decides instead, and a body of exactly
  // that limit still passes.
  return spool_ && routeLimit_ <= 0 && shared_.maxBodyReadAhead > 0 && spool_->size() >= shared_.maxBodyReadAhead;
}

bool ReadAhead::pastLimit() const {
  return spool_ && routeLimit_ > 0 && spool_->size() > static_cast<uint64_t>(routeLimit_);
}

std::shared_ptr<router::ReadCloser> ReadAhead::tooLong() {
  auto rest = std::make_shared<BodyPipe>(1);
  // The pipe fails from the start, so the reader meets the error right after any stored bytes.
  rest->failWith(Error("http: request body too large"));
  std::shared_ptr<router::ReadCloser> body;
  if (spool_) {
    body = std::make_shared<SpoolThenPipeBody>(std::move(spool_), std::move(rest));
  } else {
    body = std::make_shared<PipeBody>(std::move(rest));
  }
  leave();
  return body;
}

std::shared_ptr<router::ReadCloser> ReadAhead::finish() {
  auto body = std::make_shared<SpooledBody>(std::move(spool_));
  leave();
  return body;
}

std::shared_ptr<router::ReadCloser> ReadAhead::handOver(std::shared_ptr<BodyPipe> rest) {
  // On failure spool_ is left untouched, as it is moved only once a turn is held.
  if (!takeTurn()) return nullptr;
  return std::make_shared<SpoolThenPipeBody>(std::move(spool_), std::move(rest));
}

bool ReadAhead::takeTurn() {
  if (turn_) return true;
  if (!shared_.enterStreamedBody()) return false;
  turn_ = std::make_shared<StreamedTurn>(shared_);
  return true;
}

void ReadAhead::leave() {
  spool_.reset();
  // The exchange makes repeated calls harmless: finish and the destructor both get here, but the
  // slot is returned once.
  if (std::exchange(slot_, false)) shared_.leaveBodyRead(network_);
}

}  // namespace qs::apis::server
