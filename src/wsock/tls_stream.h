#pragma once
// A TLS stream over a TCP socket that batches records both ways: a write is
// encrypted whole into memory and leaves in one socket write (many records a
// call, where Asio's SSL stream sends one record a call), and one socket read
// feeds as many records as it brought to the reader. The socket I/O is ours. Used on one executor; the caller keeps at most
// one read and one write (or handshake, or shutdown) in flight, as with any
// Asio stream. OpenSSL reads and writes our own buffers through a small BIO
// (a memory BIO would zero every byte before it copies it in).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/coro.h"

struct ssl_st;

namespace halvarin::wsock {

/// A TLS client or server stream over a TCP socket (see the file comment).
class TlsStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using error_code = boost::system::error_code;

    /// Largest plain text taken by one write, encrypted and sent in one go.
    static constexpr std::size_t kMaxWrite = 256 * 1024;
    /// Size of one socket read.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    /// A new stream with a closed socket; `ctx` must outlive it.
    TlsStream(const executor_type& ex, boost::asio::ssl::context& ctx);
    /// A stream over a connected socket (the server side); `ctx` must outlive it.
    TlsStream(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& ctx);
    ~TlsStream();
    /// Moves an idle stream (no operation in flight).
    TlsStream(TlsStream&& other) noexcept;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    TlsStream& operator=(TlsStream&&) = delete;

    executor_type get_executor() { return sock_.get_executor(); }
    next_layer_type& next_layer() { return sock_; }
    lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
    /// The OpenSSL object: for SNI, the host check and the TLS state.
    ssl_st* native_handle() { return ssl_; }

    /// Runs the handshake in the given role. Completion: void(error_code).
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
                boost::asio::co_spawn(get_executor(), handshake(t),
                                      [h = std::move(handler)](std::exception_ptr ep, error_code ec) mutable {
                                          std::move(h)(ep ? boost::asio::error::fault : ec);
                                      });
            },
            token, type);
    }

    /// Sends close_notify. Completion: void(error_code).
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                boost::asio::co_spawn(get_executor(), shutdown(),
                                      [h = std::move(handler)](std::exception_ptr ep, error_code ec) mutable {
                                          std::move(h)(ep ? boost::asio::error::fault : ec);
                                      });
            },
            token);
    }

    /// Reads decrypted bytes into `bufs`. Completion: void(error_code, std::size_t).
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& bufs, Token&& token) {
        ReadOp op{this, {}, ReadOp::St::Start, {}};
        for (auto it = boost::asio::buffer_sequence_begin(bufs);
             it != boost::asio::buffer_sequence_end(bufs) && op.r.count < op.r.parts.size(); ++it) {
            boost::asio::mutable_buffer part(*it);
            if (part.size() > 0) op.r.parts[op.r.count++] = part;
        }
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(std::move(op), token, sock_);
    }

    /// Encrypts up to kMaxWrite bytes of `bufs` and sends them. Completion:
    /// void(error_code, std::size_t), once the records have left for the socket.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        // The pieces (a WebSocket frame header, the multiplexer's frame
        // header, its data) are gathered into whole records: one record per
        // piece would cost a record's overhead, work and allocations each.
        std::array<boost::asio::const_buffer, 16> parts;
        std::size_t count = 0;
        std::size_t taken = 0;
        error_code ec = writeErr_;
        for (auto it = boost::asio::buffer_sequence_begin(bufs);
             !ec && it != boost::asio::buffer_sequence_end(bufs) && taken < kMaxWrite; ++it) {
            boost::asio::const_buffer part(*it);
            std::size_t n = std::min(part.size(), kMaxWrite - taken);
            if (n == 0) continue;
            parts[count++] = boost::asio::const_buffer(part.data(), n);
            taken += n;
            if (count == parts.size()) {
                ec = encrypt(parts.data(), count);
                count = 0;
            }
        }
        if (!ec && count > 0) ec = encrypt(parts.data(), count);
        if (!ec && taken > 0 && flushing_) {
            // Another flush (the reader's, a handshake's) is sending: wait
            // for it; it takes these records along.
            return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
                [this, taken](auto handler) {
                    boost::asio::co_spawn(get_executor(), flush(),
                                          [h = std::move(handler), taken](std::exception_ptr ep, error_code e) mutable {
                                              if (ep) e = boost::asio::error::fault;
                                              std::move(h)(e, e ? 0 : taken);
                                          });
                },
                token);
        }
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp{this, taken, ec, false}, token,
                                                                                sock_);
    }

private:
    // One read: the caller's buffers and how far they are filled.
    struct ReadState {
        std::array<boost::asio::mutable_buffer, 8> parts;
        std::size_t count = 0;
        std::size_t part = 0;
        std::size_t total = 0;
    };
    enum class ReadNext { Done, Flush, Fill };

    // The read, driven by completion handlers: no coroutine and no trip
    // through the io_context between the socket read and the caller, unless
    // it completes without waiting (then it is posted, as Asio requires).
    struct ReadOp {
        TlsStream* s;
        ReadState r;
        enum class St { Start, Posted, Filling, Flushing } st = St::Start;
        error_code result;

        template <class Self>
        void operator()(Self& self) {
            if (st == St::Posted) return self.complete(result, r.total);
            // A read that ended the stream ends every read after it the same way.
            if (s->readErr_) {
                result = s->readErr_;
                return next(self, ReadNext::Done);
            }
            next(self, s->readStep(r, result));
        }

        template <class Self>
        void operator()(Self& self, error_code ec, std::size_t n) {
            if (st == St::Filling) {
                if ((ec = s->filled(ec, n))) {
                    // A cancelled read may be tried again; the end of the connection stays.
                    if (ec != boost::asio::error::operation_aborted) s->readErr_ = ec;
                    return self.complete(ec, std::size_t{0});
                }
                return next(self, s->readStep(r, result));
            }
            // A flush of records the reading made has ended.
            if (s->continueFlush(ec)) return s->sendPending(std::move(self));
            if (ec && r.total == 0) return self.complete(ec, std::size_t{0});
            next(self, r.total > 0 ? ReadNext::Done : ReadNext::Fill);
        }

        template <class Self>
        void next(Self& self, ReadNext what) {
            switch (what) {
                case ReadNext::Done:
                    if (st == St::Start) {
                        st = St::Posted;
                        return boost::asio::post(std::move(self));
                    }
                    return self.complete(result, r.total);
                case ReadNext::Flush:
                    st = St::Flushing;
                    s->beginFlush();
                    return s->sendPending(std::move(self));
                case ReadNext::Fill:
                    st = St::Filling;
                    return s->sock_.async_read_some(s->fillSpace(), std::move(self));
            }
        }
    };

    // Sends the records a write made; `ec` set ends it at once (posted).
    struct WriteOp {
        TlsStream* s;
        std::size_t taken;
        error_code ec;
        bool started = false;

        template <class Self>
        void operator()(Self& self) {
            if (started) return self.complete(ec, std::size_t{0});
            started = true;
            if (ec || taken == 0) return boost::asio::post(std::move(self));
            s->beginFlush();
            s->sendPending(std::move(self));
        }

        template <class Self>
        void operator()(Self& self, error_code e, std::size_t) {
            if (s->continueFlush(e)) return s->sendPending(std::move(self));
            self.complete(e, e ? 0 : taken);
        }
    };

    boost::asio::awaitable<error_code> handshake(boost::asio::ssl::stream_base::handshake_type type);
    boost::asio::awaitable<error_code> shutdown();
    boost::asio::awaitable<error_code> flush();
    // Decrypts what is here into the read's buffers and says what comes next;
    // `ec` gets the failure of a read that got nothing.
    ReadNext readStep(ReadState& r, error_code& ec);
    // Room behind the received records for one socket read, and its outcome.
    boost::asio::mutable_buffer fillSpace();
    error_code filled(error_code ec, std::size_t n);
    // One socket writer at a time (flushing_): begin moves the records made
    // so far to `sending`; continue, after each socket write, says whether
    // more were made meanwhile (and moves them), else ends the flush.
    void beginFlush();
    bool continueFlush(error_code ec);
    template <class Handler>
    void sendPending(Handler&& h) {
        boost::asio::async_write(sock_, boost::asio::buffer(bufs_->sending), std::forward<Handler>(h));
    }
    // Reads once from the socket into the incoming BIO (the handshake's reads).
    boost::asio::awaitable<error_code> fill();
    error_code encrypt(const void* data, std::size_t n);
    // Encrypts the pieces as whole records, small ones copied together first.
    error_code encrypt(const boost::asio::const_buffer* pieces, std::size_t count);
    error_code sslError(int ret);

    boost::asio::ip::tcp::socket sock_;
    ssl_st* ssl_ = nullptr;
    // What OpenSSL reads and writes through its BIO. On the heap, so the
    // stream can move while no operation is in flight.
    struct Buffers {
        // Records received and not yet taken by OpenSSL: [inBegin, inEnd) of in.
        std::vector<unsigned char> in;
        std::size_t inBegin = 0;
        std::size_t inEnd = 0;
        // Records made and not yet sent; sending holds the ones on their way, so
        // records made meanwhile (by the reader) never move the memory being sent.
        std::vector<unsigned char> out;
        std::vector<unsigned char> sending;
    };
    std::unique_ptr<Buffers> bufs_;
    base::Signal flushed_;  // notified when a flush ends
    error_code writeErr_;
    error_code readErr_;  // how the stream's reading ended, once it has
    bool flushing_ = false;

    friend struct TlsBio;
};

namespace detail {
// Beast's teardown of a TLS stream under a WebSocket: close_notify, then the TCP teardown.
struct TlsTeardownOp {
    TlsStream& s;
    boost::beast::role_type role;
    int step = 0;
    boost::system::error_code first;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (step == 0) {
            step = 1;
            s.async_shutdown(std::move(self));
            return;
        }
        if (step == 1) {
            step = 2;
            first = ec;
            using boost::beast::websocket::async_teardown;
            async_teardown(role, s.next_layer(), std::move(self));
            return;
        }
        self.complete(first ? first : ec);
    }
};
}  // namespace detail

/// Closes a TLS stream under a WebSocket (found by Beast through argument lookup).
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(detail::TlsTeardownOp{stream, role, 0, {}},
                                                                        handler, stream);
}

}  // namespace halvarin::wsock
