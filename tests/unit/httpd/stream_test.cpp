// The TCP socket as a Stream: reads and writes that never wait, beside
// Asio's own operations on the same socket.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "httpd/stream.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct SocketPair {
    asio::io_context io;
    tcp::socket ours{io}, peer{io};
    SocketPair() {
        tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
        ours.connect(acc.local_endpoint());
        peer = acc.accept();
    }
};

TEST(TcpStream, TryReadTakesWhatIsThereAndSaysWhenItWouldWait) {
    SocketPair p;
    auto& peer = p.peer;
    auto s = halvarin::httpd::makeStream(std::move(p.ours));
    auto& sock = static_cast<halvarin::httpd::StreamAdapter<tcp::socket>&>(*s).next();
    std::array<char, 4> buf{};
    error_code ec;

    EXPECT_EQ(s->tryReadSome(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);

    asio::write(peer, asio::buffer(std::string("hello")));
    sock.wait(tcp::socket::wait_read);
    std::string got;
    for (;;) {
        std::size_t n = s->tryReadSome(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf.data(), n);  // at most the buffer's size at a time
    }
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(got, "hello");

    // An Asio read on the same socket goes on where the tries stopped.
    asio::write(peer, asio::buffer(std::string("xyz")));
    std::array<char, 3> three{};
    asio::read(sock, asio::buffer(three));
    EXPECT_EQ(std::string(three.data(), 3), "xyz");

    peer.shutdown(tcp::socket::shutdown_send);
    sock.wait(tcp::socket::wait_read);
    EXPECT_EQ(s->tryReadSome(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(TcpStream, TryWriteSendsPiecesInOrderUntilTheSocketIsFull) {
    SocketPair p;
    auto& peer = p.peer;
    auto s = halvarin::httpd::makeStream(std::move(p.ours));
    error_code ec;

    const std::array<asio::const_buffer, 4> pieces = {asio::buffer("GET ", 4), asio::const_buffer(),
                                                      asio::buffer("/ ", 2), asio::buffer("HTTP/1.1", 8)};
    EXPECT_EQ(s->tryWriteSome(pieces, ec), 14u);
    EXPECT_FALSE(ec);
    std::string got(14, '\0');
    asio::read(peer, asio::buffer(got));
    EXPECT_EQ(got, "GET / HTTP/1.1");

    // The peer reads nothing more: the socket's buffers fill and a try says so
    // instead of waiting.
    std::string chunk(64 * 1024, 'x');
    const std::array<asio::const_buffer, 1> one = {asio::buffer(chunk)};
    std::size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
        std::size_t n = s->tryWriteSome(one, ec);
        total += n;
        if (ec) break;
        EXPECT_GT(n, 0u);
    }
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_GT(total, 0u);

    // The peer gets every byte that was taken.
    std::string in(total, '\0');
    asio::read(peer, asio::buffer(in));
    EXPECT_EQ(in.find_first_not_of('x'), std::string::npos);
}

}  // namespace
