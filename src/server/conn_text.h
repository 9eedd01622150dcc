#pragma once
// Texts made for every public connection, written without the general-purpose
// formatters: the peer's address, and the header frame of its data stream.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvarin::server {

/// The text form of an address, an IPv4-mapped one as plain IPv4.
std::string addressText(const boost::asio::ip::address& a);
/// The text form of an endpoint: "ip:port" or "[v6]:port" (an IPv4-mapped
/// address as plain IPv4).
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);
/// The same from the address's text (addressText of ep's address), made before.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep, std::string_view address);

/// The header frame of a data stream (length prefix and JSON), the same bytes
/// as proto::encodeStreamHeader gives; nullopt when it cannot be encoded.
std::optional<std::string> streamHeaderFrame(std::string_view tunnelID, std::string_view kind,
                                             std::string_view remoteAddr);
/// The same with `remote`'s endpoint text (from `address`, its address's
/// text) written straight into the frame.
std::optional<std::string> streamHeaderFrame(std::string_view tunnelID, std::string_view kind,
                                             const boost::asio::ip::tcp::endpoint& remote, std::string_view address);

}  // namespace halvarin::server
