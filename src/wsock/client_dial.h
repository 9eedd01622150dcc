#pragma once
// The client side of one connection to a server, step by step: name
// resolution that can be abandoned, TCP connect with socket tuning, the
// proxy's CONNECT, and the TLS handshake with SNI and the host check. Each
// step has its own time limit and the error texts the agent shows. Used by
// the WebSocket dial and the broker's HTTP client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/coro.h"
#include "base/duration.h"
#include "base/error.h"
#include "wsock/proxy.h"

namespace boost::asio::ssl {
class context;
}

namespace halvarin::wsock {

class TlsStream;

/// The text of a network error as our messages write it: lower-case start
/// ("connection refused"), operation_aborted from a closed socket included.
std::string netErrorText(const boost::system::error_code& ec);

/// Where a client connects, from a ws, wss, http or https URL.
struct ClientTarget {
    bool tls = false;        ///< wss or https
    std::string host;        ///< without brackets
    std::string port;        ///< the effective port
    std::string hostHeader;  ///< host and port as written in the URL, without userinfo
    std::string path;        ///< path and query; "/" at least
    bool hostIsIP = false;
};

/// Parses a ws, wss, http or https URL. Errors: the URL's own ("invalid port
/// or path after host", …), "unsupported URL scheme %q", "missing host in URL".
base::Result<ClientTarget> parseClientTarget(std::string_view url);

/// Settings of the connection steps; the defaults are the agent's.
struct ClientSettings {
    bool insecureSkipVerify = false;  ///< accept any server certificate
    std::string rootCAsPEM;           ///< extra trusted roots besides the system's
    base::Duration connectTimeout = std::chrono::seconds(15);       ///< DNS and TCP connect
    base::Duration keepAlive = std::chrono::seconds(30);            ///< TCP keep-alive period
    base::Duration tlsHandshakeTimeout = std::chrono::seconds(15);  ///< TLS handshake
};

/// A client TLS context: TLS 1.2 or later, the system's roots and rootCAsPEM,
/// or no verification at all when insecureSkipVerify is set.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTLS(const ClientSettings& s);

/// One connection attempt. stop() ends whatever step runs at once by closing
/// the connection (closeConn) and abandoning a name resolution; a step whose
/// limit expires stops the attempt the same way and marks it timed out. Lives
/// in a shared_ptr; used on its executor only.
class ClientDial : public std::enable_shared_from_this<ClientDial> {
public:
    ClientDial(const boost::asio::any_io_executor& ex, ClientSettings s, std::function<void()> closeConn);

    /// Stops the attempt; idempotent, and a no-op after finish().
    void stop();
    /// Stops the attempt (on the executor) when ctx ends, while the registration lives.
    base::Registration stopWhenDone(const base::Context& ctx);
    /// Starts the limit of the caller's own step, such as waiting for an answer.
    void phase(base::Duration limit);
    /// Ends the current step's limit.
    void endPhase();
    /// The attempt is over (either way): later stops and limits do nothing.
    void finish();
    bool stopped() const { return stopped_; }
    /// True once a step's own limit stopped the attempt.
    bool timedOut() const { return timedOut_; }
    const ClientSettings& settings() const { return s_; }

    /// Resolves host and port and connects sock to the first address that
    /// answers, then turns on no-delay and keep-alive. viaProxy says that host
    /// is a proxy. Errors: "dial tcp: lookup HOST: …", "dial tcp ADDR: …" and
    /// "dial tcp ADDR: i/o timeout", each after "proxyconnect tcp: " via a proxy.
    boost::asio::awaitable<base::Result<void>> connect(boost::asio::ip::tcp::socket& sock, std::string host,
                                                       std::string port, bool viaProxy);
    /// Asks the proxy on sock for a tunnel to the target (CONNECT).
    boost::asio::awaitable<base::Result<void>> tunnel(boost::asio::ip::tcp::socket& sock, const ProxyURL& proxy,
                                                      const ClientTarget& t, std::string_view userAgent);
    /// The TLS client handshake: SNI for host names, the host check unless
    /// verification is off. Errors: "TLS handshake timeout", "tls: failed to
    /// verify certificate: …", "tls handshake: …".
    boost::asio::awaitable<base::Result<void>> handshake(TlsStream& tls, const ClientTarget& t);

private:
    boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>>
    resolve(std::string host, std::string port);

    boost::asio::any_io_executor ex_;
    ClientSettings s_;
    std::function<void()> closeConn_;
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
    base::Signal wake_;  // notified when a resolution is done or the attempt stops
    boost::asio::steady_timer phaseTimer_;
    bool stopped_ = false;
    bool timedOut_ = false;
    bool finished_ = false;
};

}  // namespace halvarin::wsock
