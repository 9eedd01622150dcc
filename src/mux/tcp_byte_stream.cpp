/*
 * Adapts a connected TCP socket to the ByteStream coroutine interface. Reads return what one
 * read_some gets, and writes finish only after every buffer is sent. close and abort share the
 * closed_ flag under mu_, so abort does nothing once close has run.
 */
#include "mux/tcp_byte_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

namespace halvarin::mux {

namespace asio = boost::asio;
using boost::system::error_code;

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : sock_(std::move(socket)) {
    error_code ec;
    // A failure to set TCP_NODELAY is ignored; the stream still works, only with Nagle batching.
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
}

asio::awaitable<std::tuple<error_code, std::size_t>> TcpByteStream::readSome(asio::mutable_buffer buf) {
    auto [ec, n] = co_await sock_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{ec, n};
}

asio::awaitable<error_code> TcpByteStream::write(std::span<const asio::const_buffer> bufs) {
    // async_write loops until all buffers are sent or an error occurs, so the byte count adds
    // nothing and is dropped.
    auto [ec, n] = co_await asio::async_write(sock_, bufs, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<void> TcpByteStream::close() {
    std::lock_guard lk(mu_);
    // A second close is a no-op; closed_ is read and set under mu_, the same lock abort takes.
    if (closed_) co_return;
    closed_ = true;
    error_code ec;
    // Shutdown and close errors are ignored, since the connection is being dropped either way.
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

void TcpByteStream::abort() {
    std::lock_guard lk(mu_);
    // shutdown(2) on the descriptor is safe next to operations running on
    // another thread and wakes them; the socket object itself is not touched.
    if (!closed_ && sock_.is_open()) ::shutdown(sock_.native_handle(), SHUT_RDWR);
}

asio::any_io_executor TcpByteStream::executor() { return sock_.get_executor(); }

}  // namespace halvarin::mux
