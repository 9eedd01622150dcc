#pragma once
// Pieces shared by the fuzz targets that read from the network: a byte
// stream fed from the fuzz input (the tests' in-memory stream), a raw
// loopback peer that answers with the fuzz input, and a bounded run of an
// io_context that reports a hang.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "httpd/stream.h"
#include "../support/feed_stream.h"

namespace fuzznet {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

/// Runs io until it has no work left; a run that still has work after
/// `limit` is a hang (nothing here waits on a timer that long), so it aborts.
inline void runToEnd(asio::io_context& io, std::chrono::seconds limit = std::chrono::seconds(20)) {
    io.restart();
    io.run_for(limit);
    if (!io.stopped()) {
        std::fprintf(stderr, "fuzz: the exchange did not finish within %lld s\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
}

/// A client connection made of the fuzz input: reads hand out the input in
/// pieces of at most `split` bytes and then end with eof; everything written
/// is collected in the sink given.
using FeedStream = halvarin::testsupport::FeedStream;

/// Writes `data` to `sock` in pieces of at most `split` bytes.
inline asio::awaitable<error_code> writeInPieces(tcp::socket& sock, std::string_view data, std::size_t split) {
    split = std::max<std::size_t>(split, 1);
    for (std::size_t off = 0; off < data.size(); off += split) {
        auto piece = data.substr(off, split);
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(piece.data(), piece.size()), kAwait);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

/// Reads from `sock` until a blank line ends a message head; what was read.
inline asio::awaitable<std::string> readHead(tcp::socket& sock) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 256 * 1024) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kAwait);
        got.append(buf, n);
        if (ec) break;
    }
    co_return got;
}

/// Reads and drops everything until the peer closes or the read fails.
inline asio::awaitable<void> drain(tcp::socket& sock) {
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kAwait);
        if (ec) co_return;
    }
}

/// A listening socket on 127.0.0.1 at a free port.
inline tcp::acceptor loopbackListener(asio::io_context& io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acc;
}

}  // namespace fuzznet
