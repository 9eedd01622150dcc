#pragma once
// One session of the agent with one tunnel server: the transport, the
// control stream, the live routes and the tasks that run while it is online.
//
// Threading: a session lives on the run's executor; its tasks, timers and
// callbacks all run on that one thread. `mu` still guards the maps (the
// agent's mutex and `mu` are never held together), so that what the tasks
// share stays plain to read and safe if the executor ever grows threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/async_sync.h"
#include "agent/broker.h"
#include "agent/route.h"
#include "agent/session_host.h"
#include "agent/tunnel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "mux/session.h"
#include "proto/messages.h"
#include "wsock/conn_set.h"
#include "wsock/dial.h"
#include "wsock/websocket.h"

namespace halvarin::agent {

class dataConn;

/// "connection to the server was lost"
extern const base::Error errConnectionLost;
/// "session ended": the cause a teardown gives the session context.
extern const base::Error errSessionEnded;

/// True when err is, or wraps, a deadline or a network or multiplexer timeout.
bool isTimeout(const base::Error& err);
/// errConnectionLost for a lost connection (multiplexer shutdown, stream
/// closed, reset, end of stream); otherwise err unchanged.
base::Error friendlyNetErr(const base::Error& err);

/// The retry state of one tunnel that failed in this session.
struct retry {
    base::Duration delay{0};  ///< Base delay of the next retry.
    std::shared_ptr<boost::asio::steady_timer> timer;  ///< The pending retry, or null.
};

/// One session. Made by `start` once the connection is dialed; run once.
/// Held by shared_ptr: every task and timer of the session keeps it alive.
class session : public std::enable_shared_from_this<session> {
public:
    session(sessionHost& host, boost::asio::any_io_executor ex, base::Context runCtx);
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    /// Starts the multiplexer over a dialed connection; the session that owns
    /// it, or the error (the connection is closed then).
    static base::Result<std::shared_ptr<session>> start(sessionHost& host, boost::asio::any_io_executor ex,
                                                        base::Context runCtx, wsock::DialResult dialed,
                                                        dialTarget target, const mux::Settings& muxSettings);
    /// The whole life of a started session: handshake, online, tunnel
    /// requests, the wait for its end, and the teardown. How long it was
    /// online and why it ended.
    boost::asio::awaitable<std::pair<base::Duration, base::Error>> run(proto::Auth auth);

    /// The session's executor; every task, timer and callback of it runs there.
    const boost::asio::any_io_executor& executor() const { return ex; }
    /// Ends when the session ends; its first cause is the end reason.
    const base::Context& context() const { return ctx; }
    /// The error log of the routes' HTTP servers.
    LineLogger httpErrorLog() const;

private:
    friend struct SessionTestPeer;

    // ---- the steps of run (session.cpp) ----
    /// Stopping the run during the handshake closes the transport at once.
    boost::asio::awaitable<base::Result<proto::AuthResp>> handshakeOrStop(proto::Auth auth);
    /// Runs close (the transport's) as a task of its own, for a stop during
    /// the handshake. However it ends, whoever waits for the close (the
    /// teardown) is released; a failure is logged.
    void closeOnStop(boost::asio::awaitable<void> close);
    /// Goes online and starts the control, accept and ping loops.
    void goOnline(const proto::AuthResp& resp);
    /// Requests every tunnel that has not failed for good.
    boost::asio::awaitable<void> requestTunnels();
    /// Waits for the first of: the multiplexer ending, the session ending, the run ending; why it ended.
    boost::asio::awaitable<base::Error> waitForEnd();

    /// Ends the session with err as its cause (the first cause wins).
    void fail(base::Error err);
    /// With mu held: fires the changed signal and installs a fresh one.
    void notifyLocked();
    /// Starts a task on the session's executor, counted in g; the session
    /// stays alive until the task ends. task must not refer to temporaries
    /// (a member coroutine with parameters taken by value).
    void spawn(waitGroup& g, boost::asio::awaitable<void> task);

    // ---- establishment and teardown (session.cpp) ----
    boost::asio::awaitable<base::Result<proto::AuthResp>> handshake(proto::Auth auth);
    boost::asio::awaitable<void> pingLoop();
    /// Closes the multiplexer and the connection, once; a second call waits for the first.
    boost::asio::awaitable<void> closeTransport();
    boost::asio::awaitable<void> teardown();

    // ---- tunnel requests and the control loop (control.cpp) ----
    /// Writes one control message under ctrlMu with a 15 s write deadline.
    boost::asio::awaitable<base::Error> send(std::string_view type, const proto::TunnelReq& payload);
    boost::asio::awaitable<void> requestTunnel(tunnel& t);
    boost::asio::awaitable<void> controlLoop();
    void handleTunnelResp(const proto::TunnelResp& resp);
    void tunnelUp(tunnel& t, const proto::TunnelResp& resp);
    void tunnelFailed(tunnel& t, const std::string& code, const std::string& message);
    void scheduleRetry(tunnel& t);
    /// Waits for a retry timer and requests the tunnel again, unless the timer was stopped.
    boost::asio::awaitable<void> retryAfter(std::shared_ptr<boost::asio::steady_timer> timer, tunnel* t);
    /// Runs the server of an HTTP route until it is closed.
    boost::asio::awaitable<void> serveRoute(std::shared_ptr<route> r);
    void handleTunnelClosed(const std::string& tunnelID, const std::string& reason);
    void handleNotice(const proto::Notice& n);

    // ---- data streams (data_streams.cpp) ----
    /// Takes the data streams the server opens until the multiplexer stops accepting.
    boost::asio::awaitable<void> acceptLoop();
    /// Serves one accepted data stream; counted in dataWG by acceptLoop.
    boost::asio::awaitable<void> handleStream(mux::Stream stream);
    /// The live route of a tunnel id, waiting up to 3 s while requests are pending.
    boost::asio::awaitable<std::shared_ptr<route>> lookupRoute(std::string tunnelID);

    // ---- TCP forwarding (tcp_forward.cpp) ----
    /// Connects c to the tunnel's local TCP service and copies both ways;
    /// returns when the forwarded connection has ended.
    boost::asio::awaitable<void> serveTCP(std::shared_ptr<route> r, std::shared_ptr<dataConn> c);

    sessionHost& a;
    boost::asio::any_io_executor ex;
    base::Context runCtx_;  ///< The run's context: its end ends the session.
    std::shared_ptr<wsock::WebSocket> ws;
    mux::Session ys;
    mux::Stream ctrl;  ///< The control stream; set by the handshake, before the tasks start.
    std::shared_ptr<wsock::ConnSet> raw;
    base::Context ctx;     ///< Ends when the session ends; its first cause is the end reason.
    base::Context netCtx;  ///< The WebSocket byte stream runs under it (cancelling it is netCancel).
    dialTarget target;
    asyncMutex ctrlMu;  ///< Serialises writers of the control stream.

    std::mutex mu;  ///< Guards the fields below.
    bool closing = false;  ///< Set by teardown: no request, route or retry is registered afterwards.
    std::map<std::string, std::shared_ptr<route>> routes;  ///< Tunnel id → live route.
    std::map<std::string, tunnel*> pending;                ///< Request id → tunnel, not yet answered.
    std::map<tunnel*, retry> retries;
    std::shared_ptr<oneShot> changed;  ///< Fired and replaced whenever routes or pending change.
    std::map<tunnel*, std::shared_ptr<route>> byTunnel;

    waitGroup wg;      ///< Control, accept and ping loops, HTTP route servers, retry timers.
    waitGroup dataWG;  ///< One entry per data stream being handled.

    bool closeStarted_ = false;
    std::shared_ptr<oneShot> closeDone_;
};

}  // namespace halvarin::agent
