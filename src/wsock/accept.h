#pragma once
// The server side of the WebSocket byte stream: completes an upgrade whose
// request the caller has already read. Includes Beast's HTTP message types;
// include it only where the server's HTTP handling already does.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "wsock/tls_stream.h"
#include "wsock/websocket.h"

namespace halvarin::wsock {

/// Settings of the server side.
struct AcceptOptions {
    base::Duration handshakeTimeout = std::chrono::seconds(15);  ///< writing the 101 answer
    base::Duration closeTimeout = std::chrono::seconds(5);       ///< close handshake of the stream
};

/// The request that opens a WebSocket.
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

/// True when `req` asks for a WebSocket upgrade.
bool isWebSocketUpgrade(const UpgradeRequest& req);

/// Answers the upgrade request `req`, read from `sock`, and returns the
/// connection as a byte stream (binary, no message size limit, TCP_NODELAY).
/// An invalid upgrade request is answered with 400 and fails. Bytes the client
/// sent after the request must not have been read yet.
boost::asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
    boost::asio::ip::tcp::socket sock, const UpgradeRequest& req, AcceptOptions opts = {});

/// The same over an established TLS stream; the result's tlsState() is set.
/// The stream's ssl::context must outlive the connection.
boost::asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, const UpgradeRequest& req,
    AcceptOptions opts = {});

/// The same over an established TLS stream of our own; the result's tlsState() is set.
boost::asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> acceptWebSocket(TlsStream stream,
                                                                                const UpgradeRequest& req,
                                                                                AcceptOptions opts = {});

}  // namespace halvarin::wsock
