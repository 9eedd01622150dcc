/*
 * Implements the out-of-line parts of the handler layer: the "httpd" error category that turns
 * Errc values into messages, the sentinel Errors, a shared body that is always at its end, the
 * request-target accessors, the default controller operations of ResponseWriter, and the table of
 * reason phrases. The three target accessors all start from originPart, which strips the scheme
 * and authority of an absolute-form target, so origin-form and absolute-form targets give the same
 * path and query. Each controller default forwards to the writer returned by unwrap(), one step at
 * a time, until it reaches a writer that overrides the operation or one with nothing beneath it,
 * which reports not_supported.
 */
#include "httpd/handler.h"

namespace halvarin::httpd {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "httpd"; }
    // The texts match the Errc comments in the header. A value outside the enum has no case and
    // falls through to the generic "httpd error".
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
            case Errc::unexpected_eof: return "unexpected EOF";
            case Errc::body_closed: return "http: invalid Read on closed Body";
            case Errc::hijacked: return "http: connection has been hijacked";
            case Errc::body_not_allowed: return "http: request method or response status code does not allow body";
            case Errc::content_length: return "http: wrote more than the declared Content-Length";
            case Errc::not_supported: return "feature not supported";
            case Errc::bad_chunk: return "http: malformed chunked encoding";
            case Errc::server_closed: return "http: Server closed";
        }
        return "httpd error";
    }
};

class EmptyBody final : public Body {
public:
    // Every read reports eof with zero bytes, so a reader sees the clean end at once. close has
    // nothing to release and succeeds, and reads after it still give eof rather than body_closed.
    asio::awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer) override {
        co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
    }
    asio::awaitable<error_code> close() override { co_return error_code{}; }
};

// The part of an absolute-form target after its authority.
std::string_view originPart(std::string_view t) {
    // Origin-form, empty and "*" targets are already in origin form and pass through unchanged.
    if (t.empty() || t.front() == '/' || t == "*") return t;
    auto scheme = t.find("://");
    // A target that neither starts with a slash nor holds "://", such as the authority form
    // "host:443", has no origin part, so "" is returned.
    if (scheme == std::string_view::npos) return {};
    auto rest = t.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) return {};
    return rest.substr(slash);
}

}  // namespace

// The function-local static is built once, and its initialization is thread-safe. Every error_code
// made here refers to this one object, so codes compare equal by category.
const boost::system::error_category& category() noexcept {
    static const Category c;
    return c;
}

error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), category()}; }

const base::Error ErrServerClosed = base::Error::sentinel("http: Server closed");
const base::Error ErrNotSupported = base::Error::sentinel("feature not supported");
const base::Error ErrHijacked = base::Error::sentinel("http: connection has been hijacked");

// EmptyBody holds no state, so a single shared instance can serve any number of requests.
Body& emptyBody() {
    static EmptyBody b;
    return b;
}

std::string_view Request::path() const {
    auto o = originPart(target);
    if (o == "*") return "/";
    auto q = o.find('?');
    auto p = o.substr(0, q);
    return p.empty() ? std::string_view("/") : p;
}

// "" both when there is no '?' and for "/p?". The two cases cannot be told apart.
std::string_view Request::rawQuery() const {
    auto o = originPart(target);
    auto q = o.find('?');
    if (q == std::string_view::npos) return {};
    return o.substr(q + 1);
}

std::string_view Request::requestURI() const {
    auto o = originPart(target);
    if (o.empty() || o == "*") return "/";
    if (o.front() == '?') return target;  // "http://h?q": keep as received
    return o;
}

// Linear search in capture order; the first matching name wins. An absent name and an empty
// captured value both give "".
std::string_view Request::pathValue(std::string_view name) const {
    for (const auto& [k, v] : pathValues) {
        if (k == name) return v;
    }
    return {};
}

asio::awaitable<error_code> ResponseWriter::flush() {
    // Recursion down the chain: each wrapper's default calls the same operation on the writer
    // beneath it.
    if (auto* w = unwrap()) co_return co_await w->flush();
    co_return make_error_code(Errc::not_supported);
}

asio::awaitable<base::Result<std::unique_ptr<Conn>>> ResponseWriter::hijack() {
    if (auto* w = unwrap()) co_return co_await w->hijack();
    // Reports failure through the Result with the ErrNotSupported sentinel, not through an
    // error_code as the other defaults do.
    co_return base::fail(ErrNotSupported);
}

error_code ResponseWriter::setReadDeadline(Deadline t) {
    if (auto* w = unwrap()) return w->setReadDeadline(t);
    return make_error_code(Errc::not_supported);
}

error_code ResponseWriter::setWriteDeadline(Deadline t) {
    if (auto* w = unwrap()) return w->setWriteDeadline(t);
    return make_error_code(Errc::not_supported);
}

std::string_view statusText(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Unlisted codes, such as 306 or 419, return an empty view.
        default: return {};
    }
}

}  // namespace halvarin::httpd
