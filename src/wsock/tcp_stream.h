#pragma once
// Socket tunings shared by every TCP connection we make or accept.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace halvarin::wsock {

/// Sets TCP_NODELAY, and keep-alive with the given period when it is positive
/// (idle time and probe interval both). Errors are ignored: these are tunings.
void tuneSocket(boost::asio::ip::tcp::socket& sock, std::chrono::seconds keepAlive = std::chrono::seconds(0));

}  // namespace halvarin::wsock
