// Beast speaks HTTP directly on multiplexer streams, as the agent's HTTP
// tunnels and the server's public side do.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "mux/session.h"
#include "mux/tcp_byte_stream.h"

using namespace halvarin::mux;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Stream must meet Beast's async stream requirements, or http::async_read and async_write would
// not compile against it.
static_assert(boost::beast::is_async_stream<Stream>::value);

TEST(MuxBeast, HTTPRequestAndResponseOverAStream) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [](bool& done) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Port 0 lets the system pick a free loopback port. The acceptor then reports it for
            // the connect.
            tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
            tcp::socket c(ex);
            co_await c.async_connect(acc.local_endpoint(), use_awaitable);
            auto s = co_await acc.async_accept(use_awaitable);
            // Two sessions run over one TCP connection: a client session on the connecting side
            // and a server session on the accepted side.
            auto client = std::move(*Session::start(Role::Client, std::make_unique<TcpByteStream>(std::move(c))));
            auto server = std::move(*Session::start(Role::Server, std::make_unique<TcpByteStream>(std::move(s))));

            // The server opens the stream (a public connection) and is the HTTP client.
            Stream up = co_await server.async_open(use_awaitable);
            Stream down = co_await client.async_accept(use_awaitable);
            // The accepted stream is served by a separate coroutine. This side can then write the
            // request and read the reply concurrently with it.
            asio::co_spawn(
                ex,
                [](Stream st) -> awaitable<void> {
                    boost::beast::flat_buffer buf;
                    http::request<http::string_body> req;
                    co_await http::async_read(st, buf, req, use_awaitable);
                    http::response<http::string_body> res{http::status::ok, 11};
                    res.set(http::field::content_type, "text/plain");
                    // A 100000-byte body followed by the target. The reply is far larger than the
                    // request, and its tail proves the target arrived intact.
                    res.body() = std::string(100000, 'z') + std::string(req.target());
                    res.prepare_payload();
                    co_await http::async_write(st, res, use_awaitable);
                    st.close();
                }(down),
                asio::detached);

            http::request<http::string_body> req{http::verb::post, "/hello?x=1", 11};
            req.set(http::field::host, "web.localhost");
            req.body() = "ping";
            req.prepare_payload();
            co_await http::async_write(up, req, use_awaitable);
            boost::beast::flat_buffer buf;
            http::response<http::string_body> res;
            co_await http::async_read(up, buf, res, use_awaitable);
            EXPECT_EQ(res.result_int(), 200);
            // 100000 filler bytes plus the 10 characters of "/hello?x=1".
            EXPECT_EQ(res.body().size(), 100000u + 10u);
            EXPECT_EQ(res.body().substr(100000), "/hello?x=1");
            done = true;
        }(done),
        [](std::exception_ptr e) {
            // Rethrowing makes a failure inside the coroutine surface from io.run_for instead of
            // being lost.
            if (e) std::rethrow_exception(e);
        });
    // The run is capped at 20 seconds. done shows whether the exchange actually finished.
    io.run_for(20s);
    EXPECT_TRUE(done);
}
