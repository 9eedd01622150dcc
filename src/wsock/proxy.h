#pragma once
// HTTP proxy selection from the environment (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY and their lower-case forms) and the CONNECT handshake through a
// proxy. Shared by the tunnel dial and the broker's HTTP client.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::wsock {

/// The proxy variables of the environment. Plain values; copy freely.
struct ProxyEnv {
    std::string httpProxy;   ///< HTTP_PROXY, or http_proxy when that is unset or empty
    std::string httpsProxy;  ///< HTTPS_PROXY, or https_proxy
    std::string noProxy;     ///< NO_PROXY, or no_proxy

    /// Reads the six variables; the upper-case name wins when it is set and non-empty.
    static ProxyEnv fromEnvironment();
};

/// A proxy to send a request through.
struct ProxyURL {
    std::string scheme;    ///< "http" (the only kind we can tunnel through)
    std::string host;      ///< host name or IP address, without brackets
    std::string port;      ///< always set; 80 when the value names none
    std::string user;      ///< decoded user name of the userinfo
    std::string password;  ///< decoded password of the userinfo
    bool hasUserinfo = false;

    /// "host:port", with the host in brackets when it is an IPv6 address.
    std::string authority() const;
    /// The Proxy-Authorization value ("Basic ..."), or empty without userinfo.
    std::string basicAuth() const;
};

/// The proxy for a request to `url` (scheme http, https, ws or wss; ws counts as
/// http and wss as https), or none when the request goes direct. "localhost",
/// names under ".localhost" and loopback addresses are never proxied. NO_PROXY
/// holds comma-separated entries: "*", IP addresses, CIDR ranges, host names
/// (which also match their subdomains), ".domain" or "*.domain" (subdomains
/// only), each optionally with ":port". Fails when the proxy variable cannot be
/// parsed or names a scheme other than http.
base::Result<std::optional<ProxyURL>> proxyFor(const ProxyEnv& env, std::string_view url);

/// The same for an already split request: `https` picks HTTPS_PROXY, the host
/// is given without brackets and `port` is the effective port.
base::Result<std::optional<ProxyURL>> proxyForHost(const ProxyEnv& env, bool https, std::string_view host,
                                                  std::string_view port);

/// Asks the proxy that `sock` is connected to for a tunnel to `authority`
/// ("host:port") with CONNECT; succeeds only on a 200 answer. Closing the
/// socket from elsewhere aborts it.
boost::asio::awaitable<base::Result<void>> proxyConnect(boost::asio::ip::tcp::socket& sock, const ProxyURL& proxy,
                                                        std::string_view authority, std::string_view userAgent);

}  // namespace halvarin::wsock
