// Replay: a captured request sent to the local server once more, through the
// tunnel's own forwarding handler on the loop that handler belongs to.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstring>

#include "base/coro.h"
#include "base/text.h"
#include "inspect/internal.h"

namespace halvarin::inspect {

using namespace boost::asio::experimental::awaitable_operators;
using httpd::error_code;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

// Lives in the forwarding loop's execution context and forgets that loop in
// every inspector that knows it when the loop is destroyed, so that no
// replay is ever posted to a loop that is gone.
class loopWatch final : public asio::execution_context::service {
public:
    using key_type = loopWatch;
    inline static asio::execution_context::id id;
    explicit loopWatch(asio::execution_context& c) : service(c), ctx_(&c) {}

    // Before adding the inspector, entries whose inspector is already gone are dropped, so the
    // list stays close to the live inspectors that have used this loop.
    void watch(const std::shared_ptr<Inspector::Impl>& i) {
        std::lock_guard lk(mu_);
        std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
        watchers_.push_back(i);
    }

    // Runs when the forwarding loop's context shuts down. The list is swapped out and mu_ released
    // before any exMu is taken, because noteExecutor holds exMu while it calls watch; taking both
    // locks here in the other order could deadlock.
    void shutdown() override {
        std::vector<std::weak_ptr<Inspector::Impl>> ws;
        {
            std::lock_guard lk(mu_);
            ws.swap(watchers_);
        }
        for (auto& w : ws) {
            auto i = w.lock();
            if (!i) continue;
            std::lock_guard lk(i->exMu);
            // The executor is reset only while it still belongs to this context; an inspector that
            // has since learnt a different loop keeps that one.
            if (i->agentEx && &asio::query(*i->agentEx, asio::execution::context) == ctx_) i->agentEx.reset();
        }
    }

private:
    asio::execution_context* ctx_;
    std::mutex mu_;
    std::vector<std::weak_ptr<Inspector::Impl>> watchers_;
};

}  // namespace

// Returns early for the executor already known, so traffic on one loop does not register the
// inspector again on every request. use_service creates the loopWatch of that context on first
// use. shared_from_this requires that the Impl be owned by a shared_ptr.
void Inspector::Impl::noteExecutor(const asio::any_io_executor& ex) {
    std::lock_guard lk(exMu);
    if (agentEx && *agentEx == ex) return;
    agentEx = ex;
    asio::use_service<loopWatch>(asio::query(ex, asio::execution::context)).watch(shared_from_this());
}

// ---- the rebuilt request

namespace {

// Serves the rebuilt request's body from memory. Each read copies at most the buffer's size, and
// later reads return eof with 0 bytes: a 10-byte body read with a 4-byte buffer gives 4, 4, 2,
// then eof.
class memBody final : public httpd::Body {
public:
    explicit memBody(std::string data) : data_(std::move(data)) {}
    asio::awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer buf) override {
        if (off_ >= data_.size()) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
        auto n = std::min(buf.size(), data_.size() - off_);
        std::memcpy(buf.data(), data_.data() + off_, n);
        off_ += n;
        co_return std::tuple{error_code{}, n};
    }
    asio::awaitable<error_code> close() override { co_return error_code{}; }

private:
    std::string data_;
    std::size_t off_ = 0;
};

// The writer of a replayed exchange: keeps the header, drops the body.
class memWriter final : public ResponseWriter {
public:
    // Header changes land in h_. The status and every write succeed and are discarded, so the
    // forwarding handler runs as if a client were reading.
    httpd::Header& header() override { return h_; }
    void writeHeader(int) override {}
    using ResponseWriter::write;
    asio::awaitable<error_code> write(asio::const_buffer) override { co_return error_code{}; }
    asio::awaitable<error_code> flush() override { co_return error_code{}; }

private:
    httpd::Header h_;
};

// Accepts what a request line may carry: "*", an absolute path or an absolute URL.
base::Error parseRequestURI(const std::string& uri) {
    // Any byte below 0x20, tab included, or DEL fails before the form is checked.
    for (unsigned char c : uri) {
        if (c < 0x20 || c == 0x7f) return base::Error::msg("parse " + base::quote(uri) + ": net/url: invalid control character in URL");
    }
    if (uri == "*" || uri.starts_with("/")) return {};
    auto sep = uri.find("://");
    if (sep != std::string::npos && sep > 0) {
        bool scheme = std::isalpha(static_cast<unsigned char>(uri[0])) != 0;
        for (std::size_t k = 1; k < sep && scheme; ++k) {
            char c = uri[k];
            scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
        if (scheme) return {};
    }
    return base::Error::msg("parse " + base::quote(uri) + ": invalid URI for request");
}

}  // namespace

// The header is copied from src and never shared with the stored entry. The body, when there is
// one, is owned by the returned replayRequest, so req.body stays valid exactly as long as that
// object.
base::Result<std::unique_ptr<replayRequest>> buildReplayRequest(base::Context ctx, const replaySource& src) {
    if (auto err = parseRequestURI(src.uri)) return base::fail(err);
    auto out = std::make_unique<replayRequest>();
    auto& r = out->req;
    r.header = src.reqHeader;
    std::vector<std::string> named;
    // Connection can name further per-connection headers. Each comma-separated token is trimmed of
    // blanks, CR and LF and then removed: "keep-alive, X-Trace" deletes Keep-Alive and X-Trace.
    r.header.forEach("Connection", [&](std::string_view v) {
        while (!v.empty()) {
            auto c = v.find(',');
            auto t = v.substr(0, c);
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
            if (!t.empty()) named.emplace_back(t);
            if (c == std::string_view::npos) break;
            v.remove_prefix(c + 1);
        }
    });
    // Deletion waits until forEach has finished, so the header is not changed while it is being
    // walked.
    for (const auto& n : named) r.header.del(n);
    // These describe the original client connection and must not be forwarded again.
    // Transfer-Encoding goes too, so a chunked original is framed only by the Content-Length set
    // below.
    for (auto n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
                   "Trailer", "Transfer-Encoding", "Upgrade"})
        r.header.del(n);
    r.method = src.method;
    r.target = src.uri;
    // The replay is always sent as HTTP/1.1, whatever protocol was captured.
    r.proto = "HTTP/1.1";
    r.protoMajor = r.protoMinor = 1;
    r.host = src.host;
    r.remoteAddr = src.rawRemoteAddr;
    r.contentLength = 0;
    r.body = &httpd::emptyBody();
    // Content-Length is always rewritten to the real size of the body that will be sent: an edited
    // 5-byte body sends "5" even if the captured header said 300.
    if (!src.body.empty()) {
        out->body = std::make_unique<memBody>(src.body);
        r.body = out->body.get();
        r.contentLength = static_cast<std::int64_t>(src.body.size());
        r.header.set("Content-Length", std::to_string(src.body.size()));
    } else if (!r.header.get("Content-Length").empty()) {
        r.header.set("Content-Length", "0");
    }
    r.ctx = std::move(ctx);
    return out;
}

// ---- edits

namespace {

bool tchar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // Bytes of 0x80 and above are refused outright rather than left to isalnum.
        if (c >= 0x80 || !tchar(c)) return false;
    }
    return true;
}

// A value that cannot end the field or the head early.
bool fieldValue(std::string_view s) {
    // Only CR, LF and NUL are refused; other control bytes are accepted.
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

// Each symbol adds 6 bits, and a byte is emitted whenever at least 8 are pending. "TWE=" gives 6,
// then 12 bits (one byte, 4 left), then 10 bits (one byte, 2 left): two bytes. The bits left at
// the end are dropped. acc is unsigned, so older bits shifted past 32 simply fall away; only the
// low 14 bits are ever read.
std::optional<std::string> decodeStdBase64(std::string_view s) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else if (c == '\n' || c == '\r' || c == ' ') {
            continue;
        } else {
            return std::nullopt;
        }
        // A symbol after any "=" fails, so "TQ=A" is refused.
        if (pad) return std::nullopt;  // data after padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Only the number of "=" is checked, not the length, so unpadded input such as "TQ" is
    // accepted.
    if (pad > 2) return std::nullopt;
    return out;
}

}  // namespace

// Keys are checked before any field is applied. src is changed field by field, so an error
// returned later can leave earlier fields applied; handleReplay then answers with that error and
// never uses src. A field is added to edited only when its value differs, so sending back the
// captured values marks nothing.
std::optional<editError> applyEdits(replaySource& src, std::string_view text, std::int64_t maxBody) {
    auto bad = [](std::string m) { return editError{400, std::move(m)}; };
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return bad("edits must be a JSON object");
    const auto& o = v.get_object();
    for (const auto& kv : o) {
        auto k = kv.key();
        if (k != "method" && k != "target" && k != "headers" && k != "body" && k != "body_base64")
            return bad("unknown edit " + base::quote(std::string(k)));
    }
    if (o.contains("body") && o.contains("body_base64")) return bad("give either body or body_base64, not both");
    if (auto* m = o.if_contains("method")) {
        if (!m->is_string() || !token(m->get_string())) return bad("method must be an HTTP token such as POST");
        std::string method(m->get_string());
        if (method != src.method) src.edited.push_back("method");
        src.method = std::move(method);
    }
    if (auto* t = o.if_contains("target")) {
        if (!t->is_string()) return bad("target must be text");
        std::string target(t->get_string());
        // This check is looser than the one in buildReplayRequest. "://a" passes here but later
        // fails parseRequestURI (no scheme before "://"), and handleReplay then answers 422.
        bool ok = target.starts_with("/") || target.find("://") != std::string::npos;
        for (unsigned char c : target) {
            // Blanks, control characters and any non-ASCII byte are refused.
            if (c <= 0x20 || c >= 0x7f) ok = false;
        }
        if (!ok) return bad("target must be a path such as /hook?x=1 or an absolute URL, without blanks or control characters");
        if (target != src.uri) src.edited.push_back("target");
        src.uri = std::move(target);
    }
    if (auto* h = o.if_contains("headers")) {
        if (!h->is_array()) return bad("headers must be a list of [name, value] pairs");
        // The list replaces every header, so names left out are dropped. Host pairs set src.host
        // instead of a header; the last one wins, and without one the host stays as it was.
        httpd::Header nh;
        std::string host = src.host;
        for (const auto& p : h->get_array()) {
            const boost::json::string *name = nullptr, *value = nullptr;
            if (p.is_array() && p.get_array().size() == 2 && p.get_array()[0].is_string() && p.get_array()[1].is_string()) {
                name = &p.get_array()[0].get_string();
                value = &p.get_array()[1].get_string();
            }
            if (!name) return bad("headers must be a list of [name, value] pairs");
            if (!token(*name)) return bad("invalid header name " + base::quote(std::string(*name)));
            if (!fieldValue(*value)) return bad("the value of " + std::string(*name) + " must not contain line breaks");
            if (lowerASCII(*name) == "host") host = std::string(trimBlank(*value));
            else nh.add(*name, *value);
        }
        // The page lists headers by name, so only the values of each name in
        // their order count, not the order of the names.
        auto byName = [](const httpd::Header& h) {
            std::vector<std::pair<std::string, std::string>> v;
            for (auto f : h) v.emplace_back(lowerASCII(f.name), std::string(f.value));
            // The sort is stable, so values keep their order within a name. Thus [[A,1],[B,2]]
            // equals [[b,2],[a,1]], while [[A,1],[A,2]] differs from [[A,2],[A,1]].
            std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            return v;
        };
        if (host != src.host || byName(nh) != byName(src.reqHeader)) src.edited.push_back("headers");
        src.reqHeader = std::move(nh);
        src.host = std::move(host);
    }
    std::optional<std::string> body;
    if (auto* b = o.if_contains("body")) {
        if (!b->is_string()) return bad("body must be text");
        body = std::string(b->get_string());
    } else if (auto* b64 = o.if_contains("body_base64")) {
        // A value that is not a string, or that does not decode, leaves body empty, which the next
        // line refuses.
        if (b64->is_string()) body = decodeStdBase64(b64->get_string());
        if (!body) return bad("body_base64 must be base64 text");
    }
    if (body) {
        // The decoded size is what counts against maxBody; a body of exactly maxBody bytes is
        // accepted.
        if (static_cast<std::int64_t>(body->size()) > maxBody)
            return editError{413, "the body is larger than the capture limit of " + std::to_string(maxBody) + " bytes"};
        if (*body != src.body) src.edited.push_back("body");
        src.body = std::move(*body);
    }
    return std::nullopt;
}

// ---- the endpoint

namespace {

// What a replay running on the forwarding loop reports back.
struct replayCall {
    std::shared_ptr<Inspector::Impl> i;
    asio::any_io_executor home;  // the inspector's loop
    base::Signal wake;  // on the home loop: the call has finished
    std::mutex mu;
    bool finished = false;
    // 0 means the exchange ran, even with err set. Any other value is the status the answer uses
    // when no entry was made.
    int status = 0;  // 0: the exchange ran; otherwise the answer's status
    std::string err;
    std::string newID;

    replayCall(std::shared_ptr<Inspector::Impl> in, asio::any_io_executor h)
        : i(std::move(in)), home(h), wake(h) {}
};

// Completes the call exactly once, also when the forwarding loop drops the
// replay without running it; frees the replay slot.
class completer {
public:
    explicit completer(std::shared_ptr<replayCall> c) : c_(std::move(c)) {}
    completer(completer&& o) noexcept : c_(std::move(o.c_)) {}
    completer& operator=(completer&&) = delete;
    // Answers 502 when the replay was never completed, for example when its coroutine is destroyed
    // before it runs.
    ~completer() {
        if (c_) complete(502, "replayed request aborted");
    }
    replayCall& call() { return *c_; }
    /// True until the call is completed.
    bool pending() const { return c_ != nullptr; }
    void complete(int status, std::string err) {
        // c_ is moved out first, so pending() turns false and the destructor does nothing more;
        // the replay slot reserved in handleReplay is returned on the next lines.
        auto c = std::move(c_);
        {
            std::lock_guard lk(c->mu);
            c->finished = true;
            c->status = status;
            c->err = std::move(err);
        }
        c->i->replaysRunning.fetch_sub(1);
        // The waiting answer holds the call; once it is gone nobody needs the wake-up.
        asio::post(c->home, [weak = std::weak_ptr<replayCall>(c)] {
            if (auto call = weak.lock()) call->wake.notify();
        });
    }

private:
    std::shared_ptr<replayCall> c_;
};

// Runs the forwarding handler and notes whether a failure came from it, so
// that a failure of the recording around it is not blamed on the handler.
asio::awaitable<void> noteFailure(const httpd::Handler& next, bool& failed, httpd::ResponseWriter& w, httpd::Request& r) {
    // The flag is set only for failures thrown by next itself, and each is rethrown unchanged.
    try {
        co_await next(w, r);
    } catch (...) {
        failed = true;
        throw;
    }
}

asio::awaitable<void> replaySteps(completer& done, replaySource src, httpd::Handler next, base::Context parent) {
    auto ex = co_await asio::this_coro::executor;
    auto& call = done.call();
    // The replay's context is cancelled on this loop only, as the forwarding
    // handler expects of its requests' contexts.
    base::Context root;
    // A cancel of the browser's request arrives on the inspector's loop; the bridge posts it here,
    // so root is cancelled only on this loop.
    base::Registration bridge = parent.onCancel([ex, root] { asio::post(ex, [root] { root.cancel(); }); });
    base::Context ctx = root.withTimeout(ex, std::chrono::seconds(120));
    auto built = buildReplayRequest(ctx, src);
    if (!built) {
        // 422 with no entry id: handleReplay answers it as a plain error.
        done.complete(422, "cannot rebuild request: " + built.error().text());
        co_return;
    }
    memWriter mw;
    // drain is off, and src.id is given as the original, so the new entry is linked to its source.
    // The id is stored at once so the answer can find the entry even if the exchange then fails.
    auto x = begin(*call.i, src.tunnel, mw, (*built)->req, src.id, false);
    if (!src.edited.empty()) setEdited(*x, src.edited);
    {
        std::lock_guard lk(call.mu);
        call.newID = exchangeID(*x);
    }
    std::string err;
    bool handlerFailed = false;
    const httpd::Handler forward = [&next, &handlerFailed](httpd::ResponseWriter& w, httpd::Request& r) {
        return noteFailure(next, handlerFailed, w, r);
    };
    try {
        co_await run(std::move(x), forward);
        if (mw.aborted()) err = "replayed request aborted";
    } catch (const httpd::AbortHandler&) {
        err = "replayed request aborted";
    } catch (const std::exception& e) {
        // Not the handler's: the store failed while recording the exchange.
        // The caller below logs the real cause and answers in the usual form.
        if (!handlerFailed) throw;
        // A handler failure becomes err; status stays 0, and handleReplay answers 502 with the
        // entry.
        err = "replayed request failed: handler panicked";
        call.i->log.error("inspector: replay handler panicked", {{"panic", e.what()}});
    } catch (...) {
        if (!handlerFailed) throw;
        err = "replayed request failed: handler panicked";
        call.i->log.error("inspector: replay handler panicked", {{"panic", "unknown failure"}});
    }
    // The bridge is released first, so a later cancel of the browser's request no longer reaches
    // this replay; cancelling ctx then ends its 120 s timer and anything still bound to it.
    bridge.release();
    ctx.cancel();
    done.complete(0, std::move(err));
}

// A failure outside the handler (the forwarding handler's own are caught
// above) is logged and answers the call with an error the page shows.
asio::awaitable<void> replayOnLoop(completer done, replaySource src, httpd::Handler next, base::Context parent) {
    auto i = done.call().i;
    try {
        co_await replaySteps(done, std::move(src), std::move(next), std::move(parent));
    } catch (...) {
        // Logged before the answer goes out; should the log fail too, the
        // completer still answers the call as it is destroyed.
        i->log.error("inspector: replay failed", {{"err", base::exceptionText(std::current_exception())}});
        // Only a call that is still pending is answered, so a completed call is never answered
        // twice.
        if (done.pending()) done.complete(500, "replayed request failed: internal error (see the agent's log)");
    }
}

}  // namespace

// The steps are: copy the entry under mu, refuse what cannot replay, read and apply any edits,
// reserve one of kReplaySlots, run the replay on the agent's loop, wait for it on this loop, and
// answer with the new entry.
asio::awaitable<void> handleReplay(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request& r) {
    std::string id(r.pathValue("id"));
    std::optional<replaySource> src;
    httpd::Handler next;
    {
        std::lock_guard lk(i->mu);
        // The values are copied under the store mutex because entries change only under it; the
        // handler is looked up by the entry's tunnel.
        if (auto it = i->byID.find(id); it != i->byID.end()) {
            const auto& e = *it->second;
            src = replaySource{e.id,           e.tunnel,    e.method,     e.host,      e.uri,
                               e.rawRemoteAddr, e.reqHeader, e.reqBody.data, e.replayable, e.replayNote, {}};
            if (auto h = i->handlers.find(e.tunnel); h != i->handlers.end()) next = h->second;
        }
    }
    if (!src) co_return co_await writeError(w, 404, "request not found (it may have been evicted from the buffer)");
    if (!src->replayable) co_return co_await writeError(w, 409, src->replayNote);
    // Edits are read only when the request carries a body; otherwise the entry is replayed as
    // captured.
    if (r.chunked || r.contentLength > 0) {
        auto ct = lowerASCII(trimBlank(r.header.get("Content-Type")));
        if (!ct.starts_with("application/json"))
            co_return co_await writeError(w, 415, "edits must be sent as application/json");
        // Room for a whole body in base64 and the other fields.
        std::int64_t limit = i->maxBody / 3 * 4 + 8 + (1 << 20);
        std::string text;
        char buf[16384];
        for (;;) {
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            // Bytes are appended before the error is checked, because the read that reports eof
            // may also return data.
            text.append(buf, n);
            if (static_cast<std::int64_t>(text.size()) > limit)
                co_return co_await writeError(w, 413, "the edits are too large");
            if (ec == asio::error::eof) break;
            if (ec) co_return co_await writeError(w, 400, "cannot read the edits: " + ec.message());
        }
        if (auto bad = applyEdits(*src, text, i->maxBody)) co_return co_await writeError(w, bad->status, bad->msg);
    }
    std::optional<asio::any_io_executor> loop;
    {
        std::lock_guard lk(i->exMu);
        loop = i->agentEx;
    }
    if (!next || !loop) co_return co_await writeError(w, 409, "tunnel " + src->tunnel + " is not available for replay");
    // fetch_add reserves the slot in one step, so two requests cannot both take the last one. With
    // 8 already running, the count is put back and the answer is 429.
    if (i->replaysRunning.fetch_add(1) >= kReplaySlots) {
        i->replaysRunning.fetch_sub(1);
        co_return co_await writeError(w, 429, "too many replays in progress");
    }
    auto home = co_await asio::this_coro::executor;
    auto call = std::make_shared<replayCall>(i, home);
    {
        // agentEx is checked again and the replay spawned while exMu is held, so
        // loopWatch::shutdown, which resets agentEx under the same mutex, cannot clear it in
        // between.
        std::lock_guard lk(i->exMu);
        if (!i->agentEx) {
            // A temporary completer answers at once and returns the slot.
            completer(call).complete(409, "tunnel " + src->tunnel + " is not available for replay");
        } else {
            // The completer moves into the coroutine. If the loop drops the coroutine without
            // running it, the completer's destructor still answers 502.
            base::spawn(*i->agentEx, replayOnLoop(completer(call), std::move(*src), std::move(next), r.ctx),
                        [log = i->log](std::string err) {
                            log.error("inspector: replay failed", {{"err", std::move(err)}});
                        });
        }
    }
    for (;;) {
        {
            std::lock_guard lk(call->mu);
            if (call->finished) break;
        }
        // The finish is checked and the wait starts in one step on this loop,
        // so the wake-up posted here after it cannot be missed.
        auto res = co_await (call->wake.wait() || r.ctx.wait());
        if (res.index() == 1) co_return;  // the browser or the server went away
    }
    int status;
    std::string err, newID;
    {
        std::lock_guard lk(call->mu);
        status = call->status;
        err = call->err;
        newID = call->newID;
    }
    // Refused before any entry was made (422, 409, or 500 from an internal failure): a plain
    // error. Otherwise the answer is JSON with the entry.
    if (status != 0 && newID.empty()) co_return co_await writeError(w, status, err);
    Summary s;
    {
        std::lock_guard lk(i->mu);
        // The new entry may already have been evicted; the answer then carries only its id.
        if (auto it = i->byID.find(newID); it != i->byID.end()) s = i->summary(*it->second);
        else s.ID = newID;
    }
    jsonOut j;
    j.raw("{");
    j.key("id");
    j.str(newID);
    j.key("request");
    j.summary(s);
    if (!err.empty()) {
        j.key("error");
        j.str(err);
    }
    j.raw("}");
    // Any err turns the answer into 502, though it still names the recorded entry.
    co_await writeJSON(w, err.empty() ? 200 : 502, std::move(j.text()));
}

}  // namespace halvarin::inspect
