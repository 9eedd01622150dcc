// The plain TCP ByteStream that loopback tests, the interop peer and the
// benchmarks run the multiplexer over.

#include "mux/tcp_byte_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>

#include "support/run.h"

namespace halvarin::mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Connects two loopback sockets, writes two buffers from one end and closes it, then reads at the
// other end two bytes at a time until a read reports an error.
TEST(TcpByteStream, CarriesBytesAndEnds) {
    testsupport::runCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system choose a free port, and local_endpoint() then tells the client
        // which one was picked.
        tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
        tcp::socket client(ex);
        // The && operator runs accept and connect together and yields the accepted socket once
        // both finish. Awaiting accept before connect has started would never complete.
        tcp::socket accepted = co_await (acc.async_accept(asio::use_awaitable) &&
                                         client.async_connect(acc.local_endpoint(), asio::use_awaitable));
        TcpByteStream s(std::move(accepted));
        TcpByteStream c(std::move(client));
        std::string a = "abc", b = "def";
        std::array<asio::const_buffer, 2> two{asio::buffer(a), asio::buffer(b)};
        EXPECT_FALSE(co_await s.write(two));
        co_await s.close();
        std::string got;
        boost::system::error_code ec;
        for (;;) {
            std::array<char, 2> chunk{};
            // A read can return bytes together with the error, so the bytes are appended before
            // the error check. The six bytes, read two at a time, take at least three reads before
            // eof arrives.
            auto [e, n] = co_await c.readSome(asio::buffer(chunk));
            got.append(chunk.data(), n);
            if (e) {
                ec = e;
                break;
            }
        }
        EXPECT_EQ(got, "abcdef");
        EXPECT_EQ(ec, asio::error::eof);
    });
}

}  // namespace
}  // namespace halvarin::mux
