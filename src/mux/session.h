#pragma once
// The multiplexer session over a byte stream, and its streams.
//
// Session::start runs the protocol core (core.h) with three tasks on a strand
// of the byte stream's executor: one receive loop, one send loop and one timer
// loop. When that executor's io_context was made with a concurrency hint of 1
// (one thread runs it; see base::runsOnOneThread), the tasks run on it directly. A Stream is an Asio async stream (async_read_some / async_write_some
// with any completion token), so Beast and asio::async_read/async_write work
// on it directly. Every member of Session and Stream is safe to call from any
// thread; completions run on the handler's associated executor, else on the
// byte stream's executor. Per stream, one read and one write may be pending
// at a time.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/byte_stream.h"
#include "base/error.h"
#include "mux/config.h"
#include "mux/core.h"
#include "mux/errors.h"

namespace halvarin::mux {

class Stream;

namespace detail {
class SessionImpl;
class StreamIo;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using StreamHandler = boost::asio::any_completion_handler<void(boost::system::error_code, Stream)>;
using PingHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::chrono::nanoseconds)>;
using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// `direct`: the handler runs on the session's own io_context, without a strand
// (see runsOnSession), so its completion needs no hop through its executor.
void startRead(const std::shared_ptr<StreamIo>& io, const ReadBuffers& bufs, IoHandler h, bool direct);
void startWrite(const std::shared_ptr<StreamIo>& io, const WriteBuffers& bufs, IoHandler h, bool direct);
void startWaitRead(const std::shared_ptr<StreamIo>& io, IoHandler h, bool direct);
std::size_t tryRead(const std::shared_ptr<StreamIo>& io, const ReadBuffers& bufs, boost::system::error_code& ec);
void startOpen(const std::shared_ptr<SessionImpl>& s, StreamHandler h, bool direct);
void startAccept(const std::shared_ptr<SessionImpl>& s, StreamHandler h, bool direct);
void startPing(const std::shared_ptr<SessionImpl>& s, PingHandler h);
void startWaitEnded(const std::shared_ptr<SessionImpl>& s, WaitHandler h);
void startClose(const std::shared_ptr<SessionImpl>& s, WaitHandler h);

/// True when `hex` is a plain executor of the io_context the session runs on.
bool sameIoContext(const boost::asio::any_io_executor& hex, const SessionImpl* s);
const SessionImpl* sessionOf(const std::shared_ptr<StreamIo>& io);

/// Whether a handler's completion may be queued straight on the session's
/// io_context: asked before the handler is type-erased, when its executor can
/// still be read without building a type-erased copy of it.
template <class Handler>
bool runsOnSession(const Handler& h, const SessionImpl* s) {
    using Ex = boost::asio::associated_executor_t<Handler>;
    if constexpr (std::is_same_v<Ex, boost::asio::any_io_executor>) {
        return s && sameIoContext(boost::asio::get_associated_executor(h), s);
    } else {
        return false;
    }
}
}  // namespace detail

/// One multiplexed stream: a cheap, copyable handle. When the last copy goes, a
/// stream that was not closed is closed as a socket would be: FIN, or RST when
/// unread data is thrown away; the peer's later data is discarded.
/// Reads return buffered data, then end of stream (asio::error::eof) after the
/// peer's FIN. Errors: "connection reset" after RST, "stream closed" for writes
/// after our FIN, "i/o deadline reached" when a deadline passes, "session
/// shutdown" once the session has ended. A write's buffers are written straight
/// from the caller's memory (no copy); it completes when its frame has been
/// handed to the byte stream, with at most the send window's worth of bytes.
class Stream {
public:
    using executor_type = boost::asio::any_io_executor;

    Stream() = default;

    /// The byte stream's executor; default executor for completions.
    executor_type get_executor() const;

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [](auto h, std::shared_ptr<detail::StreamIo> io, ReadBuffers bufs) {
                bool direct = detail::runsOnSession(h, detail::sessionOf(io));
                detail::startRead(io, bufs, detail::IoHandler(std::move(h)), direct);
            },
            token, io_, ReadBuffers::from(buffers));
    }

    /// Completes with 0 bytes once a read would not wait: data is buffered, or
    /// the end or an error is there to report. Counts as the stream's one read.
    template <class ReadToken>
    auto async_wait_read(ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [](auto h, std::shared_ptr<detail::StreamIo> io) {
                bool direct = detail::runsOnSession(h, detail::sessionOf(io));
                detail::startWaitRead(io, detail::IoHandler(std::move(h)), direct);
            },
            token, io_);
    }

    /// Reads what is buffered now, without waiting: the bytes read (ec clear); the
    /// end or an error as a read would report it; or 0 and would_block when a read
    /// would have to wait. in_progress while a read is pending. Meant for the read
    /// right after async_wait_read, which finds the data already here.
    template <class MutableBufferSequence>
    std::size_t tryReadSome(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        return detail::tryRead(io_, ReadBuffers::from(buffers), ec);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [](auto h, std::shared_ptr<detail::StreamIo> io, WriteBuffers bufs) {
                bool direct = detail::runsOnSession(h, detail::sessionOf(io));
                detail::startWrite(io, bufs, detail::IoHandler(std::move(h)), direct);
            },
            token, io_, WriteBuffers::from(buffers));
    }

    /// The stream id (odd when the client opened it, even for the server).
    std::uint32_t id() const;
    StreamState state() const;
    explicit operator bool() const { return io_ != nullptr; }

    /// Deadlines for pending and later reads/writes, like a network connection's:
    /// an operation waiting when its deadline passes fails with "i/o deadline reached";
    /// kNoDeadline clears. After abort() they fail with "use of closed network connection".
    boost::system::error_code setDeadline(TimePoint t);
    boost::system::error_code setReadDeadline(TimePoint t);
    boost::system::error_code setWriteDeadline(TimePoint t);

    /// Half-closes our direction (FIN); reading goes on until the peer's FIN.
    void close();
    /// Aborts the stream with RST; both sides' reads and writes fail "connection reset".
    void reset();
    /// Fails every pending and later read and write at once and for good (deadlines
    /// in the past that cannot be changed again), then closes (FIN).
    void abort();

private:
    friend class detail::SessionImpl;
    explicit Stream(std::shared_ptr<detail::StreamIo> io) : io_(std::move(io)) {}
    std::shared_ptr<detail::StreamIo> io_;
};

/// One multiplexer session, client or server. Move-only; destroying a session
/// that is still running drops its byte stream at once (abort()).
class Session {
public:
    using executor_type = boost::asio::any_io_executor;

    /// Starts the session over `transport` and its tasks (a unique_ptr converts). The
    /// session is the transport's only reader and writer from now on. Fails only for an
    /// invalid configuration (window below 256 KiB, zero backlog, queue or buffer size).
    static base::Result<Session> start(Role role, std::shared_ptr<base::ByteStream> transport, Config cfg = {});

    Session() = default;
    Session(Session&&) noexcept = default;
    Session& operator=(Session&& other) noexcept;
    ~Session();

    executor_type get_executor() const;

    /// Opens a stream (SYN): void(error_code, Stream). Waits while the peer has not
    /// acknowledged acceptBacklog earlier opens. Fails with "remote end is not accepting
    /// connections" after the peer's go away, "streams exhausted", "session shutdown".
    template <class Token>
    auto async_open(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Stream)>(
            [](auto h, std::shared_ptr<detail::SessionImpl> s) {
                bool direct = detail::runsOnSession(h, s.get());
                detail::startOpen(s, detail::StreamHandler(std::move(h)), direct);
            },
            token, impl_);
    }
    /// The next stream the peer opened (sends ACK): void(error_code, Stream).
    template <class Token>
    auto async_accept(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Stream)>(
            [](auto h, std::shared_ptr<detail::SessionImpl> s) {
                bool direct = detail::runsOnSession(h, s.get());
                detail::startAccept(s, detail::StreamHandler(std::move(h)), direct);
            },
            token, impl_);
    }
    /// Round-trip time of one ping: void(error_code, nanoseconds); "i/o deadline reached"
    /// when not answered within the connection write timeout.
    template <class Token>
    auto async_ping(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::chrono::nanoseconds)>(
            [](detail::PingHandler h, std::shared_ptr<detail::SessionImpl> s) { detail::startPing(s, std::move(h)); },
            token, impl_);
    }
    /// The shutdown signal: completes with success once the session has ended for
    /// any reason (closeReason() says which); operation_aborted when cancelled.
    template <class Token>
    auto async_wait_ended(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](detail::WaitHandler h, std::shared_ptr<detail::SessionImpl> s) { detail::startWaitEnded(s, std::move(h)); },
            token, impl_);
    }
    /// Closes every stream at once, closes the byte stream politely (bounded by the
    /// connection write timeout) and completes when the session's tasks have finished.
    template <class Token>
    auto async_close(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](detail::WaitHandler h, std::shared_ptr<detail::SessionImpl> s) { detail::startClose(s, std::move(h)); },
            token, impl_);
    }

    /// Sends go away (normal): streams the peer opens from now on are refused with RST.
    void goAway();
    /// Ends the session and drops the byte stream at once.
    void abort();
    /// True once the session has ended.
    bool isClosed() const;
    /// Why the session ended ("keepalive timeout", a byte stream error, "session
    /// shutdown" for a local close, ...); success while it runs.
    boost::system::error_code closeReason() const;
    /// Streams that are open in at least one direction.
    std::size_t numStreams() const;

private:
    explicit Session(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<detail::SessionImpl> impl_;
};

}  // namespace halvarin::mux
