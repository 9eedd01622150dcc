#pragma once
// halvarin-server as a library: the tunnel endpoint (ws and wss), the broker,
// the public HTTP and TCP sides, and a test API that scripts misbehaviour.
//
// A Server runs its own I/O thread between start() and stop(). Every member
// function is safe to call from any thread except that thread itself (the
// callbacks of waitUntil's predicate included: they run on the caller's thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "mux/config.h"
#include "proto/messages.h"

namespace halvarin::server {

/// The account every accepted credential belongs to, with the server's default plan.
proto::AccountInfo defaultAccount();

/// Settings of one server.
struct Options {
    /// Plain listener: the ws tunnel endpoint "/_halvarin/tunnel", the broker
    /// "/api/v1/agent/connect" and public HTTP for requests whose Host names a
    /// tunnel. "host:port"; port 0 picks a free port; empty turns it off.
    std::string listen = "127.0.0.1:0";
    /// TLS listener with the same three roles (wss, https). Empty turns it off.
    std::string tlsListen;
    /// An extra plain listener for public HTTP only. Empty: none.
    std::string publicListen;
    /// Certificate chain and key (PEM files) of the TLS listener. When both are
    /// empty (and no PEM text is given) a self-signed certificate is generated.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    /// The same as PEM text, for in-process use; takes precedence over the files.
    std::string tlsCertPEM;
    std::string tlsKeyPEM;

    /// Tunnel host names are NAME.baseDomain.
    std::string baseDomain = "localhost";
    /// Address the TCP tunnels' listeners bind to.
    std::string tcpBind = "127.0.0.1";
    /// Host shown in TCP tunnels' public URLs (tcp://HOST:PORT); empty: tcpBind.
    std::string tcpHost;
    /// Port shown in HTTP tunnels' public URLs; 0: the port public HTTP is served on.
    std::uint16_t publicPort = 0;

    /// Authtokens accepted in "auth" and, as bearer credentials, by the broker.
    std::vector<std::string> authtokens;
    /// API keys accepted by the broker only (never by the tunnel endpoint).
    std::vector<std::string> apiKeys;
    /// Serve the broker endpoint.
    bool broker = true;
    /// Subdomains the account has reserved: it may use them even where the label
    /// is otherwise kept back (www, api, ...: refused with "subdomain_not_reserved").
    std::vector<std::string> reservedSubdomains;
    /// Custom host names verified for the account; others are refused.
    std::vector<std::string> customHostnames;
    /// Allow TCP tunnels ("tcp_not_allowed" otherwise).
    bool allowTCP = true;
    /// The account and plan reported in "auth_resp" and by the broker. The
    /// limits max_tunnels and max_tcp_tunnels are enforced per session when
    /// positive, max_custom_domains when zero forbids custom host names.
    proto::AccountInfo account = defaultAccount();

    /// This server's identity in broker answers (the resume proof's audience).
    std::string serverID = "srv-local-1";
    std::string serverName = "local";
    std::string region = "local";
    /// Lifetime of the tickets and resume credentials the broker issues.
    base::Duration ticketTTL = std::chrono::seconds(60);
    base::Duration resumeTTL = std::chrono::hours(1);
    /// A resume proof's time may differ this much from the server's clock.
    base::Duration proofWindow = std::chrono::minutes(5);
    /// How long a new session may take to send "auth".
    base::Duration authTimeout = std::chrono::seconds(15);
    /// Reading a request head (public side, broker, upgrade) and the TLS handshake.
    /// On a kept-alive connection the time for a later head runs from its first byte.
    base::Duration headerTimeout = std::chrono::seconds(30);
    /// A kept-alive public HTTP connection with nothing in flight is closed after this long.
    base::Duration idleTimeout = std::chrono::seconds(120);
    /// Public connections at once: HTTP connections on the listeners whose first
    /// request has not made them an agent session, and TCP tunnel connections.
    /// Excess HTTP connections get 503, excess TCP connections are refused. 0: no limit.
    std::uint32_t maxPublicConns = 4096;
    /// Public connections tied to one tunnel at once (those waiting for their data
    /// stream included); the same answers past it. 0: no limit.
    std::uint32_t maxConnsPerTunnel = 1024;

    /// The multiplexer's settings in the server role (the agent's values by default).
    mux::Config mux = defaultMuxConfig();
    /// Streams an agent may open besides its control stream before its session is ended.
    std::uint32_t maxStrayStreams = 8;

    /// Structured logs of sessions, tunnels and public connections.
    base::Logger logger;

    /// The multiplexer settings mirrored from the agent.
    static mux::Config defaultMuxConfig();
};

/// One bound listener.
struct Endpoint {
    std::string host;        ///< as bound ("127.0.0.1", "::1")
    std::uint16_t port = 0;  ///< 0 when the listener is off
    /// "host:port" ("[::1]:port" for IPv6); empty when off.
    std::string text() const;
};

/// Where a started server listens.
struct Addresses {
    Endpoint listen;
    Endpoint tlsListen;
    Endpoint publicListen;
    std::string tunnelURL;     ///< "ws://HOST:PORT/_halvarin/tunnel" (empty when off)
    std::string tlsTunnelURL;  ///< "wss://HOST:PORT/_halvarin/tunnel"
    std::string brokerURL;     ///< "http://HOST:PORT/api/v1/agent/connect"
    std::string tlsBrokerURL;  ///< "https://HOST:PORT/api/v1/agent/connect"
    /// The port public HTTP is served on (publicListen, else listen, else tlsListen).
    std::uint16_t publicHTTPPort = 0;
};

/// A scripted answer to one "auth" or "tunnel_req" (test API).
struct Reply {
    enum class Kind {
        Normal,     ///< the server's own answer
        Refuse,     ///< "ok" false (auth) or a failed "tunnel_resp" with `code` and `text`
        Never,      ///< no answer; the session stays open
        Drop,       ///< the connection is dropped at once, without a close handshake
        HalfClose,  ///< the server half-closes the control stream (FIN) instead of answering
        GoAway,     ///< go away instead of answering: code 0 is sent as such (no new streams);
                    ///< any other `goAwayCode` ends the session by dropping the connection
        Message,    ///< a message of `type` with the raw JSON `payload` instead of the answer
        ReuseID,    ///< tunnel_req only: succeeds with the id of the session's previous tunnel
    };
    Kind kind = Kind::Normal;
    std::string code;          ///< Refuse: "error_code"
    std::string text;          ///< Refuse: "error"
    base::Duration delay{0};   ///< act this much later (Normal and Refuse included)
    std::string type;          ///< Message: the message type (any text, "" included)
    std::string payload;       ///< Message: JSON text; empty sends no "payload" key
    std::uint32_t goAwayCode = 0;
    std::string tunnelName;    ///< tunnel_req only: applies to this tunnel name; empty: any

    static Reply normal() { return {}; }
    static Reply refuse(std::string code, std::string text = {});
    static Reply late(base::Duration d);
    static Reply never();
    static Reply drop();
    static Reply halfClose();
    static Reply goAway(std::uint32_t code);
    static Reply message(std::string type, std::string payloadJSON = {});
    static Reply reuseID();
};

/// A scripted broker answer (test API).
struct BrokerReply {
    /// 0: the server's own answer (success or its own refusal). Otherwise this
    /// status with `body` as it stands.
    int status = 0;
    std::string body;
    /// "Retry-After" value; empty sends none.
    std::string retryAfter;
    /// Send "X-Halvarin-Broker".
    bool brokerHeader = true;
    /// Answer this much later.
    base::Duration delay{0};
    /// Own answers only: replaces "url" (an empty text sends "url": "").
    std::optional<std::string> url;
    /// Own answers only: issue a resume credential when the request has a client key.
    bool resume = true;
};

/// One agent session as the server saw it.
struct SessionInfo {
    std::string id;        ///< "sess_..." (empty before auth succeeded)
    std::string remote;    ///< the agent's address, "ip:port"
    std::string mode;      ///< "authtoken", "ticket" or "resume"; empty before auth
    bool tls = false;      ///< arrived over wss
    bool online = false;   ///< authenticated and not yet ended
    proto::Auth auth;      ///< the "auth" it sent
    std::vector<std::string> tunnelIDs;
};

/// One live tunnel.
struct TunnelInfo {
    std::string id;
    std::string sessionID;
    std::string name;
    std::string proto;      ///< "http" or "tcp"
    std::string publicURL;
    std::string hostname;   ///< HTTP tunnels
    int remotePort = 0;     ///< TCP tunnels
    std::vector<std::string> basicAuth;
};

/// Running totals since the Server object was made.
struct Counters {
    std::uint64_t connections = 0;    ///< accepted on the main and TLS listeners
    std::uint64_t sessions = 0;       ///< WebSocket sessions started
    std::uint64_t auths = 0;          ///< "auth" messages received
    std::uint64_t authOK = 0;         ///< sessions accepted
    std::uint64_t tunnelReqs = 0;     ///< "tunnel_req" messages received
    std::uint64_t brokerCalls = 0;    ///< broker requests answered
    std::uint64_t publicHTTP = 0;     ///< public HTTP connections routed to a tunnel
    std::uint64_t publicTCP = 0;      ///< public TCP connections accepted
    std::uint64_t streamsOpened = 0;  ///< data streams opened to agents
    std::uint64_t limitRefusals = 0;  ///< public connections turned away by a connection limit
    std::uint64_t publicOpen = 0;     ///< public connections open now (under maxPublicConns)
};

class ServerImpl;

/// halvarin-server in-process.
class Server {
public:
    explicit Server(Options opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds the listeners and starts the I/O thread. After a stop(), binds the
    /// same ports again. Fails when a listener cannot be bound or the TLS
    /// certificate cannot be loaded.
    base::Result<Addresses> start();
    /// Closes the listeners and every connection and session, and joins the
    /// I/O thread. Live tunnels are forgotten. Idempotent.
    void stop();
    bool running() const;
    /// The addresses of the last successful start.
    Addresses addresses() const;
    /// The TLS certificate in use (PEM), for clients that must trust it; empty
    /// before the first start or without a TLS listener.
    std::string certificatePEM() const;
    /// The options the server was made with.
    const Options& options() const;

    // ---- test API: scripts (they also apply to sessions already online) ----
    /// Answers for the next "auth" messages, in order; then the default.
    void scriptAuth(std::vector<Reply> next);
    void setAuthDefault(Reply r);
    /// Answers for the next "tunnel_req" messages (of the named tunnel where a
    /// Reply names one), in order; then the default.
    void scriptTunnel(std::vector<Reply> next);
    void setTunnelDefault(Reply r);
    /// Answers for the next broker requests, in order; then the default.
    void scriptBroker(std::vector<BrokerReply> next);
    void setBrokerDefault(BrokerReply r);
    /// Back to normal answers everywhere.
    void resetScripts();

    // ---- test API: actions on live sessions; an empty session id means every session ----
    /// Sends a "notice".
    void sendNotice(const proto::Notice& n, const std::string& sessionID = {});
    /// Sends any message: a type (known, unknown or empty) and a raw JSON payload (empty: none).
    void sendMessage(const std::string& type, const std::string& payloadJSON, const std::string& sessionID = {});
    /// Ends a live tunnel (by id or name) and sends "tunnel_closed"; false when none matched.
    bool closeTunnel(const std::string& tunnelIDOrName, const std::string& reason);
    /// Drops the connection without a close handshake.
    void dropSessions(const std::string& sessionID = {});
    /// Half-closes the control stream (the server's FIN).
    void halfCloseSessions(const std::string& sessionID = {});
    /// Go away: with code 0 the multiplexer sends go away (the agent may open no
    /// new streams); any other code ends the session by dropping the connection.
    void goAway(std::uint32_t code, const std::string& sessionID = {});

    // ---- test API: observation ----
    std::vector<SessionInfo> sessions() const;
    std::vector<TunnelInfo> tunnels() const;
    Counters counters() const;
    /// Streams open now on every agent session, control streams included.
    std::size_t openStreams() const;
    /// Every "auth" received, in order.
    std::vector<proto::Auth> auths() const;
    /// Every broker request body that decoded, in order, with its bearer credential.
    std::vector<std::pair<std::string, proto::BrokerRequest>> brokerRequests() const;
    /// Waits until pred() is true; pred is re-evaluated whenever the server's
    /// observable state changes. False on timeout.
    bool waitUntil(const std::function<bool()>& pred, base::Duration timeout) const;

private:
    std::unique_ptr<ServerImpl> impl_;
};

}  // namespace halvarin::server
