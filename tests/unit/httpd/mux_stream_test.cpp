/*
 * Sends HTTP requests through a multiplexed session to check the path a tunnel agent serves them
 * on. Two sessions start on the two ends of a loopback TCP pair. The client-role side accepts a
 * stream and hands it to an httpd::Server, whose handler forwards each request through a reverse
 * proxy to a local TestServer. The test writes three keep-alive requests on one stream, the last
 * with an upload split into separate writes, and reads each answer with readResponse. It then
 * closes the stream and waits until serveConnection has returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>

#include "httpd/proxy.h"
#include "mux/session.h"
#include "mux/tcp_byte_stream.h"
#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
using httpd::Request;
using httpd::ResponseWriter;

namespace {
// Completion token that yields (error_code, result) tuples instead of throwing, so a failed accept
// or open can be checked by hand.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads one response with a Content-Length from a multiplexer stream.
asio::awaitable<std::string> readResponse(mux::Stream& st, std::string& buf) {
    // n is the length of the head up to and including the blank line; the dynamic buffer may
    // already hold body bytes past it, or bytes left from the previous answer, which is why buf is
    // owned by the caller and kept between calls.
    auto n = co_await asio::async_read_until(st, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    auto cl = buf.find("Content-Length: ");
    // The offset of 16 is the length of "Content-Length: "; stoul stops at the CR after the
    // digits.
    std::size_t len = std::stoul(buf.substr(cl + 16));
    // Reads only what is still missing: with a 100-byte head, a 40-byte body and 120 bytes already
    // buffered, 20 more are read.
    if (buf.size() < n + len)
        co_await asio::async_read(st, asio::dynamic_buffer(buf), asio::transfer_exactly(n + len - buf.size()),
                                  asio::use_awaitable);
    // Bytes past this answer stay in buf for the next call.
    std::string out = buf.substr(0, n + len);
    buf.erase(0, n + len);
    co_return out;
}
}  // namespace

// The agent's road: a stream the tunnel server opens, served by the HTTP
// server, forwarded by the proxy to the local server.
TEST(Server, ServesKeptAliveRequestsOnMultiplexerStreams) {
    Loop loop;
    // The local upstream drains the whole body, stopping on any error including EOF, then echoes
    // the target, the peer address cut to its first nine characters (the loopback IP without its
    // port), the forwarded header, and the body's size and hash, so every request's trip through
    // the proxy can be checked.
    TestServer local(loop, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string body;
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            body.append(buf, n);
            if (ec) break;
        }
        co_await w.write("local " + r.target + " from " + r.remoteAddr.substr(0, 9) + " via " +
                         std::string(r.header.get("X-Forwarded-For")) + " body " + std::to_string(body.size()) + ":" +
                         std::to_string(std::hash<std::string>{}(body)));
    });
    httpd::ReverseProxyOptions o;
    o.transport = std::make_shared<httpd::Transport>();
    // Sends every request to the local server and copies each incoming X-Forwarded-For value; a
    // request without one leaves "via" followed by nothing in the answer.
    o.rewrite = [addr = local.addr()](httpd::ProxyRequest& out, const Request& in) {
        out.host = addr;
        in.header.forEach("X-Forwarded-For", [&](std::string_view v) { out.header.add("X-Forwarded-For", v); });
    };
    // Set only for /first; a second set_value would throw, so only one request may use that
    // target.
    std::promise<std::string> peerSeen;
    // The server is built on the loop thread; its handler records the peer it was given and then
    // delegates to the proxy.
    auto agentServer = loop.run([&] {
        return std::make_unique<httpd::Server>(
            loop.ex(), [&, proxy = httpd::newReverseProxy(std::move(o))](ResponseWriter& w, Request& r) {
                if (r.target == "/first") peerSeen.set_value(r.remoteAddr);
                return proxy(w, r);
            });
    });

    auto answers = loop.await([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system choose; b connects and a becomes the accepted end.
        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket a(ex), b(ex);
        co_await b.async_connect(acc.local_endpoint(), asio::use_awaitable);
        a = co_await acc.async_accept(asio::use_awaitable);
        // The tunnel side opens streams and the agent side accepts them, so the two roles must
        // differ.
        auto tunnelSide = mux::Session::start(mux::Role::Server, std::make_shared<mux::TcpByteStream>(std::move(a)));
        auto agentSide = mux::Session::start(mux::Role::Client, std::make_shared<mux::TcpByteStream>(std::move(b)));
        std::promise<void> served;
        // Runs concurrently with async_open below; served is set even when accept fails, so the
        // wait further down always ends.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                auto [ec, st] = co_await agentSide->async_accept(kTuple);
                // This fixed address is what the handler sees as remoteAddr, while the local
                // server sees the proxy's own loopback peer.
                if (!ec) co_await agentServer->serveConnection(std::move(st), "198.51.100.7:4000");
                served.set_value();
            },
            asio::detached);
        auto [oec, st] = co_await tunnelSide->async_open(kTuple);
        std::vector<std::string> out;
        std::string buf;
        co_await asio::async_write(
            st, asio::buffer(std::string_view("GET /first HTTP/1.1\r\nHost: pub\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n")),
            asio::use_awaitable);
        out.push_back(co_await readResponse(st, buf));
        co_await asio::async_write(st, asio::buffer(std::string_view("GET /second?a=1;b=2 HTTP/1.1\r\nHost: pub\r\n\r\n")),
                                   asio::use_awaitable);
        out.push_back(co_await readResponse(st, buf));
        // An upload whose body comes in frames of its own after the head's.
        co_await asio::async_write(st, asio::buffer(std::string_view("POST /third HTTP/1.1\r\nHost: pub\r\nContent-Length: 5000\r\n\r\n")),
                                   asio::use_awaitable);
        // Sent in writes of 3000 and 2000 bytes, so the body arrives after the head and in pieces.
        const std::string upload = std::string(3000, 'u') + std::string(2000, 'v');
        co_await asio::async_write(st, asio::buffer(upload.substr(0, 3000)), asio::use_awaitable);
        co_await asio::async_write(st, asio::buffer(upload.substr(3000)), asio::use_awaitable);
        out.push_back(co_await readResponse(st, buf));
        st.close();  // the public client is done: FIN ends the served connection
        auto done = served.get_future();
        asio::steady_timer wait(ex);
        // Polls the future without blocking, at most 2000 times 1 ms apart, because blocking here
        // would stall the executor that serveConnection needs in order to finish.
        for (int i = 0; i < 2000 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
            wait.expires_after(std::chrono::milliseconds(1));
            co_await wait.async_wait(kTuple);
        }
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        // Both sessions are torn down before the coroutine returns.
        tunnelSide->abort();
        agentSide->abort();
        co_return out;
    }());
    ASSERT_EQ(answers.size(), 3u);
    // The "\r\n\r\n" prefix anchors each match to the start of the body.
    EXPECT_NE(answers[0].find("\r\n\r\nlocal /first from 127.0.0.1 via 198.51.100.7"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("\r\n\r\nlocal /second?a=1;b=2 from 127.0.0.1 via "), std::string::npos) << answers[1];
    const std::string upload = std::string(3000, 'u') + std::string(2000, 'v');
    // Two spaces after "via" because this request had no X-Forwarded-For; the size and hash show
    // that all 5000 bytes arrived once and in order.
    EXPECT_NE(answers[2].find("\r\n\r\nlocal /third from 127.0.0.1 via  body 5000:" +
                              std::to_string(std::hash<std::string>{}(upload))),
              std::string::npos)
        << answers[2];
    EXPECT_EQ(peerSeen.get_future().get(), "198.51.100.7:4000");
    // Once the stream has been closed, the server should have no live connections left.
    EXPECT_EQ(loop.run([&] { return agentServer->connections(); }), 0u);
    // The server is destroyed on the loop thread.
    loop.run([&] {
        agentServer.reset();
        return 0;
    });
}
