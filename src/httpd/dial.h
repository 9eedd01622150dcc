#pragma once
// Plain TCP dialing with the transport's settings, for callers that forward
// raw connections (a TCP tunnel's local service).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpd/proxy.h"

namespace halvarin::httpd {

/// Connects to hostport ("host:port", "[v6]:port") with opts' connect timeout,
/// dual-stack fallback delay and keep-alive period; TCP_NODELAY is set. Ends
/// early when ctx is cancelled. Failures are ProxyErrors worded like the
/// transport's ("dial tcp 127.0.0.1:22: connect: connection refused").
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dialTCP(std::string hostport, base::Context ctx,
                                                                           TransportOptions opts);

}  // namespace halvarin::httpd
