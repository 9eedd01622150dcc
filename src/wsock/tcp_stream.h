#pragma once
// A plain TCP connection as a base::ByteStream, for tests and benchmarks of
// the layers above the WebSocket.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "base/byte_stream.h"

namespace halvarin::wsock {

/// Wraps a connected socket (TCP_NODELAY is set). A peer's FIN reads as
/// asio::error::eof; close closes the socket; abort may be called from any thread.
std::shared_ptr<base::ByteStream> makeTcpByteStream(boost::asio::ip::tcp::socket sock);

/// Sets TCP_NODELAY, and keep-alive with the given period when it is positive
/// (idle time and probe interval both). Errors are ignored: these are tunings.
void tuneSocket(boost::asio::ip::tcp::socket& sock, std::chrono::seconds keepAlive = std::chrono::seconds(0));

}  // namespace halvarin::wsock
