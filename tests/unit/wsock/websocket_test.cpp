// The dial and the WebSocket byte stream against in-process Beast peers on
// 127.0.0.1.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <vector>

#include "support/run.h"
#include "unit/wsock/cert.h"
#include "wsock/accept.h"
#include "wsock/client_dial.h"
#include "wsock/dial.h"
#include "wsock/tls_stream.h"

namespace halvarin::wsock {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::runCo;
using testsupport::Signal;
using testsupport::spawnPeer;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using RawWs = websocket::stream<tcp::socket>;

tcp::acceptor listenLoopback(const asio::any_io_executor& ex) {
    return tcp::acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

unsigned short portOf(const tcp::acceptor& a) {
    return a.local_endpoint().port();
}

std::string urlOf(const char* scheme, const tcp::acceptor& a, const char* path = "/_halvarin/tunnel") {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, portOf(a), path);
}

// The environment never leaks into these tests: no proxy unless a test sets one.
DialOptions testOptions() {
    DialOptions o;
    o.clientVersion = "9.9.9";
    o.proxy = ProxyEnv{};
    o.limit = 10s;
    o.closeTimeout = 2s;
    return o;
}

struct Accepted {
    RawWs ws;
    http::request<http::string_body> req;
};

// A Beast server connection: the peer side of most tests.
asio::awaitable<Accepted> acceptRaw(tcp::acceptor& acc) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, asio::use_awaitable);
    RawWs ws(std::move(sock));
    ws.binary(true);
    co_await ws.async_accept(req, asio::use_awaitable);
    co_return Accepted{std::move(ws), std::move(req)};
}

asio::awaitable<std::pair<std::string, error_code>> readAll(base::ByteStream& s, std::size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        auto [ec, n] = co_await s.readSome(asio::buffer(buf));
        out.append(buf.data(), n);
        if (ec) co_return std::pair{out, ec};
    }
}

asio::awaitable<error_code> writeText(base::ByteStream& s, std::string_view text) {
    std::array<asio::const_buffer, 1> one{asio::buffer(text)};
    co_return co_await s.write(one);
}

// Waits until the peer closes the socket (or sends something).
asio::awaitable<void> awaitClose(tcp::socket& sock, Signal& closed) {
    std::array<char, 256> b;
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), kAwait);
        if (ec) break;
    }
    closed.fire();
}

// ---------------------------------------------------------------------------
// Dial: headers, message per write, loopback never proxied.

struct PeerLog {
    http::request<http::string_body> req;
    std::vector<std::string> messages;
    bool allBinary = true;
};

asio::awaitable<void> recordingPeer(tcp::acceptor& acc, PeerLog& log, int count) {
    auto a = co_await acceptRaw(acc);
    log.req = a.req;
    for (int i = 0; i < count; ++i) {
        beast::flat_buffer b;
        co_await a.ws.async_read(b, asio::use_awaitable);
        log.allBinary = log.allBinary && a.ws.got_binary();
        log.messages.push_back(beast::buffers_to_string(b.data()));
    }
    co_await a.ws.async_write(asio::buffer(std::string_view("from server")), asio::use_awaitable);
    co_await a.ws.async_close(websocket::close_code::normal, kAwait);
}

TEST(Dial, EachWriteIsOneBinaryMessageAndHeadersAreOurs) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        PeerLog log;
        spawnPeer(ex, recordingPeer(acc, log, 2));
        auto opts = testOptions();
        // A dead proxy: loopback targets must not use it.
        opts.proxy = ProxyEnv{"http://127.0.0.1:1", "http://127.0.0.1:1", ""};
        auto r = co_await dial(base::Context(), urlOf("ws", acc, "/_halvarin/tunnel?x=1"), opts);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        EXPECT_EQ(r->tls, nullptr);
        EXPECT_EQ(r->ws->tlsState(), nullptr);
        std::string a = "head", b = "er";
        std::array<asio::const_buffer, 2> two{asio::buffer(a), asio::buffer(b)};
        error_code w1 = co_await r->ws->write(two);
        error_code w2 = co_await writeText(*r->ws, "x");
        EXPECT_FALSE(w1);
        EXPECT_FALSE(w2);
        auto [data, ec] = co_await readAll(*r->ws, 4096);
        EXPECT_EQ(data, "from server");
        EXPECT_EQ(ec, asio::error::eof);

        EXPECT_EQ(log.messages, (std::vector<std::string>{"header", "x"}));
        EXPECT_TRUE(log.allBinary);
        EXPECT_EQ(log.req[http::field::user_agent], "halvarin/9.9.9");
        EXPECT_EQ(log.req.target(), "/_halvarin/tunnel?x=1");
        EXPECT_EQ(log.req[http::field::host], fmt::format("127.0.0.1:{}", portOf(acc)));
        EXPECT_EQ(log.req.count(http::field::sec_websocket_protocol), 0u);
        EXPECT_EQ(log.req.count(http::field::sec_websocket_extensions), 0u);
    });
}

// The frame header of the first message, read off the wire.
asio::awaitable<void> frameHeaderPeer(tcp::acceptor& acc, std::string& header, Signal& done) {
    auto a = co_await acceptRaw(acc);
    auto& sock = beast::get_lowest_layer(a.ws);
    header.resize(10);
    co_await asio::async_read(sock, asio::buffer(header), asio::use_awaitable);
    done.fire();
    Signal closed(co_await asio::this_coro::executor);
    co_await awaitClose(sock, closed);  // drain the rest
}

TEST(Dial, ALargeWriteIsOneFinalFrame) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        std::string header;
        Signal done(ex);
        spawnPeer(ex, frameHeaderPeer(acc, header, done));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        std::string big(100000, 'x');
        EXPECT_FALSE(co_await writeText(*r->ws, big));
        co_await done.wait();
        // FIN + binary; masked, 64-bit length 100000.
        EXPECT_EQ(header, std::string("\x82\xff\x00\x00\x00\x00\x00\x01\x86\xa0", 10));
    });
}

// ---------------------------------------------------------------------------
// Dial failures.

struct RefusedCase {
    unsigned status;
    const char* text;
    bool hint;
};

asio::awaitable<void> httpPeer(tcp::acceptor& acc, unsigned status, int& accepts, Signal& closed) {
    for (;;) {
        auto [aec, sock] = co_await acc.async_accept(kAwait);
        if (aec) co_return;
        ++accepts;
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(sock, buf, req, asio::use_awaitable);
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        // A redirect back to this very server: following it would show as a second connection.
        res.set(http::field::location, fmt::format("ws://127.0.0.1:{}/_halvarin/tunnel", portOf(acc)));
        res.body() = "no tunnel here";
        res.prepare_payload();
        co_await http::async_write(sock, res, asio::use_awaitable);
        co_await awaitClose(sock, closed);
    }
}

class RefusedUpgrade : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedUpgrade, NamesTheStatus) {
    auto c = GetParam();
    runCo([c]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        int accepts = 0;
        Signal closed(ex);
        spawnPeer(ex, httpPeer(acc, c.status, accepts, closed));
        std::string url = urlOf("ws", acc);
        auto r = co_await dial(base::Context(), url, testOptions());
        if (r) {
            ADD_FAILURE() << "dial succeeded";
            co_return;
        }
        EXPECT_EQ(r.error().text(), fmt::format("server {} refused the tunnel connection (HTTP {} {}){}", url, c.status,
                                                c.text, c.hint ? "; check the server URL" : ""));
        EXPECT_EQ(accepts, 1);
        co_await closed.wait();  // the refused connection is closed
    });
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusedUpgrade,
    ::testing::Values(RefusedCase{404, "Not Found", true}, RefusedCase{403, "Forbidden", false},
                      RefusedCase{302, "Found", false}, RefusedCase{301, "Moved Permanently", false},
                      RefusedCase{400, "Bad Request", true}, RefusedCase{405, "Method Not Allowed", true},
                      RefusedCase{426, "Upgrade Required", true}, RefusedCase{503, "Service Unavailable", false}),
    [](const auto& info) { return std::to_string(info.param.status); });

asio::awaitable<void> badAcceptPeer(tcp::acceptor& acc) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, asio::use_awaitable);
    std::string_view res =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: dGhpcyBpcyBub3QgaXQ=\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(res), asio::use_awaitable);
    Signal closed(co_await asio::this_coro::executor);
    co_await awaitClose(sock, closed);
}

TEST(Dial, SwitchingProtocolsWithWrongAcceptKeyIsAConnectError) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        spawnPeer(ex, badAcceptPeer(acc));
        std::string url = urlOf("ws", acc);
        auto r = co_await dial(base::Context(), url, testOptions());
        if (r) {
            ADD_FAILURE() << "dial succeeded";
            co_return;
        }
        EXPECT_THAT(r.error().text(), StartsWith("connect to " + url + ": "));
        EXPECT_THAT(r.error().text(), HasSubstr("Sec-WebSocket-Accept"));
    });
}

TEST(Dial, ConnectionRefusedIsWrapped) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::string url;
        unsigned short port;
        {
            auto acc = listenLoopback(ex);
            port = portOf(acc);
            url = urlOf("ws", acc);
        }
        auto r = co_await dial(base::Context(), url, testOptions());
        if (r) {
            ADD_FAILURE() << "dial succeeded";
            co_return;
        }
        EXPECT_EQ(r.error().text(), fmt::format("connect to {}: dial tcp 127.0.0.1:{}: connection refused", url, port));
    });
}

TEST(Dial, BadURLIsAConnectError) {
    runCo([]() -> asio::awaitable<void> {
        auto r = co_await dial(base::Context(), "ftp://127.0.0.1/x", testOptions());
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().text(), "connect to ftp://127.0.0.1/x: unsupported URL scheme \"ftp\"");
        }
    });
}

// Reads the upgrade request and never answers; optionally cancels a context
// once the request is in.
asio::awaitable<void> silentPeer(tcp::acceptor& acc, Signal& closed, base::Context* cancelOnRequest) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, asio::use_awaitable);
    if (cancelOnRequest) cancelOnRequest->cancel();
    co_await awaitClose(sock, closed);
}

TEST(Dial, OverallLimitGivesTimedOutText) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        Signal closed(ex);
        spawnPeer(ex, silentPeer(acc, closed, nullptr));
        auto opts = testOptions();
        opts.limit = 150ms;
        std::string url = urlOf("ws", acc);
        auto r = co_await dial(base::Context(), url, opts);
        if (r) {
            ADD_FAILURE() << "dial succeeded";
            co_return;
        }
        EXPECT_EQ(r.error().text(), fmt::format("connect to {}: timed out after 150ms", url));
        EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
        co_await closed.wait();
    });
}

// Accepts TCP and says nothing at all.
asio::awaitable<void> muteTcpPeer(tcp::acceptor& acc, Signal& closed) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    co_await awaitClose(sock, closed);
}

TEST(Dial, StepTimeoutsNameTheStep) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto acc = listenLoopback(ex);
            Signal closed(ex);
            spawnPeer(ex, muteTcpPeer(acc, closed));
            auto opts = testOptions();
            opts.tlsHandshakeTimeout = 100ms;
            std::string url = urlOf("wss", acc);
            auto r = co_await dial(base::Context(), url, opts);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().text(), "connect to " + url + ": TLS handshake timeout");
            }
            co_await closed.wait();
        }
        {
            auto acc = listenLoopback(ex);
            Signal closed(ex);
            spawnPeer(ex, silentPeer(acc, closed, nullptr));
            auto opts = testOptions();
            opts.responseHeaderTimeout = 100ms;
            std::string url = urlOf("ws", acc);
            auto r = co_await dial(base::Context(), url, opts);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().text(), "connect to " + url + ": timeout awaiting response headers");
            }
            co_await closed.wait();
        }
    });
}

TEST(Dial, CancellationWinsOverEveryOtherReport) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Cancelled while the server holds the upgrade.
        {
            auto acc = listenLoopback(ex);
            Signal closed(ex);
            base::Context run;
            spawnPeer(ex, silentPeer(acc, closed, &run));
            auto r = co_await dial(run, urlOf("ws", acc), testOptions());
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_TRUE(r.error().is(base::ErrCanceled));
                EXPECT_EQ(r.error().text(), "context canceled");
            }
            co_await closed.wait();
        }
        // The run's own deadline ends first: its error, not the dial's timed-out text.
        {
            auto acc = listenLoopback(ex);
            Signal closed(ex);
            spawnPeer(ex, silentPeer(acc, closed, nullptr));
            base::Context run = base::Context().withTimeout(ex, 100ms);
            auto r = co_await dial(run, urlOf("ws", acc), testOptions());
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().text(), "context deadline exceeded");
            }
            co_await closed.wait();
        }
        // Cancelled before the dial starts: nothing is opened.
        {
            auto acc = listenLoopback(ex);
            base::Context run;
            run.cancel();
            auto r = co_await dial(run, urlOf("ws", acc), testOptions());
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_TRUE(r.error().is(base::ErrCanceled));
            }
            acc.non_blocking(true);
            error_code ec;
            acc.accept(ec);
            EXPECT_EQ(ec, asio::error::would_block);
        }
    });
}

asio::awaitable<void> holdPeer(tcp::acceptor& acc, Signal& closed) {
    auto a = co_await acceptRaw(acc);
    co_await awaitClose(beast::get_lowest_layer(a.ws), closed);
}

asio::awaitable<void> recordRead(base::ByteStream& s, error_code& out, Signal& done) {
    std::array<char, 64> b;
    auto [ec, n] = co_await s.readSome(asio::buffer(b));
    out = ec;
    done.fire();
}

TEST(ConnSetDial, CloseAllTearsDownAndLateConnectionsAreClosedAtOnce) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A live connection: closeAll aborts it under a pending read.
        {
            auto acc = listenLoopback(ex);
            Signal closed(ex), readDone(ex);
            spawnPeer(ex, holdPeer(acc, closed));
            auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
            if (!r) {
                ADD_FAILURE() << r.error().text();
                co_return;
            }
            error_code readEc;
            spawnPeer(ex, recordRead(*r->ws, readEc, readDone));
            r->conns->closeAll();
            co_await readDone.wait();
            EXPECT_TRUE(readEc);
            EXPECT_NE(readEc, asio::error::eof);
            co_await closed.wait();
        }
        // A dial whose set was closed before its connection arrived.
        {
            auto acc = listenLoopback(ex);
            Signal closed(ex);
            spawnPeer(ex, [](tcp::acceptor& acc, Signal& closed) -> asio::awaitable<void> {
                auto sock = co_await acc.async_accept(asio::use_awaitable);
                co_await awaitClose(sock, closed);
            }(acc, closed));
            auto opts = testOptions();
            opts.conns = std::make_shared<ConnSet>();
            opts.conns->closeAll();
            std::string url = urlOf("ws", acc);
            auto r = co_await dial(base::Context(), url, opts);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().text(), "connect to " + url + ": use of closed network connection");
                EXPECT_TRUE(r.error().is(ErrNetClosing));
            }
            co_await closed.wait();
        }
    });
}

// ---------------------------------------------------------------------------
// The byte stream.

asio::awaitable<void> splittingPeer(tcp::acceptor& acc, std::vector<std::string> pieces) {
    auto a = co_await acceptRaw(acc);
    for (const auto& p : pieces) co_await a.ws.async_write(asio::buffer(p), asio::use_awaitable);
    // One message in two frames.
    co_await a.ws.async_write_some(false, asio::buffer(std::string_view("frag")), asio::use_awaitable);
    co_await a.ws.async_write_some(true, asio::buffer(std::string_view("ment")), asio::use_awaitable);
    co_await a.ws.async_close(websocket::close_code::normal, kAwait);
}

class MessageBoundaries : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MessageBoundaries, MeanNothingOnRead) {
    std::size_t chunk = GetParam();
    runCo([chunk]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        // A multiplexer data frame: 12-byte header, then 5 bytes of data.
        std::string header("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x05", 12);
        std::string data = "hello";
        std::vector<std::string> pieces{
            header,
            data,           // header and data apart
            "",             // an empty message
            header + data,  // both in one
            header.substr(0, 4),
            header.substr(4, 4),
            header.substr(8) + data,  // across three
        };
        std::string want;
        for (const auto& p : pieces) want += p;
        want += "fragment";
        spawnPeer(ex, splittingPeer(acc, pieces));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        auto [got, ec] = co_await readAll(*r->ws, chunk);
        EXPECT_EQ(got, want);
        EXPECT_EQ(ec, asio::error::eof);
    });
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, MessageBoundaries, ::testing::Values(1, 5, 4096));

asio::awaitable<void> textPeer(tcp::acceptor& acc, int& code, Signal& done) {
    auto a = co_await acceptRaw(acc);
    a.ws.text(true);
    co_await a.ws.async_write(asio::buffer(std::string_view("hi")), asio::use_awaitable);
    beast::flat_buffer b;
    auto [ec, n] = co_await a.ws.async_read(b, kAwait);
    if (ec == websocket::error::closed) code = a.ws.reason().code;
    done.fire();
}

TEST(ByteStream, TextMessageClosesWith1003AndFails) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        int code = 0;
        Signal done(ex);
        spawnPeer(ex, textPeer(acc, code, done));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        auto [got, ec] = co_await readAll(*r->ws, 4096);
        EXPECT_EQ(got, "");
        EXPECT_EQ(ec, makeWebSocketError(kTextMessage));
        // The failure sticks.
        auto [again, ec2] = co_await readAll(*r->ws, 4096);
        EXPECT_EQ(ec2, ec);
        co_await done.wait();
        EXPECT_EQ(code, 1003);
    });
}

struct CloseCase {
    int sent;  // close status the server sends; 0 for a close frame without status, -1 to drop TCP
    int want;  // 0 for a clean end of stream, else the status of the stream's error
};

asio::awaitable<void> closingPeer(tcp::acceptor& acc, int sent) {
    auto a = co_await acceptRaw(acc);
    co_await a.ws.async_write(asio::buffer(std::string_view("last words")), asio::use_awaitable);
    if (sent < 0) {
        beast::get_lowest_layer(a.ws).close();
        co_return;
    }
    websocket::close_reason why(static_cast<websocket::close_code>(sent));
    if (sent != 0) why.reason = "bye";
    co_await a.ws.async_close(why, kAwait);
}

class CloseStatus : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseStatus, EndsTheStream) {
    auto c = GetParam();
    runCo([c]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        spawnPeer(ex, closingPeer(acc, c.sent));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        auto [got, ec] = co_await readAll(*r->ws, 4096);
        EXPECT_EQ(got, "last words");
        if (c.want == 0) {
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
        } else {
            EXPECT_EQ(ec, makeWebSocketError(c.want)) << ec.message();
            EXPECT_EQ(closeStatusOf(ec), c.want);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Statuses, CloseStatus,
                         ::testing::Values(CloseCase{1000, 0}, CloseCase{1001, 0}, CloseCase{1002, 1002},
                                           CloseCase{1011, 1011}, CloseCase{4000, 4000},
                                           CloseCase{0, kNoStatusReceived}, CloseCase{-1, kAbnormalClosure}),
                         [](const auto& info) {
                             int s = info.param.sent;
                             return s < 0    ? std::string("dropped")
                                    : s == 0 ? std::string("no_status")
                                             : std::to_string(s);
                         });

// Sends a close frame (status 1000, unmasked as a server's) and then keeps
// the TCP connection open without reading.
asio::awaitable<void> closeAndHangPeer(tcp::acceptor& acc, Signal& release) {
    auto a = co_await acceptRaw(acc);
    auto& sock = beast::get_lowest_layer(a.ws);
    co_await asio::async_write(sock, asio::buffer(std::string_view("\x88\x02\x03\xe8", 4)), asio::use_awaitable);
    co_await release.wait();
}

TEST(ByteStream, PeerCloseEndsTheReadEvenIfThePeerKeepsTheConnection) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        Signal release(ex);
        spawnPeer(ex, closeAndHangPeer(acc, release));
        auto opts = testOptions();
        opts.closeTimeout = 100ms;
        auto r = co_await dial(base::Context(), urlOf("ws", acc), opts);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        auto [got, ec] = co_await readAll(*r->ws, 4096);
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        release.fire();
    });
}

asio::awaitable<void> readOne(RawWs& ws, std::string& out, Signal& done) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, kAwait);
    if (!ec) out = beast::buffers_to_string(b.data());
    done.fire();
}

asio::awaitable<void> pingPeer(tcp::acceptor& acc, std::string& pong, std::string& bye) {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await acceptRaw(acc);
    Signal pongSeen(ex), byeSeen(ex);
    a.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            pong = std::string(payload);
            pongSeen.fire();
        }
    });
    spawnPeer(ex, readOne(a.ws, bye, byeSeen));
    co_await a.ws.async_ping(websocket::ping_data("p1"), asio::use_awaitable);
    co_await pongSeen.wait();
    co_await a.ws.async_write(asio::buffer(std::string_view("after pong")), asio::use_awaitable);
    co_await byeSeen.wait();
}

TEST(ByteStream, AnswersPingsWhileReading) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        std::string pong, bye;
        spawnPeer(ex, pingPeer(acc, pong, bye));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        // The data only comes after the server has seen its pong.
        std::array<char, 64> b;
        auto [ec, n] = co_await r->ws->readSome(asio::buffer(b));
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(b.data(), n), "after pong");
        EXPECT_EQ(pong, "p1");
        EXPECT_FALSE(co_await writeText(*r->ws, "bye"));
        auto [rest, ec2] = co_await readAll(*r->ws, 64);  // the peer ends by dropping the connection
        EXPECT_EQ(bye, "bye");
    });
}

asio::awaitable<void> closeRecordingPeer(tcp::acceptor& acc, int& code, std::string& reason, Signal& done) {
    auto a = co_await acceptRaw(acc);
    beast::flat_buffer b;
    auto [ec, n] = co_await a.ws.async_read(b, kAwait);
    if (ec == websocket::error::closed) {
        code = a.ws.reason().code;
        reason.assign(a.ws.reason().reason.data(), a.ws.reason().reason.size());
    }
    done.fire();
}

TEST(ByteStream, CloseSends1000AndEndsAPendingReadCleanly) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        int code = 0;
        std::string reason = "unset";
        Signal peerDone(ex), readDone(ex);
        spawnPeer(ex, closeRecordingPeer(acc, code, reason, peerDone));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        error_code readEc;
        spawnPeer(ex, recordRead(*r->ws, readEc, readDone));
        co_await r->ws->close();
        co_await readDone.wait();
        EXPECT_EQ(readEc, asio::error::eof) << readEc.message();
        co_await peerDone.wait();
        EXPECT_EQ(code, 1000);
        EXPECT_EQ(reason, "");
        EXPECT_TRUE(co_await writeText(*r->ws, "too late"));
        co_await r->ws->close();  // a second close is harmless
    });
}

// The peer's data and its close frame arrive in one segment, so after the first
// read the close frame waits in the stream's buffer. A close started then, with
// a read started right behind it, must end both: Beast 1.81 could leave the
// read holding its read block and waiting for the write block while the close
// held the write block and waited for the read block.
asio::awaitable<void> dataAndCloseInOneSegmentPeer(tcp::acceptor& acc, Signal& closed) {
    auto a = co_await acceptRaw(acc);
    auto& sock = beast::get_lowest_layer(a.ws);
    co_await asio::async_write(sock, asio::buffer(std::string_view("\x82\x01" "a" "\x88\x02\x03\xe8", 7)),
                               asio::use_awaitable);
    co_await awaitClose(sock, closed);
}

asio::awaitable<void> closeAndSignal(base::ByteStream& s, Signal& done) {
    co_await s.close();
    done.fire();
}

TEST(ByteStream, CloseWhileThePeersCloseWaitsInTheBufferEndsTheCloseAndTheRead) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        Signal peerClosed(ex), closeDone(ex), readDone(ex);
        spawnPeer(ex, dataAndCloseInOneSegmentPeer(acc, peerClosed));
        auto opts = testOptions();
        opts.closeTimeout = 100ms;  // the watchdog alone must not be what ends it
        auto r = co_await dial(base::Context(), urlOf("ws", acc), opts);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        std::array<char, 64> b;
        auto [ec, n] = co_await r->ws->readSome(asio::buffer(b));
        EXPECT_EQ(std::string(b.data(), n), "a");
        if (ec) {
            ADD_FAILURE() << ec.message();
            co_return;
        }
        // The close's first write is under way when the read starts.
        error_code readEc;
        spawnPeer(ex, closeAndSignal(*r->ws, closeDone));
        spawnPeer(ex, recordRead(*r->ws, readEc, readDone));
        co_await closeDone.wait();
        co_await readDone.wait();
        EXPECT_EQ(readEc, asio::error::eof) << readEc.message();
        co_await peerClosed.wait();
    });
}

TEST(ByteStream, CloseIsBoundedWhenThePeerNeverAnswers) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        Signal release(ex);
        spawnPeer(ex, [](tcp::acceptor& acc, Signal& release) -> asio::awaitable<void> {
            auto a = co_await acceptRaw(acc);  // never reads again
            co_await release.wait();
        }(acc, release));
        auto opts = testOptions();
        opts.closeTimeout = 100ms;
        auto r = co_await dial(base::Context(), urlOf("ws", acc), opts);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        co_await r->ws->close();
        auto [got, ec] = co_await readAll(*r->ws, 64);
        EXPECT_TRUE(ec);
        release.fire();
    });
}

TEST(ByteStream, CancellingTheBoundContextAborts) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        Signal closed(ex), readDone(ex);
        spawnPeer(ex, holdPeer(acc, closed));
        auto r = co_await dial(base::Context(), urlOf("ws", acc), testOptions());
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        base::Context net;
        r->ws->bindContext(net);
        error_code readEc;
        spawnPeer(ex, recordRead(*r->ws, readEc, readDone));
        net.cancel();
        co_await readDone.wait();
        EXPECT_TRUE(readEc);
        EXPECT_NE(readEc, asio::error::eof);
        co_await closed.wait();
    });
}

// ---------------------------------------------------------------------------
// TLS.

struct TlsServer {
    TlsServer(const asio::any_io_executor& ex, const wstest::TestCert& cert, int maxVersion = 0)
        : ctx(ssl::context::tls_server), acc(listenLoopback(ex)) {
        ctx.use_certificate_chain(asio::buffer(cert.certPem));
        ctx.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    }
    ssl::context ctx;
    tcp::acceptor acc;
};

// TLS, then the upgrade through acceptWebSocket. `out` gets the server's
// stream. The server side runs on Asio's SSL stream, or on ours as
// halvarin-server runs it.
template <class Stream = ssl::stream<tcp::socket>>
asio::awaitable<void> tlsPeer(TlsServer& srv, std::shared_ptr<WebSocket>& out, Signal& ready) {
    auto [aec, sock] = co_await srv.acc.async_accept(kAwait);
    if (aec) co_return;
    Stream stream(std::move(sock), srv.ctx);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (!hec) {
        beast::flat_buffer buf;
        UpgradeRequest req;
        auto [rec, n] = co_await http::async_read(stream, buf, req, kAwait);
        if (!rec && isWebSocketUpgrade(req)) {
            auto ws = co_await acceptWebSocket(std::move(stream), req);
            if (ws) out = *ws;
        }
    }
    ready.fire();
}

asio::awaitable<void> exchange(WebSocket& client, WebSocket& server) {
    EXPECT_FALSE(co_await writeText(client, "ping over tls"));
    std::array<char, 64> b;
    auto [ec, n] = co_await server.readSome(asio::buffer(b));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(b.data(), n), "ping over tls");
    EXPECT_FALSE(co_await writeText(server, "pong"));
    auto [ec2, n2] = co_await client.readSome(asio::buffer(b));
    EXPECT_EQ(std::string(b.data(), n2), "pong");
}

TEST(Tls, SelfSignedCertificateFailsUnlessVerificationIsOff) {
    auto cert = wstest::makeSelfSignedCert("IP:127.0.0.1");
    runCo([&cert]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TlsServer srv(ex, cert);
        std::string url = urlOf("wss", srv.acc);
        {
            std::shared_ptr<WebSocket> server;
            Signal ready(ex);
            spawnPeer(ex, tlsPeer(srv, server, ready));
            auto r = co_await dial(base::Context(), url, testOptions());
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_THAT(r.error().text(),
                            StartsWith("connect to " + url + ": tls: failed to verify certificate: self"));
            }
            co_await ready.wait();
        }
        {
            std::shared_ptr<WebSocket> server;
            Signal ready(ex);
            spawnPeer(ex, tlsPeer(srv, server, ready));
            auto opts = testOptions();
            opts.insecureSkipVerify = true;
            auto r = co_await dial(base::Context(), url, opts);
            co_await ready.wait();
            if (!r || !server) {
                ADD_FAILURE() << (r ? "server side failed" : r.error().text());
                co_return;
            }
            EXPECT_NE(r->tls, nullptr);
            EXPECT_EQ(r->ws->tlsState(), r->tls);
            // No SNI for an IP address.
            EXPECT_EQ(server->tlsState()->serverName(), "");
            co_await exchange(*r->ws, *server);
        }
    });
}

// The suite a handshake between the two contexts settles on, over memory BIOs.
std::string negotiatedSuite(SSL_CTX* client, SSL_CTX* server) {
    SSL* c = SSL_new(client);
    SSL* s = SSL_new(server);
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool done = false;
    for (int i = 0; i < 20 && !done; ++i) {
        int rc = SSL_do_handshake(c);
        int rs = SSL_do_handshake(s);
        done = rc == 1 && rs == 1;
    }
    std::string name = done ? SSL_CIPHER_get_name(SSL_get_current_cipher(c)) : "no handshake";
    SSL_free(c);
    SSL_free(s);
    return name;
}

TEST(Tls, TheClientPrefersAes128GcmAndKeepsTheOtherSuitesOnOffer) {
    auto cert = wstest::makeSelfSignedCert("IP:127.0.0.1");
    ClientSettings settings;
    settings.insecureSkipVerify = true;
    auto client = makeClientTLS(settings);
    ASSERT_TRUE(client) << client.error().text();
    struct Case {
        const char* serverSuites;  // nullptr: OpenSSL's defaults
        const char* want;
    };
    for (const Case& c : {Case{nullptr, "TLS_AES_128_GCM_SHA256"},
                          Case{"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
                          Case{"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}}) {
        ssl::context server(ssl::context::tls_server);
        server.use_certificate_chain(asio::buffer(cert.certPem));
        server.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
        if (c.serverSuites) SSL_CTX_set_ciphersuites(server.native_handle(), c.serverSuites);
        EXPECT_EQ(negotiatedSuite((*client)->native_handle(), server.native_handle()), c.want)
            << (c.serverSuites ? c.serverSuites : "defaults");
    }
}

TEST(Tls, TrustedRootPassesAndTheHostIsChecked) {
    auto good = wstest::makeSelfSignedCert("IP:127.0.0.1");
    auto other = wstest::makeSelfSignedCert("DNS:other.test");
    runCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            TlsServer srv(ex, good);
            std::shared_ptr<WebSocket> server;
            Signal ready(ex);
            spawnPeer(ex, tlsPeer(srv, server, ready));
            auto opts = testOptions();
            opts.rootCAsPEM = good.certPem;
            auto r = co_await dial(base::Context(), urlOf("wss", srv.acc), opts);
            co_await ready.wait();
            EXPECT_TRUE(r);
            if (!r) ADD_FAILURE() << r.error().text();
        }
        {
            TlsServer srv(ex, other);
            std::shared_ptr<WebSocket> server;
            Signal ready(ex);
            spawnPeer(ex, tlsPeer(srv, server, ready));
            auto opts = testOptions();
            opts.rootCAsPEM = other.certPem;
            auto r = co_await dial(base::Context(), urlOf("wss", srv.acc), opts);
            co_await ready.wait();
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_THAT(r.error().text(), HasSubstr("tls: failed to verify certificate: IP address mismatch"));
            }
        }
    });
}

// Writes `data` in pieces of the given sizes, in turn.
asio::awaitable<error_code> writePieces(base::ByteStream& s, const std::string& data,
                                        std::vector<std::size_t> sizes) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
        std::array<asio::const_buffer, 2> two{asio::buffer(data.data() + at, n / 2),
                                              asio::buffer(data.data() + at + n / 2, n - n / 2)};
        if (auto ec = co_await s.write(two)) co_return ec;
        at += n;
    }
    co_return error_code{};
}

// Reads `want` bytes into `out`, `chunk` at most a read.
asio::awaitable<error_code> readInto(base::ByteStream& s, std::size_t chunk, std::size_t want, std::string& out) {
    std::vector<char> buf(chunk);
    while (out.size() < want) {
        auto [ec, n] = co_await s.readSome(asio::buffer(buf.data(), std::min(chunk, want - out.size())));
        out.append(buf.data(), n);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Both ends of a wss connection to a TLS server on loopback whose side runs
// on Asio's SSL stream or on ours; nothing (and a test failure) when either
// end failed.
struct TlsEnds {
    DialResult client;
    std::shared_ptr<WebSocket> server;
};

asio::awaitable<std::optional<TlsEnds>> dialTls(TlsServer& srv, bool ownServer) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<WebSocket> server;
    Signal ready(ex);
    spawnPeer(ex, ownServer ? tlsPeer<TlsStream>(srv, server, ready) : tlsPeer(srv, server, ready));
    auto opts = testOptions();
    opts.insecureSkipVerify = true;
    auto r = co_await dial(base::Context(), urlOf("wss", srv.acc), opts);
    co_await ready.wait();
    if (!r || !server) {
        ADD_FAILURE() << (r ? "server side failed" : r.error().text());
        co_return std::nullopt;
    }
    co_return TlsEnds{std::move(*r), std::move(server)};
}

// Bulk data both ways at once, in writes from one byte to several records
// and reads of several sizes: every byte arrives, in order, and a close
// after it reaches the other side as a clean end. The server side runs on
// Asio's SSL stream and on ours.
class TlsBulk : public ::testing::TestWithParam<bool> {};

TEST_P(TlsBulk, BothWaysAtOnceArrivesIntact) {
    const bool ownServer = GetParam();
    auto cert = wstest::makeSelfSignedCert("IP:127.0.0.1");
    const std::string up = randomBytes(6 * 1024 * 1024 + 77, 1);
    const std::string down = randomBytes(5 * 1024 * 1024 + 3, 2);
    runCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TlsServer srv(ex, cert);
        auto ends = co_await dialTls(srv, ownServer);
        if (!ends) co_return;
        auto& client = ends->client;
        auto& server = *ends->server;
        auto mine = client.tls->exportKeyingMaterial("EXPORTER-halvarin-resume-v1", 32);
        auto theirs = server.tlsState()->exportKeyingMaterial("EXPORTER-halvarin-resume-v1", 32);
        EXPECT_TRUE(mine && theirs && *mine == *theirs);
        std::string gotUp, gotDown;
        // (Named, not braced in the call: g++ 12 cannot take a braced list inside co_await.)
        std::vector<std::size_t> upSizes{1, 16385, 300000, 100, 65536, 1 << 20};
        std::vector<std::size_t> downSizes{70000, 3, 16384, 262144};
        auto results = co_await (writePieces(*client.ws, up, upSizes) && writePieces(server, down, downSizes) &&
                                 readInto(server, 7000, up.size(), gotUp) &&
                                 readInto(*client.ws, 65536, down.size(), gotDown));
        EXPECT_FALSE(std::get<0>(results)) << std::get<0>(results).message();
        EXPECT_FALSE(std::get<1>(results)) << std::get<1>(results).message();
        EXPECT_EQ(gotUp.size(), up.size());
        EXPECT_TRUE(gotUp == up);
        EXPECT_EQ(gotDown.size(), down.size());
        EXPECT_TRUE(gotDown == down);
        EXPECT_FALSE(std::get<2>(results));
        EXPECT_FALSE(std::get<3>(results));
        co_await client.ws->close();
        auto [rest, end] = co_await readAll(server, 4096);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(end, asio::error::eof);
    });
}

INSTANTIATE_TEST_SUITE_P(ServerSide, TlsBulk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnStream" : "AsioStream"; });

class KeyingMaterial : public ::testing::TestWithParam<int> {};

TEST_P(KeyingMaterial, MatchesOnBothSides) {
    int version = GetParam();
    auto cert = wstest::makeSelfSignedCert("IP:127.0.0.1");
    runCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TlsServer srv(ex, cert, version);
        auto ends = co_await dialTls(srv, false);
        if (!ends) co_return;
        auto& client = ends->client;
        EXPECT_EQ(client.tls->version(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        auto mine = client.tls->exportKeyingMaterial("EXPORTER-halvarin-resume-v1", 32);
        auto theirs = ends->server->tlsState()->exportKeyingMaterial("EXPORTER-halvarin-resume-v1", 32);
        if (!mine || !theirs) {
            ADD_FAILURE() << "export failed";
            co_return;
        }
        EXPECT_EQ(mine->size(), 32u);
        EXPECT_EQ(*mine, *theirs);
        auto otherLabel = client.tls->exportKeyingMaterial("EXPORTER-something-else", 32);
        EXPECT_NE(*otherLabel, *mine);
        co_await exchange(*client.ws, *ends->server);
    });
}

INSTANTIATE_TEST_SUITE_P(Versions, KeyingMaterial, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "TLS12" : "TLS13"; });

// Our TLS stream on both ends of a loopback connection, after the handshake.
asio::awaitable<std::pair<TlsStream, TlsStream>> tlsStreams(TlsServer& srv, ssl::context& cctx) {
    auto ex = co_await asio::this_coro::executor;
    TlsStream client(ex, cctx);
    tcp::socket accepted = co_await (client.next_layer().async_connect(srv.acc.local_endpoint(), asio::use_awaitable) &&
                                     srv.acc.async_accept(asio::use_awaitable));
    TlsStream server(std::move(accepted), srv.ctx);
    co_await (client.async_handshake(ssl::stream_base::client, asio::use_awaitable) &&
              server.async_handshake(ssl::stream_base::server, asio::use_awaitable));
    co_return std::pair<TlsStream, TlsStream>(std::move(client), std::move(server));
}

// The pieces of one write leave as whole records, not a record each: three
// small pieces make one record (TLS 1.3: the pieces, the inner content type
// and a 16-byte tag), read off the wire before anything decrypts it.
TEST(Tls, SmallPiecesOfOneWriteShareARecord) {
    auto cert = wstest::makeSelfSignedCert("IP:127.0.0.1");
    runCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TlsServer srv(ex, cert);
        ssl::context cctx(ssl::context::tls_client);
        auto [client, server] = co_await tlsStreams(srv, cctx);
        const std::string a(10, 'a'), b(10, 'b'), c(10, 'c');
        std::array<asio::const_buffer, 3> pieces{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
        co_await asio::async_write(client, pieces, asio::use_awaitable);
        std::array<unsigned char, 5> head{};
        co_await asio::async_read(server.next_layer(), asio::buffer(head), asio::use_awaitable);
        EXPECT_EQ(head[0], 23);  // application data
        EXPECT_EQ((head[3] << 8) | head[4], 30 + 1 + 16);
    });
}

// ---------------------------------------------------------------------------
// Through an HTTP proxy.

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 4096> b;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(b), kAwait);
        if (ec) {
            error_code ig;
            to.shutdown(tcp::socket::shutdown_send, ig);
            co_return;
        }
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(b.data(), n), kAwait);
        if (wec) co_return;
    }
}

// A CONNECT proxy that sends every tunnel to `target`, whatever name was asked for.
asio::awaitable<void> connectProxy(tcp::acceptor& acc, tcp::endpoint target, std::string& head, int answer) {
    auto [aec, client] = co_await acc.async_accept(kAwait);
    if (aec) co_return;
    std::string buf;
    auto [rec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(buf), "\r\n\r\n", kAwait);
    if (rec) co_return;
    head = buf.substr(0, n);
    if (answer != 200) {
        std::string_view res = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(res), kAwait);
        co_return;
    }
    tcp::socket up(co_await asio::this_coro::executor);
    co_await up.async_connect(target, asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                               asio::use_awaitable);
    co_await (pump(client, up) && pump(up, client));
}

ProxyEnv proxyEnvFor(const tcp::acceptor& proxy) {
    std::string p = fmt::format("http://user:secret@127.0.0.1:{}", portOf(proxy));
    return ProxyEnv{p, p, ""};
}

TEST(Proxy, WebSocketThroughConnect) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acc = listenLoopback(ex);
        auto proxyAcc = listenLoopback(ex);
        PeerLog log;
        std::string head;
        spawnPeer(ex, recordingPeer(acc, log, 1));
        spawnPeer(ex, connectProxy(proxyAcc, acc.local_endpoint(), head, 200));
        auto opts = testOptions();
        opts.proxy = proxyEnvFor(proxyAcc);
        // The name is never looked up here: only the proxy sees it.
        auto r = co_await dial(base::Context(), "ws://tunnel.test/_halvarin/tunnel", opts);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            co_return;
        }
        EXPECT_FALSE(co_await writeText(*r->ws, "through the proxy"));
        auto [data, ec] = co_await readAll(*r->ws, 4096);
        EXPECT_EQ(data, "from server");
        EXPECT_THAT(head, StartsWith("CONNECT tunnel.test:80 HTTP/1.1\r\n"));
        EXPECT_THAT(head, HasSubstr("\r\nHost: tunnel.test:80\r\n"));
        EXPECT_THAT(head, HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
        EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: halvarin/9.9.9\r\n"));
        EXPECT_EQ(log.messages, std::vector<std::string>{"through the proxy"});
        EXPECT_EQ(log.req[http::field::host], "tunnel.test");
    });
}

TEST(Proxy, TlsThroughConnectSendsTheNameAsSNI) {
    auto cert = wstest::makeSelfSignedCert("DNS:tunnel.test");
    runCo([&cert]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TlsServer srv(ex, cert);
        auto proxyAcc = listenLoopback(ex);
        std::shared_ptr<WebSocket> server;
        Signal ready(ex);
        std::string head;
        spawnPeer(ex, tlsPeer(srv, server, ready));
        spawnPeer(ex, connectProxy(proxyAcc, srv.acc.local_endpoint(), head, 200));
        auto opts = testOptions();
        opts.proxy = proxyEnvFor(proxyAcc);
        opts.rootCAsPEM = cert.certPem;
        auto r = co_await dial(base::Context(), "wss://tunnel.test/_halvarin/tunnel", opts);
        co_await ready.wait();
        if (!r || !server) {
            ADD_FAILURE() << (r ? "server side failed" : r.error().text());
            co_return;
        }
        EXPECT_THAT(head, StartsWith("CONNECT tunnel.test:443 HTTP/1.1\r\n"));
        EXPECT_EQ(server->tlsState()->serverName(), "tunnel.test");
        co_await exchange(*r->ws, *server);
    });
}

TEST(Proxy, RefusedConnectIsAConnectError) {
    runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto proxyAcc = listenLoopback(ex);
        std::string head;
        spawnPeer(ex, connectProxy(proxyAcc, proxyAcc.local_endpoint(), head, 407));
        auto opts = testOptions();
        opts.proxy = proxyEnvFor(proxyAcc);
        auto r = co_await dial(base::Context(), "ws://tunnel.test/t", opts);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().text(),
                      "connect to ws://tunnel.test/t: proxyconnect: proxy answered 407 Proxy Authentication Required");
        }
    });
}

// ---------------------------------------------------------------------------
// How a TLS read ends: what the peer sent before it left always arrives
// first, whole, and then the way it left decides the read's end, for this
// read and every one after it.

enum class PeerLeaves { CloseNotify, ClosesTcp, Resets };

struct TlsEndCase {
    PeerLeaves how;
    error_code want;
};

class TlsReadEnd : public ::testing::TestWithParam<TlsEndCase> {};

TEST_P(TlsReadEnd, DataFirstThenTheEnd) {
    const TlsEndCase c = GetParam();
    auto cert = wstest::makeSelfSignedCert("IP:127.0.0.1");
    // More than one read of the socket and one record, ending mid-record.
    const std::string data = randomBytes(3 * TlsStream::kReadChunk + 5000, 7);
    runCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TlsServer srv(ex, cert);
        ssl::context cctx(ssl::context::tls_client);
        auto [client, server] = co_await tlsStreams(srv, cctx);
        co_await asio::async_write(server, asio::buffer(data), asio::use_awaitable);
        // (No co_await inside a switch: g++ 12 resumes it wrongly.)
        if (c.how == PeerLeaves::CloseNotify) co_await server.async_shutdown(asio::use_awaitable);
        // Linger 0: the close sends RST.
        if (c.how == PeerLeaves::Resets) server.next_layer().set_option(asio::socket_base::linger(true, 0));
        server.next_layer().close();
        std::string got;
        std::vector<char> buf(10000);
        error_code end;
        for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
            got.append(buf.data(), n);
            if (ec) {
                EXPECT_EQ(n, 0u);
                end = ec;
                break;
            }
        }
        if (c.how != PeerLeaves::Resets) {
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data);
        } else {
            // A reset may overtake what was still in flight; what came is intact.
            EXPECT_TRUE(data.starts_with(got));
        }
        EXPECT_EQ(end, c.want) << end.message();
        // The end stays: a further read gets it again.
        auto [again, n] = co_await client.async_read_some(asio::buffer(buf), kAwait);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(again, c.want) << again.message();
    });
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsReadEnd,
                         ::testing::Values(TlsEndCase{PeerLeaves::CloseNotify, asio::error::eof},
                                           TlsEndCase{PeerLeaves::ClosesTcp, ssl::error::stream_truncated},
                                           TlsEndCase{PeerLeaves::Resets, asio::error::connection_reset}),
                         [](const auto& info) {
                             switch (info.param.how) {
                                 case PeerLeaves::CloseNotify: return "CloseNotify";
                                 case PeerLeaves::ClosesTcp: return "ClosesTcp";
                                 case PeerLeaves::Resets: return "Resets";
                             }
                             return "?";
                         });

}  // namespace
}  // namespace halvarin::wsock
