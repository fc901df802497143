// The local API's listener: accepts connections on the loopback address and
// hands each one, on its own task, to the API's connection handler.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "frame/stop.h"

namespace vellik {

struct Daemon;

// Serves one accepted connection until the peer goes or closed fires. The
// listener closes the socket after it returns; the handler must not.
void serveApiConnection(Daemon& d, boost::asio::ip::tcp::socket& socket, const Stop& closed);

}  // namespace vellik
