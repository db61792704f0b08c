#pragma once

// A connection past the connection cap: it is told so with a 503 and
// closed, after reading what the client sent meanwhile for a moment so
// that the answer is not lost to a reset.

#include <boost/asio/ip/tcp.hpp>

namespace qs::apis::server {

struct IoThread;
struct ServerShared;

// Takes the socket over (on its I/O thread).
void refuseConnection(ServerShared& shared, IoThread& io, boost::asio::ip::tcp::socket socket);

// The same refusal without waiting, for a non-blocking socket that must be
// closed at once (no descriptor is free to keep it open, or the client's
// network has its share of connections open already, told with a 429):
// what the client already sent is read, the answer written as far as the
// socket takes it and the sending side shut. The caller closes the socket.
void refuseAtOnce(int fd, bool oneClientsShare = false);

}  // namespace qs::apis::server
