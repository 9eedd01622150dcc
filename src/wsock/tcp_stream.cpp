#include "wsock/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace halvarin::wsock {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void tuneSocket(tcp::socket& sock, std::chrono::seconds keepAlive) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (keepAlive.count() <= 0) return;
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = static_cast<int>(keepAlive.count());
    int fd = sock.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

namespace {

class TcpByteStream final : public base::ByteStream, public std::enable_shared_from_this<TcpByteStream> {
public:
    explicit TcpByteStream(tcp::socket sock) : sock_(std::move(sock)) { tuneSocket(sock_); }

    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buf) override {
        auto self = shared_from_this();
        co_return co_await sock_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
        auto self = shared_from_this();
        auto [ec, n] = co_await asio::async_write(sock_, bufs, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<void> close() override {
        auto self = shared_from_this();
        error_code ec;
        sock_.close(ec);
        co_return;
    }

    void abort() override {
        asio::post(sock_.get_executor(), [w = weak_from_this()] {
            if (auto s = w.lock()) {
                error_code ec;
                s->sock_.close(ec);
            }
        });
    }

    asio::any_io_executor executor() override { return sock_.get_executor(); }

private:
    tcp::socket sock_;
};

}  // namespace

std::shared_ptr<base::ByteStream> makeTcpByteStream(tcp::socket sock) {
    return std::make_shared<TcpByteStream>(std::move(sock));
}

}  // namespace halvarin::wsock
