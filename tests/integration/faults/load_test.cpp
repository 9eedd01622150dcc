// Load through one tunnel: many TCP connections and HTTP exchanges at once,
// every byte checked by SHA-256 on both ends, half-closes from either side,
// and one slow reader beside full-speed streams on the same session.

#include "faults.h"

namespace halvarin::agent::faulttest {
namespace {

/// How a load connection ends its two directions.
enum class Close {
    Together,     ///< both sides send and receive at once, each ends its side when done
    PublicFirst,  ///< the public client sends everything and ends its side before the answer
    LocalFirst,   ///< the local service answers and ends its side before reading anything
};
Close closeMode(std::size_t i) { return static_cast<Close>(i % 3); }

/// Both directions at once: sends on a second thread while receiving, ending its side after the last block.
Received sendAndReceive(tcp::socket& s, std::size_t seed, std::size_t blocks) {
    std::thread writer([&] {
        sendStream(s, seed, blocks);
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
    });
    Received r = receiveStream(s);
    writer.join();
    return r;
}
void endSending(tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
}

TEST(Load, ConcurrentTCPConnectionsThroughOneTunnel) {
    const std::size_t conns = fullSize() ? 256 : 64;
    const std::size_t blocks = (fullSize() ? 4 * MiB : 1 * MiB) / kBlock;

    // The local service learns the connection's number from its first 4
    // bytes; client streams have even seeds, the service's odd ones.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::size_t, Received> atLocal;
    ThreadedService svc([&](tcp::socket& s) {
        char pre[4];
        boost::system::error_code ec;
        asio::read(s, asio::buffer(pre), ec);
        if (ec) return;
        std::size_t i = std::stoul(std::string(pre, 4));
        Received got;
        switch (closeMode(i)) {
            case Close::Together:
                got = sendAndReceive(s, 2 * i + 1, blocks);
                break;
            case Close::PublicFirst:
                got = receiveStream(s);
                sendStream(s, 2 * i + 1, blocks);
                endSending(s);
                break;
            case Close::LocalFirst:
                sendStream(s, 2 * i + 1, blocks);
                endSending(s);
                got = receiveStream(s);
                break;
        }
        std::lock_guard lk(mu);
        atLocal[i] = got;
        cv.notify_all();
    });
    Tunnels tn;
    tn.start({named("tcp", svc.addr(), "load")});
    const unsigned short port = tn.tcpPort("load");
    const int fdsBefore = openFds();

    std::vector<Received> atPublic(conns);
    std::vector<std::thread> clients;
    auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < conns; ++i) {
        clients.emplace_back([&, i] {
            asio::io_context io;
            auto s = connectLoopback(io, port);
            limitIO(s);
            char pre[5];
            std::snprintf(pre, sizeof pre, "%04zu", i);
            asio::write(s, asio::buffer(pre, 4));
            switch (closeMode(i)) {
                case Close::Together:
                    atPublic[i] = sendAndReceive(s, 2 * i, blocks);
                    break;
                case Close::PublicFirst:
                    sendStream(s, 2 * i, blocks);
                    endSending(s);
                    atPublic[i] = receiveStream(s);
                    break;
                case Close::LocalFirst:
                    atPublic[i] = receiveStream(s);
                    // The service has ended its side; this side still sends.
                    sendStream(s, 2 * i, blocks);
                    endSending(s);
                    break;
            }
        });
    }
    for (auto& t : clients) t.join();
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return atLocal.size() == conns; }))
            << atLocal.size() << " of " << conns << " connections finished at the local service";
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu TCP connections x %zu MiB each way in %.1f s\n", conns, blocks * kBlock / MiB, took);

    for (std::size_t i = 0; i < conns; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i) + " mode " + std::to_string(i % 3));
        EXPECT_EQ(atPublic[i].bytes, blocks * kBlock);
        EXPECT_EQ(atPublic[i].end, asio::error::eof);
        EXPECT_EQ(atPublic[i].sha, streamSha(2 * i + 1, blocks));
        EXPECT_EQ(atLocal[i].bytes, blocks * kBlock);
        EXPECT_EQ(atLocal[i].end, asio::error::eof);
        EXPECT_EQ(atLocal[i].sha, streamSha(2 * i, blocks));
    }

    // Every connection is gone again on both ends; nothing is left open.
    EXPECT_TRUE(tn.waitConnsClosed());
    EXPECT_EQ(tn.agent().Status().ConnsTotal, static_cast<std::int64_t>(conns));
    EXPECT_EQ(tn.h().srv().counters().publicTCP, conns);
    EXPECT_LE(waitFdsAtMost(fdsBefore), fdsBefore);
}

TEST(Load, ConcurrentHTTPExchangesThroughOneTunnel) {
    const std::size_t clients = fullSize() ? 256 : 64;
    const std::size_t bodyBlocks = 1 * MiB / kBlock;
    LoadApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    const auto pub = tn.http("web");
    const int fdsBefore = openFds();

    // Client i: even ones keep their connection alive for two exchanges, odd
    // ones ask for Connection: close. Every other answer is chunked, and on
    // every third exchange the local server ends its connection after the answer.
    struct Outcome {
        std::vector<halvarin::testsupport::Response> answers;
        bool closedAfter = false;
        std::string error;
    };
    std::vector<Outcome> out(clients);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            try {
                halvarin::testsupport::Client c(pub.port);
                limitIO(c.socket());
                bool keep = i % 2 == 0;
                for (std::size_t k = 0; k < (keep ? 2u : 1u); ++k) {
                    std::size_t seed = 4 * i + 2 * k;
                    c.send("POST /x?seed=" + std::to_string(seed + 1) + "&size=" + std::to_string(MiB) +
                           "&len=" + std::to_string((i + k) % 2) + "&close=" + std::to_string((i + k) % 3 == 0) + " HTTP/1.1\r\nHost: " + pub.hostport +
                           "\r\nContent-Length: " + std::to_string(bodyBlocks * kBlock) + "\r\n" +
                           (keep ? "" : "Connection: close\r\n") + "\r\n");
                    sendStream(c.socket(), seed, bodyBlocks);
                    out[i].answers.push_back(c.read());
                }
                if (!keep) out[i].closedAfter = c.closedByPeer();
            } catch (const std::exception& e) {
                out[i].error = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();

    for (std::size_t i = 0; i < clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_EQ(out[i].error, "");
        bool keep = i % 2 == 0;
        ASSERT_EQ(out[i].answers.size(), keep ? 2u : 1u);
        for (std::size_t k = 0; k < out[i].answers.size(); ++k) {
            const auto& a = out[i].answers[k];
            std::size_t seed = 4 * i + 2 * k;
            EXPECT_EQ(a.status, 200) << a.head;
            EXPECT_EQ(a.field("x-body-size"), std::to_string(MiB));
            EXPECT_EQ(a.field("x-body-sha"), streamSha(seed, bodyBlocks));
            EXPECT_EQ(a.chunked, (i + k) % 2 == 0) << a.head;
            EXPECT_EQ(a.body.size(), MiB);
            EXPECT_EQ(sha256Hex(a.body), streamSha(seed + 1, bodyBlocks));
        }
        if (!keep) {
            EXPECT_TRUE(out[i].closedAfter);
        }
    }
    std::size_t exchanges = clients + clients / 2;
    EXPECT_EQ(app.served, static_cast<int>(exchanges));
    EXPECT_TRUE(tn.waitRequests(exchanges));
    EXPECT_TRUE(tn.waitConnsClosed());
    EXPECT_EQ(tn.agent().Status().ConnsTotal, static_cast<std::int64_t>(clients));
    // The agent keeps some connections to the local server for reuse (both
    // of their ends are in this process); every other descriptor is closed.
    int pooled = 0;
    int fds = waitFdsAtMost([&] { return fdsBefore + (pooled = establishedOnPort(app.port())); });
    EXPECT_LE(fds, fdsBefore + pooled);
    EXPECT_LE(pooled / 2, 64) << "more idle local connections kept than the pool allows";
    std::printf("descriptors: %d before, %d after, %d of them the agent's idle local connections\n", fdsBefore, fds,
                pooled);
}

// A visitor that ends its sending side right after a whole request is taken
// for one that left, as by common HTTP servers: the local request is
// cancelled and the visitor gets 502 or the end of the connection, unless the
// local answer was already whole; never an answer that only looks complete.
TEST(Load, HTTPHalfCloseFromThePublicSideIsALeavingClient) {
    LoadApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    const auto pub = tn.http("web");
    halvarin::testsupport::Client c(pub.port);
    limitIO(c.socket());
    c.send("POST /x?seed=21&len=1&size=" + std::to_string(MiB) + " HTTP/1.1\r\nHost: " + pub.hostport +
           "\r\nContent-Length: " + std::to_string(MiB) + "\r\nConnection: close\r\n\r\n");
    sendStream(c.socket(), 20, MiB / kBlock);
    endSending(c.socket());
    // Which comes first is a race: the local answer (whole, or cut short of
    // its Content-Length when the cancel catches it on the way), the 502, or
    // the end of the connection (the 502 lost to it).
    std::string got = c.readAll();
    if (got.starts_with("HTTP/1.1 200 ")) {
        auto headEnd = got.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        const std::string head = got.substr(0, headEnd);
        EXPECT_NE(head.find("X-Body-Sha: " + streamSha(20, MiB / kBlock)), std::string::npos);
        ASSERT_NE(head.find("Content-Length: " + std::to_string(MiB)), std::string::npos) << head;
        const std::string body = got.substr(headEnd + 4);
        ASSERT_LE(body.size(), MiB);
        if (body.size() == MiB) {
            EXPECT_EQ(sha256Hex(body), streamSha(21, MiB / kBlock));
        }
    } else if (!got.empty()) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << got.substr(0, 200);
    }
}

TEST(Load, ASlowReaderDoesNotStallTheOthers) {
    // A download far larger than a stream's window, read by one public
    // client at about 1 MiB/s while others fetch at full speed on the same
    // session. Only the slow stream waits for its reader.
    const std::size_t bigBlocks = 16 * MiB / kBlock;
    const std::size_t fastBlocks = 8 * MiB / kBlock;
    LoadApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    const auto pub = tn.http("web");

    std::atomic<bool> fastDone{false};
    std::atomic<std::size_t> slowRead{0};
    std::string slowSha;
    std::thread slow([&] {
        halvarin::testsupport::Client c(pub.port);
        limitIO(c.socket());
        c.send("GET /big?seed=900&len=1&size=" + std::to_string(bigBlocks * kBlock) + " HTTP/1.1\r\nHost: " +
               pub.hostport + "\r\nConnection: close\r\n\r\n");
        // Reads 16 KiB every 15 ms (about 1 MiB/s) until the fast ones are through, then the rest at once.
        Sha256 h;
        std::string all;
        char buf[65536];
        for (;;) {
            boost::system::error_code ec;
            auto n = asio::read(c.socket(), asio::buffer(buf, fastDone ? sizeof buf : 16384), ec);
            all.append(buf, n);
            slowRead = all.size();
            if (ec) break;
            if (!fastDone) std::this_thread::sleep_for(15ms);
        }
        auto body = all.find("\r\n\r\n");
        if (body != std::string::npos) slowSha = sha256Hex(std::string_view(all).substr(body + 4));
    });
    // Wait until the slow download has begun, so its window is full while the others run.
    for (int i = 0; i < 2000 && slowRead < 4 * kBlock; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(slowRead, 4 * kBlock);

    std::vector<std::string> fastShas(4);
    std::vector<std::thread> fast;
    for (std::size_t i = 0; i < fastShas.size(); ++i) {
        fast.emplace_back([&, i] {
            halvarin::testsupport::Client c(pub.port);
            limitIO(c.socket());
            c.send("GET /fast?seed=" + std::to_string(910 + i) + "&len=1&size=" + std::to_string(fastBlocks * kBlock) +
                   " HTTP/1.1\r\nHost: " + pub.hostport + "\r\nConnection: close\r\n\r\n");
            fastShas[i] = sha256Hex(c.read().body);
        });
    }
    for (auto& t : fast) t.join();
    std::size_t slowWhenFastDone = slowRead;
    fastDone = true;
    slow.join();

    for (std::size_t i = 0; i < fastShas.size(); ++i) EXPECT_EQ(fastShas[i], streamSha(910 + i, fastBlocks));
    // 32 MiB went through beside it while the slow reader had taken less than half of its 16 MiB.
    // Sanitizer builds are too slow for that comparison; the release run makes it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(slowWhenFastDone, bigBlocks * kBlock / 2) << "the fast downloads waited for the slow reader";
#else
    (void)slowWhenFastDone;
#endif
    EXPECT_EQ(slowSha, streamSha(900, bigBlocks));
    EXPECT_TRUE(tn.waitConnsClosed());
}

}  // namespace
}  // namespace halvarin::agent::faulttest

namespace halvarin::agent::faulttest {
namespace {

/// A local echo service on a loop of its own: one coroutine per connection,
/// so many short connections cost no thread each.
class EchoService {
public:
    EchoService() : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acc_.listen(1024);
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        th_ = std::thread([this] { io_.run(); });
    }
    ~EchoService() {
        io_.stop();
        th_.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, echo(std::move(s)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(tcp::socket s) {
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acc_;
    std::thread th_;
};

// Short connections opened and closed through a TCP tunnel, four at a time:
// afterwards no connection or stream is left open at the agent or the
// server, and no descriptor. (bench/reliability/churn.py runs 100,000 through
// the programs themselves and compares their memory too.)
TEST(Load, ShortConnectionChurnLeavesNothingBehind) {
    const int perThread = fullSize() ? 25000 : 500;
    EchoService echo;
    Tunnels tn;
    tn.start({named("tcp", echo.addr(), "echo")});
    const unsigned short port = tn.tcpPort("echo");
    std::atomic<int> good{0};
    auto churn = [&](int n, int tag) {
        asio::io_context io;
        for (int i = 0; i < n; ++i) {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
            if (ec) continue;
            limitIO(s);
            std::string msg = std::to_string(tag) + ":" + std::to_string(i) + ":" + std::string(20, 'c');
            asio::write(s, asio::buffer(msg), ec);
            std::string back(msg.size(), '\0');
            if (!ec) asio::read(s, asio::buffer(back), ec);
            good += !ec && back == msg;
        }
    };
    churn(20, 9);  // the first connections set up what stays for the session's life
    ASSERT_TRUE(tn.waitConnsClosed());
    const int fds = openFds();
    const std::size_t streams = tn.h().srv().openStreams();
    // The agent's broker client may keep a connection to the server for its next call.
    const auto open0 = tn.h().srv().counters().publicOpen;

    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) clients.emplace_back(churn, perThread, t);
    for (auto& c : clients) c.join();
    EXPECT_EQ(good.load(), 20 + 4 * perThread);

    EXPECT_TRUE(tn.waitConnsClosed());
    EXPECT_TRUE(tn.h().srv().waitUntil([&] { return tn.h().srv().counters().publicOpen <= open0; }, 10s));
    auto end = std::chrono::steady_clock::now() + 10s;
    while (tn.h().srv().openStreams() > streams && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // At most what was open before: a warm-up stream may still have been closing at the snapshot.
    EXPECT_LE(tn.h().srv().openStreams(), streams);
    EXPECT_LE(waitFdsAtMost(fds), fds);
}

}  // namespace
}  // namespace halvarin::agent::faulttest
