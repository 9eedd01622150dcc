// The inspector's HTTP server: the guard, the route table, the embedded
// page, the JSON API and the live event stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <deque>

#include "base/coro.h"
#include "base/hostport.h"
#include "base/text.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "inspect/internal.h"
#include "inspect/static_files.h"

namespace halvarin::inspect {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using httpd::error_code;
using httpd::Request;
using httpd::ResponseWriter;
// Awaiting with this token yields the error code in a tuple instead of throwing, so a cancelled
// timer wait in streamSubscriber::wait returns normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Parses an IP literal, returning nullopt instead of throwing when the text is not an address,
// such as a hostname.
std::optional<asio::ip::address> parseIP(std::string_view s) {
    error_code ec;
    auto a = asio::ip::make_address(std::string(s), ec);
    if (ec) return std::nullopt;
    return a;
}

bool isLoopback(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

bool isUnspecified(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_unspecified();
    return a.is_unspecified();
}

// name is the normalised host text; ip is set only when that text parses as an IP literal.
struct hostInfo {
    std::string name;
    std::optional<asio::ip::address> ip;
};

// Normalises a Host-style value to a bare host. A bracketed host without a port, such as "[::1]",
// loses its brackets. The result is lowercased, and one trailing dot and any zone after '%' are
// dropped, so "LocalHost." becomes "localhost" and "fe80::1%eth0" becomes "fe80::1". Blank input
// yields an empty name and no ip.
hostInfo parseHostHeader(std::string_view value) {
    value = trimBlank(value);
    if (value.empty()) return {};
    std::string host;
    if (auto hp = base::splitHostPort(value)) {
        host = hp->host;
    } else {
        host = std::string(value);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    host = lowerASCII(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
    hostInfo h;
    h.ip = parseIP(host);
    h.name = std::move(host);
    return h;
}

}  // namespace

// True only for the exact name "localhost" or a loopback IP literal; names such as "app.localhost"
// do not match.
bool loopbackHost(std::string_view value) {
    auto h = parseHostHeader(value);
    return h.name == "localhost" || (h.ip && isLoopback(*h.ip));
}

bool hostAllowed(std::string_view value, bool publicBind) {
    if (loopbackHost(value)) return true;
    auto h = parseHostHeader(value);
    return h.ip && publicBind && !isUnspecified(*h.ip);
}

bool originAllowed(std::string_view value) {
    value = trimBlank(value);
    auto sep = value.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = value.substr(0, sep);
    if (scheme != "http" && scheme != "https") return false;
    auto rest = value.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return false;
    return loopbackHost(rest);
}

namespace {

// Headers shared by every non-stream response: no MIME sniffing, no framing and no referrer.
void setCommonHeaders(httpd::Header& h) {
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
}

}  // namespace

// Headers must be set before writeHeader. The body is taken by value so a trailing newline can be
// appended before it is written.
asio::awaitable<void> writeJSON(ResponseWriter& w, int status, std::string body) {
    auto& h = w.header();
    setCommonHeaders(h);
    h.set("Content-Type", "application/json; charset=utf-8");
    h.set("Cache-Control", "no-store");
    body.push_back('\n');
    w.writeHeader(status);
    co_await w.write(body);
}

// Builds {"error": msg} with jsonOut's string writer instead of concatenating msg into the text.
asio::awaitable<void> writeError(ResponseWriter& w, int status, std::string_view msg) {
    jsonOut j;
    j.raw("{");
    j.key("error");
    j.str(msg);
    j.raw("}");
    co_await writeJSON(w, status, std::move(j.text()));
}

namespace {

// ---- static files and ranges

const char* kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Only a dot after the last slash counts as an extension, so "a.b/c" has none. Unknown extensions
// give nullopt, which serveStatic turns into a 404.
std::optional<std::string_view> typeFor(std::string_view name) {
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    auto ext = name.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    return std::nullopt;
}

// Rejects empty names, leading or trailing slashes, empty segments ("a//b"), and "." or ".."
// segments. After the final segment, i becomes size+1, which ends the loop.
bool validRelativePath(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    std::size_t i = 0;
    while (i <= name.size()) {
        auto e = name.find('/', i);
        if (e == std::string_view::npos) e = name.size();
        auto el = name.substr(i, e - i);
        if (el.empty() || el == "." || el == "..") return false;
        i = e + 1;
    }
    return true;
}

// One byte range of a body of size n; nullopt when the Range value is not a
// single satisfiable range. unsatisfiable is set when no range fits at all.
struct byteRange {
    // start is a byte offset into the body and length a byte count, both already clamped to the
    // body size.
    std::int64_t start = 0, length = 0;
};

// Parses a "bytes=" header against a body of size bytes. A malformed value returns nullopt with
// both flags false, and the caller then sends the whole body. Example with size 1000: "-300" gives
// start 700 and length 300; "900-5000" is clamped to 900..999 (length 100); "1000-" is skipped.
// When every part is skipped, unsatisfiable is set.
std::optional<byteRange> parseRange(std::string_view v, std::int64_t size, bool& unsatisfiable, bool& multiple) {
    // The flags are reset first so that every early nullopt return leaves them false.
    unsatisfiable = multiple = false;
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    std::vector<byteRange> ranges;
    bool any = false;
    while (!v.empty()) {
        auto c = v.find(',');
        auto part = trimBlank(v.substr(0, c));
        v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
        if (part.empty()) continue;
        any = true;
        auto dash = part.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto a = trimBlank(part.substr(0, dash));
        auto b = trimBlank(part.substr(dash + 1));
        // Requires a non-empty run of digits consumed in full; from_chars rejects overflow, and
        // the >= 0 test rejects a sign.
        auto num = [](std::string_view s, std::int64_t& out) {
            if (s.empty()) return false;
            auto r = std::from_chars(s.data(), s.data() + s.size(), out);
            return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
        };
        byteRange r;
        if (a.empty()) {
            std::int64_t suffix;
            if (!num(b, suffix)) return std::nullopt;
            // A zero-length suffix selects no bytes, so it is skipped like a range that does not
            // fit.
            if (suffix == 0) continue;
            if (suffix > size) suffix = size;
            r.start = size - suffix;
            r.length = suffix;
        } else {
            std::int64_t first;
            if (!num(a, first)) return std::nullopt;
            // A start at or past the end counts as a seen part (any) but adds no range, which can
            // make the whole set unsatisfiable.
            if (first >= size) continue;
            std::int64_t last = size - 1;
            if (!b.empty()) {
                if (!num(b, last) || last < first) return std::nullopt;
                last = std::min(last, size - 1);
            }
            r.start = first;
            r.length = last - first + 1;
        }
        ranges.push_back(r);
    }
    // "bytes=" with only blanks or commas is ignored rather than called unsatisfiable.
    if (!any) return std::nullopt;
    if (ranges.empty()) {
        unsatisfiable = true;
        return std::nullopt;
    }
    if (ranges.size() > 1) {
        multiple = true;
        return std::nullopt;
    }
    return ranges.front();
}

// Serves bytes with Content-Length, range requests and HEAD; several ranges
// get the whole body.
asio::awaitable<void> serveContent(ResponseWriter& w, Request& r, std::string_view data) {
    // Range is honoured only on GET or HEAD without an If-Range header; any If-Range gives the
    // full body. Example: size 1000 with "bytes=200-299" gives 206, "Content-Range: bytes
    // 200-299/1000" and a Content-Length of 100. Several ranges give 200 with the full body.
    auto& h = w.header();
    h.set("Accept-Ranges", "bytes");
    auto size = static_cast<std::int64_t>(data.size());
    std::string_view out = data;
    int status = 200;
    auto rangeValue = r.header.get("Range");
    if (!rangeValue.empty() && !r.header.has("If-Range") && (r.method == "GET" || r.method == "HEAD")) {
        bool unsat = false, multi = false;
        auto range = parseRange(rangeValue, size, unsat, multi);
        if (unsat) {
            h.set("Content-Range", "bytes */" + std::to_string(size));
            h.del("Accept-Ranges");
            h.set("Content-Type", "text/plain; charset=utf-8");
            w.writeHeader(416);
            if (r.method != "HEAD") co_await w.write(std::string_view("invalid range: failed to overlap\n"));
            co_return;
        }
        if (range) {
            status = 206;
            out = data.substr(static_cast<std::size_t>(range->start), static_cast<std::size_t>(range->length));
            h.set("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                       std::to_string(range->start + range->length - 1) + "/" + std::to_string(size));
        }
    }
    h.set("Content-Length", std::to_string(out.size()));
    w.writeHeader(status);
    // HEAD still gets the Content-Length of the selected bytes, but no body.
    if (r.method != "HEAD" && !out.empty()) co_await w.write(out);
}

asio::awaitable<void> notFound(ResponseWriter& w) { co_await httpd::writeTextError(w, "404 page not found", 404); }

// A name must have a known type, be a valid relative path and contain no slash, so only files
// directly under "static/" are reachable. The embedded list is scanned linearly. Only HTML gets
// the Content-Security-Policy header.
asio::awaitable<void> serveStatic(ResponseWriter& w, Request& r, std::string name) {
    auto type = typeFor(name);
    if (!type || !validRelativePath(name) || name.find('/') != std::string::npos) co_return co_await notFound(w);
    const StaticFile* file = nullptr;
    for (const auto& f : staticFiles()) {
        if (f.path == "static/" + name) file = &f;
    }
    if (!file) co_return co_await notFound(w);
    auto& h = w.header();
    setCommonHeaders(h);
    h.set("Content-Type", *type);
    h.set("Cache-Control", "no-cache");
    if (name.ends_with(".html")) h.set("Content-Security-Policy", kCSP);
    co_await serveContent(w, r, file->data);
}

// Redirects /static/index.html to / so the page is served at a single URL; other names go to
// serveStatic.
asio::awaitable<void> handleStatic(ResponseWriter& w, Request& r) {
    std::string file(r.pathValue("file"));
    if (file == "index.html") {
        w.header().set("Location", "/");
        w.writeHeader(301);
        co_return;
    }
    co_await serveStatic(w, r, std::move(file));
}

// ---- live events

// A subscriber whose stream runs on the inspector's loop: publishers queue
// a message and wake the stream with a post.
class streamSubscriber final : public subscriber, public std::enable_shared_from_this<streamSubscriber> {
public:
    // The timer starts at the maximum time point, so a wait ends only through cancel or a deadline
    // that wait sets itself.
    explicit streamSubscriber(asio::any_io_executor ex) : ex_(ex), wake_(ex, asio::steady_timer::time_point::max()) {}

    // Called from publisher threads. A full queue refuses the message and returns false. Only one
    // wake-up post is pending at a time: notified_ stays set until next() finds the queue empty.
    // The post holds a weak pointer, so a post still queued after the stream ends does nothing.
    bool offer(const std::string& msg) override {
        std::lock_guard lk(mu_);
        if (q_.size() >= kSubscriberQueue) return false;
        q_.push_back(msg);
        if (!notified_) {
            notified_ = true;
            asio::post(ex_, [weak = weak_from_this()] {
                if (auto s = weak.lock()) {
                    s->kicked_ = true;
                    s->wake_.cancel();
                }
            });
        }
        return true;
    }

    // Clearing notified_ while holding the same lock as offer means a message offered right after
    // this point schedules a fresh wake-up, so no message is left without one.
    std::optional<std::string> next() {
        std::lock_guard lk(mu_);
        if (q_.empty()) {
            notified_ = false;
            return std::nullopt;
        }
        auto m = std::move(q_.front());
        q_.pop_front();
        return m;
    }

    // Waits until woken or until t; true when woken by a message.
    asio::awaitable<bool> wait(Clock::time_point t) {
        // A kick can arrive while the stream is busy sending. Cancelling an idle timer has no
        // lasting effect, so the flag carries that wake-up into this call.
        if (kicked_) {
            kicked_ = false;
            co_return true;
        }
        wake_.expires_at(t);
        // Cancellation completes with operation_aborted inside the tuple; an expired deadline
        // leaves kicked_ false, so the caller sees false.
        co_await wake_.async_wait(kTuple);
        bool k = kicked_;
        kicked_ = false;
        co_return k;
    }

private:
    asio::any_io_executor ex_;
    asio::steady_timer wake_;
    std::mutex mu_;
    std::deque<std::string> q_;
    bool notified_ = false;
    bool kicked_ = false;  // loop thread only
};

// Sent before the next message whenever the subscriber's dropped flag was set, telling the page
// that events were lost.
const std::string kResync = sseFrame("resync", "{}");

// Streams server-sent events until a write fails or the request context ends. The Leave guard
// unsubscribes and clears the write deadline on every exit path. Each send gets its own 30-second
// write deadline and is flushed at once. Keepalive comments go out every keepAlive interval when
// the stream is idle.
asio::awaitable<void> handleEvents(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request& r) {
    auto& h = w.header();
    h.set("Content-Type", "text/event-stream; charset=utf-8");
    h.set("Cache-Control", "no-store");
    h.set("X-Accel-Buffering", "no");
    h.set("X-Content-Type-Options", "nosniff");
    auto ex = co_await asio::this_coro::executor;
    auto sub = std::make_shared<streamSubscriber>(ex);
    std::shared_ptr<subscriber> asSub = sub;
    i->events.subscribe(asSub);
    struct Leave {
        Inspector::Impl& i;
        std::shared_ptr<subscriber> s;
        ResponseWriter& w;
        ~Leave() {
            i.events.unsubscribe(s);
            w.setWriteDeadline(httpd::Deadline{});
        }
    } leave{*i, asSub, w};
    auto send = [&w](std::string_view s) -> asio::awaitable<error_code> {
        w.setWriteDeadline(std::chrono::time_point_cast<httpd::Deadline::duration>(Clock::now() + std::chrono::seconds(30)));
        auto ec = co_await w.write(s);
        if (!ec) ec = co_await w.flush();
        co_return ec;
    };
    w.writeHeader(200);
    // "retry: 3000" asks the browser to wait 3 seconds before reconnecting.
    if (co_await send("retry: 3000\n: connected\n\n")) co_return;
    auto nextTick = Clock::now() + i->keepAlive;
    for (;;) {
        // Drains the whole queue before waiting. Draining until next() returns empty also resets
        // notified_ for later offers.
        while (auto msg = sub->next()) {
            if (sub->dropped.exchange(false) && co_await send(kResync)) co_return;
            if (co_await send(*msg)) co_return;
        }
        // Checked before waiting, so a context that has already ended is not waited on.
        if (r.ctx.done()) co_return;
        // index 0 is the subscriber wait (true when woken by a message); index 1 means the request
        // context ended.
        auto res = co_await (sub->wait(nextTick) || r.ctx.wait());
        if (res.index() == 1) co_return;
        if (std::get<0>(res)) continue;
        // A timer that ends before nextTick without a message sends nothing and waits again for
        // the same deadline.
        if (Clock::now() < nextTick) continue;
        nextTick += i->keepAlive;
        if (sub->dropped.exchange(false)) {
            if (co_await send(kResync)) co_return;
        } else if (co_await send(": keepalive\n\n")) {
            co_return;
        }
    }
}

// ---- API handlers

constexpr std::size_t kMaxIDLength = 64;
// Used when an id is well formed but no longer in byID.
const char* kEvicted = "request not found (it may have been evicted from the buffer)";

// Summaries are copied under the lock, and JSON is built after it is released so serialising does
// not hold mu. The response also reports the buffer limits: max_requests and max_body_bytes.
asio::awaitable<void> handleList(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request&) {
    std::vector<Summary> items;
    {
        std::lock_guard lk(i->mu);
        for (const auto& e : i->listLocked()) items.push_back(i->summary(*e));
    }
    jsonOut j;
    j.raw("{");
    j.key("requests");
    j.raw("[");
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) j.raw(",");
        j.summary(items[k]);
    }
    j.raw("]");
    j.key("max_requests");
    j.num(static_cast<std::int64_t>(i->maxRequests));
    j.key("max_body_bytes");
    j.num(i->maxBody);
    j.raw("}");
    co_await writeJSON(w, 200, std::move(j.text()));
}

// Replies 204 with no body after clearing.
asio::awaitable<void> handleClear(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request&) {
    i->clearAll();
    setCommonHeaders(w.header());
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(204);
    co_return;
}

// Ids that are empty or longer than 64 characters get a plain 404 without taking the lock.
// Otherwise the entry's fields are copied into detailSource under the lock, and the detail is
// built after release.
asio::awaitable<void> handleGet(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request& r) {
    std::string id(r.pathValue("id"));
    if (id.empty() || id.size() > kMaxIDLength) co_return co_await writeError(w, 404, "request not found");
    std::optional<detailSource> src;
    {
        std::lock_guard lk(i->mu);
        if (auto it = i->byID.find(id); it != i->byID.end()) {
            const auto& e = *it->second;
            src = detailSource{i->summary(e), e.proto, e.reqHeader, e.respHeader, e.reqBody, e.respBody, e.reqIncomplete};
        }
    }
    if (!src) co_return co_await writeError(w, 404, kEvicted);
    jsonOut j;
    j.detail(i->detail(*src));
    co_await writeJSON(w, 200, std::move(j.text()));
}

// The part name is checked before any lookup. Body bytes are taken under the lock and served
// through serveContent, so downloads support Range and HEAD. The file name joins id and part, e.g.
// "abc-request.bin".
asio::awaitable<void> handleRawBody(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request& r) {
    std::string part(r.pathValue("part"));
    if (part != "request" && part != "response") co_return co_await writeError(w, 404, "unknown body part");
    std::string id(r.pathValue("id"));
    std::optional<std::string> data;
    {
        std::lock_guard lk(i->mu);
        if (auto it = i->byID.find(id); it != i->byID.end())
            data = part == "request" ? it->second->reqBody.data : it->second->respBody.data;
    }
    if (!data) co_return co_await writeError(w, 404, "request not found");
    auto& h = w.header();
    setCommonHeaders(h);
    h.set("Content-Type", "application/octet-stream");
    h.set("Content-Disposition", "attachment; filename=\"" + id + "-" + part + ".bin\"");
    h.set("Cache-Control", "no-store");
    co_await serveContent(w, r, *data);
}

// With no tunnelsFunc, or one that returns nullopt, the reply is an empty JSON array.
asio::awaitable<void> handleTunnels(std::shared_ptr<Inspector::Impl> i, ResponseWriter& w, Request&) {
    std::optional<boost::json::value> v;
    if (i->tunnelsFunc) v = i->tunnelsFunc();
    jsonOut j;
    if (v) j.value(*v);
    else j.raw("[]");
    co_await writeJSON(w, 200, std::move(j.text()));
}

// ---- the guard

asio::awaitable<void> refuse(ResponseWriter& w, bool api, std::string_view msg) {
    // Paths under /api/ get a JSON error; everything else gets plain text.
    if (api) co_return co_await writeError(w, 403, msg);
    co_await httpd::writeTextError(w, "403 forbidden: " + std::string(msg), 403);
}

asio::awaitable<void> guard(std::shared_ptr<Inspector::Impl> i, httpd::Handler next, ResponseWriter& w, Request& r) {
    bool api = r.path().starts_with("/api/");
    if (!hostAllowed(r.host, i->publicBind.load()))
        co_return co_await refuse(w, api, "the inspector only answers requests addressed to localhost / 127.0.0.1");
    if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") {
        if (!loopbackHost(r.host))
            co_return co_await refuse(
                w, api, "replay and clear are only accepted from this machine (open the inspector at localhost / 127.0.0.1)");
        if (r.header.has("Origin") && !originAllowed(r.header.get("Origin")))
            co_return co_await refuse(w, api, "cross-origin request rejected");
        if (r.header.get("Sec-Fetch-Site") == "cross-site") co_return co_await refuse(w, api, "cross-site request rejected");
    }
    co_await next(w, r);
}

using implHandler = asio::awaitable<void> (*)(std::shared_ptr<Inspector::Impl>, ResponseWriter&, Request&);

}  // namespace

// Route handlers hold only a weak pointer to Impl, so the stored handler does not keep Impl alive.
// A lookup after Impl is gone answers 404. The locked shared_ptr is passed by value into the
// coroutine, which keeps Impl alive for the rest of that request. Every route is wrapped by guard.
void Inspector::Impl::buildRoutes() {
    auto router = std::make_shared<httpd::Router>();
    std::weak_ptr<Impl> weak = weak_from_this();
    auto bind = [weak](implHandler fn) -> httpd::Handler {
        return [weak, fn](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
            auto i = weak.lock();
            if (!i) return notFound(w);
            return fn(std::move(i), w, r);
        };
    };
    router->handle("GET /{$}", [](ResponseWriter& w, Request& r) { return serveStatic(w, r, "index.html"); });
    router->handle("GET /static/{file}", [](ResponseWriter& w, Request& r) { return handleStatic(w, r); });
    router->handle("GET /api/requests", bind(&handleList));
    router->handle("GET /api/requests.har", bind(&handleHAR));
    router->handle("GET /api/settings", bind(&handleSettings));
    router->handle("DELETE /api/requests", bind(&handleClear));
    router->handle("GET /api/requests/{id}", bind(&handleGet));
    router->handle("GET /api/requests/{id}/body/{part}", bind(&handleRawBody));
    router->handle("POST /api/requests/{id}/replay", bind(&handleReplay));
    router->handle("GET /api/tunnels", bind(&handleTunnels));
    router->handle("GET /api/events", bind(&handleEvents));
    auto routes = router->handler();
    handler = [weak, routes](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        auto i = weak.lock();
        if (!i) return notFound(w);
        return guard(std::move(i), routes, w, r);
    };
}

// ---- the inspector

std::unique_ptr<Inspector> Inspector::New(std::string address, int maxRequests, std::int64_t maxBody,
                                          base::Logger logger, TunnelsFunc tunnels) {
    auto impl = std::make_shared<Impl>();
    std::string addr(trimBlank(address));
    if (addr.empty()) addr = "127.0.0.1:4040";
    else if (addr.front() == ':') addr = "127.0.0.1" + addr;
    impl->addrCfg = std::move(addr);
    impl->maxRequests = maxRequests < 1 ? kDefaultMaxRequests : maxRequests;
    impl->maxBody = maxBody <= 0 ? kDefaultMaxBody : maxBody;
    impl->log = std::move(logger);
    impl->tunnelsFunc = std::move(tunnels);
    impl->ring_.slots.resize(static_cast<std::size_t>(impl->maxRequests));
    impl->done = impl->donePromise.get_future().share();
    impl->buildRoutes();
    return std::unique_ptr<Inspector>(new Inspector(std::move(impl)));
}

// join returns only once io->run() runs out of work, which the posted forceStop brings about by
// closing the server.
Inspector::~Inspector() {
    if (impl_->thread.joinable()) {
        // Weakly: when the loop has already run out of work this never runs,
        // and must not keep the inspector alive from inside its own loop.
        asio::post(*impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
            if (auto impl = weak.lock(); impl && impl->forceStop) impl->forceStop();
        });
        impl_->thread.join();
    }
}

// Returns the actual bound address once Start has set it, such as the real port after binding port
// 0; before that, the configured text. startMu guards against a concurrent Start.
std::string Inspector::Addr() const {
    std::lock_guard lk(impl_->startMu);
    return impl_->boundAddr.empty() ? impl_->addrCfg : impl_->boundAddr;
}

std::string Inspector::URL() const {
    auto addr = Addr();
    auto hp = base::splitHostPort(addr);
    if (!hp) return "http://" + addr;
    auto host = hp->host;
    if (host.empty()) {
        host = "127.0.0.1";
    } else if (auto ip = parseIP(host); ip && isUnspecified(*ip)) {
        bool v4 = ip->is_v4() || ip->to_v6().is_v4_mapped();
        host = v4 ? "127.0.0.1" : "::1";
    }
    return "http://" + base::joinHostPort(host, hp->port);
}

bool Inspector::PublicBind() const { return impl_->publicBind.load(); }

std::shared_future<void> Inspector::Done() const { return impl_->done; }

httpd::Handler Inspector::Handler() const { return impl_->handler; }

namespace {

// Lowercases the first letter of the system message and prefixes "listen tcp <addr>: bind: ".
std::string listenError(const std::string& addr, const error_code& ec) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return "listen tcp " + addr + ": bind: " + m;
}

}  // namespace

base::Error Inspector::Start(base::Context ctx) {
    if (ctx.done()) return ctx.err();
    std::lock_guard lk(impl_->startMu);
    if (impl_->started) return base::Error::msg("inspect: inspector already started");
    const auto& addr = impl_->addrCfg;
    auto fail = [&](const std::string& why) {
        return base::Error::wrap("inspect: cannot listen on " + addr + ": " + why, base::Error::msg(why));
    };
    auto hp = base::splitHostPort(addr);
    if (!hp) return fail("listen tcp: address " + addr + ": missing port in address");
    auto io = std::make_unique<asio::io_context>();
    tcp::endpoint ep;
    {
        error_code ec;
        tcp::resolver res(*io);
        auto found = res.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
        if (ec || found.empty()) return fail("listen tcp: lookup " + hp->host + ": no such host");
        ep = found.begin()->endpoint();
        for (const auto& f : found) {
            if (f.endpoint().address().is_v4()) {
                ep = f.endpoint();
                break;
            }
        }
    }
    tcp::acceptor acc(*io);
    error_code ec;
    acc.open(ep.protocol(), ec);
    // Each step runs only if the previous ones succeeded, so ec holds the first failure.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(listenError(addr, ec));
    auto local = acc.local_endpoint(ec);
    impl_->started = true;
    impl_->boundAddr = base::joinHostPort(local.address().to_string(), std::to_string(local.port()));
    // Derived from the address actually bound, so it matches what hostAllowed and guard check
    // later.
    impl_->publicBind = !isLoopback(local.address());

    auto impl = impl_;
    impl->io = std::move(io);
    auto& ioc = *impl->io;
    // Requests' contexts end on this loop's thread when the start context ends.
    base::Context srvCtx;
    httpd::ServerOptions so;
    // Headers must arrive within 10 seconds and fit in 64 KiB; idle keep-alive connections close
    // after 120 seconds. Server errors are logged at debug level.
    so.readHeaderTimeout = std::chrono::seconds(10);
    so.idleTimeout = std::chrono::seconds(120);
    so.maxHeaderBytes = 65536;
    so.baseContext = srvCtx;
    so.errorLog = [log = impl->log](std::string_view line) { log.debug(line); };
    auto server = std::make_shared<httpd::Server>(ioc.get_executor(), impl->handler, so);
    // Lets the destructor close the server from the loop thread.
    impl->forceStop = [server] { server->close(); };

    base::spawn(
        ioc,
        [](std::shared_ptr<Impl> impl, std::shared_ptr<httpd::Server> server, tcp::acceptor acc, base::Context ctx,
           base::Context srvCtx) -> asio::awaitable<void> {
            // A result means serve returned on its own; closing the server gives ErrServerClosed,
            // which is not logged. No result leads to a graceful shutdown of up to 5 seconds, with
            // a hard close when shutdown reports a failure.
            auto served = co_await base::untilDone(ctx, server->serve(std::move(acc)));
            // The servingEnds hook, when set, runs before any error is reported or shutdown
            // begins.
            if (impl->servingEnds) impl->servingEnds();
            if (served) {
                auto& err = *served;
                if (err && !err.is(httpd::ErrServerClosed)) impl->log.error("inspector server stopped", {{"err", err}});
            } else {
                srvCtx.cancel();
                if (co_await server->shutdown(std::chrono::seconds(5))) server->close();
            }
        }(impl, server, std::move(acc), ctx, srvCtx),
        [log = impl->log](std::string err) { log.error("inspector server failed", {{"err", std::move(err)}}); },
        // However serving ended, the requests still running are told to
        // stop, the server closes and Done completes.
        [impl, server, srvCtx] {
            srvCtx.cancel();
            server->close();
            // Cleared so that a forceStop posted later by the destructor does nothing; set_value
            // then completes Done's shared future.
            impl->forceStop = nullptr;
            impl->donePromise.set_value();
        });
    // The loop runs on its own thread until the server's work is gone; the destructor joins this
    // thread.
    impl->thread = std::thread([impl] {
        impl->io->run();
    });
    impl->log.debug("inspector listening", {{"addr", impl->boundAddr}});
    return {};
}

}  // namespace halvarin::inspect
