#include "wsock/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace halvarin::wsock {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

// The BIO between OpenSSL and the stream's buffers.
struct TlsBio {
    static TlsStream::Buffers* of(BIO* b) { return static_cast<TlsStream::Buffers*>(BIO_get_data(b)); }

    static int write(BIO* b, const char* data, std::size_t n, std::size_t* written) {
        auto& out = of(b)->out;
        out.insert(out.end(), reinterpret_cast<const unsigned char*>(data),
                   reinterpret_cast<const unsigned char*>(data) + n);
        *written = n;
        return 1;
    }

    static int read(BIO* b, char* data, std::size_t n, std::size_t* got) {
        TlsStream::Buffers* s = of(b);
        BIO_clear_retry_flags(b);
        std::size_t have = s->inEnd - s->inBegin;
        if (have == 0) {
            BIO_set_retry_read(b);  // nothing yet, not the end
            *got = 0;
            return 0;
        }
        std::size_t take = std::min(n, have);
        std::memcpy(data, s->in.data() + s->inBegin, take);
        s->inBegin += take;
        *got = take;
        return 1;
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
            case BIO_CTRL_FLUSH: return 1;
            case BIO_CTRL_PENDING: return static_cast<long>(of(b)->inEnd - of(b)->inBegin);
            case BIO_CTRL_WPENDING: return static_cast<long>(of(b)->out.size());
            default: return 0;
        }
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvarin tls");
            if (!meth) throw std::bad_alloc();
            BIO_meth_set_write_ex(meth, write);
            BIO_meth_set_read_ex(meth, read);
            BIO_meth_set_ctrl(meth, ctrl);
            return meth;
        }();
        return m;
    }
};

TlsStream::TlsStream(const executor_type& ex, asio::ssl::context& ctx) : TlsStream(tcp::socket(ex), ctx) {}

TlsStream::TlsStream(tcp::socket sock, asio::ssl::context& ctx)
    : sock_(std::move(sock)),
      bufs_(std::make_unique<Buffers>()),
      flushed_(sock_.get_executor()) {
    ssl_ = SSL_new(ctx.native_handle());
    if (!ssl_) throw std::bad_alloc();
    BIO* bio = BIO_new(TlsBio::method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, bufs_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // one reference, for reading and writing
}

TlsStream::TlsStream(TlsStream&& o) noexcept
    : sock_(std::move(o.sock_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      bufs_(std::move(o.bufs_)),
      flushed_(std::move(o.flushed_)),
      writeErr_(o.writeErr_),
      readErr_(o.readErr_),
      flushing_(o.flushing_) {}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);
}

error_code TlsStream::sslError(int ret) {
    int e = SSL_get_error(ssl_, ret);
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (err != 0) return error_code(static_cast<int>(err), asio::error::get_ssl_category());
    return asio::ssl::error::unexpected_result;
}

error_code TlsStream::encrypt(const void* data, std::size_t n) {
    // The error queue was cleared when the write began; a call that succeeds
    // leaves nothing in it.
    std::size_t written = 0;
    // Our BIO never pushes back, so the whole piece becomes records at once.
    int r = SSL_write_ex(ssl_, data, n, &written);
    if (r != 1) return sslError(r);
    return {};
}

void TlsStream::beginFlush() {
    flushing_ = true;
    bufs_->sending.swap(bufs_->out);
}

bool TlsStream::continueFlush(error_code ec) {
    Buffers& b = *bufs_;
    b.sending.clear();
    if (!ec && !b.out.empty()) {
        b.sending.swap(b.out);
        return true;
    }
    // A burst may have grown the buffers far; an idle connection keeps little.
    if (b.sending.capacity() > kMaxWrite * 2) std::vector<unsigned char>().swap(b.sending);
    flushing_ = false;
    if (ec) writeErr_ = ec;
    flushed_.notify();
    return false;
}

error_code TlsStream::encrypt(const asio::const_buffer* pieces, std::size_t count) {
    ERR_clear_error();
    // Shared by every stream of the thread: encrypting never waits.
    constexpr std::size_t kRecord = 16 * 1024;  // the most plain text one record holds
    thread_local std::array<unsigned char, kRecord> stage;
    std::size_t staged = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* d = static_cast<const unsigned char*>(pieces[i].data());
        std::size_t n = pieces[i].size();
        while (n > 0) {
            if (staged == 0 && n >= kRecord) {
                // Big enough for whole records of its own: no copy.
                if (auto ec = encrypt(d, n)) return ec;
                break;
            }
            std::size_t take = std::min(n, kRecord - staged);
            std::memcpy(stage.data() + staged, d, take);
            staged += take;
            d += take;
            n -= take;
            if (staged == kRecord) {
                if (auto ec = encrypt(stage.data(), staged)) return ec;
                staged = 0;
            }
        }
    }
    return staged > 0 ? encrypt(stage.data(), staged) : error_code{};
}

asio::awaitable<error_code> TlsStream::flush() {
    // One socket writer at a time: a later caller waits, and finds its
    // records already sent by the one before it.
    while (flushing_) co_await flushed_.wait();
    if (writeErr_) co_return writeErr_;
    if (bufs_->out.empty()) co_return error_code{};
    beginFlush();
    error_code ec;
    do {
        auto [wec, n] = co_await asio::async_write(sock_, asio::buffer(bufs_->sending), kAwait);
        ec = wec;
    } while (continueFlush(ec));
    co_return ec;
}

asio::mutable_buffer TlsStream::fillSpace() {
    Buffers& b = *bufs_;
    // Keep what OpenSSL has not taken yet at the front, and read behind it.
    if (b.inBegin == b.inEnd) {
        b.inBegin = b.inEnd = 0;
    } else if (b.inBegin > 0 && b.in.size() - b.inEnd < kReadChunk / 4) {
        std::memmove(b.in.data(), b.in.data() + b.inBegin, b.inEnd - b.inBegin);
        b.inEnd -= b.inBegin;
        b.inBegin = 0;
    }
    if (b.in.size() - b.inEnd < kReadChunk / 4) b.in.resize(std::max(b.in.size() * 2, kReadChunk));
    return asio::buffer(b.in.data() + b.inEnd, b.in.size() - b.inEnd);
}

error_code TlsStream::filled(error_code ec, std::size_t n) {
    // The peer left without close_notify: the data may be cut short.
    if (ec == asio::error::eof) return asio::ssl::error::stream_truncated;
    if (ec) return ec;
    bufs_->inEnd += n;
    return {};
}

asio::awaitable<error_code> TlsStream::fill() {
    auto [ec, n] = co_await sock_.async_read_some(fillSpace(), kAwait);
    co_return filled(ec, n);
}

asio::awaitable<error_code> TlsStream::handshake(asio::ssl::stream_base::handshake_type type) {
    if (type == asio::ssl::stream_base::client) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        error_code fatal;
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fatal = sslError(r);
        // Send what the handshake made, the alert of a failed one included.
        if (!bufs_->out.empty()) {
            auto ec = co_await flush();
            if (ec && !fatal) co_return ec;
        }
        if (fatal) co_return fatal;
        if (e == SSL_ERROR_NONE) co_return error_code{};
        if (e == SSL_ERROR_WANT_READ) {
            if (auto ec = co_await fill()) co_return ec;
        }
    }
}

asio::awaitable<error_code> TlsStream::shutdown() {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    error_code fatal;
    if (r < 0) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fatal = sslError(r);
    }
    auto ec = co_await flush();
    co_return fatal ? fatal : ec;
}

TlsStream::ReadNext TlsStream::readStep(ReadState& r, error_code& ec) {
    if (r.count == 0) return ReadNext::Done;
    // Decrypt every whole record already here into the caller's buffers.
    // The error queue is cleared once: a read that succeeds adds nothing to
    // it, and the first that does not ends the loop.
    ERR_clear_error();
    while (r.part < r.count) {
        auto& b = r.parts[r.part];
        std::size_t n = 0;
        int ret = SSL_read_ex(ssl_, b.data(), b.size(), &n);
        if (ret == 1) {
            r.total += n;
            b += n;
            if (b.size() == 0) ++r.part;
            continue;
        }
        if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ) break;
        // Data first; the end or the failure is sticky and comes with the next read.
        if (r.total > 0) break;
        ec = readErr_ = sslError(ret);
        return ReadNext::Done;
    }
    // Reading can make records of its own (a key update, a ticket
    // acknowledgement); they leave now unless a writer is at it already.
    if (!bufs_->out.empty() && !flushing_) return ReadNext::Flush;
    if (r.total > 0) return ReadNext::Done;
    return ReadNext::Fill;
}

}  // namespace halvarin::wsock
