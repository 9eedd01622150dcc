#pragma once
// A ByteStream over a plain TCP socket: loopback tests, the interop peer and
// the benchmarks run the multiplexer over it.

#include <boost/asio/ip/tcp.hpp>

#include <mutex>

#include "base/byte_stream.h"

namespace halvarin::mux {

/// ByteStream over a connected TCP socket (TCP_NODELAY is set). close() shuts the
/// connection down and closes it; abort() shuts it down from any thread.
class TcpByteStream final : public base::ByteStream {
public:
    explicit TcpByteStream(boost::asio::ip::tcp::socket socket);

    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
        boost::asio::mutable_buffer buf) override;
    boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> bufs) override;
    boost::asio::awaitable<void> close() override;
    void abort() override;
    boost::asio::any_io_executor executor() override;

private:
    boost::asio::ip::tcp::socket sock_;
    std::mutex mu_;  // orders abort() from other threads against close()
    bool closed_ = false;
};

}  // namespace halvarin::mux
