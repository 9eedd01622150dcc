// A WebSocket through an HTTP tunnel: Beast's client on the public side, a
// Beast echo server as the local app.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "fixture.h"

namespace halvarin::agent::fwdtest {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The app accepts exactly one connection and echoes WebSocket messages until a read or write
// fails, which happens once the client closes.
TEST(HTTPForwarding, WebSocketEchoIsLoggedOnceAt101) {
    asio::io_context appIo;
    tcp::acceptor acc(appIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto appPort = acc.local_endpoint().port();
    Tunnels tn;
    tn.start({named("http", "127.0.0.1:" + std::to_string(appPort), "wsecho")});
    std::thread app([&] {
        tcp::socket s(appIo);
        acc.accept(s);
        websocket::stream<tcp::socket> ws(std::move(s));
        beast::error_code ec;
        ws.accept(ec);
        if (ec) return;
        for (;;) {
            beast::flat_buffer b;
            ws.read(b, ec);
            if (ec) break;
            // Sends each reply as text or binary to match the message just read.
            ws.text(ws.got_text());
            ws.write(b.data(), ec);
            if (ec) break;
        }
    });

    auto pub = tn.http("wsecho");
    {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), pub.port));
        ws.handshake(pub.hostport, "/chat");
        // The upgrade is logged when it happens, not when the socket closes.
        ASSERT_TRUE(tn.waitRequests(1));
        // The record must exist before any message is exchanged; the 200000-byte message then
        // checks that a large frame passes both ways intact.
        for (std::string msg : {std::string("hello"), std::string(200000, 'w'), std::string("bye")}) {
            ws.write(asio::buffer(msg));
            beast::flat_buffer b;
            ws.read(b);
            EXPECT_EQ(beast::buffers_to_string(b.data()), msg);
        }
        ws.close(websocket::close_code::normal);
    }
    app.join();
    EXPECT_TRUE(tn.waitConnsClosed());
    auto reqs = tn.requests();
    // One record for the whole connection, carrying the handshake's method, path and 101 status.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Status, 101);
    EXPECT_EQ(reqs[0].Path, "/chat");
    EXPECT_EQ(reqs[0].Method, "GET");
}

}  // namespace
}  // namespace halvarin::agent::fwdtest
