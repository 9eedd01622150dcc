// The WebSocket byte stream (client and server side) and the dial. This is
// the one file of the module that instantiates Beast's WebSocket templates.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <expected>
#include <type_traits>

#include "base/coro.h"
#include "base/text.h"
#include "wsock/accept.h"
#include "wsock/client_dial.h"
#include "wsock/detail.h"
#include "wsock/dial.h"
#include "wsock/tcp_stream.h"
#include "wsock/tls_stream.h"

namespace halvarin::wsock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using base::Error;
using base::Result;
using base::fail;
using boost::system::error_code;
using SslStream = ssl::stream<tcp::socket>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// ---------------------------------------------------------------------------
// The byte stream over one Beast WebSocket.

// What a client masks and hands on per write: one full TlsStream write with
// room for the largest frame header.
constexpr std::size_t kClientWriteBuffer = TlsStream::kMaxWrite - 14;

template <class Next>
class WsConn final : public WebSocket, public std::enable_shared_from_this<WsConn<Next>> {
public:
    template <class... Args>
    WsConn(std::shared_ptr<ssl::context> sslCtx, base::Duration closeTimeout, Args&&... nextArgs)
        : sslCtx_(std::move(sslCtx)),
          ws_(std::forward<Args>(nextArgs)...),
          ex_(ws_.get_executor()),
          closeTimer_(ws_.get_executor()),
          closeDone_(ws_.get_executor()),
          closeTimeout_(closeTimeout) {
        ws_.binary(true);
        ws_.auto_fragment(false);  // one write, one frame
        ws_.read_message_max(0);   // no limit: message boundaries mean nothing to us
        // A client masks what it sends in this buffer, one TLS write per
        // fill: big enough for a whole multiplexer batch, so the batch
        // leaves as one write of many records rather than four.
        ws_.write_buffer_bytes(kClientWriteBuffer);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) {
                closeFrameSeen_ = true;
                // Beast answers the close and then waits for the peer to drop
                // TCP; don't let a peer that never does hold the read forever.
                armCloseWatchdog();
            }
        });
    }

    websocket::stream<Next>& ws() { return ws_; }
    tcp::socket& lowest() { return beast::get_lowest_layer(ws_); }
    void setTls(std::shared_ptr<const TlsState> tls) { tls_ = std::move(tls); }

    // Closes the TCP connection; every pending operation fails. Executor only.
    void closeLowest() {
        error_code ec;
        lowest().close(ec);
    }

    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buf) override {
        auto self = this->shared_from_this();
        if (readErr_) co_return std::tuple{readErr_, std::size_t{0}};
        if (buf.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(buf, kAwait);
            if (!ec && ws_.got_text()) {
                readErr_ = makeWebSocketError(kTextMessage);
                co_await closeWith(websocket::close_code::unknown_data);  // 1003
                co_return std::tuple{readErr_, std::size_t{0}};
            }
            if (ec) {
                readErr_ = mapReadError(ec);
                if (!closeStarted_) {
                    // The stream is finished either way; release the socket now.
                    closeTimer_.cancel();
                    closeLowest();
                }
                if (n == 0) co_return std::tuple{readErr_, std::size_t{0}};
            }
            // Empty binary messages carry nothing; keep reading.
            if (n > 0) co_return std::tuple{error_code{}, n};
        }
    }

    asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
        auto self = this->shared_from_this();
        auto [ec, n] = co_await ws_.async_write(bufs, kAwait);
        co_return ec;
    }

    asio::awaitable<void> close() override { co_await closeWith(websocket::close_code::normal); }

    void abort() override {
        asio::post(ex_, [w = this->weak_from_this()] {
            if (auto s = w.lock()) s->closeLowest();
        });
    }

    asio::any_io_executor executor() override { return ex_; }

    void bindContext(const base::Context& ctx) override {
        ctxReg_ = ctx.onCancel([w = this->weak_from_this()] {
            if (auto s = w.lock()) s->abort();
        });
    }

    std::shared_ptr<const TlsState> tlsState() const override { return tls_; }

private:
    error_code mapReadError(error_code ec) {
        // After our own normal close the stream ends as asked, whatever the peer answered.
        if (closeStarted_ && closeCode_ == websocket::close_code::normal) return asio::error::eof;
        if (ec == websocket::error::closed || closeFrameSeen_) {
            auto code = ws_.reason().code;
            if (code == websocket::close_code::normal || code == websocket::close_code::going_away) {
                return asio::error::eof;
            }
            if (code == websocket::close_code::none) return makeWebSocketError(kNoStatusReceived);
            return makeWebSocketError(code);
        }
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return makeWebSocketError(kAbnormalClosure);
        return ec;
    }

    asio::awaitable<void> closeWith(websocket::close_code code) {
        auto self = this->shared_from_this();
        if (closeStarted_) {
            while (!closeFinished_) co_await closeDone_.wait();
            co_return;
        }
        closeStarted_ = true;
        closeCode_ = code;
        armCloseWatchdog();
        // With a control callback set, a read that finds the peer's close frame
        // already buffered steps out to the event loop holding Beast's read
        // block before it marks the frame seen. Should our close frame finish
        // writing in that gap, the close waits for the read block and the read
        // for the write block the close holds: neither ever completes, and no
        // socket operation is left for closing the socket to cancel. The close
        // arms its own watchdog and the peer's answer needs no callback, so drop
        // it before the close starts.
        ws_.control_callback();
        if (ws_.is_open()) co_await ws_.async_close(websocket::close_reason(code), kAwait);
        closeLowest();
        closeTimer_.cancel();
        closeFinished_ = true;
        closeDone_.notify();
    }

    void armCloseWatchdog() {
        if (watchdogArmed_) return;
        watchdogArmed_ = true;
        closeTimer_.expires_after(closeTimeout_);
        closeTimer_.async_wait([w = this->weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto s = w.lock()) s->closeLowest();
        });
    }

    std::shared_ptr<ssl::context> sslCtx_;  // the client's TLS settings; outlives ws_
    websocket::stream<Next> ws_;
    const asio::any_io_executor ex_;  // read from any thread by abort()
    asio::steady_timer closeTimer_;
    base::Signal closeDone_;  // notified once the close has finished
    base::Duration closeTimeout_;
    std::shared_ptr<const TlsState> tls_;
    base::Registration ctxReg_;
    error_code readErr_;
    websocket::close_code closeCode_ = websocket::close_code::none;
    bool closeStarted_ = false;
    bool closeFinished_ = false;
    bool closeFrameSeen_ = false;
    bool watchdogArmed_ = false;
};

// The entry of a dial's connection set: closing it aborts the connection.
class ConnCloser final : public RawConn {
public:
    explicit ConnCloser(std::weak_ptr<WebSocket> w) : w_(std::move(w)) {}
    void close() override {
        if (auto s = w_.lock()) s->abort();
    }

private:
    std::weak_ptr<WebSocket> w_;
};

// ---------------------------------------------------------------------------
// Dialing.

struct DialFailure {
    Error err;
    unsigned status = 0;     // the upgrade answer's status, when the server answered
    std::string statusText;  // "404 Not Found"
};

template <class Next>
asio::awaitable<std::expected<std::shared_ptr<WsConn<Next>>, DialFailure>> dialOver(const ClientTarget& t,
                                                                                   const DialOptions& o,
                                                                                   const base::Context& dctx,
                                                                                   ConnSet& conns) {
    constexpr bool kTls = std::is_same_v<Next, TlsStream>;
    using Out = std::expected<std::shared_ptr<WsConn<Next>>, DialFailure>;
    auto bad = [](Error e) {
        DialFailure f;
        f.err = std::move(e);
        return Out(std::unexpect, std::move(f));
    };
    auto ex = co_await asio::this_coro::executor;
    ClientSettings settings = o;  // the connection steps' part of the options

    std::shared_ptr<WsConn<Next>> conn;
    if constexpr (kTls) {
        auto tlsCtx = makeClientTLS(settings);
        if (!tlsCtx) co_return bad(tlsCtx.error());
        ssl::context& ref = **tlsCtx;
        conn = std::make_shared<WsConn<Next>>(std::move(*tlsCtx), o.closeTimeout, ex, ref);
    } else {
        conn = std::make_shared<WsConn<Next>>(nullptr, o.closeTimeout, ex);
    }
    auto dialer = std::make_shared<ClientDial>(ex, std::move(settings), [w = std::weak_ptr<WsConn<Next>>(conn)] {
        if (auto c = w.lock()) c->closeLowest();
    });
    base::Registration reg = dialer->stopWhenDone(dctx);
    std::string ua = "halvarin/" + o.clientVersion;

    // Proxy, from the environment unless given.
    ProxyEnv env = o.proxy ? *o.proxy : ProxyEnv::fromEnvironment();
    auto proxy = proxyForHost(env, kTls, t.host, t.port);
    if (!proxy) co_return bad(proxy.error());

    tcp::socket& sock = conn->lowest();
    // (g++ 12 miscompiles co_await inside a conditional expression.)
    const std::string& dialHost = *proxy ? (*proxy)->host : t.host;
    const std::string& dialPort = *proxy ? (*proxy)->port : t.port;
    auto connected = co_await dialer->connect(sock, dialHost, dialPort, proxy->has_value());
    if (!connected) co_return bad(connected.error());
    if (!conns.add(std::make_shared<ConnCloser>(conn))) co_return bad(ErrNetClosing);
    if (*proxy) {
        auto r = co_await dialer->tunnel(sock, **proxy, t, ua);
        if (!r) co_return bad(r.error());
    }
    if constexpr (kTls) {
        auto r = co_await dialer->handshake(conn->ws().next_layer(), t);
        if (!r) co_return bad(r.error());
        conn->setTls(std::make_shared<TlsState>(conn->ws().next_layer().native_handle()));
    }

    conn->ws().set_option(websocket::stream_base::decorator(
        [ua](websocket::request_type& req) { req.set(http::field::user_agent, ua); }));
    dialer->phase(o.responseHeaderTimeout);
    websocket::response_type res;
    auto [hec] = co_await conn->ws().async_handshake(res, t.hostHeader, t.path, kAwait);
    dialer->endPhase();
    if (hec == websocket::error::upgrade_declined && res.result_int() != 101) {
        DialFailure f;
        f.err = Error::msg(detail::netErrorText(hec));
        f.status = res.result_int();
        f.statusText = fmt::format("{} {}", res.result_int(), std::string_view(res.reason()));
        co_return Out(std::unexpect, std::move(f));
    }
    if (hec) {
        if (dialer->timedOut()) co_return bad(Error::msg("timeout awaiting response headers"));
        co_return bad(Error::msg(detail::netErrorText(hec)));
    }
    dialer->finish();
    co_return conn;
}

}  // namespace

asio::awaitable<Result<DialResult>> dial(base::Context ctx, std::string url, DialOptions opts) {
    auto ex = co_await asio::this_coro::executor;
    auto conns = opts.conns ? opts.conns : std::make_shared<ConnSet>();
    if (ctx.done()) {
        conns->closeAll();
        co_return fail(ctx.err());
    }
    std::string prefix = "connect to " + url;
    auto target = parseClientTarget(url);
    if (!target) {
        conns->closeAll();
        co_return fail(Error::wrapPrefix(prefix, target.error()));
    }

    base::Context dctx = ctx.withTimeout(ex, opts.limit);
    DialResult out;
    out.conns = conns;
    DialFailure failure;
    bool ok = false;
    if (target->tls) {
        auto r = co_await dialOver<TlsStream>(*target, opts, dctx, *conns);
        if (r) {
            ok = true;
            out.tls = (*r)->tlsState();
            out.ws = std::move(*r);
        } else {
            failure = std::move(r.error());
        }
    } else {
        auto r = co_await dialOver<tcp::socket>(*target, opts, dctx, *conns);
        if (r) {
            ok = true;
            out.ws = std::move(*r);
        } else {
            failure = std::move(r.error());
        }
    }
    // A limit that ran out just as the upgrade finished still counts.
    if (ok && !dctx.done()) co_return out;
    out.ws.reset();

    conns->closeAll();
    if (ctx.done()) co_return fail(ctx.err());
    if (failure.status != 0) {
        auto s = failure.status;
        std::string_view hint = (s == 400 || s == 404 || s == 405 || s == 426) ? "; check the server URL" : "";
        co_return fail(Error::wrap(
            fmt::format("server {} refused the tunnel connection (HTTP {}){}", url, failure.statusText, hint),
            failure.err));
    }
    if (dctx.done()) {
        co_return fail(Error::wrap(
            fmt::format("connect to {}: timed out after {}", url, base::formatDuration(opts.limit)),
            base::ErrDeadlineExceeded));
    }
    co_return fail(Error::wrapPrefix(prefix, failure.err));
}

// ---------------------------------------------------------------------------
// Accepting.

bool isWebSocketUpgrade(const UpgradeRequest& req) { return websocket::is_upgrade(req); }

namespace {

template <class Next>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptOver(Next next, const UpgradeRequest& req,
                                                               const AcceptOptions& opts) {
    auto conn = std::make_shared<WsConn<Next>>(nullptr, opts.closeTimeout, std::move(next));
    tuneSocket(conn->lowest());
    if constexpr (std::is_same_v<Next, SslStream> || std::is_same_v<Next, TlsStream>) {
        conn->setTls(std::make_shared<TlsState>(conn->ws().next_layer().native_handle()));
    }
    asio::steady_timer guard(conn->ws().get_executor(), opts.handshakeTimeout);
    guard.async_wait([w = std::weak_ptr<WsConn<Next>>(conn)](error_code ec) {
        if (ec) return;
        if (auto c = w.lock()) c->closeLowest();
    });
    auto [ec] = co_await conn->ws().async_accept(req, kAwait);
    guard.cancel();
    if (ec) {
        conn->closeLowest();
        co_return fail("websocket accept: " + detail::netErrorText(ec));
    }
    co_return std::shared_ptr<WebSocket>(std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(tcp::socket sock, const UpgradeRequest& req,
                                                                    AcceptOptions opts) {
    co_return co_await acceptOver<tcp::socket>(std::move(sock), req, opts);
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(SslStream stream, const UpgradeRequest& req,
                                                                    AcceptOptions opts) {
    co_return co_await acceptOver<SslStream>(std::move(stream), req, opts);
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(TlsStream stream, const UpgradeRequest& req,
                                                                    AcceptOptions opts) {
    co_return co_await acceptOver<TlsStream>(std::move(stream), req, opts);
}

}  // namespace halvarin::wsock
