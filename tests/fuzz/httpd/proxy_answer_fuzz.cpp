// libFuzzer target: the reverse proxy reading arbitrary answers of a local
// service. A raw server on 127.0.0.1 answers every connection with the fuzz
// input, in pieces of a size the input chooses, and then ends its sending
// side; the visitor sends a fixed request sequence chosen by the input (two
// pipelined GETs, HEAD, a POST with a body, a WebSocket upgrade). Checks that
// the exchange ends by itself and that what the visitor receives parses as a
// sequence of HTTP/1.1 answers: whatever the local service sends, it must
// never corrupt the framing the visitor sees.
//
// Input: byte 0 = piece size, byte 1 = request sequence; the rest is the answer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "httpd/proxy.h"
#include "httpd/server.h"
#include "net_fixture.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace halvarin;
using fuzznet::tcp;

namespace {

struct Visit {
    std::string wire;                  // what the visitor sends
    std::vector<std::string> methods;  // the method of each request, in order
};

Visit visitFor(int choice) {
    switch (choice % 5) {
        case 0:
            return {"GET /a HTTP/1.1\r\nHost: app.test\r\n\r\nGET /b?x=1 HTTP/1.1\r\nHost: app.test\r\n\r\n",
                    {"GET", "GET"}};
        case 1:
            return {"HEAD / HTTP/1.1\r\nHost: app.test\r\n\r\nGET / HTTP/1.1\r\nHost: app.test\r\nTE: trailers\r\n\r\n",
                    {"HEAD", "GET"}};
        case 2:
            return {"POST /up HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
                    {"POST"}};
        case 3:
            return {"GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                    {"GET"}};
        default:
            return {"GET /old HTTP/1.0\r\nHost: app.test\r\n\r\n", {"GET"}};
    }
}

// Reads the visitor's bytes as consecutive answers. A tail cut short is
// allowed (the proxy ends a failed answer by closing); bytes that do not
// parse, or answers beyond the requests sent, are not.
void checkAnswers(std::string_view all, const std::vector<std::string>& methods) {
    std::string_view out = all;
    auto fault = [&](const char* what) {
        std::fprintf(stderr, "fuzz: %s; the visitor got:\n%s\n", what, halvarin::base::quote(all).c_str());
        std::abort();
    };
    std::size_t next = 0;
    while (!out.empty()) {
        if (next >= methods.size()) fault("bytes after the last answer");
        http::response_parser<http::string_body> p;
        p.eager(true);
        p.body_limit(boost::none);
        p.header_limit(1 << 21);
        p.skip(methods[next] == "HEAD");
        boost::beast::error_code ec;
        while (!out.empty() && !p.is_done()) {
            std::size_t n = p.put(asio::buffer(out.data(), out.size()), ec);
            if (ec == http::error::need_more) return;      // cut short
            if (ec) fault(("an answer that does not parse: " + ec.message()).c_str());
            out.remove_prefix(n);
        }
        if (!p.is_done()) return;
        int status = p.get().result_int();
        if (status == 101) return;                   // the rest is the upgraded connection
        if (status >= 100 && status < 200) continue;  // an interim answer; the final one follows
        ++next;
    }
}

// The local service: every connection gets the same answer.
asio::awaitable<void> answerOne(tcp::socket s, std::string_view answer, std::size_t split) {
    co_await fuzznet::readHead(s);
    co_await fuzznet::writeInPieces(s, answer, split);
    fuzznet::error_code ig;
    s.shutdown(tcp::socket::shutdown_send, ig);
    co_await fuzznet::drain(s);
}

asio::awaitable<void> localService(std::shared_ptr<tcp::acceptor> acc, std::string_view answer, std::size_t split) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(fuzznet::kAwait);
        if (ec) co_return;
        asio::co_spawn(acc->get_executor(), answerOne(std::move(sock), answer, split), asio::detached);
    }
}

// The proxy, counting finished requests: the visitor leaves after its last answer.
asio::awaitable<void> countedProxy(const httpd::Handler& proxy, httpd::ResponseWriter& w, httpd::Request& r,
                                   std::size_t& handled, std::size_t expected, fuzznet::FeedStream* visitor) {
    struct Done {
        std::size_t& n;
        std::size_t want;
        fuzznet::FeedStream* v;
        ~Done() {
            if (++n == want) v->release();
        }
    } done{handled, expected, visitor};
    co_await proxy(w, r);
}

asio::awaitable<void> serveVisitor(httpd::Server& srv, std::unique_ptr<httpd::Stream> stream,
                            std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<httpd::Transport> transport) {
    co_await srv.serveStream(std::move(stream), "192.0.2.1:4000");
    fuzznet::error_code ig;
    acc->close(ig);
    transport->closeIdleConnections();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = 1 + data[0] % 128;
    const Visit visit = visitFor(data[1]);
    const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);

    asio::io_context io;
    std::string out;
    {
        auto acc = std::make_shared<tcp::acceptor>(fuzznet::loopbackListener(io));
        const std::string upstream = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
        asio::co_spawn(io, localService(acc, answer, split), asio::detached);

        httpd::TransportOptions topts;
        topts.maxResponseHeaderBytes = 8192;
        topts.expectContinueTimeout = std::chrono::milliseconds(50);
        auto transport = std::make_shared<httpd::Transport>(topts);
        httpd::ReverseProxyOptions popts;
        popts.transport = transport;
        popts.bufferSize = 512;
        popts.rewrite = [upstream](httpd::ProxyRequest& r, const httpd::Request&) { r.host = upstream; };
        auto proxy = httpd::newReverseProxy(std::move(popts));

        auto stream = std::make_unique<fuzznet::FeedStream>(io.get_executor(), visit.wire, 4096, out);
        stream->holdEnd();
        auto* visitor = stream.get();
        std::size_t handled = 0;
        const std::size_t expected = visit.methods.size();
        httpd::Handler counted = [&](httpd::ResponseWriter& w, httpd::Request& r) {
            return countedProxy(proxy, w, r, handled, expected, visitor);
        };
        auto srv = std::make_unique<httpd::Server>(io.get_executor(), counted);
        asio::co_spawn(io, serveVisitor(*srv, std::move(stream), acc, transport), asio::detached);
        fuzznet::runToEnd(io);
        srv->close();
        srv.reset();
        fuzznet::runToEnd(io);
    }
    if (std::getenv("FUZZ_SHOW") != nullptr) std::fprintf(stderr, "%s\n", base::quote(out).c_str());
    checkAnswers(out, visit.methods);
    return 0;
}
