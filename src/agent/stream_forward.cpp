// Serving the data streams of live tunnels. The forwarding of HTTP and TCP
// connections plugs in here: handleStream for every accepted stream and
// newRouteServer for the HTTP side of each HTTP route.

#include "agent/route.h"
#include "agent/session.h"

namespace halvarin::agent {

boost::asio::awaitable<void> session::handleStream(mux::Stream stream) {
    // Until streams are forwarded, a data stream is refused at once, so the
    // public client sees its connection close instead of hanging.
    stream.abort();
    co_return;
}

std::shared_ptr<routeServer> newRouteServer(session&, const std::shared_ptr<route>&) { return nullptr; }

}  // namespace halvarin::agent
