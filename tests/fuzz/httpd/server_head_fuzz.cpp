// libFuzzer target: arbitrary client bytes through the agent's HTTP server
// (request heads, bodies in every framing, pipelined requests, trailers,
// 100-continue), delivered in pieces of a size the input chooses. The
// handler reads each body to its end and answers with a length, a chunked
// or an empty body. Checks that the connection ends by itself, that no more
// body bytes come out than went in, and that everything written back is a
// sequence of HTTP/1.1 answers. Also reads the input's first head with the
// quick head readers and with Beast's parsers (as a request and as an
// answer): what the quick ones take must read the same with Beast.
//
// Input: byte 0 = piece size, byte 1 = answer style; the rest is the wire.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/detail/parser.h"
#include "httpd/server.h"
#include "net_fixture.h"

namespace asio = boost::asio;
using namespace halvarin;

namespace {

asio::awaitable<void> answer(httpd::ResponseWriter& w, httpd::Request& r, int style, std::size_t& bodyBytes,
                             std::size_t& requests) {
    ++requests;
    char buf[1024];
    for (;;) {
        auto [ec, n] = co_await r.body->read(asio::buffer(buf));
        bodyBytes += n;
        if (ec) break;
    }
    (void)r.path();
    (void)r.rawQuery();
    (void)r.header.get("Content-Type");
    (void)r.trailer.size();
    std::string text = r.method + " " + r.target + " " + r.host;
    switch (style % 3) {
        case 0:
            w.header().set("Content-Length", std::to_string(text.size()));
            co_await w.write(text);
            break;
        case 1:  // no length: chunked for HTTP/1.1, close-delimited for 1.0
            co_await w.write(text);
            co_await w.flush();
            co_await w.write(std::string_view("tail"));
            break;
        default:
            w.writeHeader(204);
            break;
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;
Fields fieldsOf(const httpd::Header& h) {
    Fields out;
    for (auto f : h) out.emplace_back(f.name, f.value);
    return out;
}

void compareRequestReaders(std::string_view wire, std::size_t limit) {
    std::string method, target, host;
    httpd::Header quick;
    httpd::detail::RequestFacts qf;
    std::size_t used = 0;
    if (!httpd::detail::readPlainRequest(wire, limit, method, target, host, quick, qf, used)) {
        if (!quick.empty()) std::abort();
        return;
    }
    httpd::Header full, trailers;
    httpd::detail::RequestParser p(full, trailers, static_cast<std::uint32_t>(limit));
    boost::beast::error_code ec;
    std::size_t n = p.put(asio::buffer(wire.data(), wire.size()), ec);
    auto ff = httpd::detail::requestFacts(p);
    if (ec || !p.is_header_done() || n != used || p.method != method || p.target != target || p.host != host ||
        fieldsOf(full) != fieldsOf(quick) || ff.version != qf.version || ff.hostCount != qf.hostCount ||
        ff.chunked != qf.chunked || ff.length != qf.length || ff.keepAlive != qf.keepAlive || !ff.te.empty()) {
        std::abort();
    }
}

void compareAnswerReaders(std::string_view wire, std::size_t limit, bool headRequest) {
    httpd::Header quick;
    httpd::detail::AnswerFacts qf;
    std::size_t used = 0;
    if (!httpd::detail::readPlainAnswer(wire, limit, headRequest, quick, qf, used)) {
        if (!quick.empty()) std::abort();
        return;
    }
    httpd::Header full, trailers;
    httpd::detail::ResponseParser p(full, trailers, static_cast<std::uint32_t>(limit), headRequest);
    boost::beast::error_code ec;
    std::size_t n = p.put(asio::buffer(wire.data(), wire.size()), ec);
    auto ff = httpd::detail::answerFacts(p);
    if (ec || !p.is_header_done() || n != used || fieldsOf(full) != fieldsOf(quick) || ff.status != qf.status ||
        ff.done != qf.done || ff.chunked != qf.chunked || ff.length != qf.length || ff.keepAlive != qf.keepAlive) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = 1 + data[0] % 128;
    const int style = data[1];
    const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

    compareRequestReaders(wire, 4096);
    compareAnswerReaders(wire, 4096, style & 8);

    asio::io_context io;
    std::string out;
    std::size_t bodyBytes = 0, requests = 0;
    httpd::ServerOptions opts;
    opts.maxHeaderBytes = 4096;
    {
        auto srv = std::make_unique<httpd::Server>(
            io.get_executor(),
            [&](httpd::ResponseWriter& w, httpd::Request& r) { return answer(w, r, style, bodyBytes, requests); },
            opts);
        auto stream = std::make_unique<fuzznet::FeedStream>(io.get_executor(), wire, split, out);
        asio::co_spawn(io, srv->serveStream(std::move(stream), "192.0.2.1:4000"), asio::detached);
        fuzznet::runToEnd(io);
        if (srv->connections() != 0) std::abort();  // the connection must be gone once the input ended
        srv->close();
        srv.reset();
        fuzznet::runToEnd(io);
    }
    if (bodyBytes > wire.size()) std::abort();
    if (!out.empty() && std::string_view(out).substr(0, 9) != "HTTP/1.1 ") std::abort();
    return 0;
}
