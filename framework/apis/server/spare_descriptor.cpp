/*
 * Keeps a descriptor on /dev/null open so that a refusal can close it, accept a waiting client in
 * the freed slot, answer and close that client, and open the spare again.
 */
#include "framework/apis/server/spare_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "framework/apis/server/refused_connection.h"

namespace qs::apis::server {

namespace {

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

SpareDescriptor::SpareDescriptor() : fd_(openSpare()) {}

SpareDescriptor::~SpareDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void SpareDescriptor::retake() {
  if (fd_ < 0) fd_ = openSpare();
}

bool SpareDescriptor::refuseOne(int listener) {
  if (fd_ < 0) return false;
  // Only a client that is already waiting: the accept must never block.
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 0) != 1 || !(waiting.revents & POLLIN)) return false;
  ::close(std::exchange(fd_, -1));
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client >= 0) {
    refuseAtOnce(client);
    ::close(client);
  }
  // The client's slot is free again by now, but another thread may take it first; fd_ then stays
  // -1 until retake succeeds.
  fd_ = openSpare();
  return client >= 0;
}

}  // namespace qs::apis::server
