// The public side: HTTP connections routed by Host and TCP connections to a
// tunnel's port, each carried to the agent on a data stream of its own.
//
// HTTP requests are followed one by one: every request head is checked (its
// Host must name the connection's tunnel, its credentials the tunnel's basic
// auth) and gets the X-Forwarded fields; bodies and responses pass through
// byte for byte. Responses are only watched, so that an answer the server
// gives itself (401, 404, 421) goes out after the answers already on their way.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include "base/duration.h"
#include "proto/frame.h"
#include "proto/io.h"
#include "server/http_framing.h"
#include "server/responses.h"
#include "server/server_impl.h"
#include "wsock/tcp_stream.h"

namespace halvarin::server {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// For the reads and writes that move a connection's bytes: nothing cancels
// them (a connection ends by closing its socket and resetting its stream), so
// they carry no cancellation slot, whose handler would cost an allocation each.
auto passOn() { return asio::bind_cancellation_slot(asio::cancellation_slot(), kAwait); }
constexpr std::size_t kChunk = kReadBufferSize;
// After the agent has finished its side of an HTTP connection, the client gets
// this long to finish its own before the connection is closed.
constexpr auto kLinger = std::chrono::seconds(30);
// How long a local answer waits for the answers still on their way.
constexpr auto kDrainLimit = std::chrono::seconds(30);

constexpr const char* kMisdirected = "this connection belongs to another tunnel\n";
constexpr const char* kAuthRequired = "authentication required\n";
constexpr const char* kChallenge = "Basic realm=\"halvarin\", charset=\"UTF-8\"";
constexpr const char* kUnreachable = "the tunnel's agent cannot be reached\n";
constexpr const char* kTunnelBusy = "too many connections to this tunnel; try again later\n";
// After a time limit has shut a connection down, the agent gets this long to end its side too.
constexpr auto kTimeoutLinger = std::chrono::seconds(5);

template <class S>
tcp::socket& lowest(S& s) {
    if constexpr (std::is_same_v<S, tcp::socket>) {
        return s;
    } else {
        return s.next_layer();
    }
}

// One public connection and its data stream.
template <class S>
class Pipe {
public:
    Pipe(ServerImpl& srv, S& sock, bool http, bool tls, tcp::endpoint remote, std::unique_ptr<char[]> readBuffer)
        : srv_(srv),
          sock_(sock),
          http_(http),
          tls_(tls),
          remote_(remote),
          clientIP_(addressText(remote.address())),
          ev_(sock.get_executor()) {
        chunk_ = readBuffer ? std::move(readBuffer) : srv_.takeReadBuffer();
        srv_.addCloser(closer_, [this] { abortAll(); });
        // Should this process die, the kernel resets the connection instead of
        // ending it: a cut answer or stream must not look complete to the visitor.
        boost::system::error_code ec;
        lowest(sock_).set_option(tcp::socket::linger(true, 0), ec);
    }
    ~Pipe() {
        srv_.returnReadBuffer(std::move(chunk_));
        srv_.returnReadBuffer(std::move(responseChunk_));
        inTunnel_.remove();  // before the tunnel it points into may go
    }

    /// Serves a connection until both directions have ended: `setup(pipe)`
    /// starts it. One coroutine frame holds the pipe and its first steps.
    template <class Setup>
    static asio::awaitable<void> serve(ServerImpl& srv, S& sock, bool http, bool tls, tcp::endpoint remote,
                                       std::string buf, std::unique_ptr<char[]> readBuffer, Setup setup) {
        Pipe p(srv, sock, http, tls, remote, std::move(readBuffer));
        p.buf_ = std::move(buf);
        setup(p);
        co_await p.requestPump();
        while (p.responding_ && !p.responseDone_) co_await p.ev_.wait();
        boost::system::error_code ec;
        if (!p.aborted_) lowest(p.sock_).set_option(tcp::socket::linger(false, 0), ec);
        lowest(p.sock_).close(ec);
    }

    /// The first head, read and routed to `t` by the front door.
    void beginWith(RequestHead& head, std::size_t used, std::shared_ptr<Tunnel> t) {
        firstStep_ = framer_.adopt(head, used);
        routed_ = std::move(t);
    }

    /// Ties the connection to its tunnel and data stream. A tunnel that closed
    /// while the stream was being opened ends the connection at once.
    void attach(std::shared_ptr<Tunnel> t, mux::Stream st) {
        tunnel_ = std::move(t);
        stream_ = std::move(st);
        streamOpen_ = true;
        inTunnel_.add(tunnel_->conns, [this] { abortAll(); });
        if (tunnel_->closed) {
            abortAll();
            return;
        }
        startResponses();
    }

private:
    enum class Wait { None, Idle, Head };

    // Arms the time limits for the client's next bytes: the idle limit while
    // no request has begun, the header limit from the first byte of a head.
    // Bodies and bytes after a switch of protocols have no limit here.
    void watchClient() {
        Wait want = !framer_.atHead() ? Wait::None : buf_.empty() ? Wait::Idle : Wait::Head;
        if (want == waiting_) return;
        waiting_ = want;
        if (want == Wait::None) {
            clock_.disarm();
            return;
        }
        armClock();
    }

    void armClock() {
        const Options& o = srv_.opts();
        clock_.arm(srv_.timeouts(waiting_ == Wait::Idle ? o.idleTimeout : o.headerTimeout), [this] { clockExpired(); });
    }

    void clockExpired() {
        if (aborted_ || waiting_ == Wait::None) return;
        // A client waiting for its answers is not idle, nor slow with its next head.
        if (tracker_.lost() || tracker_.outstanding() > 0 || tracker_.midResponse() || sockWriting_) {
            armClock();
            return;
        }
        if (waiting_ == Wait::Head) srv_.headerTimedOut(remote_);
        // Nothing is in flight: end the connection as the client would, and
        // let the agent end its side; a reset if it does not in time.
        boost::system::error_code ec;
        lowest(sock_).shutdown(tcp::socket::shutdown_both, ec);
        linger_.arm(srv_.timeouts(kTimeoutLinger), [this] { abortAll(); });
    }

    void abortAll() {
        if (aborted_) return;
        aborted_ = true;
        boost::system::error_code ec;
        // A reset, not a FIN: the visitor must not take a cut stream for a complete one.
        lowest(sock_).set_option(tcp::socket::linger(true, 0), ec);
        lowest(sock_).close(ec);
        if (streamOpen_) stream_.reset();
        ev_.notify();
    }

    // Only this connection's request side touches out_, so it is written from
    // where it lies and keeps its capacity for the next request (up to a limit).
    asio::awaitable<bool> flush() {
        if (out_.empty()) co_return !aborted_;
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), passOn());
        co_return afterFlush(ec);
    }
    bool afterFlush(boost::system::error_code ec) {
        out_.clear();
        if (out_.capacity() > kChunk) std::string().swap(out_);
        if (ec) abortAll();
        return !ec;
    }

    // Waits, at most kDrainLimit, until no more than `left` answers are
    // missing and none is on its way to the client; false when that did not happen.
    asio::awaitable<bool> drainAnswers(std::size_t left) {
        bool expired = false;
        Timeout drain;
        drain.arm(srv_.timeouts(kDrainLimit), [this, &expired] {
            expired = true;
            ev_.notify();
        });
        auto busy = [&] { return tracker_.outstanding() > left || tracker_.midResponse() || sockWriting_; };
        while (!aborted_ && !expired && !responseDone_ && !tracker_.lost() && busy()) co_await ev_.wait();
        drain.disarm();
        co_return !aborted_ && !expired && !tracker_.lost() && !busy();
    }

    // Answers a request here instead of the agent. Returns false when the
    // connection is finished. With `abandon`, the request was forwarded but
    // its body turned out malformed: its answer cannot come, as the agent
    // still waits for the rest of the body. Once the answers to the requests
    // before it are out, the data stream is reset (which ends the local
    // request) and the client is answered at once. When its own answer was
    // given already (the local server did not wait for the body), or the
    // answers cannot be placed, all there is left to do is to close.
    asio::awaitable<bool> answerLocally(int status, std::string_view reason, std::string body, std::size_t headSize,
                                        bool forceClose, std::vector<std::pair<std::string, std::string>> extra = {},
                                        bool abandon = false) {
        if (!quiet_) {
            srv_.logRefused(status, reason, remote_,
                            headSize > 0 || abandon ? framer_.head().hostValue() : std::string_view());
        }
        bool hasBody = framer_.inBody();
        bool close = forceClose || streamOpen_ || hasBody || !framer_.head().keepAlive || framer_.head().upgrade;
        if (streamOpen_) {
            std::size_t left = abandon ? 1 : 0;
            if (!co_await flush() || !co_await drainAnswers(left) || tracker_.outstanding() != left) {
                abortAll();
                co_return false;
            }
            localAnswer_ = true;
            stream_.reset();
        }
        std::string resp = textResponse(status, body, close, extra);
        sockWriting_ = true;
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(resp), kAwait);
        sockWriting_ = false;
        if (ec || close) {
            if (!ec && !tls_) {
                boost::system::error_code sec;
                lowest(sock_).shutdown(tcp::socket::shutdown_send, sec);
            }
            requestDone_ = true;
            ev_.notify();
            co_return false;
        }
        buf_.erase(0, headSize);
        co_return true;
    }

    // Routes one request head; false when the connection is finished.
    asio::awaitable<bool> onHead(std::size_t headSize) {
        const RequestHead& h = framer_.head();
        std::string_view hostValue = h.hostValue();
        // The first head's tunnel was looked up by the front door a moment ago.
        std::shared_ptr<Tunnel> t = std::move(routed_);
        std::string host;
        if (!t) {
            host = hostOnly(hostValue);
            t = srv_.tunnelForHost(host);
        }
        if (!t) {
            std::string text = "Tunnel " + (host.empty() ? std::string("(none)") : host) + " not found\n";
            co_return co_await answerLocally(404, "no live tunnel for this host", std::move(text), headSize, false);
        }
        if (streamOpen_ && t != tunnel_) {
            std::string text = kMisdirected;
            co_return co_await answerLocally(421, "host of another tunnel on this connection", std::move(text), headSize, true);
        }
        if (!t->basicAuth.empty() && !basicAuthAccepted(h, t->basicAuth)) {
            std::string text = kAuthRequired;
            std::vector<std::pair<std::string, std::string>> extra;
            extra.emplace_back(std::string("WWW-Authenticate"), std::string(kChallenge));
            co_return co_await answerLocally(401, h.field("Authorization") ? "wrong credentials" : "no credentials",
                                              std::move(text), headSize, false, std::move(extra));
        }
        if (!streamOpen_) {
            // A place under the tunnel's limit before the stream is asked for:
            // a flood of connections must not queue opens without bound.
            tunnelSlot_ = srv_.tunnelSlot(t);
            if (!tunnelSlot_) {
                quiet_ = true;  // logged once per burst by the limit
                std::vector<std::pair<std::string, std::string>> extra;
                extra.emplace_back(std::string("Retry-After"), std::string("5"));
                co_return co_await answerLocally(503, "too many connections to this tunnel", kTunnelBusy, headSize,
                                                  true, std::move(extra));
            }
            auto session = t->session.lock();
            std::tuple<boost::system::error_code, mux::Stream> opened;
            if (session) opened = co_await session->asyncOpenStream(kAwait);
            if (!session || std::get<0>(opened) || t->closed || aborted_) {
                if (std::get<1>(opened)) std::get<1>(opened).reset();
                std::string text = kUnreachable;
                co_return co_await answerLocally(502, "the tunnel's agent cannot be reached", std::move(text), headSize, true);
            }
            attach(t, std::move(std::get<1>(opened)));
            auto frame = streamHeaderFrame(t->id, "http", remote_, clientIP_);
            if (!frame) {
                abortAll();
                co_return false;
            }
            out_ = std::move(*frame);
            srv_.observe([&] {
                ++srv_.counters_.publicHTTP;
                ++srv_.counters_.streamsOpened;
            });
            if (srv_.log().enabled(base::Level::Debug)) {
                srv_.log().debug("public connection",
                                 {{"tunnel_id", t->id}, {"proto", "http"}, {"remote", endpointText(remote_, clientIP_)}});
            }
            ev_.notify();
        }
        forward(h, hostValue, headSize);
        co_return true;
    }

    // The head goes on to the agent, rewritten, ahead of its body.
    void forward(const RequestHead& h, std::string_view hostValue, std::size_t headSize) {
        appendForwardedHead(out_, h, clientIP_, hostValue, tls_ ? "https" : "http");
        if (hostValue != routedHost_) routedHost_.assign(hostValue);
        tracker_.expect(h.method, h.upgrade);
        buf_.erase(0, headSize);
        waiting_ = Wait::None;
        clock_.disarm();
    }

    // The common case of a head, decided without a coroutine of its own: the
    // connection's stream is open and the head is for its tunnel, with no
    // credentials asked or with ones that pass. False leaves it to onHead.
    bool forwardOnOpenStream(std::size_t headSize) {
        if (!streamOpen_) return false;
        const RequestHead& h = framer_.head();
        std::string_view hostValue = h.hostValue();
        // A host routed to this tunnel before still is while the tunnel lives:
        // its name is not given to another tunnel until this one is closed.
        if ((tunnel_->closed || hostValue != routedHost_) && srv_.tunnelForHost(hostOnly(hostValue)) != tunnel_) {
            return false;
        }
        if (!tunnel_->basicAuth.empty() && !basicAuthAccepted(h, tunnel_->basicAuth)) return false;
        forward(h, hostValue, headSize);
        return true;
    }

    void takeBody(std::size_t size) {
        if (out_.empty() && size == buf_.size()) {
            out_.swap(buf_);
            buf_.clear();
        } else {
            out_.append(buf_, 0, size);
            buf_.erase(0, size);
        }
    }

    // The client's bytes, piece by piece: read more, route a head, pass body
    // bytes on. The steps of an ordinary request are taken here, without a
    // coroutine call each; the rest goes to httpStep.
    asio::awaitable<void> requestPump() {
        for (;;) {
            if (aborted_ || localAnswer_) co_return;
            if (!http_) {
                // TCP bytes go on from where they were read.
                auto [ec, n] = co_await sock_.async_read_some(asio::buffer(chunk_.get(), kChunk), passOn());
                if (ec) {
                    co_await clientEnded(ec);
                    co_return;
                }
                auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(chunk_.get(), n), passOn());
                if (wec) {
                    abortAll();
                    co_return;
                }
                continue;
            }
            RequestFramer::Step step = firstStep_ ? *firstStep_ : framer_.next(buf_);
            firstStep_.reset();
            if (step.kind == RequestFramer::Kind::NeedMore) {
                // What is ready for the agent goes on while the client is
                // read: the write's completion is a plain callback, not a
                // coroutine step. At most one read runs ahead of it, and
                // nothing touches out_ before the write is done.
                if (!out_.empty()) {
                    flushPending_ = true;
                    asio::async_write(stream_, asio::buffer(out_), FlushDone{this});
                } else if (aborted_) {
                    co_return;
                }
                watchClient();
                auto [ec, n] = co_await sock_.async_read_some(asio::buffer(chunk_.get(), kChunk), passOn());
                while (flushPending_) {
                    flushWaiting_ = true;
                    co_await ev_.wait();
                    flushWaiting_ = false;
                }
                if (aborted_) co_return;
                if (ec) {
                    // Usually nothing is left for the agent: no coroutine to pass the end on.
                    if (ec == asio::error::eof && out_.empty()) {
                        requestsEnded();
                    } else {
                        co_await clientEnded(ec);
                    }
                    co_return;
                }
                buf_.append(chunk_.get(), n);
            } else if (step.kind == RequestFramer::Kind::Body || step.kind == RequestFramer::Kind::Raw) {
                takeBody(step.size);
            } else if (step.kind == RequestFramer::Kind::Head) {
                if (!forwardOnOpenStream(step.size) && !co_await onHead(step.size)) co_return;
            } else if (!co_await httpStep(step)) {
                co_return;
            }
        }
    }

    // Runs on the connection's own executor, so that the multiplexer queues
    // its completion there directly.
    struct FlushDone {
        using executor_type = asio::any_io_executor;
        executor_type get_executor() const noexcept { return self->sock_.get_executor(); }
        Pipe* self;
        void operator()(boost::system::error_code ec, std::size_t) const {
            self->flushPending_ = false;
            self->afterFlush(ec);
            if (self->flushWaiting_) self->ev_.notify();
        }
    };

    // The less common steps: a pause for an upgrade, a malformed request.
    asio::awaitable<bool> httpStep(RequestFramer::Step step) {
        if (step.kind == RequestFramer::Kind::Paused) {
            if (!co_await flush()) co_return false;
            while (!aborted_ && !responseDone_ && !tracker_.switchedProtocols() && !tracker_.upgradeRefused() &&
                   !tracker_.lost()) {
                co_await ev_.wait();
            }
            if (aborted_ || responseDone_) co_return false;
            if (tracker_.upgradeRefused()) {
                tracker_.clearUpgradeRefused();
                framer_.switched(false);
            } else {
                // Switched, or no longer followed: the rest passes as it is.
                framer_.switched(true);
            }
            co_return true;
        }
        // A malformed body: the request it belongs to went to the agent already.
        bool abandon = framer_.inBody() && streamOpen_;
        co_await answerLocally(step.status, framer_.error(), std::string(), 0, true, {}, abandon);
        co_return false;
    }

    asio::awaitable<void> clientEnded(boost::system::error_code ec) {
        if (ec == asio::error::eof && !aborted_) {
            // The client half-closed: pass it on and let the answers finish.
            // (The result named first: g++ 12 mis-compiles a co_await as an if's condition here.)
            bool flushed = co_await flush();
            if (flushed && streamOpen_) stream_.close();
            requestDone_ = true;
            ev_.notify();
            co_return;
        }
        abortAll();
    }

    // The client half-closed and everything it sent has gone to the agent.
    void requestsEnded() {
        if (streamOpen_) stream_.close();
        requestDone_ = true;
        ev_.notify();
    }

    // Writes what the socket takes at once, without waiting: an answer that
    // fits the socket's buffer (nearly every one) goes out without an
    // asynchronous operation. The rest is left to the caller. Plain sockets
    // only; a TLS stream takes everything asynchronously.
    std::size_t writeNow(const char* data, std::size_t n, boost::system::error_code& ec) {
        if constexpr (std::is_same_v<S, tcp::socket>) {
            // MSG_DONTWAIT rather than a non-blocking socket: no ioctl per connection.
            for (;;) {
                ssize_t done = ::send(sock_.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (done >= 0) return static_cast<std::size_t>(done);
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
                return 0;
            }
        } else {
            return 0;
        }
    }

    // The agent's bytes go to the client by completion handlers on the
    // connection's executor, not a coroutine: a read from the stream, then a
    // write of what it brought, answers watched on the way. Started once the
    // stream is open; responseDone_ once it has ended.
    template <void (Pipe::*F)(boost::system::error_code, std::size_t)>
    struct Handler {
        using executor_type = asio::any_io_executor;
        executor_type get_executor() const noexcept { return self->sock_.get_executor(); }
        Pipe* self;
        void operator()(boost::system::error_code ec, std::size_t n) const { (self->*F)(ec, n); }
    };

    void startResponses() {
        responding_ = true;
        responseStream_ = stream_;
        responseChunk_ = srv_.takeReadBuffer();
        readResponse();
    }

    void readResponse() {
        responseStream_.async_read_some(asio::buffer(responseChunk_.get(), kChunk), Handler<&Pipe::responseRead>{this});
    }

    void responseRead(boost::system::error_code ec, std::size_t n) {
        if (ec) {
            if (ec == asio::error::eof && !aborted_ && !localAnswer_) {
                if (tls_) {
                    if (http_ && !requestDone_) abortAll();
                } else {
                    boost::system::error_code sec;
                    lowest(sock_).shutdown(tcp::socket::shutdown_send, sec);
                    if (http_ && !requestDone_) linger_.arm(srv_.timeouts(kLinger), [this] { abortAll(); });
                }
            } else if (!localAnswer_) {
                abortAll();
            }
            responsesEnded();
            return;
        }
        if (localAnswer_ || aborted_) {
            readResponse();
            return;
        }
        const char* data = responseChunk_.get();
        if (http_) tracker_.observe(std::string_view(data, n));
        sockWriting_ = true;
        boost::system::error_code wec;
        std::size_t done = writeNow(data, n, wec);
        if (!wec && done < n) {
            asio::async_write(sock_, asio::buffer(data + done, n - done), Handler<&Pipe::responseWritten>{this});
            return;
        }
        responseWritten(wec, done);
    }

    void responseWritten(boost::system::error_code ec, std::size_t) {
        sockWriting_ = false;
        ev_.notify();
        if (ec) {
            abortAll();
            responsesEnded();
            return;
        }
        readResponse();
    }

    void responsesEnded() {
        responseDone_ = true;
        ev_.notify();
    }

    ServerImpl& srv_;
    S& sock_;
    bool http_;
    bool tls_;
    tcp::endpoint remote_;
    std::string clientIP_;
    Event ev_;
    Timeout linger_;  ///< the end of a connection
    Timeout clock_;   ///< the client's idle and header limits
    Wait waiting_ = Wait::None;
    bool quiet_ = false;
    ConnSlot tunnelSlot_;
    Hook closer_;
    std::shared_ptr<Tunnel> tunnel_;
    Hook inTunnel_;  ///< in tunnel_->conns
    mux::Stream stream_;
    bool streamOpen_ = false;
    bool requestDone_ = false;
    bool responseDone_ = false;
    bool sockWriting_ = false;
    bool localAnswer_ = false;
    bool aborted_ = false;
    std::string buf_;
    std::string out_;
    std::string routedHost_;  ///< the Host value of the last request forwarded
    bool flushPending_ = false;  ///< a write of out_ to the agent is on its way
    bool flushWaiting_ = false;
    bool responding_ = false;
    mux::Stream responseStream_;
    // Read buffers (never cleared: a new connection costs no 64 KiB memset),
    // given back for the next connection when this one ends.
    std::unique_ptr<char[]> responseChunk_;
    std::unique_ptr<char[]> chunk_;
    RequestFramer framer_;
    std::optional<RequestFramer::Step> firstStep_;  ///< the front door's head, taken before any other
    std::shared_ptr<Tunnel> routed_;                ///< its tunnel
    ResponseTracker tracker_;
};

}  // namespace

void ServerImpl::logRefused(int status, std::string_view reason, const tcp::endpoint& remote,
                            std::string_view host) const {
    if (status) {
        log().info("public request refused",
                   {{"status", status}, {"reason", reason}, {"host", host}, {"remote", endpointText(remote)}});
    } else {
        log().info("public request refused", {{"reason", reason}, {"host", host}, {"remote", endpointText(remote)}});
    }
}

template <class S>
asio::awaitable<void> ServerImpl::proxyHTTP(S& s, FirstRequest first, bool tls, tcp::endpoint remote) {
    // Not a coroutine itself: the pipe's own frame is the only one.
    RequestHead* head = first.head;
    std::size_t used = first.used;
    return Pipe<S>::serve(*this, s, true, tls, remote, std::move(first.buf), std::move(first.readBuffer),
                          [head, used, t = std::move(first.tunnel)](Pipe<S>& p) mutable { p.beginWith(*head, used, std::move(t)); });
}

template asio::awaitable<void> ServerImpl::proxyHTTP<tcp::socket>(tcp::socket&, FirstRequest, bool, tcp::endpoint);
template asio::awaitable<void> ServerImpl::proxyHTTP<SslStream>(SslStream&, FirstRequest, bool, tcp::endpoint);

asio::awaitable<void> ServerImpl::tcpAcceptLoop(std::shared_ptr<Tunnel> t) {
    tcp::endpoint remote;
    for (;;) {
        auto [ec, sock] = co_await t->acceptor->async_accept(remote, kAwait);
        if (t->closed || stopping_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        wsock::tuneSocket(sock);
        spawn(serveTCP(std::move(sock), t, remote), "tcp connection");
    }
}

asio::awaitable<void> ServerImpl::serveTCP(tcp::socket sock, std::shared_ptr<Tunnel> t, tcp::endpoint remote) {
    boost::system::error_code ec;
    ConnSlot slot = publicSlot();
    ConnSlot tslot = slot ? tunnelSlot(t) : ConnSlot();
    if (!tslot) {
        // Refused: a reset, so the client does not take it for a service that hung up.
        sock.set_option(tcp::socket::linger(true, 0), ec);
        sock.close(ec);
        co_return;
    }
    auto session = t->session.lock();
    if (!session || t->closed) co_return;
    observe([&] { ++counters_.publicTCP; });
    auto [oec, st] = co_await session->asyncOpenStream(kAwait);
    session.reset();
    if (oec || t->closed || stopping_) {
        if (st) st.reset();
        co_return;
    }
    std::string address = addressText(remote.address());
    auto frame = streamHeaderFrame(t->id, "tcp", remote, address);
    base::Result<void> sent = base::fail("stream header too large");
    if (frame) {
        base::Result<std::string> header(std::move(*frame));
        sent = co_await proto::detail::writeFrame(st, std::move(header));
    }
    if (!sent) {
        st.reset();
        co_return;
    }
    observe([&] { ++counters_.streamsOpened; });
    if (log().enabled(base::Level::Debug)) {
        log().debug("public connection", {{"tunnel_id", t->id}, {"proto", "tcp"}, {"remote", endpointText(remote, address)}});
    }
    co_await Pipe<tcp::socket>::serve(*this, sock, false, false, remote, {}, nullptr,
                                      [&](Pipe<tcp::socket>& p) { p.attach(t, std::move(st)); });
}

}  // namespace halvarin::server
