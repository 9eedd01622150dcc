// Requests and bytes through the reverse proxy, side by side with the same
// work sent straight to the upstream server, in one run. Both servers share
// one I/O thread (as in the agent); blocking clients run on other threads.
//
//   httpd_bench [--requests N] [--mib M] [--conns C] [--reps R] [--buffer-kib K]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "httpd/proxy.h"
#include "httpd/server.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace halvarin;
using Clock = std::chrono::steady_clock;

namespace {

// A 1 KiB body served for every path other than /big, shared read-only by every connection.
std::string g_small(1024, 's');
// One MiB of payload. /big writes this same buffer once per requested MiB, so a download allocates
// no body of its own.
std::string g_chunk(1 << 20, 'b');

// Upstream handler. For /big the raw query is the size in MiB: "/big?512" sets Content-Length to
// 512 << 20 = 536870912 and then writes g_chunk 512 times. The loop stops early as soon as a
// write's result tests true. Any other path gets the 1 KiB text body.
asio::awaitable<void> app(httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path() == "/big") {
        // std::stoul throws if the query is not a number.
        auto mib = std::stoul(std::string(r.rawQuery()));
        w.header().set("Content-Length", std::to_string(mib << 20));
        for (unsigned long i = 0; i < mib; ++i) {
            if (co_await w.write(asio::buffer(g_chunk))) co_return;
        }
        co_return;
    }
    w.header().set("Content-Type", "text/plain");
    co_await w.write(asio::buffer(g_small));
}

// Reads one response with a Content-Length; returns the body size.
std::size_t readResponse(tcp::socket& s, std::string& buf) {
    // Calls read_some until the blank line that ends the header is in buf. buf may already hold
    // bytes left over from the previous call, and those are used first.
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[8192];
        auto n = s.read_some(asio::buffer(tmp));
        buf.append(tmp, n);
    }
    // The header is found by this exact spelling, which is 16 characters long; that is why the
    // value is parsed from cl + 16.
    auto cl = buf.find("Content-Length: ");
    std::size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    // have counts the body bytes already read past the blank line. For example, if the header ends
    // at end = 100 and buf.size() is 1124, then have is 1020, and a 1024-byte body still needs 4
    // more bytes.
    std::size_t have = buf.size() - end - 4;
    // The whole body is already buffered. The header and body are dropped and any later bytes are
    // kept for the next response.
    if (have >= len) {
        buf.erase(0, end + 4 + len);
        return len;
    }
    std::size_t need = len - have;
    // buf can be cleared here because every caller waits for each response before sending the next
    // request, so nothing past this body has been read yet.
    buf.clear();
    // The rest of the body is read into a per-thread 1 MiB scratch buffer and discarded, so buf
    // does not grow with large downloads. It is thread_local because parallelRequests calls this
    // from several threads at once.
    static thread_local std::vector<char> sink(1 << 20);
    while (need > 0) {
        // std::min keeps each read from consuming bytes beyond the end of this body.
        auto n = s.read_some(asio::buffer(sink.data(), std::min(need, sink.size())));
        need -= n;
    }
    return len;
}

struct Latency {
    double reqPerSec, p50us, p99us;
};

// Sends n GETs one after another on one connection and times each from write to end of body. It
// returns requests per second over the whole loop, plus the median and 99th-percentile latency in
// µs. With n = 20000 these are us[10000] and us[19800].
Latency smallRequests(unsigned short port, int n) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    // Nagle is disabled so each small request goes out at once.
    s.set_option(tcp::no_delay(true));
    std::string req = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string buf;
    std::vector<double> us;
    us.reserve(n);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto a = Clock::now();
        asio::write(s, asio::buffer(req));
        readResponse(s, buf);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(us.begin(), us.end());
    return {n / secs, us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Each thread opens its own connection through smallRequests, and per-thread latencies are
// dropped. The rate counts conns × perConn requests over wall time, which includes thread start
// and connect.
double parallelRequests(unsigned short port, int conns, int perConn) {
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; ++c) ts.emplace_back([&] { smallRequests(port, perConn); });
    for (auto& t : ts) t.join();
    return conns * perConn / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Result is body bytes over elapsed seconds, scaled to MiB/s. Timing starts just before the
// request is written.
double download(unsigned short port, unsigned long mib) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    std::string req = "GET /big?" + std::to_string(mib) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string buf;
    auto t0 = Clock::now();
    asio::write(s, asio::buffer(req));
    auto n = readResponse(s, buf);
    return n / std::chrono::duration<double>(Clock::now() - t0).count() / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 20000, conns = 8, reps = 3;
    unsigned long mib = 512;
    std::size_t bufferKiB = 32;
    // Arguments are read as flag/value pairs. Unknown flags and a trailing flag with no value are
    // skipped, and atoi gives 0 for text that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--requests") requests = std::atoi(argv[i + 1]);
        else if (a == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--conns") conns = std::atoi(argv[i + 1]);
        else if (a == "--reps") reps = std::atoi(argv[i + 1]);
        else if (a == "--buffer-kib") bufferKiB = std::strtoul(argv[i + 1], nullptr, 10);
    }

    // One io_context serves both the upstream and the proxy; its run() happens on the single
    // thread started below.
    asio::io_context ioc;
    httpd::Server upstream(ioc.get_executor(), app);
    // Port 0 lets the OS pick a port. The port is read back before the acceptor is moved into
    // serve.
    tcp::acceptor upAcc(ioc, {asio::ip::address_v4::loopback(), 0});
    auto upPort = upAcc.local_endpoint().port();
    asio::co_spawn(ioc, upstream.serve(std::move(upAcc)), asio::detached);

    httpd::ReverseProxyOptions o;
    o.transport = std::make_shared<httpd::Transport>();
    o.bufferSize = bufferKiB * 1024;
    // Every proxied request is sent to the upstream's loopback port.
    o.rewrite = [upPort](httpd::ProxyRequest& out, const httpd::Request&) {
        out.host = "127.0.0.1:" + std::to_string(upPort);
    };
    httpd::Server proxy(ioc.get_executor(), httpd::newReverseProxy(std::move(o)));
    tcp::acceptor pxAcc(ioc, {asio::ip::address_v4::loopback(), 0});
    auto pxPort = pxAcc.local_endpoint().port();
    asio::co_spawn(ioc, proxy.serve(std::move(pxAcc)), asio::detached);
    std::thread io([&] { ioc.run(); });

    // For rates, ratio is proxy/direct; for latencies it is the signed difference, proxy minus
    // direct.
    std::printf("%-28s %14s %14s %8s\n", "figure", "direct", "proxy", "ratio");
    for (int rep = 0; rep < reps; ++rep) {
        // Direct and proxy runs follow each other within every repetition, so both see similar
        // machine load.
        auto d = smallRequests(upPort, requests);
        auto p = smallRequests(pxPort, requests);
        std::printf("%-28s %14.0f %14.0f %8.2f\n", "1 KiB, 1 conn, req/s", d.reqPerSec, p.reqPerSec,
                    p.reqPerSec / d.reqPerSec);
        std::printf("%-28s %14.1f %14.1f %+8.1f\n", "1 KiB, 1 conn, p50 us", d.p50us, p.p50us, p.p50us - d.p50us);
        std::printf("%-28s %14.1f %14.1f %+8.1f\n", "1 KiB, 1 conn, p99 us", d.p99us, p.p99us, p.p99us - d.p99us);
        // Integer division: 20000 requests over 8 conns gives 2500 per connection, and any
        // remainder is not sent.
        auto dp = parallelRequests(upPort, conns, requests / conns);
        auto pp = parallelRequests(pxPort, conns, requests / conns);
        std::printf("%-28s %14.0f %14.0f %8.2f\n", ("1 KiB, " + std::to_string(conns) + " conns, req/s").c_str(), dp,
                    pp, pp / dp);
        auto db = download(upPort, mib);
        auto pb = download(pxPort, mib);
        std::printf("%-28s %14.0f %14.0f %8.2f\n", "download MiB/s", db, pb, pb / db);
    }
    // stop() makes run() return on the I/O thread so that thread can be joined.
    ioc.stop();
    io.join();
}
