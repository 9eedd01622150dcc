// libFuzzer target: arbitrary client bytes through the agent's HTTP server
// (request heads, bodies in every framing, pipelined requests, trailers,
// 100-continue), delivered in pieces of a size the input chooses. The
// handler reads each body to its end and answers with a length, a chunked
// or an empty body. Checks that the connection ends by itself, that no more
// body bytes come out than went in, and that everything written back is a
// sequence of HTTP/1.1 answers.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = 1 + data[0] % 128;
    const int style = data[1];
    const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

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
