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
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                ReadTarget target;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b) && target.count < target.parts.size(); ++it) {
                    boost::asio::mutable_buffer part(*it);
                    if (part.size() > 0) target.parts[target.count++] = part;
                }
                boost::asio::co_spawn(get_executor(), read(target),
                                      [h = std::move(handler)](std::exception_ptr ep,
                                                               std::tuple<error_code, std::size_t> r) mutable {
                                          if (ep) r = {boost::asio::error::fault, 0};
                                          std::move(h)(std::get<0>(r), std::get<1>(r));
                                      });
            },
            token, bufs);
    }

    /// Encrypts up to kMaxWrite bytes of `bufs` and sends them. Completion:
    /// void(error_code, std::size_t), once the records have left for the socket.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::size_t taken = 0;
                error_code ec = writeErr_;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     !ec && it != boost::asio::buffer_sequence_end(b) && taken < kMaxWrite; ++it) {
                    boost::asio::const_buffer part(*it);
                    std::size_t n = std::min(part.size(), kMaxWrite - taken);
                    if (n == 0) continue;
                    ec = encrypt(part.data(), n);
                    if (!ec) taken += n;
                }
                if (ec || taken == 0) {
                    auto ex = get_executor();
                    boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec, 0); });
                    return;
                }
                boost::asio::co_spawn(get_executor(), flush(),
                                      [h = std::move(handler), taken](std::exception_ptr ep, error_code ec) mutable {
                                          if (ep) ec = boost::asio::error::fault;
                                          std::move(h)(ec, ec ? 0 : taken);
                                      });
            },
            token, bufs);
    }

private:
    struct ReadTarget {
        std::array<boost::asio::mutable_buffer, 8> parts;
        std::size_t count = 0;
    };

    boost::asio::awaitable<error_code> handshake(boost::asio::ssl::stream_base::handshake_type type);
    boost::asio::awaitable<error_code> shutdown();
    boost::asio::awaitable<std::tuple<error_code, std::size_t>> read(ReadTarget target);
    boost::asio::awaitable<error_code> flush();
    // Reads once from the socket into the incoming BIO.
    boost::asio::awaitable<error_code> fill();
    error_code encrypt(const void* data, std::size_t n);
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
