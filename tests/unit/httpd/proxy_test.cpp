/*
 * Tests the reverse proxy made by httpd::newReverseProxy against TestServer upstreams, TLS
 * listeners, raw sockets and curl. The Proxy helper puts one proxy in front of one upstream and
 * records every error its hook receives. For each error it answers 502, with X-Proxy-Error holding
 * the numeric ProxyErrorKind and the error text as the body, so tests compare both against
 * expected kinds and messages. PoolWatch mirrors the transport's idle-connection count through
 * onIdleChange, letting pool tests block on a condition variable instead of sleeping. Handlers and
 * hooks run on the Loop's thread while test bodies drive clients from the main thread, so shared
 * state is guarded by mutexes or read through loop.run.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "httpd/proxy.h"
#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
using httpd::ProxyErrorKind;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

// Yields (error_code, result) tuples instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
namespace ssl = asio::ssl;

// Collects a request body until EOF; bytes returned together with EOF are appended before the loop
// stops, and any other error is thrown, so a handler never works on a silently short body.
asio::awaitable<std::string> readBody(Request& r) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await r.body->read(asio::buffer(buf));
        out.append(buf, n);
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
    }
    co_return out;
}

// The proxy in front of one upstream address, with its error hook recorded.
class Proxy {
public:
    // Each Proxy owns its Transport, so dial counts and pool contents belong to this proxy alone.
    Proxy(Loop& loop, std::string scheme, std::string upstream, httpd::TransportOptions topts = {})
        : transport(std::make_shared<httpd::Transport>(topts)) {
        httpd::ReverseProxyOptions o;
        o.transport = transport;
        // scheme and upstream are captured by value; an X-Set-Host request field replaces the Host
        // sent upstream, and every X-Forwarded-For value is copied one by one.
        o.rewrite = [scheme, upstream](httpd::ProxyRequest& out, const Request& in) {
            out.scheme = scheme;
            out.host = upstream;
            if (in.header.has("X-Set-Host")) out.hostHeader = std::string(in.header.get("X-Set-Host"));
            in.header.forEach("X-Forwarded-For", [&](std::string_view v) { out.header.add("X-Forwarded-For", v); });
        };
        // The hook runs on the loop thread while tests read from the main thread, hence mu;
        // canceled records whether the request's context had already ended when the hook ran.
        o.errorHandler = [this](ResponseWriter& w, Request& r, base::Error err) -> asio::awaitable<void> {
            {
                std::lock_guard lk(mu);
                errors.push_back(err);
                canceled.push_back(r.ctx.done());
            }
            // The kind is sent as its integer value, which is why tests compare against
            // static_cast<int> of the expected kind.
            w.header().set("X-Proxy-Error", std::to_string(static_cast<int>(httpd::proxyErrorKind(err))));
            w.writeHeader(502);
            co_await w.write(err.text());
        };
        server = std::make_unique<TestServer>(loop, httpd::newReverseProxy(std::move(o)));
    }
    // Returns an empty Error when nothing was recorded; tests treat that as false.
    base::Error lastError() {
        std::lock_guard lk(mu);
        return errors.empty() ? base::Error() : errors.back();
    }
    std::shared_ptr<httpd::Transport> transport;
    std::mutex mu;
    std::vector<base::Error> errors;
    std::vector<bool> canceled;
    std::unique_ptr<TestServer> server;
};

// Follows the number of idle connections in a transport's pool, told by
// its hook, so a test waits for the pool to change instead of polling it.
class PoolWatch {
public:
    // The starting count is read and the hook installed in the same loop.run, so no change can
    // slip in between the two.
    PoolWatch(Loop& loop, httpd::Transport& t) : loop_(loop), t_(t) {
        loop_.run([&] {
            idle_ = t_.idleConnections();
            // Called on the loop thread; idle_ keeps the latest count, while seen_ keeps every
            // count, so reached() can notice a value that has already passed.
            t_.onIdleChange([this](std::size_t n) {
                {
                    std::lock_guard lk(mu_);
                    idle_ = n;
                    seen_.push_back(n);
                }
                cv_.notify_all();
            });
            return 0;
        });
    }
    // The hook captures this, so it is removed on the loop thread before the watch goes away.
    ~PoolWatch() {
        loop_.run([&] {
            t_.onIdleChange(nullptr);
            return 0;
        });
    }
    /// Waits until pred(idle connections) holds (giving up after a generous
    /// bound, so a fault fails the test rather than hanging it); the number then.
    template <class P>
    std::size_t until(P pred) {
        // Returns the current count even when the 20 s wait ran out, so the caller's EXPECT_EQ
        // shows the value actually reached.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 20s, [&] { return pred(idle_); });
        return idle_;
    }
    /// Forgets the numbers seen so far.
    void forget() {
        // Only seen_ is cleared; idle_ still holds the latest count.
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    /// Waits until the pool has held n idle connections at some moment
    /// since the start or forget() (it may have changed again since); true once it has.
    bool reached(std::size_t n) {
        std::unique_lock lk(mu_);
        // Only counts the hook reported are in seen_; the starting count read in the constructor
        // is not.
        return cv_.wait_for(lk, 20s, [&] { return std::find(seen_.begin(), seen_.end(), n) != seen_.end(); });
    }

private:
    Loop& loop_;
    httpd::Transport& t_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t idle_ = 0;
    std::vector<std::size_t> seen_;
};

// Lowercase hex, so the result compares directly with sha256sum output and with the upstream's own
// digest.
std::string sha256Hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two characters, high nibble first: 0xa7 gives "a7".
    for (auto b : md) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

}  // namespace

// The upstream reports the target, the Host, every field it received in order, and the method and
// body, and it marks X-Resp-Hop and Keep-Alive as hop-by-hop on its answer. The expected X-Fields
// shows that Connection, the X-Hop it names, Keep-Alive and Proxy-Authorization were removed, TE
// arrives as Te=trailers, both X-Custom fields survive in order, and X-Forwarded-For comes last
// because the rewrite hook adds it.
TEST(Proxy, ForwardsRequestsUnchangedAndStripsHopByHopBothWays) {
    Loop loop;
    std::mutex mu;
    // Distinct upstream peer addresses, one per upstream connection used; filled on the loop
    // thread under mu.
    std::set<std::string> upstreamPeers;
    TestServer up(loop, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        {
            std::lock_guard lk(mu);
            upstreamPeers.insert(r.remoteAddr);
        }
        std::string fields;
        for (auto f : r.header) fields.append(f.name).append("=").append(f.value).append(";");
        auto body = co_await readBody(r);
        w.header().set("X-Target", r.target);
        w.header().set("X-Host", r.host);
        w.header().set("X-Fields", fields);
        // The Connection field names X-Resp-Hop, so it must be dropped along with Keep-Alive while
        // X-End passes.
        w.header().set("Connection", "X-Resp-Hop");
        w.header().set("X-Resp-Hop", "1");
        w.header().set("Keep-Alive", "timeout=5");
        w.header().set("X-End", "kept");
        co_await w.write(r.method + ":" + body);
    });
    Proxy proxy(loop, "http", up.addr());
    PoolWatch pool(loop, *proxy.transport);

    Client c(proxy.server->port());
    c.send("GET /p/a%20b?a=1;b=2 HTTP/1.1\r\nHost: public.example\r\nX-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"
           "Connection: keep-alive, X-Hop\r\nX-Hop: drop\r\nKeep-Alive: 5\r\nProxy-Authorization: secret\r\n"
           "TE: trailers\r\nX-Custom: a\r\nx-custom: b\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    // The escaped target and its semicolons reach the upstream byte for byte.
    EXPECT_EQ(r.field("x-target"), "/p/a%20b?a=1;b=2");
    EXPECT_EQ(r.field("x-host"), "public.example");
    EXPECT_EQ(r.field("x-fields"), "X-Custom=a;x-custom=b;Te=trailers;X-Forwarded-For=203.0.113.7, 10.0.0.1;");
    EXPECT_EQ(r.field("x-end"), "kept");
    EXPECT_FALSE(r.has("x-resp-hop"));
    EXPECT_FALSE(r.has("keep-alive"));
    EXPECT_EQ(r.body, "GET:");

    // X-Set-Host changes the Host the upstream sees, but the field itself is still forwarded, as
    // the expected fields show.
    c.send("POST /form HTTP/1.1\r\nHost: public.example\r\nX-Set-Host: localhost\r\nContent-Length: 9\r\n\r\nname=ada&");
    r = c.read();
    EXPECT_EQ(r.field("x-host"), "localhost");
    EXPECT_EQ(r.field("x-fields"), "X-Set-Host=localhost;Content-Length=9;");
    EXPECT_EQ(r.body, "POST:name=ada&");
    c.send("DELETE /x HTTP/1.1\r\nHost: public.example\r\n\r\n");
    EXPECT_EQ(c.read().body, "DELETE:");

    // Sequential keep-alive requests share one upstream connection.
    EXPECT_EQ(pool.until([](std::size_t n) { return n > 0; }), 1u);
    // All three requests went over one dialed connection, which waits in the pool once the last
    // answer is done.
    EXPECT_EQ(loop.run([&] { return proxy.transport->dials(); }), 1u);
    EXPECT_EQ(loop.run([&] { return proxy.transport->idleConnections(); }), 1u);
    // The handler writes upstreamPeers under the same mutex.
    std::lock_guard lk(mu);
    EXPECT_EQ(upstreamPeers.size(), 1u);
}

TEST(Proxy, UploadsArriveWholeHoweverMuchCameWithTheHead) {
    // A body that is here with its head goes up in the head's write; one
    // still arriving follows piece by piece. Either way the upstream server
    // gets every byte once, in order, and the connection is reused.
    Loop loop;
    // /early answers 413 without reading its body; every other path returns the body's size and
    // SHA-256 so that loss, duplication or reordering shows up.
    TestServer up(loop, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path() == "/early") {
            w.writeHeader(413);  // answers without reading the body
            co_return;
        }
        auto body = co_await readBody(r);
        co_await w.write(std::to_string(body.size()) + " " + sha256Hex(body));
    });
    Proxy proxy(loop, "http", up.addr());
    PoolWatch pool(loop, *proxy.transport);
    struct Case {
        const char* name;
        std::size_t size;
        bool apart;  // the body is sent after the head, in a write of its own
    } cases[] = {
        {"tiny, with the head", 9, false},
        {"4 KiB, with the head", 4096, false},
        {"20 KiB, with the head", 20000, false},
        {"100 KiB, with the head", 100000, false},
        {"4 KiB, after the head", 4096, true},
        {"100 KiB, after the head", 100000, true},
    };
    Client c(proxy.server->port());
    int i = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string body;
        // Bytes depend on both the position j and the case number i, so no two cases send the same
        // body; for j = 1 and i = 0, (7 + 0) % 26 = 7 gives 'h'.
        for (std::size_t j = 0; j < k.size; ++j) body.push_back(static_cast<char>('a' + (j * 7 + i) % 26));
        std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(k.size) + "\r\n\r\n";
        // Two sends, so the body reaches the proxy after the head instead of in the same read.
        if (k.apart) {
            c.send(head);
            c.send(body);
        } else {
            c.send(head + body);
        }
        auto r = c.read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(k.size) + " " + sha256Hex(body));
        ++i;
    }
    // All six uploads used the same single upstream connection.
    EXPECT_EQ(pool.until([](std::size_t n) { return n > 0; }), 1u);
    EXPECT_EQ(loop.run([&] { return proxy.transport->dials(); }), 1u);

    // An upstream server that answers before reading a small body: its answer
    // comes through, and the proxy's client can go on.
    c.send("POST /early HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    // The 10 unread bytes must not break the client's connection: the next request on it still
    // gets a full answer.
    EXPECT_EQ(c.read().status, 413);
    c.send("POST /after HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "3 " + sha256Hex("abc"));
}

TEST(Proxy, StreamsChunkedBodiesAndTrailersBothWays) {
    Loop loop;
    // The upstream flushes three pieces separately, then writes the request body, and sets
    // X-Checksum only after writing, so it can only go out as the trailer announced in the Trailer
    // field.
    TestServer up(loop, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        auto body = co_await readBody(r);
        w.header().set("Trailer", "X-Checksum");
        w.header().set("X-Seen", std::to_string(r.contentLength) + "|" + std::string(r.trailer.get("X-Up")));
        for (int i = 0; i < 3; ++i) {
            co_await w.write("piece" + std::to_string(i) + ";");
            co_await w.flush();
        }
        co_await w.write(body);
        w.header().set("X-Checksum", "sum-" + std::to_string(body.size()));
    });
    Proxy proxy(loop, "http", up.addr());
    Client c(proxy.server->port());
    c.send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-Up\r\n\r\n"
           "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Up: 7\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.chunked);
    // A chunked request has no known length, so contentLength reads -1; "7" is the request trailer
    // the proxy passed up.
    EXPECT_EQ(r.field("x-seen"), "-1|7");
    EXPECT_EQ(r.body, "piece0;piece1;piece2;abcdefg");
    EXPECT_EQ(r.trailers.count("x-checksum"), 1u);
    // Seven body bytes ("abcdefg") give sum-7.
    EXPECT_EQ(r.trailers.find("x-checksum")->second, "sum-7");

    // The same upload from curl, in chunks of its own choosing.
    auto dir = tempDir();
    // 300000 bytes sent by curl with chunked encoding, in chunk sizes curl chooses.
    std::string payload(300000, 'z');
    std::ofstream(dir + "/body") << payload;
    auto out = shell("curl -sS -H 'Transfer-Encoding: chunked' --data-binary @" + dir + "/body http://127.0.0.1:" +
                     std::to_string(proxy.server->port()) + "/curl");
    EXPECT_EQ(out, "piece0;piece1;piece2;" + payload);
}

TEST(Proxy, CurlUploadsBigAnswerHeadsAndClosingClientsInTurn) {
    // What real clients send, one after another through the same proxy, so
    // each request reuses what the one before left: curl uploads with
    // Content-Length, answers with large Set-Cookie and CSP fields, and
    // clients that close after their answer.
    Loop loop;
    // Answers with the declared and received body lengths, the Host seen, and the first 16 bytes
    // of the body (or "empty"); /big adds two 3000-byte cookies and a policy over 4000 bytes long.
    TestServer up(loop, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        auto body = co_await readBody(r);
        if (r.path() == "/big") {
            w.header().add("Set-Cookie", "a=" + std::string(3000, 'a') + "; Path=/; HttpOnly");
            w.header().add("Set-Cookie", "b=" + std::string(3000, 'b') + "; Secure");
            w.header().set("Content-Security-Policy", "default-src 'self'; script-src " + std::string(4000, 's'));
        }
        w.header().set("X-Len", std::to_string(r.contentLength) + "/" + std::to_string(body.size()));
        w.header().set("X-Host-Seen", r.host);
        // (Built before the co_await: g++ 12 destroys a conditional's temporaries twice there.)
        std::string answer = body.empty() ? std::string("empty") : body.substr(0, 16);
        co_await w.write(answer);
    });
    Proxy proxy(loop, "http", up.addr());
    auto dir = tempDir();
    std::ofstream(dir + "/body") << std::string(200000, 'u');
    const std::string base = "http://127.0.0.1:" + std::to_string(proxy.server->port());
    // Two rounds, so each kind of request also follows the other kinds on whatever the proxy kept
    // from them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // -D - prints the answer head to stdout, so fields and body are checked in one output.
        auto out = shell("curl -sS -D - --data-binary @" + dir + "/body " + base + "/upload");
        EXPECT_NE(out.find("X-Len: 200000/200000\r\n"), std::string::npos) << out.substr(0, 300);
        EXPECT_NE(out.find("\r\n\r\nuuuuuuuuuuuuuuuu"), std::string::npos);

        out = shell("curl -sS -D - -H 'Connection: close' " + base + "/big");
        EXPECT_NE(out.find("Set-Cookie: a=" + std::string(3000, 'a') + "; Path=/; HttpOnly\r\n"), std::string::npos);
        EXPECT_NE(out.find("Set-Cookie: b=" + std::string(3000, 'b') + "; Secure\r\n"), std::string::npos);
        EXPECT_NE(out.find("script-src " + std::string(4000, 's') + "\r\n"), std::string::npos);
        // The client asked to close, and the proxy's answer says so.
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(out.find("\r\n\r\nempty"), std::string::npos);

        // A small request after the big answer carries nothing of it.
        out = shell("curl -sS -D - -H 'Host: small.example' " + base + "/small");
        // The small answer must carry none of the big answer's fields.
        EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
        EXPECT_EQ(out.find("Content-Security-Policy"), std::string::npos);
        EXPECT_NE(out.find("X-Host-Seen: small.example\r\n"), std::string::npos);
        EXPECT_NE(out.find("X-Len: 0/0\r\n"), std::string::npos);
    }
}

TEST(Proxy, LargeDownloadArrivesIntact) {
    Loop loop;
    // 100 << 20 is 100 MiB.
    constexpr std::size_t kSize = 100u << 20;
    std::string expected;
    expected.reserve(kSize);
    std::uint64_t x = 88172645463325252ull;
    // Deterministic pseudorandom bytes from shift-xor steps, 8 bytes per step; kSize is a multiple
    // of 8, so the string ends at exactly kSize.
    while (expected.size() < kSize) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        expected.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    TestServer up(loop, [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Content-Length", std::to_string(kSize));
        // Sends 1 MiB slices and stops as soon as a write returns an error.
        for (std::size_t off = 0; off < kSize; off += 1 << 20) {
            if (co_await w.write(asio::buffer(expected.data() + off, std::min<std::size_t>(1 << 20, kSize - off)))) break;
        }
    });
    Proxy proxy(loop, "http", up.addr());
    // curl's output is piped into sha256sum, whose first 64 characters are the hex digest.
    auto out = shell("curl -sS http://127.0.0.1:" + std::to_string(proxy.server->port()) + "/big | sha256sum");
    EXPECT_EQ(out.substr(0, 64), sha256Hex(expected));
}

TEST(Proxy, ServerSentEventsArriveOneByOne) {
    Loop loop;
    LoopGate gate(loop);
    // The second event waits on the gate, which the test opens only after reading the first, so
    // the first must have come through the proxy on its own and not been held back.
    TestServer up(loop, [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Content-Type", "text/event-stream");
        w.writeHeader(200);
        co_await w.flush();
        co_await w.write("data: one\n\n");
        co_await w.flush();
        co_await gate.wait();
        co_await w.write("data: two\n\n");
        co_await w.flush();
    });
    Proxy proxy(loop, "http", up.addr());
    Client c(proxy.server->port());
    c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    EXPECT_NE(c.readUntil("data: one\n\n").find("data: one"), std::string::npos);
    gate.open();  // the second event exists only after the first was seen
    EXPECT_NE(c.readUntil("data: two\n\n").find("data: two"), std::string::npos);
}

TEST(Proxy, ForwardsInformationalAnswersBeforeTheFinalOne) {
    Loop loop;
    // The Link field is flushed with a 103, then removed, so the final 200 must not carry it.
    TestServer up(loop, [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Link", "</style.css>; rel=preload");
        w.writeHeader(103);
        co_await w.flush();
        w.header().del("Link");
        co_await w.write("final");
    });
    Proxy proxy(loop, "http", up.addr());
    Client c(proxy.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto early = c.readUntil("\r\n\r\n");
    // rfind(..., 0) == 0 checks that the text starts with the 103 status line.
    EXPECT_EQ(early.rfind("HTTP/1.1 103 Early Hints\r\n", 0), 0u) << early;
    EXPECT_NE(early.find("Link: </style.css>; rel=preload"), std::string::npos);
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("link"));
    EXPECT_EQ(r.body, "final");
}

TEST(Proxy, UnreachableUpstreamGoesToTheErrorHook) {
    Loop loop;
    unsigned short dead;
    {
        // The acceptor is closed when this block ends, leaving a loopback port that nothing
        // listens on, so the dial is refused.
        asio::io_context tmp;
        tcp::acceptor a(tmp, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        dead = a.local_endpoint().port();
    }
    Proxy proxy(loop, "http", "127.0.0.1:" + std::to_string(dead));
    Client c(proxy.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::ConnectionRefused)));
    EXPECT_EQ(r.body, "dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: connection refused");

    // A name under .invalid never resolves, giving a DNS failure.
    Proxy dns(loop, "http", "no-such-host.invalid:80");
    Client c2(dns.server->port());
    c2.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c2.read();
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::DNS)));
    EXPECT_NE(r.body.find("no such host"), std::string::npos) << r.body;
}

TEST(Proxy, ClientGoingAwayCancelsTheUpstreamRequest) {
    Loop loop;
    std::promise<void> upstreamEnded;
    std::promise<void> started;
    // The handler blocks until its request context ends, so the test can see when the proxy gives
    // up on the upstream request.
    TestServer up(loop, [&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
        started.set_value();
        co_await r.ctx.wait();  // ends when the proxy drops its connection
        upstreamEnded.set_value();
    });
    Proxy proxy(loop, "http", up.addr());
    {
        // The client is scoped: its destruction after the upstream has started is the going away.
        Client c(proxy.server->port());
        c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
        started.get_future().wait();
    }
    auto fut = upstreamEnded.get_future();
    // Up to 10 s for the upstream handler to see its context end.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    // The hook still hears of it, with the request's context ended.
    for (int i = 0; i < 200 && !proxy.lastError(); ++i) std::this_thread::sleep_for(5ms);
    // The hook runs after the upstream ends; the loop above polls up to 200 times, 5 ms apart, for
    // it.
    std::lock_guard lk(proxy.mu);
    ASSERT_EQ(proxy.errors.size(), 1u);
    EXPECT_EQ(httpd::proxyErrorKind(proxy.errors[0]), ProxyErrorKind::Canceled);
    EXPECT_TRUE(proxy.canceled[0]);
}

TEST(Proxy, UpstreamFailingMidBodyAbortsTheResponse) {
    Loop loop;
    // Promises 1000 bytes, sends 10, then aborts the handler.
    TestServer up(loop, [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Content-Length", "1000");
        co_await w.write(std::string(10, 'x'));
        co_await w.flush();
        throw httpd::AbortHandler();
    });
    Proxy proxy(loop, "http", up.addr());
    Client c(proxy.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The proxy has already sent the head and 10 bytes, so it cannot answer with an error; the
    // client gets those bytes and then the connection ends, and the hook is never called.
    auto got = c.readAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), std::string(10, 'x'));  // then the connection ends
    EXPECT_FALSE(proxy.lastError());
}

namespace {

struct Certs {
    std::string dir, cert, key;
};

// Built once per process by the static initializer: an EC P-256 key and a self-signed certificate
// for localhost, valid for one day, made with the openssl command.
const Certs& selfSigned() {
    static Certs c = [] {
        Certs out;
        out.dir = tempDir();
        out.cert = out.dir + "/cert.pem";
        out.key = out.dir + "/key.pem";
        shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
              "-addext subjectAltName=DNS:localhost -keyout " +
              out.key + " -out " + out.cert + " 2>/dev/null");
        return out;
    }();
    return c;
}

// A TLS listener whose connections the server serves after the handshake.
class TlsUpstream {
public:
    // The certificate and key are loaded before any connection; the server and acceptor are
    // created on the loop thread.
    TlsUpstream(Loop& loop, httpd::Handler h) : loop_(loop), ctx_(ssl::context::tls_server) {
        ctx_.use_certificate_chain_file(selfSigned().cert);
        ctx_.use_private_key_file(selfSigned().key, ssl::context::pem);
        loop_.run([&] {
            server_ = std::make_unique<httpd::Server>(loop_.ex(), std::move(h));
            acc_ = std::make_unique<tcp::acceptor>(loop_.ioc(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            port_ = acc_->local_endpoint().port();
            // The accept loop returns once the acceptor is closed and accept fails.
            asio::co_spawn(loop_.ioc(), acceptLoop(), asio::detached);
            return 0;
        });
    }
    // The acceptor and server are closed in one loop.run and the server is destroyed in a second.
    ~TlsUpstream() {
        loop_.run([&] {
            acc_->close();
            server_->close();
            return 0;
        });
        loop_.run([&] {
            server_.reset();
            return 0;
        });
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, sock] = co_await acc_->async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(
                loop_.ioc(),
                [this, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                    ssl::stream<tcp::socket> ts(std::move(s), ctx_);
                    auto [hec] = co_await ts.async_handshake(ssl::stream_base::server, kTuple);
                    if (hec) co_return;
                    // The third argument marks the connection as TLS, which the handler in the
                    // test below reads as r.tls.
                    co_await server_->serveConnection(std::move(ts), "tls-peer", true);
                },
                asio::detached);
        }
    }
    Loop& loop_;
    ssl::context ctx_;
    std::unique_ptr<httpd::Server> server_;
    std::unique_ptr<tcp::acceptor> acc_;
    unsigned short port_ = 0;
};

}  // namespace

TEST(Proxy, HttpsUpstreamWithSelfSignedCertificate) {
    Loop loop;
    TlsUpstream up(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        co_await w.write(std::string("secure:") + (r.tls ? "tls" : "plain"));
    });
    // The default transport options accept the self-signed certificate.
    Proxy lax(loop, "https", "localhost:" + std::to_string(up.port()));
    Client c(lax.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secure:tls");

    httpd::TransportOptions strict;
    strict.verifyTLS = true;
    // With verifyTLS set, the unknown issuer fails.
    Proxy verifying(loop, "https", "localhost:" + std::to_string(up.port()), strict);
    Client c2(verifying.server->port());
    c2.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c2.read();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::Certificate)));
    EXPECT_EQ(r.body, "tls: failed to verify certificate: x509: certificate signed by unknown authority");

    // Trusting the certificate makes it pass, and its name is checked.
    strict.caFile = selfSigned().cert;
    // caFile makes the certificate trusted, so only its name is left to check.
    Proxy trusting(loop, "https", "localhost:" + std::to_string(up.port()), strict);
    Client c3(trusting.server->port());
    c3.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c3.read().body, "secure:tls");
    // Dialing by IP fails, because the certificate names only localhost.
    Proxy wrongName(loop, "https", "127.0.0.1:" + std::to_string(up.port()), strict);
    Client c4(wrongName.server->port());
    c4.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c4.read();
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::Certificate)));
    EXPECT_EQ(r.body, "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1");
}

TEST(Proxy, SchemeMismatchesAreTellable) {
    Loop loop;
    TestServer plain(loop, [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("plain"); });
    // The https dial reaches a plain HTTP server and the handshake fails as NotTLS.
    Proxy httpsToPlain(loop, "https", plain.addr());
    Client c(httpsToPlain.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::NotTLS)));
    EXPECT_EQ(r.body, "tls: first record does not look like a TLS handshake");

    TlsUpstream tls(loop, [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("tls"); });
    Proxy httpToTls(loop, "http", tls.addr());
    Client c2(httpToTls.server->port());
    c2.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c2.read();
    EXPECT_EQ(r.status, 502);
    // An OpenSSL server drops a plain request without a word.
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::ConnectionClosed)));
    // The TLS server drops the plain request without answering.
    EXPECT_EQ(r.body, "EOF");

    // One that answers with a TLS alert shows up as a malformed answer.
    tcp::acceptor alerting(loop.ioc(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Serves one connection on its own thread with blocking calls: it reads the request, writes
    // the fixed seven-byte answer and shuts down; it is joined once the proxy's answer is back.
    std::thread peer([&] {
        asio::io_context io;
        tcp::socket s(io);
        alerting.accept(s);
        char buf[1024];
        s.read_some(asio::buffer(buf));
        asio::write(s, asio::buffer(std::string_view("\x15\x03\x01\x00\x02\x02\x46", 7)));
        s.shutdown(tcp::socket::shutdown_both);
    });
    Proxy httpToAlert(loop, "http", "127.0.0.1:" + std::to_string(alerting.local_endpoint().port()));
    Client c3(httpToAlert.server->port());
    c3.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c3.read();
    peer.join();
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::MalformedResponse)));
    EXPECT_EQ(r.body, "net/http: HTTP/1.x transport connection broken: malformed HTTP response \"\\x15\\x03\\x01\\x00\\x02\\x02F\"");
}

TEST(Proxy, TimeoutsAreTellable) {
    Loop loop;
    // Accepts and then says nothing at all.
    tcp::acceptor silent(loop.ioc(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Keeps every accepted socket open and silent; acceptOne re-arms itself after each accept, and
    // all of this runs on the loop thread, where held is also cleared at the end.
    std::vector<std::shared_ptr<tcp::socket>> held;
    std::function<void()> acceptOne = [&] {
        auto s = std::make_shared<tcp::socket>(loop.ioc());
        silent.async_accept(*s, [&, s](boost::system::error_code ec) {
            if (ec) return;
            held.push_back(s);
            acceptOne();
        });
    };
    loop.run([&] {
        acceptOne();
        return 0;
    });
    auto silentAddr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

    httpd::TransportOptions quick;
    // 100 ms timeouts: the https proxy waits on the TLS handshake, the plain one on the response
    // head.
    quick.tlsHandshakeTimeout = 100ms;
    quick.responseHeaderTimeout = 100ms;
    Proxy tls(loop, "https", silentAddr, quick);
    Client c(tls.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::Timeout)));
    EXPECT_EQ(r.body, "net/http: TLS handshake timeout");

    Proxy plain(loop, "http", silentAddr, quick);
    Client c2(plain.server->port());
    c2.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c2.read();
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::Timeout)));
    EXPECT_EQ(r.body, "net/http: timeout awaiting response headers");
    loop.run([&] {
        silent.close();
        held.clear();
        return 0;
    });
}

TEST(Proxy, PoolDropsConnectionsTheUpstreamClosed) {
    Loop loop;
    httpd::ServerOptions upOpts;
    // The upstream drops idle connections after 300 ms, so the pooled connection is closed from
    // the upstream side.
    upOpts.idleTimeout = 300ms;
    upOpts.readHeaderTimeout = 5s;
    TestServer up(loop, [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("ok"); }, upOpts);
    Proxy proxy(loop, "http", up.addr());
    PoolWatch pool(loop, *proxy.transport);
    Client c(proxy.server->port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "ok");
    // The answer is flushed before the connection goes back to the pool.
    EXPECT_EQ(pool.until([](std::size_t n) { return n > 0; }), 1u);
    // The answer is only sent after the connection is back in the pool.
    EXPECT_EQ(loop.run([&] { return proxy.transport->idleConnections(); }), 1u);
    // The upstream closes its idle side; the pool notices without being asked.
    EXPECT_EQ(pool.until([](std::size_t n) { return n == 0; }), 0u);
    // The pool notices the upstream's close on its own, and the next request must dial again,
    // giving two dials.
    EXPECT_EQ(loop.run([&] { return proxy.transport->idleConnections(); }), 0u);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "ok");
    EXPECT_EQ(loop.run([&] { return proxy.transport->dials(); }), 2u);
}

TEST(Proxy, PoolKeepsConnectionsForTheirIdleTimeoutThenClosesThem) {
    Loop loop;
    // Three requests at once take three upstream connections; all three go
    // back to the pool and leave it when their idle time is up.
    std::atomic<int> inFlight{0};
    LoopGate gate(loop);
    // The first two requests wait on the gate and the third opens it, so all three are in flight
    // at once and must use three upstream connections.
    TestServer up(loop, [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        int n = ++inFlight;
        if (n == 3) gate.openFromLoop();
        else if (n < 3) co_await gate.wait();
        co_await w.write("ok");
    });
    httpd::TransportOptions topts;
    // Pooled connections are closed after 300 ms idle.
    topts.idleTimeout = 300ms;
    Proxy proxy(loop, "http", up.addr(), topts);
    PoolWatch pool(loop, *proxy.transport);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(proxy.server->port()));
        clients.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (auto& c : clients) EXPECT_EQ(c->read().body, "ok");
    // reached, not until, because by now the count may already have fallen below 3.
    EXPECT_TRUE(pool.reached(3));
    EXPECT_EQ(pool.until([](std::size_t n) { return n == 0; }), 0u);
    // The pool emptied through idle timeouts, and no connection was reused.
    EXPECT_EQ(loop.run([&] { return proxy.transport->dials(); }), 3u);
    // A request after that dials again, and its connection is pooled in turn.
    pool.forget();
    // forget() above ensures reached(1) refers to this new connection.
    clients[0]->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(clients[0]->read().body, "ok");
    EXPECT_TRUE(pool.reached(1));
    EXPECT_EQ(loop.run([&] { return proxy.transport->dials(); }), 4u);
}

TEST(Proxy, ExpectContinueWaitsForTheUpstreamsGoAhead) {
    Loop loop;
    TestServer up(loop, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // /deny answers 401 without reading the body.
        if (r.path() == "/deny") {
            w.writeHeader(401);  // answers without reading the body
            co_return;
        }
        auto body = co_await readBody(r);
        co_await w.write("got " + body + " expect=" + std::string(r.header.get("Expect")));
    });
    Proxy proxy(loop, "http", up.addr());
    Client c(proxy.server->port());
    c.send("PUT /ok HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The upstream reads the body, so the proxy passes on the go-ahead before the client sends it.
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    auto r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got hello expect=100-continue");

    Client d(proxy.server->port());
    d.send("PUT /deny HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    r = d.read();  // the final answer comes instead of "100 Continue"
    EXPECT_EQ(r.status, 401);
    // Here the body was never sent, so the proxy cannot reuse the connection and closes it.
    EXPECT_TRUE(d.closedByPeer());  // the unsent body leaves the connection unusable
}

// Answer heads pass whole however the reads split them, up to the limit;
// past it the failure says so (and is not taken for a TLS server).
TEST(Proxy, LargeAnswerHeadsAndTheirLimit) {
    // Each field is about 2112 bytes with its name and line end: 29 fields make about 61 KB, under
    // the 64 KiB limit, while 40 make about 84 KB, over it.
    Loop loop;
    TestServer up(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::size_t fields = std::stoul(std::string(r.path().substr(1)));
        for (std::size_t i = 0; i < fields; ++i) w.header().add("X-Big-" + std::to_string(i), std::string(2100, 'a' + i % 26));
        co_await w.write("body");
    });
    httpd::TransportOptions topts;
    topts.maxResponseHeaderBytes = 64 * 1024;
    Proxy p(loop, "http", up.addr(), topts);
    // One field, a few fields and nearly the limit, so the head is split across reads in different
    // ways.
    for (std::size_t fields : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(29)}) {
        Client c(p.server->port());
        c.send("GET /" + std::to_string(fields) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto r = c.read();
        EXPECT_EQ(r.status, 200) << fields << " " << r.body;
        EXPECT_EQ(r.body, "body");
        for (std::size_t i = 0; i < fields; ++i) EXPECT_EQ(r.field("x-big-" + std::to_string(i)), std::string(2100, 'a' + i % 26));
    }
    Client c(p.server->port());
    c.send("GET /40 HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::HeadTooLarge)));
    EXPECT_EQ(r.body, "net/http: server response headers exceeded 65536 bytes; aborted");
    // The upstream answered, but the answer could not be passed on.
    EXPECT_TRUE(httpd::answeredButUnusable(httpd::proxyErrorKind(p.lastError())));
}

TEST(Proxy, AnAnswerThatCannotBePassedOnLeavesNoneOfItsFieldsBehind) {
    // Fields read before the answer turned out unusable must not reach the
    // client on the error answer.
    Loop loop;
    // The handler hijacks the connection and writes a raw answer: either a field line with no
    // colon, or a 101 upgrade the request never asked for.
    TestServer up(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string answer = r.target == "/bad-field"
                                 ? "HTTP/1.1 200 OK\r\nX-Leak: 1\r\nBad Field\r\n\r\n"
                                 : "HTTP/1.1 101 Switching Protocols\r\nX-Leak: 1\r\nConnection: Upgrade\r\n"
                                   "Upgrade: other\r\n\r\n";
        auto conn = co_await w.hijack();
        if (!conn) co_return;
        co_await (*conn)->write(std::string_view(answer));
        (*conn)->close();
    });
    Proxy p(loop, "http", up.addr());
    for (const char* target : {"/bad-field", "/unasked-upgrade"}) {
        SCOPED_TRACE(target);
        Client c(p.server->port());
        c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto r = c.read();
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.field("x-proxy-error"), std::to_string(static_cast<int>(ProxyErrorKind::Protocol)));
        // The X-Leak field read before the fault must not reach the error answer.
        EXPECT_EQ(r.field("x-leak"), "");
    }
}

TEST(Proxy, AsteriskFormStays) {
    Loop loop;
    // Echoes the method and target, to show that "*" reaches the upstream unchanged.
    TestServer up(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        co_await w.write(r.method + " " + r.target);
    });
    Proxy p(loop, "http", up.addr());
    Client c(p.server->port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.read().body, "OPTIONS *");
}

// An exchange waiting for its answer holds the upstream connection, and the
// connection holds the waiting exchange: when the io_context goes away with
// the exchange still waiting (nothing closed it), both go with it and the
// upstream sees its connection end.
TEST(Proxy, AnExchangeStillWaitingEndsWithItsIoContext) {
    // The upstream: a plain socket that takes the request and never answers.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A raw POSIX socket stands as the upstream; the zeroed sin_port binds any free port, read
    // back with getsockname.
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string upstream = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    // A concurrency hint of 1; the context is only ever run from this thread, step by step.
    auto ioc = std::make_unique<asio::io_context>(1);
    httpd::ReverseProxyOptions o;
    o.rewrite = [upstream](httpd::ProxyRequest& out, const Request&) { out.host = upstream; };
    auto srv = std::make_unique<httpd::Server>(ioc->get_executor(), httpd::newReverseProxy(std::move(o)));
    tcp::acceptor acc(*ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acc.local_endpoint().port();
    asio::co_spawn(*ioc, srv->serve(std::move(acc)), asio::detached);
    tcp::socket client(*ioc);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(client, asio::buffer(std::string_view("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));

    // Runs the loop until the upstream has the whole request.
    int up = -1;
    // Runs the loop in 5 ms steps, up to 2000 rounds; the upstream accept is polled with a zero
    // timeout, so neither side blocks the other.
    std::string got;
    for (int round = 0; round < 2000 && got.find("\r\n\r\n") == std::string::npos; ++round) {
        ioc->run_one_for(std::chrono::milliseconds(5));
        if (up < 0) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) up = ::accept(lfd, nullptr, nullptr);
            continue;
        }
        char buf[512];
        ssize_t n = ::recv(up, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(got.find("GET /slow HTTP/1.1\r\n"), std::string::npos) << got;

    // The server goes and the io_context with it, without running again.
    srv.reset();
    // The io_context is destroyed without running again, so only destruction can close the proxy's
    // upstream connection.
    boost::system::error_code ig;
    client.close(ig);
    ioc.reset();

    pollfd p{up, POLLIN, 0};
    // Waits up to 10 s for the upstream socket to become readable.
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the proxy's upstream connection outlived its io_context";
    char c;
    // recv returning 0 means the proxy side closed the connection in an orderly way.
    EXPECT_EQ(::recv(up, &c, 1, 0), 0);
    ::close(up);
    ::close(lfd);
}
