#pragma once
// A live tunnel within one session: the record that the control loop creates
// when the server grants a tunnel and that the data streams are routed to.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/tunnel.h"
#include "base/error.h"

namespace halvarin::agent {

class session;
class route;
class chanListener;

/// Anything that ends a connection at once (a data stream, a local connection).
class aborter {
public:
    virtual ~aborter() = default;
    /// Ends the connection now; safe to call more than once.
    virtual void abort() = 0;
};

/// The HTTP side of a live HTTP tunnel: its in-memory listener and the HTTP
/// server that serves the tunnel's handler on it. Built by the HTTP forwarding.
class routeServer {
public:
    virtual ~routeServer() = default;
    /// Serves until close(); returns the error that ended it (none after close()).
    /// Runs as a session task, counted in the session's wait group.
    virtual boost::asio::awaitable<base::Error> serve() = 0;
    /// Stops the server and its listener; open connections are closed at once.
    virtual void close() = 0;
};

/// Builds the server of an HTTP route; null means the route serves nothing.
/// Called by the control loop on the session's thread.
std::shared_ptr<routeServer> newRouteServer(session& s, const std::shared_ptr<route>& r);

/// One live tunnel of a session, from the server's grant until close().
/// Shared by the session's maps and the tasks that serve its connections.
class route {
public:
    route(tunnel& tun, std::string tunnelID) : t(tun), id(std::move(tunnelID)) {}
    route(const route&) = delete;
    route& operator=(const route&) = delete;

    tunnel& t;              ///< The configured tunnel (owned by the agent).
    const std::string id;   ///< The tunnel id the server assigned.
    std::shared_ptr<routeServer> srv;  ///< HTTP tunnels only; set before the route is published.
    std::shared_ptr<chanListener> ln;  ///< HTTP tunnels only: what srv accepts from; set with srv.

    /// Records a connection to abort when the route closes; false (nothing
    /// recorded) when the route is already closed.
    bool track(const std::shared_ptr<aborter>& c);
    /// Forgets a connection.
    void untrack(const std::shared_ptr<aborter>& c);
    /// Closes the server (if any) and aborts every tracked connection. Idempotent.
    void close();
    bool isClosed() const;

private:
    mutable std::mutex mu_;  // guards conns_ and closed_; never held while closing connections
    std::set<std::shared_ptr<aborter>> conns_;
    bool closed_ = false;
};

}  // namespace halvarin::agent
