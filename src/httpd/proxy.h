#pragma once
// The reverse proxy and the client transport beneath it: keep-alive pooling
// to the upstream server, plain TCP or TLS, HTTP/1.1 only, bodies streamed
// and flushed as they arrive, protocol upgrades spliced after a 101.

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "httpd/header.h"

namespace halvarin::httpd {

/// What went wrong on the way to the upstream server.
enum class ProxyErrorKind {
    Other,
    ConnectionRefused,  ///< nothing listens there ("connection refused")
    DNS,                ///< the name did not resolve ("no such host")
    Timeout,            ///< connect, TLS handshake or I/O timed out ("i/o timeout")
    NotTLS,             ///< an https target answered without TLS ("first record does not look like a TLS handshake")
    Certificate,        ///< certificate verification failed ("x509: ...")
    MalformedResponse,  ///< an http target answered with bytes that are not HTTP, e.g. TLS ("malformed HTTP response")
    ConnectionClosed,   ///< the connection ended or was reset before a complete answer ("EOF", "connection reset")
    Canceled,           ///< the request's context ended
    Protocol,           ///< an answer that breaks the protocol (bad head, bad upgrade, bad chunking)
    HeadTooLarge,       ///< the answer's head is larger than the transport accepts
};

/// True for the kinds of failure that come after the upstream server
/// answered: it was reached, but its answer could not be passed on.
bool answeredButUnusable(ProxyErrorKind k);

/// The error record of proxy and transport failures. Its text names the
/// operation and the cause, in the common wording: "dial tcp 127.0.0.1:3000:
/// connect: connection refused", "tls: failed to verify certificate: x509:
/// certificate signed by unknown authority", "dial tcp: lookup nohost: no such host".
class ProxyError final : public base::ErrorRep {
public:
    ProxyError(ProxyErrorKind kind, std::string text, boost::system::error_code code = {})
        : kind_(kind), text_(std::move(text)), code_(code) {}
    std::string text() const override { return text_; }
    ProxyErrorKind kind() const { return kind_; }
    /// The system or TLS error beneath, when there is one.
    boost::system::error_code code() const { return code_; }
    bool timeout() const { return kind_ == ProxyErrorKind::Timeout; }

private:
    ProxyErrorKind kind_;
    std::string text_;
    boost::system::error_code code_;
};

/// The kind of err's ProxyError, or Other when it holds none.
ProxyErrorKind proxyErrorKind(const base::Error& err);

/// Settings of a Transport (defaults: the local-server transport's).
struct TransportOptions {
    std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds keepAlivePeriod = std::chrono::seconds(30);
    /// Delay before the other address family is tried in parallel.
    std::chrono::nanoseconds fallbackDelay = std::chrono::milliseconds(50);
    /// Verify certificates of https targets; otherwise any certificate is accepted.
    bool verifyTLS = false;
    /// Extra trusted roots (PEM file) for verification; the system's roots are always used.
    std::string caFile;
    std::size_t maxIdlePerHost = 64;
    std::size_t maxIdle = 100;
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
    std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds expectContinueTimeout = std::chrono::seconds(1);
    /// Zero: no limit.
    std::chrono::nanoseconds responseHeaderTimeout{0};
    /// Largest response head accepted (status line, fields and the blank line).
    std::size_t maxResponseHeaderBytes = 1 << 20;
};

/// Client connections to upstream servers with a keep-alive pool. Shared by
/// every request of a tunnel; use it from one thread (the I/O thread).
/// Pooled connections belong to the executor that opened them.
class Transport {
public:
    explicit Transport(TransportOptions opts = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    const TransportOptions& options() const;
    /// Closes every idle connection.
    void closeIdleConnections();
    /// Idle connections in the pool.
    std::size_t idleConnections() const;
    /// Connections opened so far.
    std::uint64_t dials() const;
    /// Runs on the I/O thread each time the number of idle connections
    /// changes, with the new number; an empty function removes it.
    void onIdleChange(std::function<void(std::size_t)> f);

    struct Impl;
    std::shared_ptr<Impl> impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

/// The request the proxy sends upstream, for the rewrite hook to change.
struct ProxyRequest {
    std::string scheme = "http";  ///< "http" or "https"
    std::string host;             ///< host:port (or host) to connect to; also the TLS server name
    std::string target;           ///< request target: the incoming path and raw query, unchanged
    std::string hostHeader;       ///< the Host field to send (the incoming Host unless changed)
    /// Fields to send: the incoming ones without hop-by-hop fields and without
    /// Forwarded, X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto.
    Header header;
};

/// Settings of the reverse proxy.
struct ReverseProxyOptions {
    std::shared_ptr<Transport> transport;
    /// Sets where the request goes and what it carries; may be empty.
    std::function<void(ProxyRequest& out, const Request& in)> rewrite;
    /// Answers when the upstream round trip fails before anything of the
    /// response was written; empty: log and answer 502 with no body.
    std::function<asio::awaitable<void>(ResponseWriter&, Request&, base::Error)> errorHandler;
    /// Lines about failures the client cannot be told about; may be empty.
    std::function<void(std::string_view)> errorLog;
    /// Size of the copy buffers.
    std::size_t bufferSize = 32 * 1024;
};

/// The reverse proxy handler. A failure after the response head went out
/// ends the response with ResponseWriter::abort().
Handler newReverseProxy(ReverseProxyOptions opts);

}  // namespace halvarin::httpd
