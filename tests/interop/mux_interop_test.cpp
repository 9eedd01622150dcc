// Our multiplexer against an independent implementation of the same wire
// format: the Go peer in yamux_peer/ (Debian's hashicorp/yamux), over loopback
// TCP, with us as the client against its server and as the server against its
// client. The peer works around that package's known gaps (see its source):
// reads after its own FIN are polled, deadlines are set before reads only, and
// its RST comes only from a full accept backlog.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mux/session.h"
#include "mux/tcp_byte_stream.h"

extern char** environ;

using namespace halvarin::mux;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr auto tuple = asio::as_tuple(use_awaitable);

std::uint8_t pattern(std::size_t i, std::uint8_t seed) { return static_cast<std::uint8_t>((i * 13 + seed) % 251); }

Bytes patternBytes(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = pattern(i, seed);
    return b;
}

/// The Go peer process; killed if it has not ended by itself.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            if (pid_ > 0) usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    /// One line of the peer's standard output ("" after 10 s or at its end).
    std::string readLine() {
        std::string line;
        char c;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0 || read(out_, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

Config ourConfig() {
    Config c;
    c.keepAliveInterval = 50ms;  // keep-alive pings run all through every test
    c.connectionWriteTimeout = 5s;
    return c;
}

/// Reads until the stream ends; returns the bytes and the final error.
awaitable<std::pair<Bytes, error_code>> readAll(Stream s) {
    Bytes got, buf(50000);
    for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (e) co_return std::pair{got, e};
    }
}

/// Writes `data` in writes of changing size, 1 byte to 700 KB.
awaitable<void> writeVaried(Stream s, const Bytes& data) {
    std::size_t at = 0, step = 1;
    while (at < data.size()) {
        std::size_t n = std::min(step, data.size() - at);
        co_await asio::async_write(s, asio::buffer(data.data() + at, n), use_awaitable);
        at += n;
        step = step * 31 % 700001 + 1;
    }
}

/// Sends one command line on a new stream, half-closes, and returns the peer's answer line.
awaitable<std::string> command(Session& sess, const std::string& line) {
    Stream s = co_await sess.async_open(use_awaitable);
    co_await asio::async_write(s, asio::buffer(line + "\n"), use_awaitable);
    s.close();
    auto [got, e] = co_await readAll(s);
    EXPECT_EQ(e, asio::error::eof) << line;
    std::string text(got.begin(), got.end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    co_return text;
}

/// Echoes every stream the peer opens, FIN after the peer's FIN.
awaitable<void> echoAccepted(Session& sess) {
    for (;;) {
        auto [e, s] = co_await sess.async_accept(tuple);
        if (e) co_return;
        asio::co_spawn(
            s.get_executor(),
            [](Stream s) -> awaitable<void> {
                Bytes buf(65536);
                for (;;) {
                    auto [re, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
                    if (re) break;
                    auto [we, m] = co_await asio::async_write(s, asio::buffer(buf, n), tuple);
                    if (we) break;
                }
                s.close();
            }(s),
            asio::detached);
    }
}

class MuxInterop : public ::testing::TestWithParam<Role> {
protected:
    void SetUp() override {
        if (std::string(HALVARIN_YAMUX_PEER).empty() || !std::filesystem::exists(HALVARIN_YAMUX_PEER)) {
            GTEST_SKIP() << "go or golang-github-hashicorp-yamux-dev is not installed; no interop peer";
        }
    }

    /// Connects our session (role GetParam()) to a fresh Go peer and runs body.
    void run(std::function<awaitable<void>(Session&)> body, std::vector<std::string> peerFlags = {},
             Config cfg = ourConfig()) {
        asio::io_context io;
        std::unique_ptr<Peer> peer;
        tcp::socket sock(io);
        if (GetParam() == Role::Client) {
            std::vector<std::string> args{HALVARIN_YAMUX_PEER, "-mode", "server"};
            args.insert(args.end(), peerFlags.begin(), peerFlags.end());
            peer = std::make_unique<Peer>(args);
            std::string line = peer->readLine();
            ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
            sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(line.substr(5)))});
        } else {
            tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
            std::vector<std::string> args{HALVARIN_YAMUX_PEER, "-mode", "client", "-addr",
                                          "127.0.0.1:" + std::to_string(acc.local_endpoint().port())};
            args.insert(args.end(), peerFlags.begin(), peerFlags.end());
            peer = std::make_unique<Peer>(args);
            sock = acc.accept();
        }
        auto sess = Session::start(GetParam(), std::make_unique<TcpByteStream>(std::move(sock)), cfg);
        ASSERT_TRUE(sess);
        bool done = false;
        std::exception_ptr err;
        asio::co_spawn(
            io, body(*sess),
            [&](std::exception_ptr e) {
                done = true;
                err = e;
                sess->abort();
            });
        io.run_for(60s);
        ASSERT_TRUE(done) << "interop scenario did not finish";
        if (err) std::rethrow_exception(err);
    }
};

std::string roleName(const ::testing::TestParamInfo<Role>& p) {
    return p.param == Role::Client ? "OurClientGoServer" : "OurServerGoClient";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Roles, MuxInterop, ::testing::Values(Role::Client, Role::Server), roleName);

TEST_P(MuxInterop, DataBothWaysInLargeAndSmallWrites) {
    const std::uint32_t parity = GetParam() == Role::Client ? 1 : 0;
    run([parity](Session& sess) -> awaitable<void> {
        asio::co_spawn(sess.get_executor(), echoAccepted(sess), asio::detached);
        // Our streams: the peer echoes; we send FIN first and read its echo to the end.
        auto one = [](Session& sess, std::uint32_t parity, std::size_t size, std::uint8_t seed) -> awaitable<void> {
            Stream s = co_await sess.async_open(use_awaitable);
            EXPECT_EQ(s.id() % 2, parity);
            const Bytes data = patternBytes(size, seed);
            co_await asio::async_write(s, asio::buffer(std::string("echo\n")), use_awaitable);
            auto writer = [](Stream s, const Bytes& data) -> awaitable<void> {
                co_await writeVaried(s, data);
                s.close();
            };
            auto [got, e] = co_await (readAll(s) && writer(s, data));
            EXPECT_EQ(e, asio::error::eof);
            EXPECT_TRUE(got == data) << "stream " << s.id() << ": " << got.size() << " of " << size << " bytes back";
        };
        co_await (one(sess, parity, 3 << 20, 1) && one(sess, parity, 1, 2) && one(sess, parity, 700000, 3) &&
                  one(sess, parity, 100, 4));
        // The peer's streams: it sends 200000 bytes on each, we echo them.
        EXPECT_EQ(co_await command(sess, "open 3 200000"), "ok");
    });
}

TEST_P(MuxInterop, HalfCloseBothWays) {
    run([](Session& sess) -> awaitable<void> {
        // The peer sends and half-closes first; we then send our part and close.
        Stream s = co_await sess.async_open(use_awaitable);
        co_await asio::async_write(s, asio::buffer(std::string("halfclose hc 300000 500000\n")), use_awaitable);
        auto [got, e] = co_await readAll(s);
        EXPECT_EQ(e, asio::error::eof);
        EXPECT_TRUE(got == patternBytes(300000, 1));
        EXPECT_EQ(s.state(), StreamState::RemoteClose);
        co_await writeVaried(s, patternBytes(500000, 2));
        s.close();
        EXPECT_EQ(co_await command(sess, "result hc"), "ok");
        // We half-close first; the peer's data still arrives (the echo streams above do this too).
        Stream t = co_await sess.async_open(use_awaitable);
        const Bytes data = patternBytes(400000, 5);
        co_await asio::async_write(t, asio::buffer(std::string("echo\n")), use_awaitable);
        co_await asio::async_write(t, asio::buffer(data), use_awaitable);
        t.close();
        auto [echoed, e2] = co_await readAll(t);
        EXPECT_EQ(e2, asio::error::eof);
        EXPECT_TRUE(echoed == data);
    });
}

TEST_P(MuxInterop, ResetReachesThePeer) {
    run([](Session& sess) -> awaitable<void> {
        Stream s = co_await sess.async_open(use_awaitable);
        co_await asio::async_write(s, asio::buffer(std::string("expectreset rst\n")), use_awaitable);
        // Only once the peer has its command: an earlier RST would fail its read of it.
        Bytes ready(6);
        co_await asio::async_read(s, asio::buffer(ready), use_awaitable);
        EXPECT_EQ(std::string(ready.begin(), ready.end()), "ready\n");
        co_await asio::async_write(s, asio::buffer(patternBytes(1000, 0)), use_awaitable);
        s.reset();
        EXPECT_EQ(co_await command(sess, "result rst"), "connection reset");
        Bytes buf(10);
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        EXPECT_EQ(e, make_error_code(Errc::connection_reset));
    });
}

TEST_P(MuxInterop, RefusedStreamIsResetAndUnansweredOpenEndsTheSession) {
    Config cfg = ourConfig();
    cfg.streamOpenTimeout = 300ms;
    run(
        [](Session& sess) -> awaitable<void> {
            // The peer never accepts and keeps a backlog of two: the third open is refused with RST.
            std::vector<Stream> streams;
            for (int i = 0; i < 3; ++i) streams.push_back(co_await sess.async_open(use_awaitable));
            Bytes buf(10);
            auto [e, n] = co_await streams[2].async_read_some(asio::buffer(buf), tuple);
            EXPECT_EQ(e, make_error_code(Errc::connection_reset));
            // The first two are never acknowledged: the open timeout ends the session.
            auto [e0, n0] = co_await streams[0].async_read_some(asio::buffer(buf), tuple);
            EXPECT_EQ(e0, make_error_code(Errc::session_shutdown));
            co_await sess.async_wait_ended(use_awaitable);
            EXPECT_EQ(sess.closeReason(), make_error_code(Errc::timeout));
        },
        {"-backlog", "2", "-noaccept"}, cfg);
}

TEST_P(MuxInterop, PingBothWaysAndKeepAlive) {
    run([](Session& sess) -> awaitable<void> {
        auto rtt = co_await sess.async_ping(use_awaitable);
        EXPECT_GT(rtt.count(), 0);
        EXPECT_EQ(co_await command(sess, "ping"), "ok");
        // Both sides' keep-alive pings (ours every 50 ms, the peer's every 200 ms) go on meanwhile.
        asio::steady_timer t(sess.get_executor(), 500ms);
        co_await t.async_wait(use_awaitable);
        EXPECT_FALSE(sess.isClosed());
    });
}

TEST_P(MuxInterop, GoAwayBothWays) {
    run([](Session& sess) -> awaitable<void> {
        // Ours: the peer may no longer open streams.
        sess.goAway();
        EXPECT_EQ(co_await command(sess, "tryopen"), "err remote end is not accepting connections");
        // The peer's: we may no longer open streams; the session stays up.
        EXPECT_EQ(co_await command(sess, "goaway"), "ok");
        auto [e, s] = co_await sess.async_open(tuple);
        EXPECT_EQ(e, make_error_code(Errc::remote_go_away));
        EXPECT_EQ(e.message(), "remote end is not accepting connections");
        EXPECT_FALSE(sess.isClosed());
    });
}

TEST_P(MuxInterop, PeerClosingTheSessionEndsOurs) {
    run([](Session& sess) -> awaitable<void> {
        Stream keep = co_await sess.async_open(use_awaitable);
        Stream s = co_await sess.async_open(use_awaitable);
        co_await asio::async_write(s, asio::buffer(std::string("close\n")), use_awaitable);
        co_await sess.async_wait_ended(use_awaitable);
        EXPECT_TRUE(sess.isClosed());
        Bytes buf(10);
        auto [e, n] = co_await keep.async_read_some(asio::buffer(buf), tuple);
        EXPECT_EQ(e, make_error_code(Errc::session_shutdown));
        auto [oe, o] = co_await sess.async_open(tuple);
        EXPECT_EQ(oe, make_error_code(Errc::session_shutdown));
    });
}
