// The session's data streams: accepting the streams the server opens,
// reading their headers, finding and counting their route, and handing them
// to the route's HTTP server or the TCP forwarding. Also the connection
// wrappers and the in-memory listener of HTTP routes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>

#include "agent/agent.h"
#include "agent/data_conn.h"
#include "agent/http_forward.h"
#include "agent/session.h"
#include "agent/target.h"
#include "base/hostport.h"
#include "base/coro.h"
#include "mux/errors.h"
#include "proto/io.h"

namespace halvarin::agent {

namespace asio = boost::asio;
using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kHeaderTimeout = 10s;

boost::system::error_code closedConnection() { return mux::make_error_code(mux::Errc::closed_connection); }

// Reads a data stream's header frame. The frame usually sits in the
// multiplexer's buffer already when the stream is accepted: it is taken from
// there at once, and only bytes not here yet are waited for. Never reads past
// the frame (what follows belongs to the connection).
asio::awaitable<base::Result<proto::StreamHeader>> readStreamHeader(mux::Stream& s) {
    std::array<unsigned char, proto::kFramePrefix> prefix{};
    std::string body;
    bool inPrefix = true;
    asio::mutable_buffer want = asio::buffer(prefix);
    std::size_t got = 0;
    for (;;) {
        if (got == want.size()) {
            if (!inPrefix) co_return proto::parseStreamHeader(body);
            auto size = proto::checkFrameLength(prefix, proto::MaxStreamHeader, proto::ErrStreamHeaderTooLarge);
            if (!size) co_return base::fail(size.error());
            body.assign(*size, '\0');
            want = asio::buffer(body);
            inPrefix = false;
            got = 0;
            continue;
        }
        boost::system::error_code ec;
        got += s.tryReadSome(want + got, ec);
        if (ec == asio::error::would_block) {
            auto [wec, wn] = co_await s.async_wait_read(kAwait);
            if (!wec) continue;
            ec = wec;
        }
        if (ec) co_return base::fail(proto::frameReadError(ec, got, inPrefix));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Addresses.

netAddr tunnelAddr(std::string_view tunnelID) { return netAddr{"halvarin", "tunnel/" + std::string(tunnelID)}; }

netAddr stringAddr(std::string text) { return netAddr{"tcp", std::move(text)}; }

namespace {
// "a.b.c.d:port" with no leading zero in any number, octets up to 255 and a
// port up to 65535: the usual text, already in the canonical form.
bool plainIPv4HostPort(std::string_view t) {
    std::size_t i = 0;
    auto number = [&](std::size_t maxDigits, unsigned max) {
        std::size_t start = i;
        unsigned v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < maxDigits) v = v * 10 + unsigned(t[i++] - '0');
        std::size_t len = i - start;
        return len > 0 && (len == 1 || t[start] != '0') && v <= max;
    };
    for (int part = 0; part < 4; ++part) {
        if (!number(3, 255)) return false;
        if (i >= t.size() || t[i] != (part < 3 ? '.' : ':')) return false;
        ++i;
    }
    return number(5, 65535) && i == t.size();
}
}  // namespace

netAddr remoteAddr(std::string_view text) {
    if (plainIPv4HostPort(text)) return netAddr{"tcp", std::string(text)};
    auto split = base::splitHostPort(text);
    std::string_view host = split ? std::string_view(split->host) : std::string_view();
    std::string_view port = split ? std::string_view(split->port) : std::string_view();
    bool bracketed = text.starts_with('[');
    if (!host.empty() && base::parsePort(port)) {
        // IPv6 only in brackets, IPv4 only without.
        std::string_view bare = host.substr(0, host.find('%'));
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(std::string(bare), ec);
        if (!ec && ip.is_v6() == bracketed && (bracketed || bare.size() == host.size())) {
            std::string canon = canonicalIP(host);
            if (!canon.empty()) {
                auto p = port;
                while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
                return netAddr{"tcp", (bracketed ? "[" + canon + "]" : canon) + ":" + std::string(p)};
            }
        }
    }
    std::string clean = sanitize(text, 128);
    if (clean.empty()) clean = "unknown";
    return stringAddr(std::move(clean));
}

void abortStream(mux::Stream& s) { s.abort(); }

// ---------------------------------------------------------------------------
// dataConn and localConn.

dataConn::dataConn(mux::Stream s, netAddr remote) : stream_(std::move(s)), remote_(std::move(remote)) {}

dataConn::~dataConn() {
    // A connection dropped without Close still leaves the counters right.
    if (!once_.exchange(true) && onClose) onClose();
}

void dataConn::closed() {
    if (!once_.exchange(true) && onClose) onClose();
}

void dataConn::Close() {
    stream_.close();
    closed();
}

// The multiplexer refuses new deadlines on an aborted stream only while it
// still knows the stream; the flag keeps the answer the same afterwards.
boost::system::error_code dataConn::SetDeadline(mux::TimePoint t) {
    if (aborted_) return closedConnection();
    return stream_.setDeadline(t);
}

boost::system::error_code dataConn::SetReadDeadline(mux::TimePoint t) {
    if (aborted_) return closedConnection();
    return stream_.setReadDeadline(t);
}

boost::system::error_code dataConn::SetWriteDeadline(mux::TimePoint t) {
    if (aborted_) return closedConnection();
    return stream_.setWriteDeadline(t);
}

void dataConn::abort() {
    aborted_ = true;
    stream_.abort();
    closed();
}

bool dataConn::aborted() const { return aborted_; }

void localConn::closeWrite() {
    boost::system::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void localConn::close() {
    boost::system::error_code ec;
    sock_.close(ec);
}

void localConn::abort() {
    boost::system::error_code ec;
    if (sock_.is_open()) sock_.set_option(asio::socket_base::linger(true, 0), ec);
    sock_.close(ec);
}

// ---------------------------------------------------------------------------
// chanListener.

chanListener::chanListener(asio::any_io_executor ex, std::string_view tunnelID)
    : ex_(std::move(ex)), addr_(tunnelAddr(tunnelID)), arrived_(std::make_shared<oneShot>(ex_)) {}

asio::awaitable<base::Result<std::shared_ptr<dataConn>>> chanListener::Accept() {
    for (;;) {
        if (done_) co_return base::fail(mux::ErrClosedConnection);
        if (!offers_.empty()) {
            auto o = std::move(offers_.front());
            offers_.pop_front();
            o->taken = true;
            o->settled->fire();
            co_return std::move(o->conn);
        }
        auto sig = arrived_;
        co_await sig->wait();
    }
}

bool chanListener::give(std::shared_ptr<dataConn>& c) {
    if (done_ || !receiver_) return false;
    receiver_(std::move(c));
    return true;
}

base::Error chanListener::Close() {
    if (done_) return {};
    done_ = true;
    for (auto& o : offers_) o->settled->fire();
    offers_.clear();
    arrived_->fire();
    return {};
}

asio::awaitable<bool> chanListener::handOver(std::shared_ptr<dataConn> c) {
    if (done_) co_return false;
    auto o = std::make_shared<offer>();
    o->conn = std::move(c);
    o->settled = std::make_shared<oneShot>(ex_);
    offers_.push_back(o);
    // Wake the acceptors; the next offer gets a fresh signal.
    auto sig = std::exchange(arrived_, std::make_shared<oneShot>(ex_));
    sig->fire();
    co_await o->settled->wait();
    co_return o->taken;
}

// ---------------------------------------------------------------------------
// The session's side.

asio::awaitable<void> session::acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, stream] = co_await ys.async_accept(kAwait);
        if (ec) co_return;  // the multiplexer session has ended
        spawn(dataWG, handleStream(stream));
    }
}

asio::awaitable<std::shared_ptr<route>> session::lookupRoute(std::string tunnelID) {
    auto self = shared_from_this();
    if (tunnelID.empty()) co_return nullptr;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        std::shared_ptr<route> r;
        bool closingNow, anyPending;
        std::shared_ptr<oneShot> sig;
        {
            std::lock_guard lk(mu);
            if (auto it = routes.find(tunnelID); it != routes.end()) r = it->second;
            closingNow = closing;
            anyPending = !pending.empty();
            sig = changed;
        }
        if (r || !anyPending || closingNow) co_return r;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= base::Duration::zero()) co_return nullptr;
        // The session's end ends the wait too.
        if (!co_await base::untilDone(ctx, sig->wait(std::chrono::duration_cast<base::Duration>(left)))) {
            co_return nullptr;
        }
        if (ctx.done()) co_return nullptr;
    }
}

asio::awaitable<void> session::handleStream(mux::Stream stream) {
    auto self = shared_from_this();
    stream.setReadDeadline(mux::Clock::now() + kHeaderTimeout);
    auto hdr = co_await readStreamHeader(stream);
    if (!hdr) {
        a.logger().debug("dropping data stream: bad header", {{"err", hdr.error()}});
        abortStream(stream);
        co_return;
    }
    stream.setReadDeadline(mux::kNoDeadline);

    // A live route is found at once; only one not known yet is waited for.
    std::shared_ptr<route> r;
    {
        std::lock_guard lk(mu);
        if (auto it = routes.find(hdr->TunnelID); it != routes.end()) r = it->second;
    }
    if (!r) r = co_await lookupRoute(hdr->TunnelID);
    if (!r || (!hdr->Proto.empty() && hdr->Proto != r->t.spec.Proto)) {
        a.logger().debug("dropping data stream for unknown tunnel",
                        {{"tunnel_id", hdr->TunnelID}, {"proto", hdr->Proto}});
        abortStream(stream);
        co_return;
    }

    a.connOpened();
    auto c = std::make_shared<dataConn>(std::move(stream), remoteAddr(hdr->RemoteAddr));
    std::weak_ptr<dataConn> weak = c;
    c->onClose = [weak, r, host = &a] {
        host->connClosed();
        if (auto self = weak.lock()) r->untrack(self);
    };
    if (!r->track(c)) {
        c->abort();
        co_return;
    }

    if (r->t.spec.Proto == "tcp") {
        co_await serveTCP(r, c);
        co_return;
    }
    // The route's HTTP server owns the connection once it takes it.
    if (r->ln && r->ln->give(c)) co_return;
    if (!r->ln || !co_await r->ln->handOver(c)) c->abort();
}

}  // namespace halvarin::agent
