#include "httpd/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/coro.h"
#include "httpd/detail/conn_core.h"
#include "httpd/detail/parser.h"
#include "httpd/detail/wire.h"

namespace halvarin::httpd {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
// Bytes a response may hold back to learn its length before the head goes out.
constexpr std::size_t kStageMax = 4096;
// Unread request body the server still reads after the handler to keep the connection.
constexpr std::int64_t kMaxPostHandlerRead = 256 * 1024;

asio::awaitable<error_code> ready(error_code ec) { co_return ec; }

Deadline after(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return Deadline{};
    return std::chrono::time_point_cast<Deadline::duration>(Clock::now() + d);
}

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The authority of an absolute-form target ("http://h:1/p" gives "h:1").
std::string_view targetAuthority(std::string_view t) {
    auto s = t.find("://");
    if (s == std::string_view::npos || t.empty() || t.front() == '/') return {};
    auto rest = t.substr(s + 3);
    auto end = rest.find_first_of("/?#");
    auto auth = rest.substr(0, end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    return auth;
}

// What a connection needs only while it serves a request: the fields of the
// request and the response and the response's head. An idle connection
// lends it to a per-thread cache, so it holds none of it while it waits,
// and the next request (of any connection on the thread) takes it back with
// the room it had: no allocation per request once warm.
struct RequestStorage {
    Header reqHeader, reqTrailer, respHeader;
    std::string head, stage;

    std::size_t bytes() const {
        return reqHeader.capacityBytes() + reqTrailer.capacityBytes() + respHeader.capacityBytes() +
               head.capacity() + stage.capacity();
    }
};

class StorageCache {
public:
    RequestStorage get() {
        if (free_.empty()) return {};
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void put(RequestStorage&& s) {
        // Enough for the requests of a busy thread; what a large exchange grew is let go.
        auto held = s.bytes();
        if (held > 0 && held <= kKeepBytes && free_.size() < kKeep) free_.push_back(std::move(s));
    }

private:
    static constexpr std::size_t kKeep = 64;
    static constexpr std::size_t kKeepBytes = 16 * 1024;
    std::vector<RequestStorage> free_;
};

StorageCache& storageCache() {
    thread_local StorageCache c;
    return c;
}

class ConnState;

}  // namespace

// A connection between requests holds no coroutine: it waits for its next
// request's first bytes with a plain callback (ConnCore::awaitData), and a
// task is started to serve requests only once they arrive. The time limits of
// those waits are kept here, with one timer for all connections.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::any_io_executor e, Handler h, ServerOptions o)
        : ex(std::move(e)),
          handler(std::move(h)),
          opts(std::move(o)),
          changed(ex, Clock::time_point::max()),
          idleTimer(ex) {}

    asio::any_io_executor ex;
    Handler handler;
    ServerOptions opts;
    bool shutting = false;
    bool closed = false;
    // Every connection served and not taken over; a waiting connection is owned only here.
    std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
    std::vector<asio::ip::tcp::acceptor*> listeners;
    asio::steady_timer changed;  // cancelled whenever a connection ends or turns idle

    // Connections waiting for a request, each queue in the order their time
    // runs out (one duration per queue): [0] the first request of a
    // connection (readHeaderTimeout), [1] the next one (idleTimeout).
    struct WaitQueue {
        ConnState* head = nullptr;
        ConnState* tail = nullptr;
    };
    std::array<WaitQueue, 2> waiting;
    asio::steady_timer idleTimer;
    Deadline idleTimerAt{};  // when the pending wait of idleTimer ends; {} when none

    void log(std::string_view line) const {
        if (opts.errorLog) opts.errorLog(line);
    }
    void notify() { changed.cancel(); }
    void closeIdle();
    void closeAll();

    void startConn(std::shared_ptr<detail::ConnCore> core, bool tls, std::function<void()> onEnd);
    void awaitRequest(const std::shared_ptr<ConnState>& st);
    void requestArrived(const std::shared_ptr<ConnState>& st, error_code ec);
    void spawnServe(const std::shared_ptr<ConnState>& st);
    asio::awaitable<void> serveConn(std::shared_ptr<ConnState> st);
    void endConn(ConnState& st);
    void enqueueWait(ConnState& st, int q, Deadline d);
    void dequeueWait(ConnState& st);
    void armIdleTimer(Deadline d);
    void stopIdleTimer();
    void expireWaits();
};

namespace {

/// The request body as the handler reads it.
class ServerBody final : public Body {
public:
    enum class Mode { None, Length, Chunked };
    explicit ServerBody(ConnState& st) : st_(st) {}
    void reset(Mode m, std::int64_t len, bool expectContinue) {
        mode_ = m;
        remaining_ = len;
        done_ = m == Mode::None;
        closed_ = false;
        expectContinue_ = expectContinue;
        continueHandled_ = false;
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer dst) override;
    std::size_t readNow(asio::mutable_buffer dst, bool& end) override;
    asio::awaitable<error_code> close() override {
        closed_ = true;
        co_return error_code{};
    }
    bool unread() const { return !done_; }
    bool continuePending() const { return expectContinue_ && !continueHandled_; }
    std::int64_t remaining() const { return mode_ == Mode::Length ? remaining_ : -1; }
    /// Reads and drops what is left, at most limit bytes; true when the end was reached.
    asio::awaitable<bool> discard(std::int64_t limit);

private:
    asio::awaitable<std::tuple<error_code, std::size_t>> readRaw(asio::mutable_buffer dst);
    void finished();

    ConnState& st_;
    Mode mode_ = Mode::None;
    std::int64_t remaining_ = 0;
    bool done_ = true;
    bool closed_ = false;
    bool expectContinue_ = false;
    bool continueHandled_ = false;
};

/// The server's own response writer.
class ServerResponse final : public ResponseWriter {
public:
    explicit ServerResponse(ConnState& st) : st_(st) {}
    void reset();
    Header& header() override { return header_; }
    void writeHeader(int status) override;
    asio::awaitable<error_code> write(asio::const_buffer data) override;
    asio::awaitable<error_code> flush() override;
    asio::awaitable<base::Result<std::unique_ptr<Conn>>> hijack() override;
    error_code setReadDeadline(Deadline t) override;
    error_code setWriteDeadline(Deadline t) override;

    /// Completes the response after the handler returned.
    asio::awaitable<error_code> finish();
    bool headStarted() const { return wroteHeader_ || headSent_; }
    bool closeAfter() const { return closeAfter_; }
    /// Hands the header and head buffers over (between responses only).
    void lend(RequestStorage& s) {
        s.respHeader = std::move(header_);
        s.head = std::move(head_);
        s.stage = std::move(stage_);
        header_.clear();
        head_.clear();
        stage_.clear();
    }
    void take(RequestStorage& s) {
        header_ = std::move(s.respHeader);
        head_ = std::move(s.head);
        stage_ = std::move(s.stage);
    }

private:
    enum class Framing { None, Length, Chunked, Close };
    void finalizeHead(bool final);
    void appendTrailers(std::string& out);
    asio::awaitable<error_code> send(asio::const_buffer data, bool last);

    ConnState& st_;
    Header header_;
    int status_ = 0;
    bool wroteHeader_ = false;
    bool headSent_ = false;
    bool flushed_ = false;
    bool closeAfter_ = false;
    bool userClose_ = false;
    bool isHead_ = false;
    Framing framing_ = Framing::None;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    std::string head_;   // status line and fields of the final head, without framing
    std::string info_;   // 1xx heads waiting to go out
    std::string stage_;  // body bytes held back before the head
    std::string tail_;   // framing after the body
    std::vector<std::string> trailerNames_;
};

class ConnState {
public:
    ConnState(Server::Impl& srv, std::shared_ptr<detail::ConnCore> core, bool tls)
        : srv(srv), core(std::move(core)), tls(tls), body(*this), w(*this) {}

    /// Reads, answers and finishes one request; false when the connection must not be reused.
    asio::awaitable<bool> serveOne();
    void watchPeer() {
        if (!handlerRunning || hijacked) return;
        // One pointer, kept inline by std::function: the watch is cleared
        // (unwatch after the handler, or the take-over) before this state goes.
        core->watch([this](error_code) { req.ctx.cancel(); });
    }
    /// Gives the request storage to the thread's cache while the connection waits.
    void park() {
        if (parked) return;
        RequestStorage s;
        s.reqHeader = std::move(req.header);
        s.reqTrailer = std::move(req.trailer);
        req.header.clear();
        req.trailer.clear();
        w.lend(s);
        storageCache().put(std::move(s));
        parser.reset();  // made afresh for every request anyway
        { auto done = std::move(req.ctx); }  // the next request gets a new one
        parked = true;
    }
    /// Takes request storage back (any connection's) before a request is read.
    void unpark() {
        if (!parked) return;
        auto s = storageCache().get();
        req.header = std::move(s.reqHeader);
        req.trailer = std::move(s.reqTrailer);
        w.take(s);
        parked = false;
    }

    Server::Impl& srv;
    std::shared_ptr<detail::ConnCore> core;
    bool tls;
    bool idle = true;   // between requests
    bool first = true;  // no request served yet
    bool ended = false;
    std::function<void()> onEnd;
    // Place in the server's wait queues while waiting for a request.
    ConnState* waitPrev = nullptr;
    ConnState* waitNext = nullptr;
    int waitQueue = -1;
    Deadline waitUntil{};
    Request req;
    std::optional<detail::RequestParser> parser;
    ServerBody body;
    ServerResponse w;
    bool handlerRunning = false;
    bool hijacked = false;
    bool parked = false;

private:
    // Reads the head with Beast's parser; true when the connection is done
    // (the client has had its error answer, or went away).
    asio::awaitable<bool> readParsedHead(detail::RequestFacts& head);
    asio::awaitable<void> reject(int code, std::string_view detail);
};

// ---- body

asio::awaitable<std::tuple<error_code, std::size_t>> ServerBody::read(asio::mutable_buffer dst) {
    if (closed_) co_return std::tuple{make_error_code(Errc::body_closed), std::size_t{0}};
    co_return co_await readRaw(dst);
}

asio::awaitable<std::tuple<error_code, std::size_t>> ServerBody::readRaw(asio::mutable_buffer dst) {
    using R = std::tuple<error_code, std::size_t>;
    if (st_.hijacked) co_return R{make_error_code(Errc::hijacked), 0};
    if (done_) co_return R{asio::error::eof, 0};
    if (dst.size() == 0) co_return R{error_code{}, 0};
    if (continuePending()) {
        continueHandled_ = true;
        // Once the final head has started the client learns the answer from it instead.
        if (!st_.w.headStarted()) {
            auto ec = co_await st_.core->write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
            if (ec) co_return R{ec, 0};
        }
    }
    if (mode_ == Mode::Length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), static_cast<std::uint64_t>(remaining_)));
        auto [ec, n] = co_await st_.core->readSome(asio::buffer(dst.data(), want), false);
        if (n == 0) {
            if (ec == asio::error::eof) ec = make_error_code(Errc::unexpected_eof);
            co_return R{ec, 0};
        }
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) finished();
        co_return R{error_code{}, n};
    }
    auto& p = *st_.parser;
    for (;;) {
        auto data = st_.core->buffered();
        if (!data.empty()) {
            p.sink.set(dst.data(), dst.size());
            boost::beast::error_code ec;
            auto used = p.put(asio::buffer(data.data(), data.size()), ec);
            st_.core->consume(used);
            std::size_t copied = p.sink.copied;
            if (ec && ec != detail::bhttp::error::need_more) co_return R{make_error_code(Errc::bad_chunk), 0};
            if (p.is_done()) {
                finished();
                if (copied > 0) co_return R{error_code{}, copied};
                co_return R{asio::error::eof, 0};
            }
            if (copied > 0) co_return R{error_code{}, copied};
            if (!ec) continue;
        }
        auto ec = co_await st_.core->fill(dst.size());
        if (ec) {
            if (ec == asio::error::eof) ec = make_error_code(Errc::unexpected_eof);
            co_return R{ec, 0};
        }
    }
}

std::size_t ServerBody::readNow(asio::mutable_buffer dst, bool& end) {
    end = false;
    if (closed_ || st_.hijacked || continuePending()) return 0;
    if (done_) {
        end = true;
        return 0;
    }
    // A chunked body is left to read(): its parser reports failures there.
    if (mode_ != Mode::Length) return 0;
    std::size_t got = 0;
    while (remaining_ > 0 && got < dst.size()) {
        auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(dst.size() - got, static_cast<std::uint64_t>(remaining_)));
        std::size_t n = st_.core->readNow(asio::buffer(static_cast<char*>(dst.data()) + got, want));
        if (n == 0) break;
        got += n;
        remaining_ -= static_cast<std::int64_t>(n);
    }
    if (remaining_ == 0) {
        finished();
        end = true;
    }
    return got;
}

void ServerBody::finished() {
    done_ = true;
    st_.watchPeer();
}

asio::awaitable<bool> ServerBody::discard(std::int64_t limit) {
    thread_local char scratch[16384];
    std::int64_t total = 0;
    while (!done_) {
        auto [ec, n] = co_await readRaw(asio::buffer(scratch));
        if (ec) co_return done_;
        total += static_cast<std::int64_t>(n);
        if (total > limit) co_return false;
    }
    co_return true;
}

// ---- response

void ServerResponse::reset() {
    header_.clear();
    status_ = 0;
    aborted_ = false;
    wroteHeader_ = headSent_ = flushed_ = closeAfter_ = userClose_ = false;
    isHead_ = st_.req.method == "HEAD";
    framing_ = Framing::None;
    declared_ = -1;
    written_ = 0;
    head_.clear();
    info_.clear();
    stage_.clear();
    trailerNames_.clear();
}

void ServerResponse::writeHeader(int code) {
    if (st_.hijacked) {
        st_.srv.log("http server: handler set a status after taking over the connection; ignored");
        return;
    }
    if (code < 100 || code > 999) {
        st_.srv.log("http server: handler set an invalid status " + std::to_string(code) + "; ignored");
        return;
    }
    if (wroteHeader_) {
        st_.srv.log("http server: handler set the status twice; the second one is ignored");
        return;
    }
    if (code < 200 && code != 101) {
        detail::appendStatusLine(info_, code);
        for (auto f : header_) detail::appendField(info_, f.name, f.value);
        info_.append("\r\n");
        return;
    }
    status_ = code;
    wroteHeader_ = true;
    // The head is taken now: later header changes only matter for trailers.
    head_.clear();
    detail::appendStatusLine(head_, code);
    bool hasDate = false;
    for (auto f : header_) {
        if (iequals(f.name, "Content-Length")) {
            declared_ = detail::parseContentLength(f.value);
            continue;
        }
        if (iequals(f.name, "Transfer-Encoding")) continue;
        if (f.name.size() > 8 && f.name.starts_with("Trailer:")) continue;
        if (iequals(f.name, "Trailer")) {
            std::string_view v = f.value;
            while (!v.empty()) {
                auto c = v.find(',');
                auto t = trimBlank(v.substr(0, c));
                if (!t.empty()) trailerNames_.emplace_back(t);
                if (c == std::string_view::npos) break;
                v.remove_prefix(c + 1);
            }
        }
        if (iequals(f.name, "Connection") && headerHasToken(header_, "Connection", "close")) userClose_ = true;
        if (iequals(f.name, "Date")) hasDate = true;
        detail::appendField(head_, f.name, f.value);
    }
    if (!hasDate) detail::appendDate(head_);
}

void ServerResponse::finalizeHead(bool final) {
    const auto& req = st_.req;
    bool prefixTrailers = false;
    for (auto f : header_) {
        if (f.name.size() > 8 && f.name.starts_with("Trailer:")) prefixTrailers = true;
    }
    char num[24];
    if (status_ == 101) {
        framing_ = Framing::None;
    } else if (!detail::bodyAllowedForStatus(status_)) {
        framing_ = Framing::None;
        if (status_ == 304 && declared_ >= 0) {
            auto r = std::to_chars(num, num + sizeof num, declared_);
            detail::appendField(head_, "Content-Length", std::string_view(num, r.ptr));
        }
    } else if (declared_ >= 0) {
        framing_ = Framing::Length;
        auto r = std::to_chars(num, num + sizeof num, declared_);
        detail::appendField(head_, "Content-Length", std::string_view(num, r.ptr));
    } else if (final && trailerNames_.empty() && !prefixTrailers && (!isHead_ || written_ > 0)) {
        framing_ = Framing::Length;
        declared_ = written_;
        auto r = std::to_chars(num, num + sizeof num, written_);
        detail::appendField(head_, "Content-Length", std::string_view(num, r.ptr));
    } else if (isHead_) {
        framing_ = Framing::None;
    } else if (req.protoMinor >= 1) {
        framing_ = Framing::Chunked;
        head_.append("Transfer-Encoding: chunked\r\n");
    } else {
        framing_ = Framing::Close;
        closeAfter_ = true;
    }
    if (isHead_) framing_ = Framing::None;
    if (status_ != 101) {
        if (req.close || st_.srv.shutting || userClose_) closeAfter_ = true;
        if (closeAfter_ && !userClose_) head_.append("Connection: close\r\n");
        else if (!closeAfter_ && req.protoMinor == 0) head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
}

void ServerResponse::appendTrailers(std::string& out) {
    for (const auto& n : trailerNames_) {
        header_.forEach(n, [&](std::string_view v) { detail::appendField(out, n, v); });
    }
    for (auto f : header_) {
        if (f.name.size() > 8 && f.name.starts_with("Trailer:")) detail::appendField(out, f.name.substr(8), f.value);
    }
}

// Sends the pending 1xx heads, the final head when not sent yet, the staged
// bytes and data, framed; with last, also the end of a chunked body.
asio::awaitable<error_code> ServerResponse::send(asio::const_buffer data, bool last) {
    std::array<asio::const_buffer, 6> bufs;
    std::size_t n = 0;
    if (!info_.empty()) bufs[n++] = asio::buffer(info_);
    if (wroteHeader_ && !headSent_) {
        finalizeHead(last);
        bufs[n++] = asio::buffer(head_);
        headSent_ = true;
    }
    char sizeLine[20];
    std::size_t payload = stage_.size() + data.size();
    bool chunked = framing_ == Framing::Chunked;
    bool sendBody = framing_ != Framing::None;
    if (sendBody && payload > 0) {
        if (chunked) bufs[n++] = asio::buffer(sizeLine, detail::chunkHeader(sizeLine, payload));
        if (!stage_.empty()) bufs[n++] = asio::buffer(stage_);
        if (data.size() > 0) bufs[n++] = data;
    }
    tail_.clear();
    if (chunked && payload > 0) tail_.append("\r\n");
    if (chunked && last) {
        tail_.append("0\r\n");
        appendTrailers(tail_);
        tail_.append("\r\n");
    }
    if (!tail_.empty()) bufs[n++] = asio::buffer(tail_);
    if (n == 0) co_return error_code{};
    auto ec = co_await st_.core->write(std::span<const asio::const_buffer>(bufs.data(), n));
    info_.clear();
    stage_.clear();
    co_return ec;
}

// write and flush are plain functions that hand back send's coroutine (or a
// finished result): one coroutine frame fewer for every piece of a body.
asio::awaitable<error_code> ServerResponse::write(asio::const_buffer data) {
    if (st_.hijacked) return ready(make_error_code(Errc::hijacked));
    if (!wroteHeader_) writeHeader(200);
    if (data.size() == 0) return ready({});
    if (!detail::bodyAllowedForStatus(status_)) return ready(make_error_code(Errc::body_not_allowed));
    auto n = static_cast<std::int64_t>(data.size());
    if (declared_ >= 0 && written_ + n > declared_ && !isHead_) return ready(make_error_code(Errc::content_length));
    written_ += n;
    if (isHead_) return ready({});
    if (!headSent_ && declared_ < 0 && !flushed_ && stage_.size() + data.size() <= kStageMax) {
        stage_.append(static_cast<const char*>(data.data()), data.size());
        return ready({});
    }
    return send(data, false);
}

asio::awaitable<error_code> ServerResponse::flush() {
    if (st_.hijacked) return ready(make_error_code(Errc::hijacked));
    if (!wroteHeader_ && info_.empty()) writeHeader(200);
    if (wroteHeader_) flushed_ = true;
    return send({}, false);
}

asio::awaitable<error_code> ServerResponse::finish() {
    if (st_.hijacked) co_return error_code{};
    if (!wroteHeader_) writeHeader(200);
    error_code ec;
    // With the head out, nothing staged and no chunked end to write, there is nothing to send.
    if (!headSent_ || !info_.empty() || !stage_.empty() || framing_ == Framing::Chunked) ec = co_await send({}, true);
    if (framing_ == Framing::Length && written_ < declared_ && !isHead_) closeAfter_ = true;
    co_return ec;
}

asio::awaitable<base::Result<std::unique_ptr<Conn>>> ServerResponse::hijack() {
    if (st_.hijacked) co_return base::fail(ErrHijacked);
    if (!info_.empty() || (wroteHeader_ && !headSent_)) {
        auto ec = co_await send({}, false);
        if (ec) co_return base::fail(base::Error::msg("http: hijack: " + ec.message()));
    }
    st_.hijacked = true;
    st_.core->unwatch();
    st_.core->setReadDeadline({});
    st_.core->setWriteDeadline({});
    st_.srv.conns.erase(&st_);  // the serving task still holds the state
    st_.srv.notify();
    co_return std::unique_ptr<Conn>(std::make_unique<detail::CoreConn>(st_.core));
}

error_code ServerResponse::setReadDeadline(Deadline t) {
    st_.core->setReadDeadline(t);
    return {};
}

error_code ServerResponse::setWriteDeadline(Deadline t) {
    st_.core->setWriteDeadline(t);
    return {};
}

// ---- one request

asio::awaitable<void> ConnState::reject(int code, std::string_view detail) {
    std::string out;
    detail::appendStatusLine(out, code);
    out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out.append(std::to_string(code)).append(" ").append(statusText(code));
    if (!detail.empty()) out.append(": ").append(detail);
    co_await core->write(std::string_view(out));
}

asio::awaitable<bool> ConnState::serveOne() {
    req.header.clear();
    req.trailer.clear();
    req.pathValues.clear();
    detail::RequestFacts head;
    std::size_t used = 0;
    // A head that arrived whole in its plainest form (nearly every one) is
    // read by the quick reader; any other by Beast's parser.
    if (detail::readPlainRequest(core->buffered(), srv.opts.maxHeaderBytes, req.method, req.target, req.host, req.header,
                                 head, used)) {
        core->consume(used);
        parser.reset();
    } else {
        parser.emplace(req.header, req.trailer, static_cast<std::uint32_t>(srv.opts.maxHeaderBytes));
        if (co_await readParsedHead(head)) co_return false;
    }
    core->setReadDeadline({});
    req.protoMajor = head.version / 10;
    req.protoMinor = head.version % 10;
    req.proto = head.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (head.hostCount > 1) {
        co_await reject(400, "too many Host headers");
        co_return false;
    }
    if (head.version >= 11 && head.hostCount == 0) {
        co_await reject(400, "missing required Host header");
        co_return false;
    }
    if (auto auth = targetAuthority(req.target); !auth.empty()) req.host.assign(auth);
    if (req.method == "CONNECT" && !req.target.empty() && req.target.front() != '/') req.host = req.target;
    if (!head.te.empty() && !iequals(head.te, "chunked")) {
        co_await reject(501, "unsupported transfer encoding");
        co_return false;
    }
    req.chunked = head.chunked;
    const auto& cl = head.length;
    req.contentLength = req.chunked ? -1 : static_cast<std::int64_t>(cl ? *cl : 0);
    req.close = !head.keepAlive;
    req.remoteAddr = core->remoteAddr();
    req.tls = tls;
    bool expectContinue = false;
    if (req.header.has("Expect")) {
        if (headerHasToken(req.header, "Expect", "100-continue")) {
            expectContinue = head.version >= 11 && req.contentLength != 0;
        } else {
            co_await reject(417, "");
            co_return false;
        }
    }
    using Mode = ServerBody::Mode;
    if (req.chunked) body.reset(Mode::Chunked, -1, expectContinue);
    else if (req.contentLength > 0) body.reset(Mode::Length, req.contentLength, expectContinue);
    else body.reset(Mode::None, 0, false);
    req.body = &body;
    req.ctx = srv.opts.baseContext.child();
    w.reset();

    handlerRunning = true;
    if (!body.unread()) watchPeer();
    bool aborted = false;
    try {
        co_await srv.handler(w, req);
    } catch (const AbortHandler&) {
        aborted = true;
    } catch (const std::exception& e) {
        aborted = true;
        srv.log("http server: handler failed serving " + req.remoteAddr + ": " + e.what());
    }
    handlerRunning = false;
    req.ctx.cancel();
    if (hijacked) co_return false;
    core->unwatch();
    if (aborted || w.aborted()) {
        core->close();
        co_return false;
    }
    if (auto ec = co_await w.finish(); ec) co_return false;
    bool keep = !w.closeAfter() && !req.close && !srv.shutting;
    if (keep && body.unread()) {
        if (body.continuePending() || body.remaining() > kMaxPostHandlerRead) {
            keep = false;
        } else {
            core->setReadDeadline(after(srv.opts.readHeaderTimeout));
            keep = co_await body.discard(kMaxPostHandlerRead);
        }
    }
    core->setReadDeadline({});
    core->setWriteDeadline({});
    co_return keep;
}

asio::awaitable<bool> ConnState::readParsedHead(detail::RequestFacts& head) {
    auto& p = *parser;
    detail::HeadBudget budget(srv.opts.maxHeaderBytes);
    for (;;) {
        auto data = core->buffered();
        if (!data.empty()) {
            boost::beast::error_code ec;
            auto used = p.put(asio::buffer(data.data(), data.size()), ec);
            core->consume(used);
            if ((!ec || ec == detail::bhttp::error::need_more) && budget.over(used, data.size(), p.is_header_done())) {
                ec = detail::bhttp::error::header_limit;
            }
            if (!ec && p.is_header_done()) break;
            if (ec == detail::bhttp::error::header_limit) {
                co_await reject(431, "");
                co_return true;
            }
            if (ec && ec != detail::bhttp::error::need_more) {
                co_await reject(400, "");
                co_return true;
            }
            if (!ec) continue;
        }
        auto ec = co_await core->fill(data.size() + 1);
        if (ec == asio::error::no_buffer_space) {
            co_await reject(431, "");
            co_return true;
        }
        if (ec) co_return true;
    }
    req.method.swap(p.method);
    req.target.swap(p.target);
    req.host.swap(p.host);
    head = detail::requestFacts(p);
    co_return false;
}


}  // namespace

// ---- connections

void Server::Impl::closeIdle() {
    for (auto& [st, owned] : conns) {
        if (st->idle && st->core->buffered().empty()) st->core->close();
    }
}

void Server::Impl::closeAll() {
    closed = true;
    shutting = true;
    for (auto* l : listeners) {
        boost::system::error_code ec;
        l->close(ec);
    }
    // Closing never ends a connection on the spot (its wait's callback is
    // posted), so the walk is safe.
    for (auto& [st, owned] : conns) st->core->close();
    notify();
}

void Server::Impl::startConn(std::shared_ptr<detail::ConnCore> core, bool tls, std::function<void()> onEnd) {
    auto st = std::make_shared<ConnState>(*this, std::move(core), tls);
    st->onEnd = std::move(onEnd);
    conns.emplace(st.get(), st);
    if (shutting) return endConn(*st);
    awaitRequest(st);
}

void Server::Impl::awaitRequest(const std::shared_ptr<ConnState>& st) {
    auto& core = *st->core;
    st->idle = true;
    if (!core.buffered().empty()) return spawnServe(st);
    if (shutting) return endConn(*st);
    bool headerLimit = st->first || opts.idleTimeout.count() <= 0;
    auto until = after(headerLimit ? opts.readHeaderTimeout : opts.idleTimeout);
    // For a first request the limit goes on while its head is read.
    core.setReadDeadline(until);
    st->park();
    if (until != Deadline{}) enqueueWait(*st, headerLimit ? 0 : 1, until);
    core.awaitData([weak = std::weak_ptr<ConnState>(st)](error_code ec) {
        if (auto st = weak.lock()) st->srv.requestArrived(st, ec);
    });
}

void Server::Impl::requestArrived(const std::shared_ptr<ConnState>& st, error_code ec) {
    dequeueWait(*st);
    if (ec) return endConn(*st);
    spawnServe(st);
}

void Server::Impl::spawnServe(const std::shared_ptr<ConnState>& st) {
    base::spawn(st->core->executor(), serveConn(st), [impl = shared_from_this()](const std::string& err) {
        impl->log("http server: connection ended with an unexpected error: " + err);
    });
}

asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<ConnState> st) {
    auto keepAlive = shared_from_this();
    // Ends the connection on every way out but the wait for its next request.
    struct Ender {
        Impl& s;
        ConnState& st;
        bool armed = true;
        ~Ender() {
            if (armed) s.endConn(st);
        }
    } ender{*this, *st};
    auto& core = st->core;
    for (;;) {
        st->unpark();
        st->idle = false;
        if (!st->first) core->setReadDeadline(after(opts.readHeaderTimeout));
        bool keep = co_await st->serveOne();
        if (st->hijacked || !keep || shutting) co_return;
        st->first = false;
        st->idle = true;
        if (core->buffered().empty()) break;  // a pipelined request goes round at once
    }
    ender.armed = false;
    awaitRequest(st);
}

void Server::Impl::endConn(ConnState& st) {
    if (st.ended) return;
    st.ended = true;
    dequeueWait(st);
    if (!st.hijacked) st.core->close();
    auto onEnd = std::move(st.onEnd);
    conns.erase(&st);  // the caller holds the state
    // With no connection left, no work stays pending for a wait long gone.
    if (conns.empty()) stopIdleTimer();
    notify();
    if (onEnd) onEnd();
}

void Server::Impl::enqueueWait(ConnState& st, int q, Deadline d) {
    auto& wq = waiting[static_cast<std::size_t>(q)];
    st.waitQueue = q;
    st.waitUntil = d;
    st.waitPrev = wq.tail;
    st.waitNext = nullptr;
    (wq.tail ? wq.tail->waitNext : wq.head) = &st;
    wq.tail = &st;
    if (idleTimerAt == Deadline{} || d < idleTimerAt) armIdleTimer(d);
}

void Server::Impl::dequeueWait(ConnState& st) {
    if (st.waitQueue < 0) return;
    auto& wq = waiting[static_cast<std::size_t>(st.waitQueue)];
    (st.waitPrev ? st.waitPrev->waitNext : wq.head) = st.waitNext;
    (st.waitNext ? st.waitNext->waitPrev : wq.tail) = st.waitPrev;
    st.waitPrev = st.waitNext = nullptr;
    st.waitQueue = -1;
    // The timer stays armed (when it fires early it finds nothing due and
    // re-arms), so a busy connection costs no timer operation per request.
}

void Server::Impl::stopIdleTimer() {
    if (idleTimerAt == Deadline{}) return;
    idleTimerAt = Deadline{};
    idleTimer.cancel();
}

void Server::Impl::armIdleTimer(Deadline d) {
    idleTimerAt = d;
    idleTimer.expires_at(d);
    idleTimer.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;  // re-armed for an earlier time, or the server is gone
        if (auto self = weak.lock()) self->expireWaits();
    });
}

void Server::Impl::expireWaits() {
    idleTimerAt = Deadline{};
    auto now = Clock::now();
    Deadline next{};
    for (auto& wq : waiting) {
        while (wq.head && wq.head->waitUntil <= now) {
            auto* st = wq.head;
            dequeueWait(*st);
            st->core->close();  // its wait ends, and the connection with it
        }
        if (wq.head && (next == Deadline{} || wq.head->waitUntil < next)) next = wq.head->waitUntil;
    }
    if (next != Deadline{}) armIdleTimer(next);
}

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler), std::move(opts))) {}

Server::~Server() { impl_->closeAll(); }

asio::awaitable<base::Error> Server::serve(asio::ip::tcp::acceptor listener) {
    auto impl = impl_;
    if (impl->shutting) co_return ErrServerClosed;
    impl->listeners.push_back(&listener);
    struct Unlist {
        Impl& s;
        asio::ip::tcp::acceptor* l;
        ~Unlist() { std::erase(s.listeners, l); }
    } unlist{*impl, &listener};
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, sock] = co_await listener.async_accept(kTuple);
        if (impl->shutting) co_return ErrServerClosed;
        if (ec) {
            // Running out of descriptors passes; anything else ends the listener.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(backoff * 2, std::chrono::milliseconds(1000));
                impl->log("http server: accepting a connection failed: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) +
                          "ms");
                asio::steady_timer t(impl->ex, backoff);
                co_await t.async_wait(kTuple);
                continue;
            }
            co_return base::Error::msg("accept: " + ec.message());
        }
        backoff = {};
        boost::system::error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto ep = sock.remote_endpoint(ignored);
        std::string remote = ignored ? std::string() : detail::joinHostPort(ep.address().to_string(), ep.port());
        auto core = std::make_shared<detail::ConnCore>(makeStream(std::move(sock)), std::move(remote),
                                                       impl->opts.maxHeaderBytes + 4096);
        impl->startConn(std::move(core), false, {});
    }
}

void Server::startStream(std::unique_ptr<Stream> stream, std::string remoteAddr, bool tls, std::function<void()> onEnd) {
    auto core = std::make_shared<detail::ConnCore>(std::move(stream), std::move(remoteAddr),
                                                   impl_->opts.maxHeaderBytes + 4096);
    impl_->startConn(std::move(core), tls, std::move(onEnd));
}

asio::awaitable<void> Server::serveStream(std::unique_ptr<Stream> stream, std::string remoteAddr, bool tls) {
    struct Ended {
        bool done = false;
        base::Signal signal;
    };
    auto ended = std::make_shared<Ended>(false, base::Signal(co_await asio::this_coro::executor));
    startStream(std::move(stream), std::move(remoteAddr), tls, [ended] {
        ended->done = true;
        ended->signal.notify();
    });
    while (!ended->done) co_await ended->signal.wait();
}

asio::awaitable<base::Error> Server::shutdown(std::chrono::nanoseconds timeout) {
    auto impl = impl_;
    impl->shutting = true;
    for (auto* l : impl->listeners) {
        boost::system::error_code ec;
        l->close(ec);
    }
    auto deadline = Clock::now() + timeout;
    for (;;) {
        impl->closeIdle();
        if (impl->conns.empty()) co_return base::Error();
        if (Clock::now() >= deadline) co_return base::ErrDeadlineExceeded;
        impl->changed.expires_at(deadline);
        co_await impl->changed.async_wait(kTuple);
    }
}

void Server::close() { impl_->closeAll(); }

std::size_t Server::connections() const { return impl_->conns.size(); }

}  // namespace halvarin::httpd
