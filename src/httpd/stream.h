#pragma once
// The byte stream the HTTP layer runs on, with the type erased: a TCP socket,
// a TLS stream, a multiplexer stream or anything else that reads and writes
// like an Asio stream.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace halvarin::httpd {

/// Completion handler of reads and writes.
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

/// A connected byte stream. Operations run on executor(); at most one read
/// and one write are pending at a time. A handler's cancellation slot is
/// honoured where the underlying stream supports per-operation cancellation.
class Stream {
public:
    virtual ~Stream() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    /// Reads at least one byte; a clean end gives asio::error::eof.
    virtual void asyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) = 0;
    /// Writes at least one byte of bufs; the span must stay valid until completion.
    virtual void asyncWriteSome(std::span<const boost::asio::const_buffer> bufs, IoHandler h) = 0;
    /// Whether asyncWaitRead works: a reader can then wait for bytes without
    /// holding a buffer, and skips the read that would only find none yet.
    virtual bool canWaitRead() const { return false; }
    /// Completes (with 0 bytes) once a read would find data, the end or an error.
    virtual void asyncWaitRead(IoHandler h) { (void)h; }
    /// Whether a wait costs no more than a pending read: true where the stream
    /// buffers what arrives itself (a multiplexer stream). On a socket each wait
    /// re-registers it with the reactor (one epoll_ctl, and a spurious write
    /// readiness with it), so a reader that expects bytes soon reads instead.
    virtual bool waitReadIsFree() const { return false; }
    /// Reads what is there now without waiting: the bytes read, or the end or
    /// an error as a read reports them; 0 and would_block when a read would
    /// have to wait, or where the stream cannot read without waiting.
    virtual std::size_t tryReadSome(boost::asio::mutable_buffer buf, boost::system::error_code& ec) {
        (void)buf;
        ec = boost::asio::error::would_block;
        return 0;
    }
    /// Writes what the stream takes now without waiting: the bytes written, or
    /// an error; 0 and would_block when a write would have to wait, or where the
    /// stream cannot write without waiting.
    virtual std::size_t tryWriteSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) {
        (void)bufs;
        ec = boost::asio::error::would_block;
        return 0;
    }
    /// Ends the sending direction (half-close) where the stream has one.
    virtual void shutdownSend() {}
    /// Closes the stream at once; pending operations complete with an error. Idempotent.
    virtual void close() = 0;
};

namespace detail {
template <class S>
concept HasCloseEc = requires(S& s, boost::system::error_code& ec) { s.close(ec); };
template <class S>
concept HasClose = requires(S& s) { s.close(); };
template <class S>
concept HasShutdownSend = requires(S& s, boost::system::error_code& ec) {
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
};
template <class S>
concept HasCloseWrite = requires(S& s) { s.closeWrite(); };
template <class S>
concept HasAbort = requires(S& s) { s.abort(); };
template <class S>
concept HasWaitRead = requires(S& s) {
    s.async_wait(boost::asio::socket_base::wait_read, [](boost::system::error_code) {});
};
template <class S>
concept HasWaitReadSome = requires(S& s) {
    s.async_wait_read([](boost::system::error_code, std::size_t) {});
};
template <class S>
concept HasTryReadSome = requires(S& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    { s.tryReadSome(b, ec) } -> std::convertible_to<std::size_t>;
};
template <class S>
concept IsTcpSocket = std::is_same_v<S, boost::asio::basic_stream_socket<boost::asio::ip::tcp, typename S::executor_type>>;
/// A read or write on a TCP socket that never waits (MSG_DONTWAIT), beside
/// Asio's own operations: for a caller with no operation of that direction pending.
std::size_t tcpTryRead(int fd, boost::asio::mutable_buffer buf, boost::system::error_code& ec);
std::size_t tcpTryWrite(int fd, std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec);
template <class S>
concept HasLowestLayer = requires(S& s, boost::system::error_code& ec) { s.lowest_layer().close(ec); };
}  // namespace detail

/// Adapts an Asio AsyncStream (async_read_some / async_write_some /
/// get_executor) to Stream. Closing uses the first of abort(), close(ec),
/// close() and lowest_layer().close(ec); a stream with abort() is taken to
/// half-close with close() (the multiplexer's streams).
template <class S>
class StreamAdapter final : public Stream {
public:
    explicit StreamAdapter(S s) : s_(std::move(s)) {}
    boost::asio::any_io_executor executor() override { return s_.get_executor(); }
    void asyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) override {
        s_.async_read_some(buf, std::move(h));
    }
    void asyncWriteSome(std::span<const boost::asio::const_buffer> bufs, IoHandler h) override {
        s_.async_write_some(bufs, std::move(h));
    }
    bool canWaitRead() const override { return detail::HasWaitRead<S> || detail::HasWaitReadSome<S>; }
    bool waitReadIsFree() const override { return detail::HasWaitReadSome<S>; }
    void asyncWaitRead(IoHandler h) override {
        if constexpr (detail::HasWaitReadSome<S>) {
            s_.async_wait_read(std::move(h));
        } else if constexpr (detail::HasWaitRead<S>) {
            s_.async_wait(boost::asio::socket_base::wait_read,
                          [h = std::move(h)](boost::system::error_code ec) mutable { std::move(h)(ec, std::size_t{0}); });
        } else {
            (void)h;
        }
    }
    std::size_t tryReadSome(boost::asio::mutable_buffer buf, boost::system::error_code& ec) override {
        if constexpr (detail::HasTryReadSome<S>) {
            return s_.tryReadSome(buf, ec);
        } else if constexpr (detail::IsTcpSocket<S>) {
            return detail::tcpTryRead(s_.native_handle(), buf, ec);
        } else {
            return Stream::tryReadSome(buf, ec);
        }
    }
    std::size_t tryWriteSome(std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) override {
        if constexpr (detail::IsTcpSocket<S>) {
            return detail::tcpTryWrite(s_.native_handle(), bufs, ec);
        } else {
            return Stream::tryWriteSome(bufs, ec);
        }
    }
    void shutdownSend() override {
        if constexpr (detail::HasShutdownSend<S>) {
            boost::system::error_code ec;
            s_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        } else if constexpr (detail::HasCloseWrite<S>) {
            s_.closeWrite();
        } else if constexpr (detail::HasAbort<S> && detail::HasClose<S>) {
            s_.close();  // a stream with abort() half-closes with close()
        }
    }
    void close() override {
        if constexpr (detail::HasAbort<S>) {
            s_.abort();
        } else if constexpr (detail::HasCloseEc<S>) {
            boost::system::error_code ec;
            s_.close(ec);
        } else if constexpr (detail::HasClose<S>) {
            s_.close();
        } else {
            // A layered stream such as TLS: closing the socket beneath ends it.
            static_assert(detail::HasLowestLayer<S>, "the stream needs close(), close(ec) or lowest_layer()");
            boost::system::error_code ec;
            s_.lowest_layer().close(ec);
        }
    }
    /// The adapted stream.
    S& next() { return s_; }

private:
    S s_;
};

/// Wraps s (moved in) as a Stream.
template <class S>
std::unique_ptr<Stream> makeStream(S s) {
    return std::make_unique<StreamAdapter<S>>(std::move(s));
}

}  // namespace halvarin::httpd
