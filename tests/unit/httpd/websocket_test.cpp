/*
 * Runs a Beast WebSocket echo server on a loopback port as the local app, points a reverse proxy
 * at it, and drives a Beast client through the proxy. The app thread reads the upgrade request
 * itself, stores its Upgrade field and publishes it through the atomic pointer, then accepts and
 * echoes each message with the frame type it received. The test thread checks the 101 answer, the
 * app's decorated header, a text and a large binary round trip, and that closing leaves the proxy
 * with no connections.
 */
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

#include "httpd/proxy.h"
#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

TEST(Proxy, WebSocketUpgradePassesThroughAndEchoes) {
    // A plain Beast WebSocket echo server as the local app.
    asio::io_context upIo;
    tcp::acceptor acc(upIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto upPort = acc.local_endpoint().port();
    // Published only after upgradeHeader is written, so a non-null load on the test thread means
    // the string is complete and safe to read.
    std::atomic<std::string*> seenUpgrade{nullptr};
    std::string upgradeHeader;
    std::thread app([&] {
        tcp::socket s(upIo);
        acc.accept(s);
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set("X-App", "echo");
        }));
        beast::http::request<beast::http::empty_body> req;
        beast::flat_buffer hb;
        // Reading the request from the raw socket before accept(req) lets the app see the Upgrade
        // field the proxy forwarded; accept then answers 101 with the decorator's X-App header.
        beast::http::read(ws.next_layer(), hb, req);
        upgradeHeader = std::string(req[beast::http::field::upgrade]);
        seenUpgrade = &upgradeHeader;
        ws.accept(req);
        for (;;) {
            beast::flat_buffer b;
            beast::error_code ec;
            ws.read(b, ec);
            if (ec) break;
            // Keeps the echoed frame's type equal to the received one, so the binary message comes
            // back flagged binary.
            ws.binary(ws.got_binary());
            ws.write(b.data(), ec);
            if (ec) break;
        }
    });

    Loop loop;
    auto transport = std::make_shared<httpd::Transport>();
    httpd::ReverseProxyOptions o;
    o.transport = transport;
    // Every request is sent on to the echo server's loopback port, whatever host the client named.
    o.rewrite = [upPort](httpd::ProxyRequest& out, const httpd::Request&) {
        out.host = "127.0.0.1:" + std::to_string(upPort);
    };
    TestServer proxy(loop, httpd::newReverseProxy(std::move(o)));

    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.port()));
    websocket::response_type res;
    ws.handshake(res, "public.example", "/socket?room=1");
    EXPECT_EQ(res.result_int(), 101);
    EXPECT_EQ(res["X-App"], "echo");
    ASSERT_NE(seenUpgrade.load(), nullptr);
    EXPECT_EQ(*seenUpgrade.load(), "websocket");

    ws.text(true);
    ws.write(asio::buffer(std::string_view("hello")));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "hello");

    // 200000 bytes of one value, checked byte for byte after the echo, so a large binary message
    // must cross the proxy unchanged.
    std::string big(200000, '\x7f');
    ws.binary(true);
    ws.write(asio::buffer(big));
    beast::flat_buffer b2;
    ws.read(b2);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(b2.data()), big);

    // close() waits for the app's answering close frame, which has to come back through the splice.
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
    app.join();
    // The proxy's server must count no connections once both ends of the WebSocket have closed.
    EXPECT_EQ(loop.run([&] { return proxy.server().connections(); }), 0u);
}
