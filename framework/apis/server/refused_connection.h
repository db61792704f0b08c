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

}  // namespace qs::apis::server
