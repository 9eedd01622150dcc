#include "httpd/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "base/coro.h"
#include "base/text.h"
#include "httpd/detail/parser.h"
#include "httpd/detail/transport.h"
#include "httpd/detail/wire.h"

namespace halvarin::httpd {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

base::Error proxyError(ProxyErrorKind k, std::string text, error_code ec = {}) {
    return base::Error::make<ProxyError>(k, std::move(text), ec);
}

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool replayable(const Request& r) {
    return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE" ||
           r.header.has("Idempotency-Key") || r.header.has("X-Idempotency-Key");
}

// Copy buffers, kept for reuse; the proxy runs on one thread.
class BufferPool {
public:
    explicit BufferPool(std::size_t size) : size_(size) {}
    std::size_t size() const { return size_; }
    std::unique_ptr<char[]> get() {
        // Copy buffers are always written before they are read: no zero-fill.
        if (free_.empty()) return std::make_unique_for_overwrite<char[]>(size_);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::unique_ptr<char[]> b) {
        // Enough for every exchange of a busy tunnel to take one without the allocator.
        if (free_.size() < 64) free_.push_back(std::move(b));
    }

private:
    std::size_t size_;
    std::vector<std::unique_ptr<char[]>> free_;
};

class Buffer {
public:
    explicit Buffer(BufferPool& p) : p_(p), b_(p.get()) {}
    ~Buffer() { p_.put(std::move(b_)); }
    char* data() { return b_.get(); }
    std::size_t size() const { return p_.size(); }

private:
    BufferPool& p_;
    std::unique_ptr<char[]> b_;
};

// Closes the upstream connection when the request's context ends.
class CancelHook {
public:
    CancelHook(const base::Context& ctx, const std::shared_ptr<detail::ConnCore>& core) {
        std::weak_ptr<detail::ConnCore> weak = core;
        auto ex = core->executor();
        reg_ = ctx.onCancel([weak, ex] {
            asio::post(ex, [weak] {
                if (auto c = weak.lock()) c->close();
            });
        });
    }

private:
    base::Registration reg_;
};

// What one request through the proxy fills: the request sent upstream, its
// head and the answer's fields. Kept for reuse, so that a request whose
// fields fit the room an earlier one left allocates none of them.
struct Scratch {
    ProxyRequest out;
    std::string head;
    Header respHeader, respTrailer;
};

class ScratchPool {
public:
    std::unique_ptr<Scratch> get() {
        if (free_.empty()) return std::make_unique<Scratch>();
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void put(std::unique_ptr<Scratch> s) {
        // One for each exchange of a busy tunnel; heads that grew large are not kept.
        std::size_t held = s->head.capacity() + s->out.target.capacity() + s->out.header.capacityBytes() +
                           s->respHeader.capacityBytes() + s->respTrailer.capacityBytes();
        if (free_.size() < 64 && held <= kKeepBytes) free_.push_back(std::move(s));
    }

private:
    static constexpr std::size_t kKeepBytes = 16 * 1024;
    std::vector<std::unique_ptr<Scratch>> free_;
};

// A body this small that is already here goes up with the head and needs no
// upload running beside the answer: the upstream server's socket takes it
// whether or not that server reads it.
constexpr std::size_t kWholeBodyWithHead = 16 * 1024;

struct Outcome {
    base::Error err;
    bool wrote = false;     // the response head went to the client
    bool gotBytes = false;  // the upstream server sent something
    bool reusable = false;
};

struct ProxyImpl {
    explicit ProxyImpl(ReverseProxyOptions o) : opts(std::move(o)), pool(std::max<std::size_t>(opts.bufferSize, 1024)) {
        if (!opts.transport) opts.transport = std::make_shared<Transport>();
    }
    void log(std::string_view line) const {
        if (opts.errorLog) opts.errorLog(line);
    }
    ReverseProxyOptions opts;
    BufferPool pool;
    ScratchPool scratch;
};

// One round trip over one upstream connection.
class Exchange {
public:
    Exchange(ProxyImpl& p, ResponseWriter& w, Request& in, Scratch& s, const std::shared_ptr<detail::ClientConn>& cc)
        : p_(p), w_(w), in_(in), out_(s.out), cc_(cc), core_(*cc->core), body_(in.body ? *in.body : emptyBody()),
          head_(s.head), continueTimer_(core_.executor()), respHeader_(s.respHeader), respTrailer_(s.respTrailer) {}

    asio::awaitable<Outcome> run();

private:
    enum class Continue { Waiting, Go, Skip };

    void buildHead();
    asio::awaitable<void> relay(Outcome& res);
    // The body after the head; `first` bytes of it are in buf already, and
    // with `end` they are all of it.
    asio::awaitable<void> uploadThenPark(Buffer& buf, std::size_t first, bool end);
    asio::awaitable<void> upload(Buffer& buf, std::size_t first, bool end);
    // Takes what is buffered of an answer's head: true once it is whole or
    // failed (ec says which), false when more bytes are needed.
    bool parseHead(detail::ResponseParser& p, Outcome& res, bool& started, detail::HeadBudget& budget, error_code& ec);
    // With `p` only for a chunked body (Beast's parser decodes it).
    asio::awaitable<void> relayBody(detail::ResponseParser* p, const detail::AnswerFacts& ans, Outcome& res);
    asio::awaitable<void> switchProtocols(std::string_view resUp, Outcome& res);
    base::Error readError(error_code ec, const Outcome& res) const;
    void releaseContinue(Continue c) {
        if (continue_ == Continue::Waiting) continue_ = c;
        continueTimer_.cancel();
    }

    ProxyImpl& p_;
    ResponseWriter& w_;
    Request& in_;
    const ProxyRequest& out_;
    std::shared_ptr<detail::ClientConn> cc_;
    detail::ConnCore& core_;
    Body& body_;
    std::string& head_;
    bool hasBody_ = false;
    bool expectContinue_ = false;
    std::string reqUpgrade_;
    Continue continue_ = Continue::Waiting;
    asio::steady_timer continueTimer_;
    bool uploadDone_ = false;
    bool direct_ = false;  // the answer's fields are parsed into the response's own
    std::string malformed_;  // the first bytes of an answer that is not HTTP at all
    std::string badHead_;    // why an HTTP answer's head could not be read
    bool headTooLarge_ = false;
    Header& respHeader_;
    Header& respTrailer_;
};

void Exchange::buildHead() {
    head_.clear();
    head_.reserve(256);
    head_.append(in_.method).push_back(' ');
    head_.append(out_.target.empty() ? std::string_view("/") : std::string_view(out_.target));
    head_.append(" HTTP/1.1\r\n");
    detail::appendField(head_, "Host", out_.hostHeader);
    for (auto f : out_.header) detail::appendField(head_, f.name, f.value);
    if (in_.chunked) {
        std::string declared;
        in_.header.forEach("Trailer", [&](std::string_view v) {
            if (!declared.empty()) declared += ", ";
            declared += v;
        });
        if (!declared.empty()) detail::appendField(head_, "Trailer", declared);
        head_.append("Transfer-Encoding: chunked\r\n");
    } else if (in_.contentLength > 0 || in_.header.has("Content-Length")) {
        head_.append("Content-Length: ").append(std::to_string(std::max<std::int64_t>(in_.contentLength, 0))).append("\r\n");
    }
    head_.append("\r\n");
}

asio::awaitable<Outcome> Exchange::run() {
    hasBody_ = in_.chunked || in_.contentLength > 0;
    expectContinue_ = hasBody_ && headerHasToken(out_.header, "Expect", "100-continue");
    reqUpgrade_ = std::string(upgradeType(out_.header));
    buildHead();
    CancelHook hook(in_.ctx, cc_->core);
    Outcome res;
    if (!hasBody_) {
        uploadDone_ = true;
        if (auto ec = co_await core_.write(std::string_view(head_)); ec) {
            res.err = readError(ec, res);
            co_return res;
        }
        co_await relay(res);
        co_return res;
    }
    std::optional<Buffer> buf(std::in_place, p_.pool);
    // What of the body is here already goes up with the head, in one write.
    bool end = false;
    std::size_t first = expectContinue_ ? 0 : body_.readNow(asio::buffer(buf->data(), buf->size()), end);
    if (end && !in_.chunked && first <= kWholeBodyWithHead) {
        // The whole (small) body is here: sent at once, and the answer is read
        // as for a request without one, with no concurrent upload to run.
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(buf->data(), first)};
        auto ec = co_await core_.write(std::span<const asio::const_buffer>(bufs));
        buf.reset();
        // The upstream server may have answered and closed without reading the
        // body: its answer still counts, but the connection is not reused.
        uploadDone_ = !ec;
        co_await relay(res);
        co_return res;
    }
    // The body goes up while the answer comes down: the upstream server may
    // answer before it has read everything.
    co_await (relay(res) || uploadThenPark(*buf, first, end));
    co_return res;
}

asio::awaitable<void> Exchange::uploadThenPark(Buffer& buf, std::size_t first, bool end) {
    co_await upload(buf, first, end);
    // Parked until the answer's relay has finished and this side is cancelled.
    base::Signal park(core_.executor());
    co_await park.wait();
}

asio::awaitable<void> Exchange::upload(Buffer& buf, std::size_t first, bool end) {
    char sizeLine[20];
    static constexpr std::string_view kCRLF = "\r\n";
    {
        std::array<asio::const_buffer, 4> bufs;
        std::size_t cnt = 0;
        bufs[cnt++] = asio::buffer(head_);
        if (first > 0) {
            if (in_.chunked) bufs[cnt++] = asio::buffer(sizeLine, detail::chunkHeader(sizeLine, first));
            bufs[cnt++] = asio::buffer(buf.data(), first);
            if (in_.chunked) bufs[cnt++] = asio::buffer(kCRLF);
        }
        if (auto ec = co_await core_.write(std::span<const asio::const_buffer>(bufs.data(), cnt)); ec) co_return;
    }
    if (expectContinue_) {
        continueTimer_.expires_after(p_.opts.transport->options().expectContinueTimeout);
        if (continue_ == Continue::Waiting) co_await continueTimer_.async_wait(kTuple);
        if (continue_ == Continue::Skip) co_return;
    }
    while (!end) {
        auto [rec, n] = co_await body_.read(asio::buffer(buf.data(), buf.size()));
        if (n > 0) {
            std::array<asio::const_buffer, 3> bufs;
            std::size_t cnt = 0;
            if (in_.chunked) bufs[cnt++] = asio::buffer(sizeLine, detail::chunkHeader(sizeLine, n));
            bufs[cnt++] = asio::buffer(buf.data(), n);
            if (in_.chunked) bufs[cnt++] = asio::buffer(kCRLF);
            if (auto wec = co_await core_.write(std::span<const asio::const_buffer>(bufs.data(), cnt)); wec) co_return;
        }
        if (rec == asio::error::eof) break;
        if (rec) {
            // The client's body broke off (it went away, or sent a body that
            // is not valid): the upstream request cannot be completed, and
            // the request ends as if the client had left.
            in_.ctx.cancel();
            core_.close();
            co_return;
        }
    }
    if (in_.chunked) {
        std::string tail = "0\r\n";
        for (auto f : in_.trailer) detail::appendField(tail, f.name, f.value);
        tail.append("\r\n");
        if (auto wec = co_await core_.write(std::string_view(tail)); wec) co_return;
    }
    uploadDone_ = true;
}

bool Exchange::parseHead(detail::ResponseParser& p, Outcome& res, bool& started, detail::HeadBudget& budget,
                         error_code& ec) {
    // The parser takes the status line as soon as it is whole, and the
    // fields when they all are: what is buffered begins with a status line
    // only until the first bytes were taken.
    for (;;) {
        auto data = core_.buffered();
        if (data.empty()) return false;
        res.gotBytes = true;
        boost::beast::error_code pec;
        // Bytes that cannot begin a status line fail at once (a TLS
        // alert is a few bytes and then silence).
        constexpr std::string_view kProto = "HTTP/";
        auto k = std::min(data.size(), kProto.size());
        if (!started && data.substr(0, k) != kProto.substr(0, k)) {
            auto line = data.substr(0, data.find('\n'));
            malformed_ = std::string(line.substr(0, 64));
            ec = detail::bhttp::error::bad_version;
            return true;
        }
        std::size_t used = p.put(asio::buffer(data.data(), data.size()), pec);
        if (pec == detail::bhttp::error::header_limit ||
            ((!pec || pec == detail::bhttp::error::need_more) && budget.over(used, data.size(), p.is_header_done()))) {
            headTooLarge_ = true;
            ec = detail::bhttp::error::header_limit;
            return true;
        }
        if (pec && pec != detail::bhttp::error::need_more) {
            badHead_ = pec.message();
            ec = pec;
            return true;
        }
        if (used > 0) started = true;
        core_.consume(used);
        if (!pec && p.is_header_done()) {
            ec = {};
            return true;
        }
        if (pec) return false;  // need more
    }
}

base::Error Exchange::readError(error_code ec, const Outcome& res) const {
    if (in_.ctx.done()) return proxyError(ProxyErrorKind::Canceled, "context canceled", ec);
    if (!malformed_.empty())
        return proxyError(ProxyErrorKind::MalformedResponse,
                          "net/http: HTTP/1.x transport connection broken: malformed HTTP response " +
                              base::quote(malformed_),
                          ec);
    if (headTooLarge_)
        return proxyError(ProxyErrorKind::HeadTooLarge,
                          "net/http: server response headers exceeded " +
                              std::to_string(p_.opts.transport->options().maxResponseHeaderBytes) + " bytes; aborted",
                          ec);
    if (!badHead_.empty())
        return proxyError(ProxyErrorKind::Protocol, "net/http: invalid response head from the server: " + badHead_, ec);
    std::string peer = core_.remoteAddr();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return proxyError(ProxyErrorKind::ConnectionClosed, res.gotBytes ? "unexpected EOF" : "EOF", ec);
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return proxyError(ProxyErrorKind::ConnectionClosed,
                          "read tcp " + peer + ": read: " +
                              (ec == asio::error::connection_reset ? "connection reset by peer" : "broken pipe"),
                          ec);
    if (ec == asio::error::timed_out)
        return proxyError(ProxyErrorKind::Timeout, "read tcp " + peer + ": i/o timeout", ec);
    if (ec == make_error_code(Errc::bad_chunk) || ec == make_error_code(Errc::unexpected_eof))
        return proxyError(ProxyErrorKind::Protocol, ec.message(), ec);
    return proxyError(ProxyErrorKind::Other, "net/http: HTTP/1.x transport connection broken: " + ec.message(), ec);
}

asio::awaitable<void> Exchange::relay(Outcome& res) {
    try {
        std::optional<detail::ResponseParser> p;
        const auto& topts = p_.opts.transport->options();
        const auto limit = static_cast<std::uint32_t>(topts.maxResponseHeaderBytes);
        if (topts.responseHeaderTimeout.count() > 0)
            core_.setReadDeadline(std::chrono::time_point_cast<Deadline::duration>(Clock::now() + topts.responseHeaderTimeout));
        auto& h = w_.header();
        // With no field set on the response yet (the usual case), the answer's
        // fields are parsed straight into it instead of being copied over.
        direct_ = h.empty();
        Header& rh = direct_ ? h : respHeader_;
        detail::AnswerFacts ans;
        for (;;) {
            rh.clear();
            respTrailer_.clear();
            p.reset();
            // The head is read here rather than in a coroutine of its own: one frame fewer per exchange.
            error_code ec;
            bool started = false;
            bool plainHead = false;
            detail::HeadBudget budget(topts.maxResponseHeaderBytes);
            for (;;) {
                std::size_t had = core_.buffered().size();
                // A head that arrived whole goes to the quick reader first;
                // once Beast's parser has taken part of one, it reads the rest.
                if (!started) {
                    std::size_t used = 0;
                    if (had > 0 && detail::readPlainAnswer(core_.buffered(), topts.maxResponseHeaderBytes,
                                                           in_.method == "HEAD", rh, ans, used)) {
                        core_.consume(used);
                        res.gotBytes = plainHead = true;
                        break;
                    }
                    if (!p) p.emplace(rh, respTrailer_, limit, in_.method == "HEAD");
                }
                if (parseHead(*p, res, started, budget, ec)) break;
                if ((ec = co_await core_.fill(had + 1))) break;
            }
            if (ec) {
                if (direct_) h.clear();  // no half-read field goes out with an error answer
                if (ec == asio::error::timed_out && !in_.ctx.done())
                    res.err = proxyError(ProxyErrorKind::Timeout, "net/http: timeout awaiting response headers", ec);
                else
                    res.err = readError(ec, res);
                if (!uploadDone_) core_.close();
                co_return;
            }
            if (plainHead) break;
            int status = p->status;
            if (status == 100) {
                releaseContinue(Continue::Go);
                continue;
            }
            if (status >= 102 && status < 200) {
                if (!direct_) {
                    for (auto f : respHeader_) h.add(f.name, f.value);
                }
                w_.writeHeader(status);
                co_await w_.flush();
                h.clear();
                continue;
            }
            ans = detail::answerFacts(*p);
            break;
        }
        core_.setReadDeadline({});
        // A final answer before "100 Continue": the body is not sent.
        releaseContinue(Continue::Skip);
        if (ans.status == 101) {
            auto resUp = std::string(upgradeType(rh));
            co_await switchProtocols(resUp, res);
            co_return;
        }
        std::vector<std::string> announced;
        rh.forEach("Trailer", [&](std::string_view v) {
            while (!v.empty()) {
                auto c = v.find(',');
                auto t = trimBlank(v.substr(0, c));
                if (!t.empty()) announced.emplace_back(t);
                if (c == std::string_view::npos) break;
                v.remove_prefix(c + 1);
            }
        });
        removeHopByHop(rh);
        if (!direct_) {
            for (auto f : respHeader_) h.add(f.name, f.value);
        }
        if (!announced.empty()) {
            std::string joined;
            for (const auto& a : announced) {
                if (!joined.empty()) joined += ", ";
                joined += a;
            }
            h.add("Trailer", joined);
        }
        w_.writeHeader(ans.status);
        res.wrote = true;
        bool reusableBody = true;
        if (!ans.done) {
            // A body that runs to the end of the connection leaves nothing to reuse.
            reusableBody = ans.chunked || ans.length.has_value();
            co_await relayBody(p ? &*p : nullptr, ans, res);
            if (res.err) co_return;
        }
        for (auto f : respTrailer_) {
            bool declared = std::any_of(announced.begin(), announced.end(),
                                        [&](const std::string& a) { return iequals(a, f.name); });
            if (declared) h.add(f.name, f.value);
            else h.add(std::string("Trailer:").append(f.name), f.value);
        }
        res.reusable = reusableBody && ans.keepAlive && uploadDone_;
        if (!uploadDone_) core_.close();
    } catch (const std::exception& e) {
        if (!res.err) res.err = proxyError(ProxyErrorKind::Other, e.what());
        if (direct_ && !res.wrote) w_.header().clear();
        core_.close();
    }
}

asio::awaitable<void> Exchange::relayBody(detail::ResponseParser* parser, const detail::AnswerFacts& ans, Outcome& res) {
    const bool chunked = ans.chunked && parser;
    const auto cl = ans.length;
    std::uint64_t remaining = cl ? *cl : 0;
    // A streamed answer whose first bytes are not here yet gets its head at once.
    if (core_.buffered().empty()) {
        if (auto fec = co_await w_.flush(); fec && fec != make_error_code(Errc::not_supported)) {
            res.err = proxyError(ProxyErrorKind::Other, "write to client: " + fec.message(), fec);
            co_return;
        }
    }
    Buffer buf(p_.pool);
    for (;;) {
        error_code ec;
        std::size_t n = 0;
        bool done = false;
        const char* src = buf.data();
        std::size_t fromConn = 0;  // bytes written straight from the connection's buffer
        if (chunked) {
            for (;;) {
                auto data = core_.buffered();
                if (!data.empty()) {
                    auto& p = *parser;
                    p.sink.set(buf.data(), buf.size());
                    boost::beast::error_code pec;
                    auto used = p.put(asio::buffer(data.data(), data.size()), pec);
                    core_.consume(used);
                    n = p.sink.copied;
                    if (pec && pec != detail::bhttp::error::need_more) {
                        ec = make_error_code(Errc::bad_chunk);
                        break;
                    }
                    if (p.is_done()) {
                        done = true;
                        break;
                    }
                    if (n > 0) break;
                    if (!pec) continue;
                }
                ec = co_await core_.fill(buf.size());
                if (ec) {
                    if (ec == asio::error::eof) ec = make_error_code(Errc::unexpected_eof);
                    break;
                }
            }
        } else if (cl) {
            if (remaining == 0) break;
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size()));
            if (auto have = core_.buffered(); !have.empty()) {
                // Bytes that came with the head go out from where they are, without a copy.
                n = fromConn = std::min(have.size(), want);
                src = have.data();
            } else {
                std::tie(ec, n) = co_await core_.readSome(asio::buffer(buf.data(), want), true);
            }
            if (n == 0 && ec == asio::error::eof) ec = make_error_code(Errc::unexpected_eof);
            remaining -= n;
            if (remaining == 0) done = true;
        } else {
            std::tie(ec, n) = co_await core_.readSome(asio::buffer(buf.data(), buf.size()), true);
            if (ec == asio::error::eof) {
                ec = {};
                done = true;
            }
        }
        if (ec && n == 0) {
            res.err = readError(ec, res);
            core_.close();
            co_return;
        }
        if (n > 0) {
            auto wec = co_await w_.write(asio::buffer(src, n));
            core_.consume(fromConn);
            if (wec) {
                res.err = proxyError(ProxyErrorKind::Other, "write to client: " + wec.message(), wec);
                core_.close();
                co_return;
            }
            // A body of known length goes out as it is written (nothing is held
            // back for framing); its last piece needs no flush: the end of the
            // response follows at once.
            if (!(done && cl)) {
                if (auto fec = co_await w_.flush(); fec && fec != make_error_code(Errc::not_supported)) {
                    res.err = proxyError(ProxyErrorKind::Other, "write to client: " + fec.message(), fec);
                    core_.close();
                    co_return;
                }
            }
        }
        if (done) break;
    }
}

// Copies one direction of a spliced connection until it ends, then ends
// both. An exception ends both too and is kept in `failure` for the caller:
// the two directions run raced, and a race only reports the winner.
asio::awaitable<void> pump(Conn& from, Conn& to, BufferPool& pool, std::exception_ptr& failure) {
    try {
        Buffer buf(pool);
        for (;;) {
            auto [ec, n] = co_await from.readSome(asio::buffer(buf.data(), buf.size()));
            if (n > 0) {
                if (auto wec = co_await to.write(std::string_view(buf.data(), n)); wec) break;
            }
            if (ec) break;
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    from.close();
    to.close();
}

asio::awaitable<void> Exchange::switchProtocols(std::string_view resUp, Outcome& res) {
    if (reqUpgrade_.empty() || !iequals(resUp, reqUpgrade_)) {
        if (direct_) w_.header().clear();
        res.err = proxyError(ProxyErrorKind::Protocol, "backend tried to switch protocol " + base::quote(resUp) +
                                                           " when " + base::quote(reqUpgrade_) + " was requested");
        core_.close();
        co_return;
    }
    auto& h = w_.header();
    if (!direct_) {
        for (auto f : respHeader_) h.add(f.name, f.value);
    }
    w_.writeHeader(101);
    auto down = co_await w_.hijack();
    if (!down) {
        res.err = proxyError(ProxyErrorKind::Other, "Hijack failed on protocol switch: " + down.error().text());
        core_.close();
        co_return;
    }
    res.wrote = true;
    detail::CoreConn up(cc_->core);
    std::exception_ptr failure;
    co_await (pump(**down, up, p_.pool, failure) || pump(up, **down, p_.pool, failure));
    if (failure) std::rethrow_exception(failure);  // the server logs it and drops the connection
}

// Takes a Scratch from the pool and gives it back on every way out.
class ScratchLease {
public:
    explicit ScratchLease(ScratchPool& p) : p_(p), s_(p.get()) {}
    ~ScratchLease() { p_.put(std::move(s_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() { return *s_; }

private:
    ScratchPool& p_;
    std::unique_ptr<Scratch> s_;
};

asio::awaitable<void> serveProxy(std::shared_ptr<ProxyImpl> p, ResponseWriter& w, Request& in) {
    ScratchLease lease(p->scratch);
    Scratch& scratch = *lease;
    ProxyRequest& out = scratch.out;
    out.scheme = "http";
    out.host = in.host;
    out.hostHeader = in.host;
    // The asterisk form ("OPTIONS *") asks about the server as a whole and stays as it is.
    if (in.target == "*") out.target = "*";
    else out.target = in.requestURI();
    out.header = in.header;
    bool teTrailers = headerHasToken(in.header, "Te", "trailers");
    std::string up(upgradeType(in.header));
    // The hop-by-hop fields, the length (framing is the proxy's) and the
    // forwarding fields (the rewrite sets those) go in one pass.
    static constexpr std::string_view kAlsoDropped[] = {"Content-Length", "Forwarded", "X-Forwarded-For",
                                                        "X-Forwarded-Host", "X-Forwarded-Proto"};
    detail::removeHopByHopAnd(out.header, kAlsoDropped);
    if (teTrailers) out.header.set("Te", "trailers");
    if (!up.empty()) {
        out.header.set("Connection", "Upgrade");
        out.header.set("Upgrade", up);
    }
    if (p->opts.rewrite) p->opts.rewrite(out, in);

    auto& tr = *p->opts.transport->impl();
    const bool hasBody = in.chunked || in.contentLength > 0;
    for (int attempt = 0;; ++attempt) {
        // A pooled connection is taken without a coroutine round; only a dial needs one.
        base::Result<std::shared_ptr<detail::ClientConn>> cc = tr.take(out.scheme, out.host);
        if (!*cc) cc = co_await tr.get(out.scheme, out.host, in.ctx);
        if (!cc) {
            tr.settle();
            if (p->opts.errorHandler) {
                co_await p->opts.errorHandler(w, in, cc.error());
            } else {
                p->log("http: proxy error: " + cc.error().text());
                w.writeHeader(502);
            }
            co_return;
        }
        auto conn = *cc;
        Outcome res;
        {
            Exchange ex(*p, w, in, scratch, conn);
            res = co_await ex.run();
        }
        if (!res.err) {
            if (res.reusable) {
                tr.put(std::move(conn));
            } else {
                conn->core->close();
                tr.settle();
            }
            co_return;
        }
        conn->core->close();
        tr.settle();
        // A kept-alive connection the server had just closed: try once more on a new one.
        if (attempt == 0 && conn->reused && !res.gotBytes && !res.wrote && !hasBody && replayable(in) &&
            !in.ctx.done() && proxyErrorKind(res.err) == ProxyErrorKind::ConnectionClosed)
            continue;
        if (res.wrote) {
            p->log("reverse proxy: local server failed while the response body was being copied: " + res.err.text());
            w.abort();
            co_return;
        }
        if (p->opts.errorHandler) {
            co_await p->opts.errorHandler(w, in, res.err);
        } else {
            p->log("http: proxy error: " + res.err.text());
            w.writeHeader(502);
        }
        co_return;
    }
}

}  // namespace

Handler newReverseProxy(ReverseProxyOptions opts) {
    auto p = std::make_shared<ProxyImpl>(std::move(opts));
    return [p](ResponseWriter& w, Request& in) -> asio::awaitable<void> { return serveProxy(p, w, in); };
}

}  // namespace halvarin::httpd
