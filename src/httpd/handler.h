#pragma once
// The handler layer: a Handler answers one Request through a ResponseWriter.
// Wrappers (request loggers, capture recorders) implement ResponseWriter
// around another writer and expose it with unwrap(); flush, hijack and the
// connection deadlines reach the real connection through any such chain.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/header.h"

namespace halvarin::httpd {

namespace asio = boost::asio;
using boost::system::error_code;

/// A connection deadline; the zero value (Deadline{}) means none.
using Deadline = std::chrono::steady_clock::time_point;

/// Error codes of the HTTP layer (category "httpd").
enum class Errc {
    unexpected_eof = 1,   ///< "unexpected EOF": the body ended before its declared end
    body_closed,          ///< "http: invalid Read on closed Body"
    hijacked,             ///< "http: connection has been hijacked"
    body_not_allowed,     ///< "http: request method or response status code does not allow body"
    content_length,       ///< "http: wrote more than the declared Content-Length"
    not_supported,        ///< "feature not supported"
    bad_chunk,            ///< "http: malformed chunked encoding"
    server_closed,        ///< "http: Server closed"
};
const boost::system::error_category& category() noexcept;
error_code make_error_code(Errc e) noexcept;

/// The error a coroutine gets from Errc::server_closed, as an Error.
extern const base::Error ErrServerClosed;
/// "http: Hijack not supported" and similar: the writer chain cannot do it.
extern const base::Error ErrNotSupported;
/// "http: connection has been hijacked".
extern const base::Error ErrHijacked;

/// Thrown by a handler to end its response abnormally: the server closes
/// the connection without finishing the response and logs nothing. The same
/// without an exception: ResponseWriter::abort() and return.
struct AbortHandler : std::exception {
    const char* what() const noexcept override { return "net/http: abort Handler"; }
};

/// A request body. read gives (asio::error::eof, 0) at the clean end;
/// a body cut short gives Errc::unexpected_eof.
class Body {
public:
    virtual ~Body() = default;
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer buf) = 0;
    /// Takes what of the body has already arrived, without waiting and
    /// without writing anything (no "100 Continue"): the bytes copied, 0 when
    /// none can be had that way. `end` is set when the body ended cleanly
    /// with them (a later read gives eof). Failures are left to read().
    virtual std::size_t readNow(asio::mutable_buffer buf, bool& end) {
        (void)buf;
        end = false;
        return 0;
    }
    /// Ends reading; later reads fail with Errc::body_closed.
    virtual asio::awaitable<error_code> close() = 0;
};

/// A connection taken over from the HTTP server. Bytes the server had
/// already read past the request come first. One read and one write may be
/// pending at a time; everything runs on executor().
class Conn {
public:
    virtual ~Conn() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buf) = 0;
    /// Writes all of bufs.
    virtual asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs) = 0;
    asio::awaitable<error_code> write(std::string_view s) {
        asio::const_buffer b(s.data(), s.size());
        co_return co_await write(std::span<const asio::const_buffer>(&b, 1));
    }
    /// A pending or later read fails with asio::error::timed_out once t passes.
    virtual error_code setReadDeadline(Deadline t) = 0;
    /// A write still pending when t passes fails with timed_out and the connection is closed.
    virtual error_code setWriteDeadline(Deadline t) = 0;
    /// Half-close: no more writes.
    virtual void shutdownSend() = 0;
    /// Closes now; pending operations fail.
    virtual void close() = 0;
    /// The peer's address as host:port.
    virtual std::string remoteAddr() const = 0;
};

/// One HTTP request as the server received it. The handler may read the
/// body concurrently with writing the response.
struct Request {
    std::string method;      ///< as received, e.g. "GET"
    std::string target;      ///< request target exactly as received ("/p?a=1;b=2", absolute form, "*")
    std::string proto;       ///< "HTTP/1.1"
    int protoMajor = 1;
    int protoMinor = 1;
    /// Fields in order with repeats, without Host and Transfer-Encoding (see host and chunked).
    Header header;
    std::string host;        ///< the Host value (or the host of an absolute-form target)
    std::string remoteAddr;  ///< the peer as host:port (or what the stream's owner gave)
    std::int64_t contentLength = 0;  ///< declared length; -1 when unknown (chunked)
    bool chunked = false;    ///< the body has the chunked transfer coding
    bool close = false;      ///< the client asked to close the connection after this request
    bool tls = false;        ///< the connection carries TLS
    Body* body = nullptr;    ///< never null while the handler runs
    Header trailer;          ///< trailer fields, complete once the body has been read to its end
    /// Ends when the client goes away (noticed once the body has been read to
    /// its end), when the handler returns, or when the server closes.
    base::Context ctx;
    /// Values of the route pattern's {name} wildcards (set by Router).
    std::vector<std::pair<std::string, std::string>> pathValues;

    /// The escaped path of the target ("/" for "*" or an empty path).
    std::string_view path() const;
    /// The raw query of the target, without "?", exactly as received.
    std::string_view rawQuery() const;
    /// The target in origin form: path and, when present, "?" and the raw query.
    std::string_view requestURI() const;
    /// The value captured for a route wildcard, or "".
    std::string_view pathValue(std::string_view name) const;
};

/// Writes one response. Header changes after writeHeader are ignored except
/// for trailers (fields named in the "Trailer" header, or names prefixed
/// "Trailer:"), which are sent after the body.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    /// The response header to fill before writeHeader or the first write.
    virtual Header& header() = 0;
    /// Sets the status. 1xx codes other than 101 go out at the next flush or
    /// write and may repeat; the first other code is final.
    virtual void writeHeader(int status) = 0;
    /// Writes body bytes (status 200 first when none was set). Wrappers that
    /// override it add `using ResponseWriter::write;` to keep the text form.
    virtual asio::awaitable<error_code> write(asio::const_buffer data) = 0;
    asio::awaitable<error_code> write(std::string_view s) { return write(asio::const_buffer(s.data(), s.size())); }

    // Controller operations. The defaults forward to unwrap(); a writer with
    // nothing beneath it reports Errc::not_supported.

    /// Sends everything written so far to the client.
    virtual asio::awaitable<error_code> flush();
    /// Takes the connection over: the response head written so far is flushed
    /// first; the server then forgets the connection.
    virtual asio::awaitable<base::Result<std::unique_ptr<Conn>>> hijack();
    /// Read deadline of the client's connection (for reads of the body).
    virtual error_code setReadDeadline(Deadline t);
    /// Write deadline of the client's connection.
    virtual error_code setWriteDeadline(Deadline t);
    /// The writer this one wraps, or nullptr for the server's own writer.
    virtual ResponseWriter* unwrap() { return nullptr; }

    /// Ends the response abnormally once the handler returns, as throwing
    /// AbortHandler does: the server closes the connection without finishing
    /// the response. Marks this writer and every writer beneath it, so each
    /// wrapper sees it when the handler it called returns.
    void abort() {
        aborted_ = true;
        if (auto* u = unwrap()) u->abort();
    }
    /// True once abort() was called on this writer or on one wrapping it.
    bool aborted() const { return aborted_; }

protected:
    bool aborted_ = false;
};

/// Answers requests. Called on the connection's executor; may run
/// concurrently for different connections.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

/// The reason phrase of a status code ("OK", "Not Found"), "" when unknown.
std::string_view statusText(int code);

/// A body that is always at its end.
Body& emptyBody();

}  // namespace halvarin::httpd

template <>
struct boost::system::is_error_code_enum<halvarin::httpd::Errc> : std::true_type {};
