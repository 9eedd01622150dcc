#pragma once
// The server's inner parts, shared by its source files. Everything here runs
// on the server's one I/O thread, except the members marked as locked, which
// the test API reads and writes from other threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/coro.h"
#include "mux/session.h"
#include "proto/messages.h"
#include "server/conn_lists.h"
#include "server/conn_text.h"
#include "server/credentials.h"
#include "server/http_framing.h"
#include "server/naming.h"
#include "server/server.h"
#include "wsock/tls_stream.h"
#include "wsock/websocket.h"

namespace halvarin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// TLS on the listeners: our stream that batches records (far fewer system calls than Asio's).
using SslStream = wsock::TlsStream;

class AgentSession;

/// A wake-up for coroutines on the I/O thread: waiters re-check their
/// condition after every notify().
using Event = base::Signal;

/// One live tunnel.
struct Tunnel {
    std::string id;
    std::string name;
    std::string proto;
    std::string host;  ///< HTTP tunnels: the routed host name
    int port = 0;      ///< TCP tunnels: the public port
    std::string publicURL;
    std::vector<std::string> basicAuth;
    std::weak_ptr<AgentSession> session;
    std::string sessionID;
    std::unique_ptr<tcp::acceptor> acceptor;  ///< TCP tunnels
    /// Public connections to end when the tunnel goes.
    HookList conns;
    /// Public connections holding a place under maxConnsPerTunnel.
    std::size_t slotsTaken = 0;
    bool closed = false;
};

/// A place under a connection limit, given back when the slot goes.
class ConnSlot {
public:
    ConnSlot() = default;
    ConnSlot(std::size_t* count, std::function<void()> onRelease) : count_(count), onRelease_(std::move(onRelease)) {}
    /// A place counted in an object the slot keeps alive until it is released.
    ConnSlot(std::size_t* count, std::shared_ptr<void> owner) : count_(count), owner_(std::move(owner)) {}
    ConnSlot(ConnSlot&& o) noexcept
        : count_(std::exchange(o.count_, nullptr)), onRelease_(std::move(o.onRelease_)), owner_(std::move(o.owner_)) {}
    ConnSlot& operator=(ConnSlot&& o) noexcept {
        if (this != &o) {
            release();
            count_ = std::exchange(o.count_, nullptr);
            onRelease_ = std::move(o.onRelease_);
            owner_ = std::move(o.owner_);
        }
        return *this;
    }
    ~ConnSlot() { release(); }
    explicit operator bool() const { return count_ != nullptr; }
    void release() {
        if (!count_) return;
        --*count_;
        count_ = nullptr;
        if (onRelease_) {
            auto f = std::move(onRelease_);
            onRelease_ = nullptr;
            f();
        }
        owner_.reset();  // after the count it holds
    }

private:
    std::size_t* count_ = nullptr;
    std::function<void()> onRelease_;
    std::shared_ptr<void> owner_;
};

/// The size of the buffers public connections read into.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;

/// What the front door hands to the public side with an HTTP connection.
struct FirstRequest {
    std::string buf;                      ///< the bytes read, the first head at the front
    RequestHead* head = nullptr;          ///< that head, parsed (taken over, left empty)
    std::size_t used = 0;                 ///< its length
    std::shared_ptr<Tunnel> tunnel;       ///< the tunnel its Host names
    std::unique_ptr<char[]> readBuffer;   ///< the front door's read buffer (kReadBufferSize bytes)
};

/// Which listener a connection came in on.
enum class ListenerRole { Main, TLS, PublicOnly };

class ServerImpl {
public:
    explicit ServerImpl(Options opts);
    ~ServerImpl();

    base::Result<Addresses> start();
    void stop();
    bool running() const;

    // ---- used by the parts of the server, on the I/O thread ----
    const Options& opts() const { return opts_; }
    const base::Logger& log() const { return opts_.logger; }
    asio::any_io_executor executor() { return ioc_->get_executor(); }
    Credentials& credentials() { return *creds_; }
    bool stopping() const { return stopping_; }

    /// Starts a task on the I/O thread; stop() waits for every task.
    void spawn(asio::awaitable<void> task, const char* what);
    /// Registers something to close on stop(), for as long as the hook lives.
    void addCloser(Hook& h, std::function<void()> fn) { h.add(closers_, std::move(fn)); }
    /// The list of time limits of length d, made on first use.
    TimeoutList& timeouts(base::Duration d);
    std::uint64_t nextID() { return ++idCounter_; }

    /// A read buffer of kReadBufferSize bytes (its contents undefined): one
    /// a finished connection gave back, or a new one. Connections come and go
    /// by the thousand a second; their buffers need not.
    std::unique_ptr<char[]> takeReadBuffer();
    /// Gives a buffer from takeReadBuffer back; a few are kept for the next
    /// connections, the rest freed.
    void returnReadBuffer(std::unique_ptr<char[]> b);

    // listeners and the front door (front.cpp)
    base::Result<void> bindListeners();
    void spawnListeners();
    asio::awaitable<void> acceptLoop(tcp::acceptor& a, ListenerRole role);
    asio::awaitable<void> serveConnection(tcp::socket sock, ListenerRole role, tcp::endpoint remote);
    /// Turns away a connection past maxPublicConns: 503 on plain listeners, closed on TLS.
    asio::awaitable<void> refuseBusy(tcp::socket sock, ListenerRole role);

    // connection limits (front.cpp)
    /// A place under maxPublicConns; empty (and counted as a refusal) when the limit is reached.
    ConnSlot publicSlot();
    /// A place under maxConnsPerTunnel for `t`; empty when the tunnel is full.
    ConnSlot tunnelSlot(const std::shared_ptr<Tunnel>& t);
    /// Notes a connection turned away by a limit: one warning per burst, not per connection.
    void limitReached(const std::string& scope, std::uint32_t limit);
    /// Notes a public connection closed for not sending a complete request
    /// head in time: one line per burst, not per connection.
    void headerTimedOut(const tcp::endpoint& remote);
    /// Counts an event under `key`; true when it begins a new burst, with the
    /// previous burst's count in `previous`.
    bool burstBegins(const std::string& key, std::uint64_t& previous);

    // the public side (public_side.cpp)
    /// Carries an HTTP connection from its first request on.
    template <class S>
    asio::awaitable<void> proxyHTTP(S& s, FirstRequest first, bool tls, tcp::endpoint remote);
    asio::awaitable<void> tcpAcceptLoop(std::shared_ptr<Tunnel> t);
    asio::awaitable<void> serveTCP(tcp::socket sock, std::shared_ptr<Tunnel> t, tcp::endpoint remote);
    std::shared_ptr<Tunnel> tunnelForHost(const std::string& host) const;
    /// Logs a public request answered here instead of by an agent, with the reason.
    void logRefused(int status, std::string_view reason, const tcp::endpoint& remote, std::string_view host) const;

    // sessions and tunnels (agent_session.cpp)
    asio::awaitable<void> runSession(std::shared_ptr<wsock::WebSocket> ws, std::string remote, bool tls);
    /// Creates a tunnel for `req` on `s`, or says why not.
    std::optional<Refusal> createTunnel(const std::shared_ptr<AgentSession>& s, const proto::TunnelReq& req,
                                        proto::TunnelResp& resp);
    /// Forgets a tunnel: its names, its listener and its public connections.
    void removeTunnel(const std::shared_ptr<Tunnel>& t);
    std::string publicHTTPURL(const std::string& host) const;
    void sessionOnline(const std::shared_ptr<AgentSession>& s);
    void sessionGone(AgentSession& s);

    // scripts (locked)
    Reply nextAuthReply();
    Reply nextTunnelReply(const std::string& name);
    BrokerReply nextBrokerReply();

    // observation (locked)
    template <class F>
    void observe(F&& f) {
        {
            std::lock_guard lk(obsMu_);
            f();
            ++obsVersion_;
        }
        obsCv_.notify_all();
    }
    void observeTunnels();  ///< republishes the tunnel list
    Counters counters_;
    std::map<std::uint64_t, SessionInfo> sessionInfo_;
    std::vector<TunnelInfo> tunnelInfo_;
    std::vector<proto::Auth> authsSeen_;
    std::vector<std::pair<std::string, proto::BrokerRequest>> brokerSeen_;

    // the test API's entry points
    void runOnIO(std::function<void()> fn);
    std::vector<std::shared_ptr<AgentSession>> sessionsFor(const std::string& id);

    Options opts_;
    mutable std::mutex obsMu_;
    mutable std::condition_variable obsCv_;
    std::uint64_t obsVersion_ = 0;

    std::mutex scriptMu_;
    std::deque<Reply> authQueue_;
    Reply authDefault_;
    std::deque<Reply> tunnelQueue_;
    Reply tunnelDefault_;
    std::deque<BrokerReply> brokerQueue_;
    BrokerReply brokerDefault_;

    // Declared before the I/O context: connections destroyed with it give their buffers back here.
    std::vector<std::unique_ptr<char[]>> spareBuffers_;

    mutable std::mutex runMu_;  ///< guards start/stop and the fields below it
    std::unique_ptr<asio::io_context> ioc_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    bool running_ = false;
    Addresses addrs_;
    std::string certPEM_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<std::uint16_t> boundPorts_[3];  ///< main, TLS, public: reused after a restart

    // I/O-thread state
    std::unique_ptr<Credentials> creds_;
    NamingPolicy naming_;
    std::unique_ptr<tcp::acceptor> listeners_[3];
    std::map<std::uint64_t, std::shared_ptr<AgentSession>> sessions_;
    std::unordered_map<std::string, std::shared_ptr<Tunnel>> byID_;
    std::unordered_map<std::string, std::shared_ptr<Tunnel>> byHost_;
    HookList closers_;
    // Made with the I/O context's executor; gone before it is.
    std::vector<std::unique_ptr<TimeoutList>> timeoutLists_;
    std::uint64_t idCounter_ = 0;
    std::size_t publicOpen_ = 0;  ///< places taken under maxPublicConns
    struct LimitBurst {
        std::chrono::steady_clock::time_point last{};
        std::uint64_t refused = 0;
    };
    std::unordered_map<std::string, LimitBurst> limitBursts_;  ///< by scope
    std::size_t tasks_ = 0;
    bool stopping_ = false;
    std::function<void()> onIdle_;  ///< set by stop(): called when the last task ends
};

/// A control session with one agent.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    AgentSession(ServerImpl& srv, std::uint64_t key, std::shared_ptr<wsock::WebSocket> ws, std::string remote,
                 bool tls);

    asio::awaitable<void> run();

    std::uint64_t key() const { return key_; }
    const std::string& id() const { return id_; }
    const std::string& mode() const { return mode_; }
    bool online() const { return online_; }
    std::size_t streamCount() const { return mux_.numStreams(); }

    /// Queues one complete control frame.
    void sendFrame(std::string frame);
    /// Test API actions.
    void drop();
    void halfClose();
    void goAway();
    /// Opens a data stream, completing with (error_code, mux::Stream); the
    /// caller keeps the session alive until then and writes the header frame first.
    template <class Token>
    auto asyncOpenStream(Token&& token) {
        return mux_.async_open(std::forward<Token>(token));
    }
    /// Sends "tunnel_closed" and forgets the tunnel.
    void closeTunnel(const std::shared_ptr<Tunnel>& t, const std::string& reason);

    std::map<std::string, std::shared_ptr<Tunnel>> tunnels;  ///< by id
    std::string lastTunnelID;

private:
    asio::awaitable<void> writer();
    asio::awaitable<void> strayStreams();
    asio::awaitable<void> controlLoop();
    asio::awaitable<void> handleTunnelReq(proto::TunnelReq req, Reply r);
    /// Carries out a scripted answer other than Normal and Refuse; false when
    /// nothing more should be read from this session.
    bool act(const Reply& r);
    asio::awaitable<void> sleepOrEnd(base::Duration d);
    asio::awaitable<void> waitEnded(base::Duration limit);
    void end(const std::string& why);

    ServerImpl& srv_;
    std::uint64_t key_;
    std::shared_ptr<wsock::WebSocket> ws_;
    std::string remote_;
    bool tls_;
    std::string id_;
    std::string mode_;
    mux::Session mux_;
    mux::Stream ctrl_;
    bool muxStarted_ = false;
    bool online_ = false;
    bool ended_ = false;
    std::string endReason_;
    std::deque<std::string> outq_;
    bool writing_ = false;
    std::uint32_t strays_ = 0;
};


}  // namespace halvarin::server
