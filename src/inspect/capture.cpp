// The capture middleware: copies of each exchange of an inspected tunnel,
// taken without changing what the local server or the visitor sees.

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "inspect/internal.h"

namespace halvarin::inspect {

using httpd::error_code;

namespace {

// Keeps the text before the first comma, trimmed, so 'a, b' gives 'a'; a value with no comma is
// kept whole.
std::string firstElement(std::string_view v) {
    auto c = v.find(',');
    return std::string(trimBlank(v.substr(0, c)));
}

}  // namespace

// The first X-Forwarded-For entry is taken as the visitor; without one, the socket's own address
// is used.
std::string clientAddr(const httpd::Request& r) {
    auto xff = firstElement(r.header.get("X-Forwarded-For"));
    return xff.empty() ? r.remoteAddr : xff;
}

// Only a forwarded 'http' or 'https' is believed, in any case and as the first list element;
// anything else falls back to whether this connection used TLS.
std::string requestScheme(const httpd::Request& r) {
    std::string v(trimBlank(r.header.get("X-Forwarded-Proto")));
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v = firstElement(v);
    if (v == "https" || v == "http") return v;
    return r.tls ? "https" : "http";
}

std::string requestURI(const httpd::Request& r) {
    // An origin-form target is recorded as received. An absolute-form one, containing '://', goes
    // through requestURI(), and an empty result becomes '/'.
    if (!r.target.empty() && r.target.find("://") == std::string::npos) return r.target;
    auto u = r.requestURI();
    return u.empty() ? "/" : std::string(u);
}

bool isUpgrade(const httpd::Header& h) {
    return !h.get("Upgrade").empty() && httpd::headerHasToken(h, "Connection", "upgrade");
}

// Informational, 204 and 304 responses carry no body, so no content type is sniffed for them.
bool bodyAllowed(int status) { return !((status >= 100 && status <= 199) || status == 204 || status == 304); }

class teeBody;
class recorder;

// Ties one captured entry to the request and writer it wraps: begin() builds it, run() drives it
// and finish() stores it. done is set once the handler has returned. published is set once a
// take-over has already added the entry to the store. sniffed is set once a raw response head has
// been parsed from a taken-over connection.
struct exchange {
    std::shared_ptr<Inspector::Impl> i;
    entryPtr e;
    httpd::Request* req = nullptr;  // the request, whose body is the tee while the handler runs
    httpd::Body* origBody = nullptr;
    std::unique_ptr<teeBody> body;
    std::unique_ptr<recorder> rec;
    std::int64_t contentLength = -1;
    bool upgrade = false;
    bool expectContinue = false;
    std::atomic<bool> done{false};
    std::atomic<bool> sniffed{false};
    std::atomic<bool> published{false};

    void fill(bool aborted);
    void finish(bool aborted);
    bool drainAllowed() const;
    void onRawHead(int status, httpd::Header h);
};

const std::string& exchangeID(const exchange& x) { return x.e->id; }

// ---- request body

class teeBody final : public httpd::Body {
public:
    // Wraps the request's own body rc, and every byte the handler reads is also written to the
    // capture c, whose cap is max. deadlines is null when draining is off for this exchange.
    teeBody(httpd::Body& rc, std::int64_t max, exchange& x, std::int64_t contentLength, httpd::ResponseWriter* deadlines,
            std::chrono::nanoseconds drainTimeout)
        : c(max), rc_(rc), x_(x), contentLength_(contentLength), deadlines_(deadlines), drainTimeout_(drainTimeout) {}

    asio::awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer buf) override {
        reading_ = true;
        // reading_ is true only while a read is pending, so drain() never starts a second read
        // over it.
        auto [ec, n] = co_await rc_.read(buf);
        reading_ = false;
        if (n > 0) c.write(static_cast<const char*>(buf.data()), n);
        if (ec == asio::error::eof) c.setEOF();
        co_return std::tuple{ec, n};
    }

    std::size_t readNow(asio::mutable_buffer buf, bool& end) override {
        std::size_t n = rc_.readNow(buf, end);
        if (n > 0) c.write(static_cast<const char*>(buf.data()), n);
        if (end) c.setEOF();
        return n;
    }

    asio::awaitable<error_code> close() override {
        // The first close drains and then closes the wrapped body; later calls only return the
        // error that close produced.
        if (!closed_) {
            closed_ = true;
            co_await drain();
            closeErr_ = co_await rc_.close();
        }
        co_return closeErr_;
    }

    capture c;

private:
    asio::awaitable<void> drain();

    httpd::Body& rc_;
    exchange& x_;
    std::int64_t contentLength_;
    httpd::ResponseWriter* deadlines_;
    std::chrono::nanoseconds drainTimeout_;
    bool reading_ = false;
    bool closed_ = false;
    error_code closeErr_;
};

// Reads what the local server left unread, so that the capture holds the
// whole body and the visitor's connection stays in step.
asio::awaitable<void> teeBody::drain() {
    // Draining needs a writer for deadlines, a positive timeout, no read in progress and an
    // exchange that still allows it.
    if (!deadlines_ || drainTimeout_.count() <= 0 || reading_ || !x_.drainAllowed()) co_return;
    auto st = c.state();
    if (st.eof || st.truncated) co_return;
    // A declared length larger than the capture limit could not be held whole, so nothing is read.
    if (contentLength_ > c.max()) co_return;
    // Example: a limit of 1000 with 400 bytes captured gives 601; with Content-Length 700, it
    // drops to 300, the bytes still owed.
    std::int64_t remaining = c.max() - st.size + 1;
    if (contentLength_ >= 0) remaining = std::min(remaining, contentLength_ - st.size);
    if (remaining <= 0) co_return;
    auto deadline = std::chrono::time_point_cast<httpd::Deadline::duration>(Clock::now() + drainTimeout_);
    // A non-zero error from setting the deadline means no bounded read is possible, so nothing is
    // read.
    if (deadlines_->setReadDeadline(deadline)) co_return;
    // The scratch buffer is at most 32 KiB, and reads go through read() so the capture sees every
    // drained byte.
    std::vector<char> scratch(static_cast<std::size_t>(std::min<std::int64_t>(remaining, 32768)));
    while (remaining > 0) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(scratch.size())));
        auto [ec, n] = co_await read(asio::buffer(scratch.data(), want));
        remaining -= static_cast<std::int64_t>(n);
        if (ec) break;
    }
    // The read deadline is cleared afterwards, whether the loop ended by count, error or EOF.
    deadlines_->setReadDeadline(httpd::Deadline{});
}

// ---- raw response heads after a take-over

namespace {

// Parses an HTTP/1.x response head (status line, fields, blank line).
bool parseResponseHead(std::string_view head, int& status, httpd::Header& h) {
    // Accepts 'HTTP/1.x NNN' with an optional reason after a space. It fails on a missing CR LF
    // before the blank line, on a field with no colon or a leading colon, and on a name that holds
    // a blank. Example: 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n' gives 101
    // and one field.
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return false;
    auto line = head.substr(0, eol);
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return false;
    auto code = line.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    auto rest = head.substr(eol + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        if (e == std::string_view::npos) return false;
        auto f = rest.substr(0, e);
        rest.remove_prefix(e + 2);
        // An empty line ends the head; running out of input before it means the head was
        // incomplete, so the loop exit returns false.
        if (f.empty()) return true;
        auto colon = f.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        auto name = f.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        h.add(httpd::canonicalHeaderKey(name), trimBlank(f.substr(colon + 1)));
    }
    return false;
}

constexpr std::size_t kHeadMax = 16384;

// Sits in front of a taken-over connection and learns the response head the
// handler writes onto it; the bytes pass unchanged.
class headSniffer final : public httpd::Conn {
public:
    // Holds the exchange strongly so it outlives the request while the taken-over connection is
    // still writing.
    headSniffer(std::unique_ptr<httpd::Conn> dst, std::shared_ptr<exchange> x) : dst_(std::move(dst)), x_(std::move(x)) {}

    asio::any_io_executor executor() override { return dst_->executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buf) override {
        return dst_->readSome(buf);
    }
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
        for (const auto& b : bufs) {
            // Once the head is found or the cap is hit, buffers are passed on without being looked
            // at.
            if (done_) break;
            observe(std::string_view(static_cast<const char*>(b.data()), b.size()));
        }
        return dst_->write(bufs);
    }
    error_code setReadDeadline(httpd::Deadline t) override { return dst_->setReadDeadline(t); }
    error_code setWriteDeadline(httpd::Deadline t) override { return dst_->setWriteDeadline(t); }
    void shutdownSend() override { dst_->shutdownSend(); }
    void close() override { dst_->close(); }
    std::string remoteAddr() const override { return dst_->remoteAddr(); }

private:
    void observe(std::string_view p) {
        // At most kHeadMax bytes are ever buffered, so a head longer than 16384 bytes is never
        // reported and observation stops.
        auto take = std::min(p.size(), kHeadMax - buf_.size());
        buf_.append(p.substr(0, take));
        auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buf_.size() >= kHeadMax) {
                done_ = true;
                std::string().swap(buf_);
            }
            return;
        }
        done_ = true;
        std::string head = buf_.substr(0, end + 4);
        std::string().swap(buf_);
        int status = 0;
        httpd::Header h;
        // A head that does not parse is dropped, and the entry keeps what the take-over already
        // recorded.
        if (parseResponseHead(head, status, h)) x_->onRawHead(status, std::move(h));
    }

    std::unique_ptr<httpd::Conn> dst_;
    std::shared_ptr<exchange> x_;
    std::string buf_;
    bool done_ = false;
};

}  // namespace

// ---- response writer

class recorder final : public httpd::ResponseWriter {
public:
    recorder(httpd::ResponseWriter& w, exchange& x, std::int64_t max) : body(max), w_(w), x_(x) {}

    httpd::Header& header() override { return w_.header(); }

    void writeHeader(int code) override {
        // Only the first final status is recorded, and 101 counts as final here; other 1xx codes
        // mark an informational head as pending. The header map is copied at this moment, so later
        // edits by the handler do not reach the captured head. Every call is still passed to the
        // real writer.
        if (!wroteHeader && !hijacked && (code < 100 || code >= 200 || code == 101)) {
            status = code;
            head = w_.header();
            wroteHeader = true;
        } else if (code >= 100 && code < 200 && code != 101) {
            pendingInfo_ = true;
        }
        w_.writeHeader(code);
    }

    using ResponseWriter::write;
    asio::awaitable<error_code> write(asio::const_buffer data) override {
        if (hijacked) co_return co_await w_.write(data);
        if (!wroteHeader) writeHeader(200);
        // The type is sniffed from the first non-empty write and set on the captured copy only;
        // the real response header is not changed here.
        if (!sniffedType_ && data.size() > 0) {
            sniffedType_ = true;
            if (head && !head->has("Content-Type") && head->get("Content-Encoding").empty() && bodyAllowed(status))
                head->set("Content-Type",
                          sniffContentType(std::string_view(static_cast<const char*>(data.data()), data.size())));
        }
        auto ec = co_await w_.write(data);
        // Bytes are captured only after the real write succeeded, so the capture holds only what
        // was passed on.
        if (!ec) body.write(static_cast<const char*>(data.data()), data.size());
        co_return ec;
    }

    asio::awaitable<error_code> flush() override {
        // A flush right after an informational head sends that head only,
        // exactly as the server does; otherwise it implies 200.
        if (!wroteHeader && !hijacked && !pendingInfo_) writeHeader(200);
        pendingInfo_ = false;
        co_return co_await w_.flush();
    }

    asio::awaitable<base::Result<std::unique_ptr<httpd::Conn>>> hijack() override;

    httpd::ResponseWriter* unwrap() override { return &w_; }

    httpd::ResponseWriter& real() { return w_; }

    int status = 0;
    std::optional<httpd::Header> head;  // the response head as the status was written
    std::atomic<bool> wroteHeader{false};
    std::atomic<bool> hijacked{false};
    capture body;
    // Kept weak because the exchange owns this recorder and a strong reference would keep it
    // alive; hijack() locks it to give the sniffer a strong one.
    std::weak_ptr<exchange> self;

private:
    httpd::ResponseWriter& w_;
    exchange& x_;
    bool sniffedType_ = false;
    bool pendingInfo_ = false;
};

asio::awaitable<base::Result<std::unique_ptr<httpd::Conn>>> recorder::hijack() {
    auto conn = co_await w_.hijack();
    if (!conn) co_return conn;
    // From here on, writes bypass the recorder, and drainAllowed() refuses to drain.
    hijacked = true;
    auto& x = x_;
    // An upgrade taken over before any status was written is recorded as 101.
    if (x.upgrade && !wroteHeader) status = 101;
    // The entry is filled and added now and marked open, because the connection may outlive the
    // handler; finish() later only updates it.
    x.fill(false);
    x.e->open = true;
    x.published = true;
    x.i->add(x.e);
    // With the head already recorded there is nothing to learn, so the connection is returned
    // unwrapped.
    if (wroteHeader) co_return conn;
    auto keep = self.lock();
    co_return std::unique_ptr<httpd::Conn>(std::make_unique<headSniffer>(std::move(*conn), std::move(keep)));
}

// ---- the exchange

bool exchange::drainAllowed() const {
    // Once a response head has been written to a request that sent Expect: 100-continue, no drain
    // is attempted.
    if (done || rec->hijacked) return false;
    return !(expectContinue && rec->wroteHeader);
}

void exchange::onRawHead(int status, httpd::Header h) {
    // Setting sniffed keeps finish() from overwriting these fields with the writer's own header.
    sniffed = true;
    i->update(e, [&](entry& en) {
        en.status = status;
        en.respHeader = std::move(h);
    });
}

void exchange::fill(bool aborted) {
    auto& en = *e;
    en.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - en.mono);
    bool hij = rec->hijacked;
    // A recorded status wins. Otherwise a normal return counts as an implicit 200, and a take-over
    // or abort with no status stays 0.
    if (rec->wroteHeader || rec->status != 0) en.status = rec->status;
    else en.status = (hij || aborted) ? 0 : 200;
    // The captured head is moved out and reset so it is used once. Without one, the real writer's
    // header is copied only for a normal return that was not taken over.
    if (rec->head) {
        if (!rec->head->empty()) en.respHeader = std::move(*rec->head);
        rec->head.reset();
    } else if (!hij && !aborted) {
        if (!rec->real().header().empty()) en.respHeader = rec->real().header();
    }
    en.respBody = rec->body.take();
    en.hijacked = hij;
    en.upgraded = hij && upgrade;
    bool complete = true;
    bool truncated = false;
    if (body) {
        en.reqBody = body->c.take();
        truncated = en.reqBody.truncated;
        // Complete means EOF was seen, or exactly Content-Length bytes arrived without truncation,
        // and reqIncomplete flags only the untruncated short case. Example: Content-Length 500
        // with 320 bytes read is incomplete.
        complete = en.reqBody.eof || (contentLength >= 0 && contentLength == en.reqBody.size && !truncated);
        en.reqIncomplete = !complete && !truncated;
    }
    // The first matching reason wins, in this order: CONNECT, upgrade, truncation, then a short
    // body. Only when none applies is the entry replayable.
    en.replayable = false;
    if (en.method == "CONNECT") en.replayNote = "CONNECT requests cannot be replayed";
    else if (upgrade) en.replayNote = "protocol upgrade (WebSocket) requests cannot be replayed";
    else if (truncated)
        en.replayNote = "request body exceeded the " + humanBytes(body->c.max()) + " capture limit, so it cannot be replayed";
    else if (!complete) en.replayNote = "the request body was not fully received, so it cannot be replayed";
    else en.replayable = true;
    if (aborted) {
        en.err = rec->wroteHeader ? "response aborted before it completed (connection closed or upstream failed mid-response)"
                                  : "handler aborted without sending a response";
    }
}

void exchange::finish(bool aborted) {
    // done goes first, so any later drain attempt is refused.
    done = true;
    // A taken-over exchange is already in the store, so only its duration, open flag, missing
    // response header and error are updated.
    if (published) {
        auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - e->mono);
        std::optional<httpd::Header> h;
        // The real header is read only when no raw head was parsed from the connection.
        if (!sniffed) h = rec->real().header();
        i->update(e, [&](entry& en) {
            en.duration = d;
            en.open = false;
            if (h && en.respHeader.empty()) en.respHeader = std::move(*h);
            if (aborted && en.err.empty()) en.err = "connection aborted";
        });
        return;
    }
    fill(aborted);
    i->add(e);
}

std::shared_ptr<exchange> begin(Inspector::Impl& i, const std::string& tunnel, httpd::ResponseWriter& w,
                                httpd::Request& r, const std::string& replayOf, bool drain) {
    auto x = std::make_shared<exchange>();
    x->i = i.shared_from_this();
    auto e = std::make_shared<entry>();
    e->id = i.newID();
    e->start = WallClock::now();
    e->mono = Clock::now();
    e->tunnel = tunnel;
    e->replayOf = replayOf;
    e->remoteAddr = clientAddr(r);
    e->rawRemoteAddr = r.remoteAddr;
    e->method = r.method;
    e->scheme = requestScheme(r);
    e->host = r.host;
    e->uri = requestURI(r);
    e->proto = r.proto;
    e->reqHeader = r.header;
    x->e = std::move(e);
    x->upgrade = isUpgrade(r.header);
    x->expectContinue = httpd::headerHasToken(r.header, "Expect", "100-continue");
    x->contentLength = r.contentLength;
    x->req = &r;
    x->origBody = r.body;
    // A tee is made only for a real body: not the shared empty body, and only when it is chunked
    // or has a positive length.
    if (r.body && r.body != &httpd::emptyBody() && (r.chunked || r.contentLength > 0)) {
        bool withDrain = drain && i.drainTimeout.count() > 0;
        // Passing the writer enables drain() and its read deadline; null disables draining for
        // this exchange.
        x->body = std::make_unique<teeBody>(*r.body, i.maxBody, *x, r.contentLength, withDrain ? &w : nullptr,
                                            i.drainTimeout);
    }
    x->rec = std::make_unique<recorder>(w, *x, i.maxBody);
    // self lets hijack() recover a shared_ptr to this exchange later.
    x->rec->self = x;
    return x;
}

void setEdited(exchange& x, std::vector<std::string> edited) { x.e->edited = std::move(edited); }

asio::awaitable<void> run(std::shared_ptr<exchange> x, const httpd::Handler& next) {
    std::exception_ptr failure;
    // The handler reads the body through the tee; the request gets its own
    // body back on every way out, before anyone above looks at it again.
    if (x->body) x->req->body = x->body.get();
    try {
        // Exceptions are held back so that the body pointer is restored and the entry finished
        // before the exception goes up.
        co_await next(*x->rec, *x->req);
    } catch (...) {
        failure = std::current_exception();
    }
    x->req->body = x->origBody;
    // An aborted exchange skips the drain and goes straight to finish().
    const bool aborted = failure || x->rec->aborted();
    // The forwarding handler is done with the body: whatever it left unread
    // is drained now, as closing the body does.
    if (!aborted && x->body) co_await x->body->close();
    x->finish(aborted);
    // The handler's exception is rethrown only after the entry has been stored.
    if (failure) std::rethrow_exception(failure);
}

// ---- the middleware

namespace {

struct middlewareState {
    std::shared_ptr<Inspector::Impl> i;
    std::string tunnel;
    httpd::Handler next;
};

asio::awaitable<void> serveCaptured(std::shared_ptr<middlewareState> s, httpd::ResponseWriter& w, httpd::Request& r) {
    s->i->noteExecutor(co_await asio::this_coro::executor);
    auto x = begin(*s->i, s->tunnel, w, r, {}, true);
    co_await run(std::move(x), s->next);
}

}  // namespace

httpd::Handler Inspector::Middleware(const std::string& tunnel, httpd::Handler next) {
    {
        std::lock_guard lk(impl_->mu);
        // The plain next handler is also stored per tunnel, and a later call for the same tunnel
        // replaces it.
        impl_->handlers[tunnel] = next;
    }
    auto s = std::make_shared<middlewareState>(middlewareState{impl_, tunnel, std::move(next)});
    // The returned handler shares one state, holding the inspector, the tunnel name and the next
    // handler, across all requests.
    return [s](httpd::ResponseWriter& w, httpd::Request& r) { return serveCaptured(s, w, r); };
}

}  // namespace halvarin::inspect
