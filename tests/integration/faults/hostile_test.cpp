// halvarin-server's public side against hostile clients: heads sent a byte at
// a time, connections that go quiet, and more connections than the limits
// allow. Every case keeps a normal visitor served and gives every place back.

#include <sys/resource.h>

#include "faults.h"

namespace halvarin::agent::faulttest {
namespace {

/// Room for a thousand connections on both ends in this one process.
void raiseFdLimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 8192) {
        r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

/// How a raw client's connection stands after waiting up to `wait` for the server.
enum class Conn { Open, Closed };
Conn waitClosed(tcp::socket& s, base::Duration wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    s.non_blocking(true);
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        s.read_some(asio::buffer(buf), ec);
        if (ec && ec != asio::error::would_block) return Conn::Closed;
        if (std::chrono::steady_clock::now() >= end) return Conn::Open;
        if (ec) std::this_thread::sleep_for(5ms);
    }
}

/// Reads one whole answer with a Content-Length from a blocking socket.
std::string readAnswer(tcp::socket& s) {
    std::string got;
    char buf[65536];
    for (;;) {
        auto headEnd = got.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            auto cl = got.find("Content-Length: ");
            std::size_t len = cl == std::string::npos || cl > headEnd ? 0 : std::stoul(got.substr(cl + 16));
            if (got.size() >= headEnd + 4 + len) return got;
        }
        boost::system::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return got;
        got.append(buf, n);
    }
}

/// Waits until pred() holds; false after `limit`.
bool waitUntil(const std::function<bool()>& pred, base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// The first `size` bytes of stream `seed`, as LoadApp answers them.
std::string streamBytes(std::size_t seed, std::size_t size) {
    std::string out, b;
    for (std::size_t i = 0; out.size() < size; ++i) {
        streamBlock(b, seed, i);
        out += b;
    }
    out.resize(size);
    return out;
}

std::string get(const PublicAddr& pub, const std::string& query) {
    return "GET /?" + query + " HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
}

TEST(Hostile, SlowHeadersDoNotKeepANormalVisitorWaiting) {
    raiseFdLimit();
    server::Options so;
    so.headerTimeout = 3s;
    LoadApp app;
    Tunnels tn(so);
    tn.start({named("http", app.addr(), "web")});
    const auto pub = tn.http("web");
    const int baseline = openFds();
    // The agent's broker client may keep its connection to the server for
    // its next call; that one counts as open, as any kept-alive visitor does.
    const auto open0 = tn.h().srv().counters().publicOpen;

    // A thousand visitors that send a head a byte at a time and never finish it.
    auto io = std::make_unique<asio::io_context>();
    std::vector<tcp::socket> slow;
    for (int i = 0; i < 1000; ++i) {
        slow.push_back(connectLoopback(*io, pub.port));
        asio::write(slow.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ") + pub.hostport + "\r\n"));
        slow.back().non_blocking(true);
    }
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        while (dripping) {
            for (auto& s : slow) {
                boost::system::error_code ec;
                s.write_some(asio::buffer("X", 1), ec);
            }
            std::this_thread::sleep_for(200ms);
        }
    });

    // Meanwhile an ordinary visitor is served whole.
    auto r = curl(pub, "/?seed=3&len=1&size=200000");
    int stillOpen = 0;
    for (auto& s : slow) stillOpen += waitClosed(s, 0ms) == Conn::Open;
    dripping = false;
    drip.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == streamBytes(3, 200000)) << r.body.size() << " bytes";
    EXPECT_GT(stillOpen, 900) << "the slow visitors were gone before the normal one was served";

    // Every slow head runs out of time and its connection is closed.
    int closed = 0;
    for (auto& s : slow) closed += waitClosed(s, 15s) == Conn::Closed;
    EXPECT_EQ(closed, 1000);
    // ... and logged once for the burst, not once per connection.
    std::size_t timedOutLines = 0;
    for (const auto& l : tn.serverLog().withMsg("public request refused")) {
        timedOutLines += l.find("no complete request head within 3s") != std::string::npos;
    }
    EXPECT_GE(timedOutLines, 1u);
    EXPECT_LE(timedOutLines, 3u);
    slow.clear();
    io.reset();
    // The agent may keep its connections to the app for reuse: both of their ends are allowed.
    auto allowed = [&] { return baseline + establishedOnPort(app.port()); };
    EXPECT_LE(waitFdsAtMost(allowed), allowed());
    EXPECT_LE(tn.h().srv().counters().publicOpen, open0);
}

// On a kept-alive public connection, a later request's head has the header
// time limit and a connection with nothing in flight the idle limit, whether
// the connection belongs to a tunnel or was only answered 404 so far.
TEST(Hostile, LaterRequestsOnAKeptAliveConnectionAreTimed) {
    server::Options so;
    so.headerTimeout = 1s;
    so.idleTimeout = 1500ms;
    LoadApp app;
    // Answers 2.5 s after the head: longer than either limit.
    ThreadedService slowApp{[](tcp::socket& s) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && s.read_some(asio::buffer(&c, 1))) head += c;
        std::this_thread::sleep_for(2500ms);
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")));
        boost::system::error_code ec;
        while (!ec) s.read_some(asio::buffer(&c, 1), ec);
    }};
    Tunnels tn(so);
    tn.start({named("http", app.addr(), "web"), named("http", slowApp.addr(), "late")});
    const auto pub = tn.http("web");
    const auto late = tn.http("late");
    PublicAddr nowhere = pub;
    nowhere.hostport = "nowhere.localhost:" + std::to_string(pub.port);

    struct Case {
        const char* name;
        PublicAddr addr;
        std::string then;  // sent after the first answer; empty: nothing
        int status;
    };
    const Case cases[] = {
        {"tunnel, half a head", pub, "GET / HTTP/1.1\r\nHo", 200},
        {"tunnel, idle", pub, "", 200},
        {"404, half a head", nowhere, "GET / HTTP/1.1\r\nHo", 404},
        {"404, idle", nowhere, "", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusedBefore = tn.serverLog().withMsg("public request refused").size();
        asio::io_context io;
        auto s = connectLoopback(io, pub.port);
        limitIO(s);
        asio::write(s, asio::buffer(get(c.addr, "seed=1&len=1&size=10")));
        auto answer = readAnswer(s);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
        if (!c.then.empty()) asio::write(s, asio::buffer(c.then));
        EXPECT_EQ(waitClosed(s, 10s), Conn::Closed);
        auto refused = tn.serverLog().withMsg("public request refused");
        // Time-outs close together share one line (a burst): the first one has it.
        if (c.then.empty() || &c != &cases[0]) continue;
        ASSERT_GT(refused.size(), refusedBefore);
        EXPECT_NE(refused.back().find("no complete request head within 1s"), std::string::npos) << refused.back();
    }

    // An answer that takes longer than both limits still arrives whole.
    asio::io_context io;
    auto s = connectLoopback(io, pub.port);
    limitIO(s);
    asio::write(s, asio::buffer(get(late, "x")));
    auto answer = readAnswer(s);
    EXPECT_NE(answer.find("\r\n\r\nslow"), std::string::npos) << answer;
    EXPECT_EQ(waitClosed(s, 10s), Conn::Closed);
}

// More connections than the limits allow: HTTP past the server's limit and
// past a tunnel's gets 503, TCP past a tunnel's limit is reset, the limit is
// logged once for the burst, and every place comes back.
TEST(Hostile, ConnectionLimitsTurnTheExcessAway) {
    raiseFdLimit();
    server::Options so;
    so.maxConnsPerTunnel = 64;
    so.maxPublicConns = 200;
    LoadApp app;
    ThreadedService echo{[](tcp::socket& s) {
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) return;
            asio::write(s, asio::buffer(buf, n), ec);
            if (ec) return;
        }
    }};
    Tunnels tn(so);
    tn.start({named("http", app.addr(), "web"), named("tcp", echo.addr(), "echo")});
    const auto pub = tn.http("web");
    const unsigned short tcpPort = tn.tcpPort("echo");
    const int baseline = openFds();
    // The agent's broker client may keep its connection to the server for
    // its next call; that one counts as open, as any kept-alive visitor does.
    const auto open0 = tn.h().srv().counters().publicOpen;
    auto ioOwner = std::make_unique<asio::io_context>();
    auto& io = *ioOwner;

    // A flood of TCP connections at one tunnel: 64 are carried, the rest reset.
    std::vector<tcp::socket> flood;
    for (int i = 0; i < 150; ++i) {
        flood.push_back(connectLoopback(io, tcpPort));
        limitIO(flood.back());
        boost::system::error_code ec;
        asio::write(flood.back(), asio::buffer("ping", 4), ec);
    }
    int echoed = 0, refused = 0;
    for (auto& s : flood) {
        char buf[4];
        boost::system::error_code ec;
        asio::read(s, asio::buffer(buf), ec);
        if (!ec && std::string_view(buf, 4) == "ping") ++echoed;
        if (ec == asio::error::connection_reset || ec == asio::error::eof) ++refused;
    }
    EXPECT_EQ(echoed, 64);
    EXPECT_EQ(refused, 150 - 64);

    // HTTP past the tunnel's limit: 503, and the others are still served.
    std::vector<tcp::socket> kept;
    for (int i = 0; i < 64; ++i) {
        kept.push_back(connectLoopback(io, pub.port));
        limitIO(kept.back());
        asio::write(kept.back(), asio::buffer(get(pub, "seed=1&len=1&size=10")));
        EXPECT_EQ(readAnswer(kept.back()).substr(0, 12), "HTTP/1.1 200");
    }
    auto busy = curl(pub, "/?seed=1&len=1&size=10");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "5");
    // The server's own limit: 150 TCP places less the refused + 64 HTTP = 128 taken; 72 quiet
    // connections fill it, and the next visitor gets 503 before it sent anything.
    std::vector<tcp::socket> quiet;
    for (std::uint64_t i = open0; i < 72; ++i) quiet.push_back(connectLoopback(io, pub.port));
    ASSERT_TRUE(waitUntil([&] { return tn.h().srv().counters().publicOpen == 200; }, 10s))
        << tn.h().srv().counters().publicOpen;
    auto full = curl(pub, "/?seed=1&len=1&size=10");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "the server is busy; try again later\n");

    // One warning per limit and burst, not one per connection.
    auto warned = tn.serverLog().withMsg("public connection limit reached; refusing connections");
    EXPECT_EQ(warned.size(), 3u);
    EXPECT_GE(tn.h().srv().counters().limitRefusals, 150u - 64 + 2);

    // Places come back: once the crowd leaves, the tunnel serves again.
    flood.clear();
    kept.clear();
    quiet.clear();
    ioOwner.reset();
    ASSERT_TRUE(waitUntil([&] { return tn.h().srv().counters().publicOpen <= open0; }, 10s))
        << tn.h().srv().counters().publicOpen;
    auto again = curl(pub, "/?seed=4&len=1&size=1000");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(tn.waitConnsClosed());
    auto allowed = [&] { return baseline + establishedOnPort(app.port()); };
    EXPECT_LE(waitFdsAtMost(allowed), allowed());
}

}  // namespace
}  // namespace halvarin::agent::faulttest
