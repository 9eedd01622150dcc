// Data streams on a session whose multiplexer runs over a loopback TCP pair,
// with the test playing the tunnel server: headers, route lookup, counting,
// hand-over to the HTTP route server, and the connection wrappers.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/data_conn.h"
#include "agent/session.h"
#include "mux/errors.h"
#include "mux/tcp_byte_stream.h"
#include "proto/io.h"
#include "session_peer.h"
#include "support/log.h"
#include "support/run.h"
#include "version/build_info.h"

namespace halvarin::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using P = SessionTestPeer;
using namespace std::chrono_literals;
// as_tuple turns each awaited result into (error_code, value) instead of throwing, so errors can
// be checked with EXPECT inside coroutines.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

TEST(RemoteAddr, ParsesIPPortElseText) {
    struct tcase {
        std::string in, network, text;
    };
    // A valid IP:port is rewritten in canonical form: IPv6 lower-cased, a leading zero dropped
    // from the port, the zone kept. Anything that does not parse, such as zero-padded octets, a
    // bare IPv6 literal or a bracketed IPv4 literal, is kept as text. Control characters are
    // removed, and a result that is empty afterwards becomes "unknown". Text is cut to 128 bytes.
    std::vector<tcase> cases = {
        {"203.0.113.5:4000", "tcp", "203.0.113.5:4000"},
        {"[2001:DB8::1]:443", "tcp", "[2001:db8::1]:443"},
        {"[fe80::1%eth0]:80", "tcp", "[fe80::1%eth0]:80"},
        {"203.0.113.5:080", "tcp", "203.0.113.5:80"},
        {"0.0.0.0:0", "tcp", "0.0.0.0:0"},
        {"255.255.255.255:65535", "tcp", "255.255.255.255:65535"},
        {"203.000.113.5:4000", "tcp", "203.000.113.5:4000"},  // not an address: kept as text
        {"256.0.113.5:4000", "tcp", "256.0.113.5:4000"},
        {"203.0.113:4000", "tcp", "203.0.113:4000"},
        {"203.0.113.5:4000x", "tcp", "203.0.113.5:4000x"},
        {"client.example:1234", "tcp", "client.example:1234"},
        {"2001:db8::1", "tcp", "2001:db8::1"},             // IPv6 needs brackets
        {"[203.0.113.5]:80", "tcp", "[203.0.113.5]:80"},   // IPv4 must not have them
        {"203.0.113.5:70000", "tcp", "203.0.113.5:70000"},  // no such port
        {"203.0.113.5", "tcp", "203.0.113.5"},
        {"", "tcp", "unknown"},
        {"\x01\x02", "tcp", "unknown"},
        {"bad\nname", "tcp", "badname"},
        {std::string(300, 'h'), "tcp", std::string(128, 'h')},
    };
    for (const auto& c : cases) {
        auto a = remoteAddr(c.in);
        EXPECT_EQ(a.network, c.network) << c.in;
        EXPECT_EQ(a.text, c.text) << c.in;
    }
    // A tunnel's address uses its own network name, and the text is the tunnel id prefixed with
    // "tunnel/".
    EXPECT_EQ(tunnelAddr("tn_9").network, "halvarin");
    EXPECT_EQ(tunnelAddr("tn_9").text, "tunnel/tn_9");
}

// A connected pair of multiplexer sessions on io: the server side (the test)
// and the client side (the agent's session).
struct muxPair {
    mux::Session server;
    mux::Session client;
};

asio::awaitable<muxPair> makePair() {
    auto ex = co_await asio::this_coro::executor;
    // The acceptor binds an ephemeral loopback port and exists only for this coroutine. Connecting
    // before accepting works because the connection waits in the listen queue.
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(ex), b(ex);
    co_await b.async_connect(acc.local_endpoint(), asio::use_awaitable);
    a = co_await acc.async_accept(asio::use_awaitable);
    // The accepted end is the server role and the connecting end is the client role.
    auto srv = mux::Session::start(mux::Role::Server, std::make_shared<mux::TcpByteStream>(std::move(a)));
    auto cli = mux::Session::start(mux::Role::Client, std::make_shared<mux::TcpByteStream>(std::move(b)));
    co_return muxPair{std::move(*srv), std::move(*cli)};
}

// Reads from s until end of stream or an error; what arrived.
asio::awaitable<std::string> drain(mux::Stream& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        // A read can return bytes together with an error, so n is appended before ec is checked.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
        out.append(buf, n);
        if (ec) co_return out;
    }
}

TEST(DataConn, AbortIsFinal) {
    asio::io_context io;
    testsupport::runCo(
        io,
        []() -> asio::awaitable<void> {
            auto p = co_await makePair();
            auto [ec, st] = co_await p.server.async_open(kAwait);
            EXPECT_FALSE(ec);
            // A byte is sent before the client accepts, so data is already waiting when the
            // connection is aborted.
            co_await asio::async_write(st, asio::buffer(std::string_view("x")), kAwait);
            auto [aec, mine] = co_await p.client.async_accept(kAwait);
            EXPECT_FALSE(aec);

            int closes = 0;
            auto c = std::make_shared<dataConn>(mine, remoteAddr("198.51.100.2:9"));
            c->onClose = [&] { ++closes; };
            // The deadline setters return an error code, and false means success.
            EXPECT_FALSE(c->SetDeadline(mux::kNoDeadline));
            // abort runs onClose at once, exactly one time.
            c->abort();
            EXPECT_TRUE(c->aborted());
            EXPECT_EQ(closes, 1);
            // A deadline cannot bring it back.
            auto dec = c->SetReadDeadline(mux::Clock::now() + 1h);
            EXPECT_EQ(dec, mux::make_error_code(mux::Errc::closed_connection));
            EXPECT_EQ(dec.message(), "use of closed network connection");
            EXPECT_TRUE(c->SetWriteDeadline(mux::kNoDeadline));
            EXPECT_TRUE(c->SetDeadline(mux::kNoDeadline));
            char b[8];
            auto [rec, rn] = co_await c->stream().async_read_some(asio::buffer(b), kAwait);
            EXPECT_TRUE(rec);
            EXPECT_EQ(rn, 0u);  // even the byte that had arrived is not read any more
            auto [wec, wn] = co_await c->stream().async_write_some(asio::buffer(std::string_view("y")), kAwait);
            EXPECT_TRUE(wec);
            // Close, a second abort and the destruction of the last owner add no further onClose
            // calls.
            c->Close();
            c->abort();
            c.reset();
            EXPECT_EQ(closes, 1);
            // The server sees the end of the stream.
            EXPECT_EQ(co_await drain(st), "");
            p.server.abort();
            p.client.abort();
        }());
}

TEST(DataConn, DroppedWithoutCloseStillCounts) {
    int closes = 0;
    {
        // onClose also fires from the destructor, even without Close, and even for a
        // default-constructed stream.
        auto c = std::make_shared<dataConn>(mux::Stream(), stringAddr("x"));
        c->onClose = [&] { ++closes; };
    }
    EXPECT_EQ(closes, 1);
}

TEST(ChanListener, HandsOverOneAtATime) {
    asio::io_context io;
    testsupport::runCo(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto ln = std::make_shared<chanListener>(ex, "tn_1");
            EXPECT_EQ(ln->Addr().text, "tunnel/tn_1");
            auto c1 = std::make_shared<dataConn>(mux::Stream(), stringAddr("one"));
            auto c2 = std::make_shared<dataConn>(mux::Stream(), stringAddr("two"));
            int handed = 0;
            // r2 starts true, so a later false proves handOver itself returned false.
            bool r1 = false, r2 = true;
            // Two senders wait until the acceptor takes their connection.
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                r1 = co_await ln->handOver(c1);
                ++handed;
            }, asio::detached);
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                r2 = co_await ln->handOver(c2);
                ++handed;
            }, asio::detached);
            asio::steady_timer t(ex, 20ms);
            co_await t.async_wait(kAwait);
            // Both senders are still blocked before any Accept.
            EXPECT_EQ(handed, 0);
            auto got = co_await ln->Accept();
            // Accept returns the first sender's connection.
            EXPECT_TRUE(got && *got == c1);
            t.expires_after(20ms);
            co_await t.async_wait(kAwait);
            // Only the sender whose connection was taken resumes, with true.
            EXPECT_EQ(handed, 1);
            EXPECT_TRUE(r1);
            // Closing fails the sender still waiting, and every later call.
            EXPECT_FALSE(ln->Close());
            t.expires_after(20ms);
            co_await t.async_wait(kAwait);
            EXPECT_EQ(handed, 2);
            // Close released the second sender with false, without its connection being accepted.
            EXPECT_FALSE(r2);
            auto after = co_await ln->Accept();
            EXPECT_FALSE(after);
            if (!after) {
                EXPECT_EQ(after.error().text(), "use of closed network connection");
            }
            // handOver after Close fails immediately instead of blocking.
            EXPECT_FALSE(co_await ln->handOver(c1));
            EXPECT_FALSE(ln->Close());
        });
}

TEST(ChanListener, CloseWakesAWaitingAccept) {
    asio::io_context io;
    testsupport::runCo(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto ln = std::make_shared<chanListener>(ex, "tn_1");
            asio::steady_timer t(ex, 20ms);
            // The handler holds the listener by shared_ptr so it outlives the timer. Accept must
            // return an error when the timer closes the listener, not hang.
            t.async_wait([ln](boost::system::error_code) { ln->Close(); });
            auto got = co_await ln->Accept();
            EXPECT_FALSE(got);
        });
}

TEST(ChanListener, AReceiverTakesConnectionsAtOnceWhileOpen) {
    asio::io_context io;
    chanListener ln(io.get_executor(), "tn_1");
    auto c = std::make_shared<dataConn>(mux::Stream(), stringAddr("one"));
    // Without a receiver give() leaves the connection to handOver.
    EXPECT_FALSE(ln.give(c));
    EXPECT_TRUE(c);
    std::vector<std::shared_ptr<dataConn>> got;
    ln.setReceiver([&](std::shared_ptr<dataConn> x) { got.push_back(std::move(x)); });
    // give may take c's pointer when it succeeds, so this copy is what the check compares against.
    auto keep = c;
    // With a receiver set, give passes the connection at once on the calling thread, without any
    // coroutine.
    EXPECT_TRUE(ln.give(c));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], keep);
    // Once closed, nothing is taken.
    ln.Close();
    auto d = std::make_shared<dataConn>(mux::Stream(), stringAddr("two"));
    // After Close, give refuses and leaves d with the caller, and the receiver is not called.
    EXPECT_FALSE(ln.give(d));
    EXPECT_TRUE(d);
    EXPECT_EQ(got.size(), 1u);
}

// ---------------------------------------------------------------------------
// A session with the test as its tunnel server.

class rig {
public:
    // The placeholder spec only lets New succeed. The routes under test come from httpTunnel and
    // tcpTunnel.
    explicit rig(asio::io_context& io) : io_(io) {
        Options o;
        o.AuthToken = std::string(version::kAuthtokenPrefix) + "_x";
        o.Tunnels = {TunnelSpec{"placeholder", "http", "3000", "", "", 0, {}, "", false, false}};
        o.Logger = log.logger();
        auto a = New(std::move(o));
        EXPECT_TRUE(a);
        agent = std::move(*a);
    }

    asio::awaitable<void> start() {
        auto p = co_await makePair();
        server = std::move(p.server);
        // The order matters here. The session is made first, its multiplexer is replaced by the
        // client side of the loopback pair, and only then does the accept loop start on it.
        s = P::makeSession(*agent, io_.get_executor(), base::Context());
        P::mux(*s) = std::move(p.client);
        P::startAcceptLoop(*s);
    }

    /// An HTTP tunnel whose handler answers with the request's remote address.
    tunnel& httpTunnel(std::string name) {
        // Tunnels are held by unique_ptr, so the references handed out stay valid when the vector
        // grows.
        auto t = std::make_unique<tunnel>();
        t->spec.Name = std::move(name);
        t->spec.Proto = "http";
        t->display = "http://localhost:3000";
        // The handler answers with the remote address the agent passed on, so tests can check it.
        // served counts its calls.
        t->handler = [this](httpd::ResponseWriter& w, httpd::Request& r) -> asio::awaitable<void> {
            ++served;
            co_await w.write("from " + r.remoteAddr);
        };
        tunnels.push_back(std::move(t));
        return *tunnels.back();
    }
    tunnel& tcpTunnel(std::string name, unsigned short port) {
        auto t = std::make_unique<tunnel>();
        t->spec.Name = std::move(name);
        t->spec.Proto = "tcp";
        // The tcp target points at a local port the test listens on.
        t->target = *parseTarget("127.0.0.1:" + std::to_string(port));
        t->display = t->target.display("tcp");
        tunnels.push_back(std::move(t));
        return *tunnels.back();
    }
    void up(tunnel& t, std::string id) {
        proto::TunnelResp resp;
        resp.TunnelID = std::move(id);
        // tunnelUp registers a route under id, as if the server had answered the tunnel request.
        P::tunnelUp(*s, t, resp);
    }

    /// Opens a data stream and writes its header frame.
    asio::awaitable<mux::Stream> open(const proto::StreamHeader& h) {
        auto [ec, st] = co_await server.async_open(kAwait);
        EXPECT_FALSE(ec);
        // Only the header frame is written here. Callers then send the payload on the returned
        // stream.
        auto w = co_await proto::WriteStreamHeader(st, h);
        EXPECT_TRUE(w);
        co_return st;
    }
    /// One request on st; the answer until the end of the stream.
    asio::awaitable<std::string> get(mux::Stream& st) {
        co_await asio::async_write(
            st, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: web.test\r\nConnection: close\r\n\r\n")), kAwait);
        co_return co_await drain(st);
    }

    asio::awaitable<void> stop() {
        // Routes are closed first, then both multiplexer ends are aborted. The session's task
        // groups are then given up to 5 s each to finish.
        P::closeRoutes(*s);
        P::mux(*s).abort();
        server.abort();
        EXPECT_TRUE(co_await P::tasks(*s).wait(5s));
        EXPECT_TRUE(co_await P::dataTasks(*s).wait(5s));
    }

    Status status() const { return agent->Status(); }

    testsupport::CapturedLog log;
    std::unique_ptr<Agent> agent;
    std::shared_ptr<session> s;
    mux::Session server;
    std::vector<std::unique_ptr<tunnel>> tunnels;
    int served = 0;

private:
    asio::io_context& io_;
};

// The rig is declared outside runCo so it outlives the coroutine. body runs between start and
// stop.
void runRig(const std::function<asio::awaitable<void>(rig&)>& body) {
    asio::io_context io;
    rig r(io);
    testsupport::runCo(
        io,
        [&]() -> asio::awaitable<void> {
            co_await r.start();
            co_await body(r);
            co_await r.stop();
        });
}

TEST(HandleStream, ServesHTTPAndCounts) {
    runRig([](rig& g) -> asio::awaitable<void> {
        g.up(g.httpTunnel("web"), "tn_web");
        // An empty protocol is served as http. An empty remote address reaches the handler as
        // "unknown".
        for (const auto& [proto, remote, want] : {std::tuple{"http", "203.0.113.5:4000", "from 203.0.113.5:4000"},
                                                  std::tuple{"", "client.example:1", "from client.example:1"},
                                                  std::tuple{"http", "", "from unknown"}}) {
            const proto::StreamHeader h{"tn_web", proto, remote};
            auto st = co_await g.open(h);
            std::string answer = co_await g.get(st);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
            EXPECT_TRUE(answer.ends_with(want)) << answer;
        }
        EXPECT_EQ(g.served, 3);
        // ConnsTotal counts each accepted data connection.
        EXPECT_EQ(g.status().ConnsTotal, 3);
        // The server closes each connection after its one request.
        for (int i = 0; i < 100 && g.status().ConnsOpen != 0; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(kAwait);
        }
        EXPECT_EQ(g.status().ConnsOpen, 0);
    });
}

TEST(HandleStream, ReadsAHeaderThatArrivesInPiecesAndNothingPastIt) {
    runRig([](rig& g) -> asio::awaitable<void> {
        g.up(g.httpTunnel("web"), "tn_web");
        auto frame = proto::encodeStreamHeader(proto::StreamHeader{"tn_web", "http", "203.0.113.5:4000"});
        EXPECT_TRUE(frame);
        if (!frame) co_return;
        auto [ec, st] = co_await g.server.async_open(kAwait);
        EXPECT_FALSE(ec);
        // One byte per frame; the last one shares its frame with the request,
        // which must reach the HTTP server whole.
        for (std::size_t i = 0; i + 1 < frame->size(); ++i) {
            co_await asio::async_write(st, asio::buffer(frame->data() + i, 1), kAwait);
        }
        // The last header byte and the whole request share one write. The header reader must stop
        // exactly at the header's end and hand the rest to the HTTP server.
        std::string rest = frame->back() + std::string("GET / HTTP/1.1\r\nHost: web.test\r\nConnection: close\r\n\r\n");
        co_await asio::async_write(st, asio::buffer(rest), kAwait);
        std::string answer = co_await drain(st);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("from 203.0.113.5:4000")) << answer;
        EXPECT_EQ(g.served, 1);
    });
}

TEST(HandleStream, DropsBadHeadersUnknownTunnelsAndWrongProtocols) {
    runRig([](rig& g) -> asio::awaitable<void> {
        g.up(g.httpTunnel("web"), "tn_web");
        // Frames that are not a stream header: too large, empty, not JSON.
        for (std::string frame : {std::string("\x00\x00\x40\x01", 4), std::string("\x00\x00\x00\x00", 4),
                                  std::string("\x00\x00\x00\x03{{{", 7)}) {
            auto [ec, st] = co_await g.server.async_open(kAwait);
            co_await asio::async_write(st, asio::buffer(frame), kAwait);
            // A stream with a bad header is closed without any reply.
            EXPECT_EQ(co_await drain(st), "");
        }
        EXPECT_EQ(g.log.withMsg("dropping data stream: bad header").size(), 3u);

        // No request is pending, so an unknown id is dropped without waiting;
        // a tcp header for an http tunnel is dropped too.
        auto start = std::chrono::steady_clock::now();
        // The three cases are an unknown id, a tcp header on an http tunnel, and an empty id. No
        // request is pending, so none of them is held back.
        for (const auto& h : {proto::StreamHeader{"tn_nope", "http", "1.2.3.4:5"},
                              proto::StreamHeader{"tn_web", "tcp", "1.2.3.4:5"},
                              proto::StreamHeader{"", "", "1.2.3.4:5"}}) {
            auto st = co_await g.open(h);
            EXPECT_EQ(co_await g.get(st), "");
        }
        // Finishing within 2 s shows the unknown ids were dropped without waiting for a tunnel
        // answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        auto dropped = g.log.withMsg("dropping data stream for unknown tunnel");
        EXPECT_EQ(dropped.size(), 3u);
        if (dropped.size() == 3) {
            // The protocol mismatch is logged as an unknown tunnel, with the id and protocol that
            // were sent.
            EXPECT_NE(dropped[1].find("\"tunnel_id\":\"tn_web\""), std::string::npos) << dropped[1];
            EXPECT_NE(dropped[1].find("\"proto\":\"tcp\""), std::string::npos) << dropped[1];
        }
        EXPECT_EQ(g.served, 0);
        // Dropped streams are counted neither as total nor as open connections.
        EXPECT_EQ(g.status().ConnsTotal, 0);
        EXPECT_EQ(g.status().ConnsOpen, 0);
    });
}

TEST(HandleStream, WaitsForAPendingTunnelAnswer) {
    runRig([](rig& g) -> asio::awaitable<void> {
        tunnel& t = g.httpTunnel("late");
        {
            // req-9 is now awaiting its tunnel_resp, and tunnel t will get whatever id that answer
            // carries.
            P::addPending(*g.s, "req-9", t);
        }
        auto ex = co_await asio::this_coro::executor;
        // The server routes a connection before the agent has read "tunnel_resp".
        asio::steady_timer answer(ex, 100ms);
        // After 100 ms the answer assigns tn_late to req-9, well after the stream below is opened.
        answer.async_wait([&g](boost::system::error_code) {
            proto::TunnelResp resp;
            resp.ReqID = "req-9";
            resp.TunnelID = "tn_late";
            P::handleTunnelResp(*g.s, resp);
        });
        const proto::StreamHeader h{"tn_late", "http", "203.0.113.5:1"};
        // The stream names tn_late before the route exists. The agent holds it until the answer
        // arrives instead of dropping it.
        auto st = co_await g.open(h);
        std::string got = co_await g.get(st);
        EXPECT_TRUE(got.ends_with("from 203.0.113.5:1")) << got;
        EXPECT_EQ(g.status().ConnsTotal, 1);
    });
}

TEST(HandleStream, ClosedRouteAbortsItsConnections) {
    // A local TCP service that keeps its connection open and notes its end.
    asio::io_context io;
    rig g(io);
    // This acceptor plays the local TCP service that the db tunnel forwards to.
    tcp::acceptor local(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string localGot;
    bool localEnded = false;
    testsupport::runCo(
        io,
        [&]() -> asio::awaitable<void> {
            co_await g.start();
            tunnel& tt = g.tcpTunnel("db", local.local_endpoint().port());
            g.up(tt, "tn_db");
            tunnel& ht = g.httpTunnel("web");
            g.up(ht, "tn_web");

            const proto::StreamHeader th{"tn_db", "tcp", "203.0.113.5:1"};
            auto tcpStream = co_await g.open(th);
            // The bytes are written before the local accept. The agent dials the local port when
            // the stream arrives, and "hello" must come through once the connection is accepted.
            co_await asio::async_write(tcpStream, asio::buffer(std::string_view("hello")), kAwait);
            auto sock = co_await local.async_accept(asio::use_awaitable);
            char buf[16];
            auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(buf, 5), kAwait);
            localGot.assign(buf, rn);
            // An HTTP connection kept alive after its request.
            const proto::StreamHeader hh{"tn_web", "http", "203.0.113.5:2"};
            auto httpStream = co_await g.open(hh);
            // There is no "Connection: close", so this HTTP connection stays open after its
            // answer.
            co_await asio::async_write(httpStream, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: w\r\n\r\n")),
                                       kAwait);
            std::string head;
            // Reading up to the handler's text confirms the request was served while the stream
            // stays open.
            co_await asio::async_read_until(httpStream, asio::dynamic_buffer(head), "from 203.0.113.5:2", kAwait);
            EXPECT_EQ(g.status().ConnsOpen, 2);

            std::shared_ptr<route> rdb = P::routeOf(*g.s, "tn_db");
            std::shared_ptr<route> rweb = P::routeOf(*g.s, "tn_web");
            // Closing a route aborts the connections it tracks, both the forwarded TCP one and the
            // HTTP one.
            rdb->close();
            rweb->close();
            EXPECT_EQ(co_await drain(tcpStream), "");
            auto [lec, ln] = co_await sock.async_read_some(asio::buffer(buf), kAwait);
            // The local end may see either an orderly end of stream or a reset.
            localEnded = lec == asio::error::eof || lec == asio::error::connection_reset;
            co_await drain(httpStream);
            EXPECT_EQ(g.status().ConnsOpen, 0);
            // Aborted connections leave the total unchanged.
            EXPECT_EQ(g.status().ConnsTotal, 2);
            // A closed route takes nothing new.
            EXPECT_FALSE(rdb->track(std::make_shared<localConn>(tcp::socket(io))));
            // This test does not use runRig, so it calls stop itself.
            co_await g.stop();
        });
    // These values are checked after runCo returns, once the coroutine has finished.
    EXPECT_EQ(localGot, "hello");
    EXPECT_TRUE(localEnded);
}

}  // namespace
}  // namespace halvarin::agent
