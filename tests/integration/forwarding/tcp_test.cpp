// TCP tunnels end to end: blocking clients on the tunnel's public port, local
// services on a thread of their own.

#include "fixture.h"

namespace halvarin::agent::fwdtest {
namespace {

/// A local TCP service on its own thread: it accepts connections one after
/// another and runs serve on each.
class LocalService {
public:
    // Binds port 0 on loopback so the system picks a free port, which port() reads back.
    // Connections are served one at a time on the single accept thread, so a second client is only
    // accepted once serve returns for the first.
    explicit LocalService(std::function<void(tcp::socket&)> serve)
        : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
        th_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acc_.accept(s, ec);
                // The stop flag is checked after accept returns, so a connection that arrives
                // while the destructor runs is dropped rather than served.
                if (ec || stopping_) return;
                // Counted before serve runs, so it includes a connection that is still being
                // served.
                ++accepted;
                serve_(s);
            }
        });
    }
    // The thread may be blocked in accept, so the flag is set first and the acceptor woken before
    // join; joining first could wait forever.
    ~LocalService() {
        stopping_ = true;
        wakeAccept(acc_);
        th_.join();
    }
    unsigned short port() const { return acc_.local_endpoint().port(); }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
    std::atomic<int> accepted{0};

private:
    asio::io_context io_;
    tcp::acceptor acc_;
    std::function<void(tcp::socket&)> serve_;
    std::atomic<bool> stopping_{false};
    std::thread th_;
};

/// Echoes until the client's end of stream, then ends its own side.
void echo(tcp::socket& s) {
    char buf[65536];
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        // The bytes are written back before ec is checked, and a failed write ends the loop as
        // well as a failed read.
        if (n > 0) asio::write(s, asio::buffer(buf, n), ec);
        if (ec) break;
    }
    boost::system::error_code ec;
    // This shutdown is what lets the client's read see end of stream after the last echoed byte.
    s.shutdown(tcp::socket::shutdown_send, ec);
}

// Two connections through one tunnel: a short round trip ending in a half-close, then a large
// stream in both directions at once.
TEST(TCPForwarding, EchoAndHundredMegabytesBothWays) {
    LocalService svc(echo);
    Tunnels tn;
    tn.start({named("tcp", svc.addr(), "echo")});
    asio::io_context io;

    {
        auto s = connectLoopback(io, tn.tcpPort("echo"));
        asio::write(s, asio::buffer(std::string_view("ping")));
        char buf[4];
        asio::read(s, asio::buffer(buf));
        EXPECT_EQ(std::string(buf, 4), "ping");
        // The public half-close must reach echo as end of stream, and echo's own shutdown must
        // come back as eof with no extra bytes.
        s.shutdown(tcp::socket::shutdown_send);
        auto [rest, ec] = readToEnd(s);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(ec, asio::error::eof);
    }

    // 100 MiB up while they come back down; the client's end of stream
    // reaches the service, whose own end comes back after the last byte.
    constexpr std::size_t kBlocks = 1600;
    auto s = connectLoopback(io, tn.tcpPort("echo"));
    Received back;
    // Echo writes each chunk back before reading the next, so the returning stream has to be
    // drained while sending; on one thread both sides' buffers would fill and each write would
    // block the other.
    std::thread reader([&] { back = receiveStream(s); });
    std::string b;
    // 1600 blocks of 64 KiB each make the 100 MiB.
    for (std::size_t i = 0; i < kBlocks; ++i) {
        fillBlock(b, i);
        asio::write(s, asio::buffer(b));
    }
    s.shutdown(tcp::socket::shutdown_send);
    reader.join();
    // Byte count, end reason and hash together show that every byte came back, in order, followed
    // by the service's end of stream.
    EXPECT_EQ(back.bytes, kBlocks * kBlock);
    EXPECT_EQ(back.end, asio::error::eof);
    EXPECT_EQ(back.sha, blocksSha(kBlocks));

    // ConnsTotal is 2: the short connection and the large one.
    EXPECT_TRUE(tn.waitConnsClosed());
    EXPECT_EQ(tn.agent().Status().ConnsTotal, 2);
}

TEST(TCPForwarding, HalfCloseFromTheLocalSide) {
    // The service answers, ends its side, and still reads what comes.
    std::mutex mu;
    std::string received;
    std::atomic<bool> done{false};
    // serve runs on the service's thread, so received is written under mu, and done tells the test
    // thread when that has happened.
    LocalService svc([&](tcp::socket& s) {
        asio::write(s, asio::buffer(std::string_view("greeting")));
        s.shutdown(tcp::socket::shutdown_send);
        auto [data, ec] = readToEnd(s);
        std::lock_guard lk(mu);
        received = data;
        done = true;
    });
    Tunnels tn;
    tn.start({named("tcp", svc.addr(), "talk")});
    asio::io_context io;
    auto s = connectLoopback(io, tn.tcpPort("talk"));
    // readToEnd returns at the service's end of stream even though the public client's own
    // direction is still open.
    auto [first, ec] = readToEnd(s);
    EXPECT_EQ(first, "greeting");
    EXPECT_EQ(ec, asio::error::eof);
    // The public client can still send until it ends its own side.
    asio::write(s, asio::buffer(std::string_view("after the end")));
    s.shutdown(tcp::socket::shutdown_send);
    // Polls for at most 4000 × 5 ms = 20 s.
    for (int i = 0; i < 4000 && !done; ++i) std::this_thread::sleep_for(5ms);
    std::lock_guard lk(mu);
    EXPECT_EQ(received, "after the end");
    EXPECT_TRUE(tn.waitConnsClosed());
}

TEST(TCPForwarding, HalfCloseFromThePublicSide) {
    // The service reads to the end, then answers with what it read.
    LocalService svc([](tcp::socket& s) {
        auto [data, ec] = readToEnd(s);
        // Only a clean end of stream gets an answer; the write reuses ec, and its result is not
        // checked.
        if (ec == asio::error::eof) asio::write(s, asio::buffer("got " + data), ec);
    });
    Tunnels tn;
    tn.start({named("tcp", svc.addr(), "sum")});
    asio::io_context io;
    auto s = connectLoopback(io, tn.tcpPort("sum"));
    asio::write(s, asio::buffer(std::string_view("question")));
    s.shutdown(tcp::socket::shutdown_send);
    auto [answer, ec] = readToEnd(s);
    EXPECT_EQ(answer, "got question");
    EXPECT_EQ(ec, asio::error::eof);
}

// echo returns only once its connection ends, so localEnded shows that closing the tunnel ends the
// local side as well as the public one.
TEST(TCPForwarding, ClosedTunnelEndsItsConnections) {
    std::atomic<bool> localEnded{false};
    LocalService svc([&](tcp::socket& s) {
        echo(s);
        localEnded = true;
    });
    Tunnels tn;
    tn.start({named("tcp", svc.addr(), "db")});
    asio::io_context io;
    auto s = connectLoopback(io, tn.tcpPort("db"));
    asio::write(s, asio::buffer(std::string_view("hi")));
    char buf[2];
    // Reading the echo back makes sure the connection is open end to end before ConnsOpen is
    // checked.
    asio::read(s, asio::buffer(buf));
    EXPECT_EQ(tn.agent().Status().ConnsOpen, 1);

    ASSERT_TRUE(tn.h().srv().closeTunnel("db", "closed by a test"));
    auto [rest, ec] = readToEnd(s);
    // Either a clean end or a reset counts as the tunnel ending the public connection.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    for (int i = 0; i < 4000 && !localEnded; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(localEnded);
    EXPECT_TRUE(tn.waitConnsClosed());
    EXPECT_EQ(tn.agent().Status().ConnsTotal, 1);
}

TEST(TCPForwarding, UnreachableLocalService) {
    // No one listens on this port, so the agent's connection to the local service is refused.
    unsigned short port = closedPort();
    Tunnels tn;
    tn.start({named("tcp", "127.0.0.1:" + std::to_string(port), "gone")});
    asio::io_context io;
    auto s = connectLoopback(io, tn.tcpPort("gone"));
    auto [rest, ec] = readToEnd(s);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    ASSERT_TRUE(tn.waitLog("local service unreachable"));
    auto line = tn.h().log().withMsg("local service unreachable").at(0);
    // The log line is searched as JSON text for the tunnel name, the local address and the refusal
    // reason.
    EXPECT_NE(line.find("\"tunnel\":\"gone\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"local\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("connection refused"), std::string::npos) << line;
    EXPECT_TRUE(tn.waitConnsClosed());
    // The refused connection is still counted once.
    EXPECT_EQ(tn.agent().Status().ConnsTotal, 1);
}

}  // namespace
}  // namespace halvarin::agent::fwdtest
