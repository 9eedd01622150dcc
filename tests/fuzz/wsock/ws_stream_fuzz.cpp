// libFuzzer target: the WebSocket byte stream reading arbitrary frames from
// its peer, in either role. As a client it dials a raw server on 127.0.0.1
// that completes the upgrade and then sends the fuzz input; as a server it
// accepts an upgrade from a raw client that then sends the fuzz input (the
// client's frames must be masked). Bytes go out in pieces of a size the
// input chooses, then the peer ends its sending side. The owner reads until
// the stream ends and sometimes writes or closes. Checks that the stream ends
// by itself, with eof, a close status, a text-message error or a network
// error, and never hands out more payload bytes than the peer sent.
//
// Input: byte 0 = piece size, byte 1 = role and owner actions, byte 2 = read
// buffer size; the rest is what the peer sends after the upgrade.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net_fixture.h"
#include "wsock/accept.h"
#include "wsock/dial.h"
#include "wsock/websocket.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace halvarin;
using fuzznet::error_code;
using fuzznet::tcp;

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct Outcome {
    std::size_t payload = 0;
    error_code end;
    bool finished = false;
};

// The owner of the stream: optionally writes first, reads to the end,
// optionally closes.
asio::awaitable<void> own(std::shared_ptr<wsock::WebSocket> ws, int actions, std::size_t bufSize, Outcome& o) {
    if (actions & 2) {
        std::string msg = "hello";
        asio::const_buffer b(msg.data(), msg.size());
        co_await ws->write(std::span<const asio::const_buffer>(&b, 1));
    }
    std::string buf(bufSize, '\0');
    for (;;) {
        auto [ec, n] = co_await ws->readSome(asio::buffer(buf));
        if (n > buf.size()) std::abort();
        o.payload += n;
        if (ec) {
            o.end = ec;
            break;
        }
        if (n == 0) std::abort();  // a read without an error hands out bytes
    }
    if (actions & 4) co_await ws->close();
    else ws->abort();
    o.finished = true;
}

// The answer to the client's upgrade request, whatever key it sent.
std::string upgradeAnswer(std::string_view request) {
    std::string key(kKey);
    auto at = request.find("Sec-WebSocket-Key: ");
    if (at != std::string_view::npos) {
        auto end = request.find("\r\n", at);
        key = std::string(request.substr(at + 19, end - at - 19));
    }
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

// A raw server that upgrades the first connection and then sends `frames`.
asio::awaitable<void> upgradingServer(std::shared_ptr<tcp::acceptor> acc, std::string_view frames, std::size_t split) {
    auto [ec, s] = co_await acc->async_accept(fuzznet::kAwait);
    if (ec) co_return;
    std::string req = co_await fuzznet::readHead(s);
    std::string head = upgradeAnswer(req);
    co_await fuzznet::writeInPieces(s, head, head.size());
    co_await fuzznet::writeInPieces(s, frames, split);
    error_code ig;
    s.shutdown(tcp::socket::shutdown_send, ig);
    co_await fuzznet::drain(s);
}

asio::awaitable<void> dialAndOwn(unsigned short port, int actions, std::size_t bufSize, Outcome& o) {
    wsock::DialOptions opts;
    opts.clientVersion = "0.0.0-fuzz";
    opts.proxy = wsock::ProxyEnv{};
    opts.closeTimeout = std::chrono::seconds(2);
    auto r = co_await wsock::dial(base::Context(), "ws://127.0.0.1:" + std::to_string(port) + "/t", std::move(opts));
    if (!r) {
        std::fprintf(stderr, "fuzz: dial failed: %s\n", r.error().text().c_str());
        std::abort();
    }
    co_await own(r->ws, actions, bufSize, o);
}

// A raw client that asks for the upgrade and then sends `frames`.
asio::awaitable<void> upgradingClient(tcp::endpoint ep, std::string_view frames, std::size_t split) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(ep, fuzznet::kAwait);
    if (cec) co_return;
    co_await fuzznet::readHead(s);  // the 101 answer
    co_await fuzznet::writeInPieces(s, frames, split);
    error_code ig;
    s.shutdown(tcp::socket::shutdown_send, ig);
    co_await fuzznet::drain(s);
}

asio::awaitable<void> acceptAndOwn(std::shared_ptr<tcp::acceptor> acc, int actions, std::size_t bufSize, Outcome& o) {
    auto [ec, s] = co_await acc->async_accept(fuzznet::kAwait);
    if (ec) std::abort();
    wsock::UpgradeRequest req{http::verb::get, "/t", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, kKey);
    wsock::AcceptOptions opts;
    opts.closeTimeout = std::chrono::seconds(2);
    auto r = co_await wsock::acceptWebSocket(std::move(s), req, opts);
    if (!r) {
        std::fprintf(stderr, "fuzz: accept failed: %s\n", r.error().text().c_str());
        std::abort();
    }
    co_await own(*r, actions, bufSize, o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t split = 1 + data[0] % 128;
    const int actions = data[1];
    const std::size_t bufSize = 1 + data[2] % 64 * 64;
    const std::string_view frames(reinterpret_cast<const char*>(data) + 3, size - 3);
    const bool clientRole = actions & 1;

    asio::io_context io;
    Outcome o;
    {
        auto acc = std::make_shared<tcp::acceptor>(fuzznet::loopbackListener(io));
        const auto ep = acc->local_endpoint();
        if (clientRole) {
            asio::co_spawn(io, upgradingServer(acc, frames, split), asio::detached);
            asio::co_spawn(io, dialAndOwn(ep.port(), actions, bufSize, o), asio::detached);
        } else {
            asio::co_spawn(io, upgradingClient(ep, frames, split), asio::detached);
            asio::co_spawn(io, acceptAndOwn(acc, actions, bufSize, o), asio::detached);
        }
        fuzznet::runToEnd(io);
    }
    if (!o.finished) std::abort();
    if (o.payload > frames.size()) std::abort();
    const bool ok = o.end == asio::error::eof || o.end.category() == wsock::websocketCategory() ||
                    o.end.category() == asio::error::get_system_category() ||
                    o.end.category() == error_code(boost::beast::websocket::error::closed).category();
    if (!ok) {
        std::fprintf(stderr, "fuzz: the stream ended with %s (%s)\n", o.end.message().c_str(), o.end.category().name());
        std::abort();
    }
    return 0;
}
