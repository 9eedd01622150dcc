#pragma once
// The inner pieces of HTTP forwarding: the request logger's response writer,
// the texts a request is logged with, and the local error page with its hints.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/forward.h"
#include "base/error.h"
#include "base/log.h"
#include "httpd/handler.h"

namespace halvarin::agent {

/// The response writer requestLogger puts in front of the inner handlers: it
/// records the status the client gets and notices a connection take-over.
/// Belongs to one request.
class logWriter final : public httpd::ResponseWriter {
public:
    explicit logWriter(httpd::ResponseWriter& w) : w_(w) {}

    httpd::Header& header() override { return w_.header(); }
    /// Records the first final status (101 or at least 200) and passes the call on.
    void writeHeader(int code) override;
    using ResponseWriter::write;
    /// Records 200 when no status was set, and passes the bytes on.
    boost::asio::awaitable<httpd::error_code> write(boost::asio::const_buffer data) override;
    boost::asio::awaitable<httpd::error_code> flush() override;
    /// Takes the connection over; the first success records 101 (when no
    /// status was set) and runs onHijack.
    boost::asio::awaitable<base::Result<std::unique_ptr<httpd::Conn>>> hijack() override;
    httpd::ResponseWriter* unwrap() override { return &w_; }

    /// The recorded status; 0 until known.
    int status() const { return status_; }
    bool hijacked() const { return hijacked_; }
    /// Runs once, when the connection is taken over.
    std::function<void()> onHijack;

private:
    httpd::ResponseWriter& w_;
    int status_ = 0;
    bool hijacked_ = false;
};

/// When a request started, on both clocks.
struct requestStart {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
};

/// Logs one finished request ("http request" at info level) and hands its record to sink.
void logRequest(const base::Logger& logger, const requestSink& sink, const std::string& tunnel,
                const httpd::Request& r, int status, requestStart start);

/// The escaped path of the request ("/" when empty), cut to 2048 bytes; never the query.
std::string requestPath(const httpd::Request& r);
/// The public client's address: the first X-Forwarded-For entry, else the host
/// of the connection's remote address, else that whole address (sanitised).
std::string clientIP(const httpd::Request& r);
/// Removes every control character (C0, DEL and C1) and cuts the result to at
/// most n bytes, never inside a UTF-8 sequence.
std::string sanitize(std::string_view text, std::size_t n);

/// The five HTML-special characters & < > " ' as entities.
std::string htmlEscape(std::string_view text);
/// The hint sentence of the local error page for err, with local the
/// displayed local address and scheme the target's scheme.
std::string localErrorHint(std::string_view local, std::string_view scheme, bool verify, const base::Error& err);
/// The local error page filled with the escaped values.
std::string localErrorPage(std::string_view local, std::string_view scheme, bool verify, const base::Error& err);
/// Answers with status 502, the HV-LOCAL-502 headers and the local error page;
/// every header set before is removed.
boost::asio::awaitable<void> writeLocalErrorPage(httpd::ResponseWriter& w, std::string local, std::string scheme,
                                                 bool verify, base::Error err);

}  // namespace halvarin::agent
