#pragma once
// The reliable, ordered byte stream that the multiplexer runs over: a
// WebSocket turned into bytes, or a plain TCP or in-memory stream in tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <tuple>

namespace halvarin::base {

/// One bidirectional byte stream. One reader and one writer may run at the
/// same time; each operation runs on executor().
class ByteStream {
public:
    virtual ~ByteStream() = default;
    /// Reads at least one byte; a clean end of stream gives (asio::error::eof, 0).
    virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
        boost::asio::mutable_buffer buf) = 0;
    /// Writes all the buffers as one unit (one WebSocket message where the stream has messages).
    virtual boost::asio::awaitable<boost::system::error_code> write(
        std::span<const boost::asio::const_buffer> bufs) = 0;
    /// Closes the stream politely where the transport has a closing handshake, then the connection.
    virtual boost::asio::awaitable<void> close() = 0;
    /// Closes the connection at once; pending operations fail. Safe from any thread.
    virtual void abort() = 0;
    virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace halvarin::base
