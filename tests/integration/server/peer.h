#pragma once
// A stand-in agent built from our own transport and protocol code (dial, the
// multiplexer's client role, control frames), and small helpers to drive
// halvarin-server from a test: coroutines on the test's thread, curl on a
// thread of its own, raw sockets and data streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.h"
#include "mux/session.h"
#include "proto/messages.h"
#include "server/server.h"
#include "support/run.h"
#include "version/build_info.h"
#include "wsock/websocket.h"

/// ASSERT_* for coroutines: throws, and runCo reports the failure.
#define REQUIRE(cond)                                                                                     \
    do {                                                                                                  \
        if (!(cond)) throw std::runtime_error(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace halvarin::server::it {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline std::string token() { return std::string(version::kAuthtokenPrefix) + "_server-test-1"; }

/// Options for a test server on free loopback ports.
Options testOptions();

/// Runs `body` on a fresh io_context on this thread; fails the test when it
/// throws or has not finished within `limit` (longer here: a server starts).
inline void runCo(const std::function<asio::awaitable<void>()>& body, std::chrono::milliseconds limit = 30s) {
    testsupport::runCo(body, limit);
}

/// Waits on the current coroutine's thread for a future fulfilled elsewhere.
template <class T>
asio::awaitable<T> await(std::future<T>& f, std::chrono::milliseconds limit = 20s);

/// Server::waitUntil without blocking the calling coroutine's thread (whose
/// io_context must keep running for the peers on it).
asio::awaitable<bool> waitFor(Server& srv, std::function<bool()> pred, std::chrono::milliseconds limit = 10s);

/// Runs curl with these arguments on a thread; the result is stdout (stderr appended on failure).
std::future<std::string> curl(std::vector<std::string> args);

/// An "auth" with this credential.
proto::Auth authFor(std::string credential);
/// A "tunnel_req".
proto::TunnelReq tunnelReq(std::string reqID, std::string name, std::string proto);

/// Our own agent.
class Peer {
public:
    /// Dials the tunnel endpoint and starts the multiplexer's client role.
    static asio::awaitable<base::Result<Peer>> connect(std::string url, std::string rootCAPEM = {});

    /// Opens the control stream and sends "auth"; the first answer.
    asio::awaitable<base::Result<proto::Envelope>> authenticate(const proto::Auth& a);
    /// authenticate() that must succeed.
    asio::awaitable<proto::AuthResp> login(std::string credential = token());
    asio::awaitable<base::Result<void>> send(std::string_view type, const proto::TunnelReq& req);
    /// Writes raw bytes on the control stream.
    asio::awaitable<base::Result<void>> sendRaw(std::string bytes);
    asio::awaitable<base::Result<proto::Envelope>> read();
    /// Sends a "tunnel_req" and reads the answer, which must be a "tunnel_resp".
    asio::awaitable<proto::TunnelResp> tunnel(const proto::TunnelReq& req);
    /// The next data stream the server opens.
    asio::awaitable<mux::Stream> accept();

    std::shared_ptr<wsock::WebSocket> ws;
    std::shared_ptr<const wsock::TlsState> tls;
    mux::Session mux;
    mux::Stream ctrl;
};

/// Reads until `delim` has arrived; returns everything read (it may run past delim).
template <class Stream>
asio::awaitable<std::string> readUntil(Stream& s, std::string_view delim, std::string already = {});
/// Reads until end of stream (or an error).
template <class Stream>
asio::awaitable<std::string> readAll(Stream& s, std::string already = {});
/// Reads exactly n bytes (fewer on end of stream).
template <class Stream>
asio::awaitable<std::string> readExactly(Stream& s, std::size_t n);
/// Writes everything; false on error.
template <class Stream>
asio::awaitable<bool> writeAll(Stream& s, std::string_view data);

/// Connects a plain TCP socket to 127.0.0.1:port.
asio::awaitable<tcp::socket> dialLoopback(std::uint16_t port);

}  // namespace halvarin::server::it

#include "peer_impl.h"
