// Multiplexer throughput over loopback, side by side with a plain TCP copy of
// the same bytes in the same run. Two threads, one per side, each with its own
// io_context. Prints MB/s and CPU seconds per GB (both sides), each also as a
// ratio to plain TCP; under load the CPU figure is the steadier one.
//
//   mux_bench [--mib N] [--reps R] [--only SUBSTRING] [--case NAME] [--reverse 1]
//
// --case runs that one case alone (no baselines: for callgrind, where side a
// is the main thread and side b the second); --reverse 1 sends from the
// accepting side to the dialing one.
//
// With --rr N it measures per-request cost instead: N round trips of 1 KiB
// each way on one stream, then N more each on a new stream (open, write, read,
// close), for each transport; it prints heap allocations per round trip (both
// sides) and CPU µs per round trip. Also the allocations of one cancellation
// context per request (child, a registration, cancel). The allocation count is
// exact and repeatable; for instructions run it under
// `valgrind --tool=callgrind` with two values of N and take the difference.
//
//   mux_bench --rr N [--only tcp|ws|wss]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context.h"
#include "mux/session.h"
#include "mux/tcp_byte_stream.h"
#include "wsock/accept.h"
#include "wsock/dial.h"
#include "wsock/tls_stream.h"

namespace asio = boost::asio;
namespace mux = halvarin::mux;
namespace wsock = halvarin::wsock;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every heap allocation in the process is counted (malloc is interposed: Asio's
// operator new, OpenSSL and the C++ library all end up here).
std::atomic<std::uint64_t> gAllocs{0};

extern "C" {
// These are glibc's own allocator entry points. The overrides below forward to them rather than to
// malloc, so counting does not call back into itself.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

// Each override adds one to gAllocs and forwards the call. Relaxed ordering is enough because only
// the running total is read. free is not counted, and realloc counts once per call whatever the
// size.
void* malloc(std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// aligned_alloc is served by __libc_memalign, with the arguments passed alignment first.
void* aligned_alloc(std::size_t a, std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
// The attempt is counted even if it fails. A null result maps to ENOMEM, as posix_memalign reports
// errors through its return value.
int posix_memalign(void** out, std::size_t a, std::size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(a, n);
    return *out ? 0 : ENOMEM;
}
}

namespace {

// Size of each application write in the throughput cases; the last write of a share may be
// shorter.
constexpr std::size_t kChunk = 64 * 1024;
// One read-only payload shared by every sender, so sending allocates nothing per write.
const std::vector<std::uint8_t> gChunk(kChunk, 0x5a);

// Returns user plus system CPU time for the whole process, covering both sides' threads. Whole
// seconds and microseconds are summed separately, then joined as seconds + µs / 1e6.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// seconds is wall time until finish(). cpu is process CPU over the whole of run(), including the
// draining after finish().
struct Figure {
    double seconds = 0;
    double cpu = 0;
};

/// Two sides, each on its own thread and io_context.
struct Sides {
    // Each context gets concurrency hint 1, since each is run by exactly one thread.
    asio::io_context a{1}, b{1};
    // Written by finish() on a side's thread and read in run() only after tb.join() and a.run()
    // have returned.
    Clock::time_point end;
    // Polled by muxRun's receiver to decide when to close the session.
    std::atomic<bool> done{false};

    /// Runs both contexts to completion; the time runs until a side calls finish().
    Figure run() {
        // Side b runs on a new thread and side a on the caller. run() returns only once both
        // contexts are out of work, so every spawned coroutine must end first.
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        std::thread tb([this] { b.run(); });
        a.run();
        tb.join();
        Figure f;
        f.seconds = std::chrono::duration<double>(end - t0).count();
        f.cpu = cpuSeconds() - c0;
        return f;
    }
    void finish() {
        end = Clock::now();
        done = true;
    }
};

// Prints the message and exits with status 1; used where a failure leaves nothing worth measuring.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mux_bench: %s\n", what);
        std::exit(1);
    }
}

// ------------------------------------------------------------------ plain TCP

std::pair<tcp::socket, tcp::socket> socketPair(Sides& s) {
    // The acceptor is on side b and the client socket on side a. connect() and accept() are
    // blocking calls made before either context runs; connect() completes through the listen
    // backlog before accept() is called.
    tcp::acceptor acc(s.b, {asio::ip::address_v4::loopback(), 0});
    tcp::socket c(s.a);
    c.connect(acc.local_endpoint());
    tcp::socket d = acc.accept();
    // Nagle is disabled on both ends so short tail writes are not delayed.
    c.set_option(tcp::no_delay(true));
    d.set_option(tcp::no_delay(true));
    return {std::move(c), std::move(d)};
}

// Baseline for the multiplexer rows. total is split evenly over conns connections. Each writer on
// side a sends its share in kChunk pieces, shuts down its sending half, then waits for the peer to
// close. Each reader on side b adds to received and calls finish() when the sum reaches total.
Figure plainTCP(std::size_t total, int conns) {
    Sides s;
    std::atomic<std::size_t> received{0};
    for (int i = 0; i < conns; ++i) {
        auto [c, d] = socketPair(s);
        // received reaches total exactly only when conns divides total evenly. With the default
        // 256 MiB and 64 conns, each share is 4 MiB.
        std::size_t share = total / conns;
        asio::co_spawn(
            s.a,
            [](tcp::socket c, std::size_t n) -> awaitable<void> {
                for (std::size_t at = 0; at < n; at += kChunk) {
                    co_await asio::async_write(c, asio::buffer(gChunk.data(), std::min(kChunk, n - at)), use_awaitable);
                }
                c.shutdown(tcp::socket::shutdown_send);
                std::uint8_t b;
                // as_tuple keeps the end-of-file error from throwing out of the coroutine. The
                // writer's socket stays open until the reader closes its end.
                co_await c.async_read_some(asio::buffer(&b, 1), asio::as_tuple(use_awaitable));
            }(std::move(c), share),
            asio::detached);
        asio::co_spawn(
            s.b,
            [](tcp::socket d, Sides& s, std::atomic<std::size_t>& received, std::size_t total) -> awaitable<void> {
                std::vector<std::uint8_t> buf(kChunk);
                for (;;) {
                    auto [e, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                    // fetch_add returns the earlier count, so adding n is true only on the read
                    // that brings the total to exactly total, and finish() runs once. The loop
                    // then keeps reading until an error such as end of file, so the socket closes
                    // and run() can return.
                    if (received.fetch_add(n) + n == total) s.finish();
                    if (e) break;
                }
            }(std::move(d), s, received, total),
            asio::detached);
    }
    return s.run();
}

// ------------------------------------------------------------------ transports for the multiplexer

enum class Transport { TCP, WS, WSS };

// PEM text of a certificate and its private key.
struct Cert {
    std::string cert, key;
};

Cert selfSigned() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    // Writes the object into an in-memory BIO and copies the BIO's bytes into a std::string before
    // freeing the BIO.
    auto pem = [](auto write, auto* obj) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b, obj);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    Cert c{pem([](BIO* b, X509* x) { PEM_write_bio_X509(b, x); }, x),
           pem([](BIO* b, EVP_PKEY* k) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); }, key)};
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

/// A connected pair of byte streams: the client's on side a, the server's on side b.
std::pair<std::shared_ptr<halvarin::base::ByteStream>, std::shared_ptr<halvarin::base::ByteStream>> transportPair(
    Sides& s, Transport t) {
    // For TCP, both streams wrap a plain socket pair and no handshake is needed.
    if (t == Transport::TCP) {
        auto [c, d] = socketPair(s);
        return {std::make_shared<mux::TcpByteStream>(std::move(c)), std::make_shared<mux::TcpByteStream>(std::move(d))};
    }
    // The certificate and server TLS context are built on the first WS or WSS call and reused by
    // every later pair. A function-local static is initialized only once, even if called from
    // several threads.
    static const Cert cert = selfSigned();
    static asio::ssl::context tls = [] {
        asio::ssl::context ctx(asio::ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(cert.cert));
        ctx.use_private_key(asio::buffer(cert.key), asio::ssl::context::pem);
        return ctx;
    }();
    tcp::acceptor acc(s.b, {asio::ip::address_v4::loopback(), 0});
    // The URL targets the acceptor's ephemeral port with the path the dialer requests.
    std::string url = std::string(t == Transport::WSS ? "wss" : "ws") + "://127.0.0.1:" +
                      std::to_string(acc.local_endpoint().port()) + "/_halvarin/tunnel";
    // Each handshake coroutine hands its stream out through a promise. The futures are read only
    // after both contexts have run out of work.
    std::promise<std::shared_ptr<halvarin::base::ByteStream>> client, server;
    asio::co_spawn(
        s.a,
        [](std::string url, std::promise<std::shared_ptr<halvarin::base::ByteStream>>& out) -> awaitable<void> {
            wsock::DialOptions opts;
            opts.clientVersion = "bench";
            // The certificate is self-signed, so the client skips verification.
            opts.insecureSkipVerify = true;
            opts.proxy = wsock::ProxyEnv{};
            auto r = co_await wsock::dial(halvarin::base::Context(), url, opts);
            // check exits the process on failure; the error text is built only when r holds an
            // error.
            check(r.has_value(), r ? "" : r.error().text().c_str());
            out.set_value(r->ws);
        }(url, client),
        asio::detached);
    asio::co_spawn(
        s.b,
        [](tcp::acceptor& acc, bool secure,
           std::promise<std::shared_ptr<halvarin::base::ByteStream>>& out) -> awaitable<void> {
            // Accepts exactly one connection, reads the HTTP upgrade request from it, and passes
            // the socket (or the TLS stream for WSS) with that request to acceptWebSocket.
            tcp::socket sock = co_await acc.async_accept(use_awaitable);
            boost::beast::flat_buffer buf;
            wsock::UpgradeRequest req;
            halvarin::base::Result<std::shared_ptr<wsock::WebSocket>> r;
            if (secure) {
                // The TLS stream halvarin-server runs, not Asio's.
                wsock::TlsStream st(std::move(sock), tls);
                co_await st.async_handshake(asio::ssl::stream_base::server, use_awaitable);
                co_await boost::beast::http::async_read(st, buf, req, use_awaitable);
                r = co_await wsock::acceptWebSocket(std::move(st), req);
            } else {
                co_await boost::beast::http::async_read(sock, buf, req, use_awaitable);
                r = co_await wsock::acceptWebSocket(std::move(sock), req);
            }
            check(r.has_value(), "accept websocket");
            out.set_value(*r);
        }(acc, t == Transport::WSS, server),
        asio::detached);
    // Both contexts run until the two handshake coroutines finish. restart() then lets the same
    // contexts run again in muxRun or muxRoundTrips; otherwise run() would return at once because
    // the contexts are stopped.
    auto cf = client.get_future(), sf = server.get_future();
    std::thread tb([&] {
        s.b.run();
        s.b.restart();
    });
    s.a.run();
    s.a.restart();
    tb.join();
    return {cf.get(), sf.get()};
}

// ------------------------------------------------------------------ the multiplexer

// The bytes go from the dialing side (the agent's role: a WebSocket client
// masks what it sends) to the accepting side, or back with gReverse.
bool gReverse = false;

// Starts client and server sessions over the pair and decides which side sends. The receiver
// counts bytes and calls finish() at total, then closes its session; that ends the sender's wait,
// so both contexts drain and run() returns.
Figure muxRun(std::size_t total, int streams, Transport t, mux::Config cfg) {
    Sides s;
    auto [cbs, sbs] = transportPair(s, t);
    auto client = mux::Session::start(mux::Role::Client, cbs, cfg);
    auto server = mux::Session::start(mux::Role::Server, sbs, cfg);
    check(client && server, "start sessions");
    std::atomic<std::size_t> received{0};
    // With gReverse, the server session on side b opens the streams and sends, and the client on
    // side a accepts and reads.
    auto& sendIo = gReverse ? s.b : s.a;
    auto& recvIo = gReverse ? s.a : s.b;
    auto sender = gReverse ? std::move(*server) : std::move(*client);
    auto receiver = gReverse ? std::move(*client) : std::move(*server);
    // Sender: opens the streams and writes; it waits for the receiver to close.
    asio::co_spawn(
        sendIo,
        [](mux::Session sess, int streams, std::size_t total) -> awaitable<void> {
            // Streams are opened one at a time. Each gets its own writer coroutine, so writes on
            // different streams interleave on the session.
            for (int i = 0; i < streams; ++i) {
                mux::Stream st = co_await sess.async_open(use_awaitable);
                asio::co_spawn(
                    sess.get_executor(),
                    [](mux::Stream st, std::size_t n) -> awaitable<void> {
                        for (std::size_t at = 0; at < n; at += kChunk) {
                            co_await asio::async_write(st, asio::buffer(gChunk.data(), std::min(kChunk, n - at)),
                                                       use_awaitable);
                        }
                        st.close();
                    }(st, total / streams),
                    asio::detached);
            }
            // The coroutine holds sess until the session ends, which happens through the
            // receiver's async_close.
            co_await sess.async_wait_ended(use_awaitable);
        }(std::move(sender), streams, total),
        asio::detached);
    // Receiver: accepts and reads; once everything is in it closes the session.
    asio::co_spawn(
        recvIo,
        [](mux::Session sess, int streams, std::size_t total, Sides& s,
           std::atomic<std::size_t>& received) -> awaitable<void> {
            for (int i = 0; i < streams; ++i) {
                mux::Stream st = co_await sess.async_accept(use_awaitable);
                asio::co_spawn(
                    sess.get_executor(),
                    [](mux::Stream st, std::size_t total, Sides& s,
                       std::atomic<std::size_t>& received) -> awaitable<void> {
                        std::vector<std::uint8_t> buf(kChunk);
                        for (;;) {
                            auto [e, n] = co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                            // Same exactly-once test as in plainTCP: the earlier count plus n
                            // equals total only on the read that completes the transfer.
                            if (received.fetch_add(n) + n == total) s.finish();
                            if (e) break;
                        }
                    }(st, total, s, received),
                    asio::detached);
            }
            // done is polled every millisecond rather than signalled. The delay falls after end is
            // recorded, so it shows up in cpu but not in seconds.
            while (!s.done) {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                co_await t.async_wait(use_awaitable);
            }
            co_await sess.async_close(use_awaitable);
        }(std::move(receiver), streams, total, s, received),
        asio::detached);
    Figure f = s.run();
    // Checked after both contexts have returned, when no reader can still add to the count.
    check(received == total, "not every byte arrived");
    return f;
}

// ------------------------------------------------------------------ per-request cost

struct RRFigure {
    double allocs = 0;  // heap allocations per round trip, both sides
    double cpuUs = 0;   // CPU µs per round trip, both sides
};

/// `n` round trips of 1 KiB each way: on one stream, or on a new stream each.
RRFigure muxRoundTrips(std::size_t n, Transport t, bool streamPerRequest) {
    // One 1 KiB message each way per round trip; the client sends the first kMsg bytes of gChunk.
    constexpr std::size_t kMsg = 1024;
    mux::Config cfg;
    // Keep-alive is off, as in the throughput cases.
    cfg.enableKeepAlive = false;
    Sides s;
    auto [cbs, sbs] = transportPair(s, t);
    auto client = mux::Session::start(mux::Role::Client, cbs, cfg);
    auto server = mux::Session::start(mux::Role::Server, sbs, cfg);
    check(client && server, "start sessions");
    RRFigure out;
    // The server echoes every 1 KiB message until the stream ends.
    asio::co_spawn(
        s.b,
        [](mux::Session sess) -> awaitable<void> {
            // Accepts streams until accept fails, which happens once the session closes, and
            // echoes each stream on its own coroutine.
            for (;;) {
                auto [e, st] = co_await sess.async_accept(asio::as_tuple(use_awaitable));
                if (e) break;
                asio::co_spawn(
                    sess.get_executor(),
                    [](mux::Stream st) -> awaitable<void> {
                        std::vector<std::uint8_t> buf(kMsg);
                        for (;;) {
                            // async_read waits for a full 1 KiB before echoing, so each round trip
                            // is exactly one message each way. Any read or write error, including
                            // end of stream, ends the echo and closes the stream.
                            auto [re, rn] = co_await asio::async_read(st, asio::buffer(buf), asio::as_tuple(use_awaitable));
                            if (re) break;
                            auto [we, wn] = co_await asio::async_write(st, asio::buffer(buf), asio::as_tuple(use_awaitable));
                            if (we) break;
                        }
                        st.close();
                    }(std::move(st)),
                    asio::detached);
            }
        }(std::move(*server)),
        asio::detached);
    asio::co_spawn(
        s.a,
        [](mux::Session sess, std::size_t n, bool perRequest, Sides& s, RRFigure& out) -> awaitable<void> {
            std::vector<std::uint8_t> buf(kMsg);
            mux::Stream one;
            // Both lambdas capture buf, one and sess by reference. Each call is awaited inside the
            // outer coroutine, whose frame holds those objects.
            auto roundTrip = [&](mux::Stream& st) -> awaitable<void> {
                co_await asio::async_write(st, asio::buffer(gChunk.data(), kMsg), use_awaitable);
                co_await asio::async_read(st, asio::buffer(buf), use_awaitable);
            };
            auto request = [&]() -> awaitable<void> {
                if (!perRequest) {
                    // In one-stream mode the stream is opened on the first warm-up request and
                    // reused, so its open cost falls outside the measured loop.
                    if (!one) one = co_await sess.async_open(use_awaitable);
                    co_await roundTrip(one);
                    co_return;
                }
                // In stream-per-request mode, every measured request pays for open, one round trip
                // and close.
                mux::Stream st = co_await sess.async_open(use_awaitable);
                co_await roundTrip(st);
                st.close();
            };
            // 200 requests run before counting starts, so first-use allocations and setup are left
            // out of the figures.
            for (int i = 0; i < 200; ++i) co_await request();  // warm-up
            // gAllocs and cpuSeconds are both process-wide, so the figures include the server's
            // echo on the other thread.
            std::uint64_t a0 = gAllocs.load();
            double c0 = cpuSeconds();
            for (std::size_t i = 0; i < n; ++i) co_await request();
            out.cpuUs = (cpuSeconds() - c0) * 1e6 / double(n);
            out.allocs = double(gAllocs.load() - a0) / double(n);
            // Releases the reused stream before the session is closed.
            one = mux::Stream();
            // finish() is needed only because Sides::run computes a wall time; this case does not
            // report it.
            s.finish();
            co_await sess.async_close(use_awaitable);
        }(std::move(*client), n, streamPerRequest, s, out),
        asio::detached);
    s.run();
    return out;
}

/// Allocations of one request's cancellation context: a child of a long-lived
/// context, one registration on it, then its cancel.
double contextAllocs(std::size_t n) {
    // No thread runs io. The callback captures a weak_ptr and an executor, and its body only locks
    // the weak_ptr, so the count includes the cost of storing such a callback.
    asio::io_context io;
    halvarin::base::Context base;
    auto owner = std::make_shared<int>(0);
    asio::any_io_executor ex = io.get_executor();
    std::uint64_t a0 = gAllocs.load();
    for (std::size_t i = 0; i < n; ++i) {
        halvarin::base::Context c = base.child();
        halvarin::base::Registration reg = c.onCancel([w = std::weak_ptr<int>(owner), ex] { (void)w.lock(); });
        c.cancel();
    }
    return double(gAllocs.load() - a0) / double(n);
}

// Prints one row per transport and mode, then the context row. Here --only must equal a transport
// name exactly, unlike the substring match in the throughput table.
int roundTripMain(std::size_t n, const std::string& only) {
    std::printf("%zu round trips of 1 KiB each way per case (after 200 to warm up)\n\n", n);
    std::printf("%-28s %14s %14s\n", "case", "allocs/rt", "CPU us/rt");
    const std::pair<const char*, Transport> transports[] = {
        {"tcp", Transport::TCP}, {"ws", Transport::WS}, {"wss", Transport::WSS}};
    for (const auto& [name, t] : transports) {
        if (!only.empty() && only != name) continue;
        for (bool perRequest : {false, true}) {
            RRFigure f = muxRoundTrips(n, t, perRequest);
            std::string label = std::string("mux/") + name + (perRequest ? " stream per request" : " one stream");
            std::printf("%-28s %14.2f %14.1f\n", label.c_str(), f.allocs, f.cpuUs);
            std::fflush(stdout);
        }
    }
    std::printf("%-28s %14.2f\n", "context per request", contextAllocs(n));
    return 0;
}

// baseline is empty for the plain TCP rows.
struct Case {
    std::string name;
    std::function<Figure()> run;
    std::string baseline;  // name of the case it is compared with
};

std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Sorts a copy taken by value. For an even count it picks the upper middle: with 4 runs that is
// index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 256;
    int reps = 3;
    std::string only;
    std::string exact;
    std::size_t rr = 0;
    // Arguments are read as flag/value pairs, each flag tested on its own. Unknown flags are
    // ignored, and std::stoul or std::stoi throw on values that are not numbers.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rr") rr = std::stoul(argv[i + 1]);
        if (a == "--mib") mib = std::stoul(argv[i + 1]);
        if (a == "--reps") reps = std::stoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
        if (a == "--case") exact = argv[i + 1];
        if (a == "--reverse") gReverse = std::string(argv[i + 1]) != "0";
    }
    // --rr switches to the per-request table; --mib, --reps, --case and --reverse do not affect
    // it.
    if (rr > 0) return roundTripMain(rr, only);
    // 256 MiB << 20 gives 268435456 bytes per case.
    const std::size_t total = mib << 20;

    mux::Config base;
    base.enableKeepAlive = false;
    // Each variant copies base, so all of them keep keep-alive off: small sets a 4096-byte read
    // buffer, split sets HeaderThenData frame writes, and smallSplit sets both.
    mux::Config small = base;
    small.readBufferSize = 4096;
    mux::Config split = base;
    split.frameWrites = mux::FrameWrites::HeaderThenData;
    mux::Config smallSplit = small;
    smallSplit.frameWrites = mux::FrameWrites::HeaderThenData;

    // Each plain TCP row comes before the rows that compare with it, because ratios are looked up
    // in seen, which holds only rows already run.
    std::vector<Case> cases = {
        {"tcp 1 conn", [&] { return plainTCP(total, 1); }, ""},
        {"tcp 64 conns", [&] { return plainTCP(total, 64); }, ""},
        {"mux/tcp 1 stream", [&] { return muxRun(total, 1, Transport::TCP, base); }, "tcp 1 conn"},
        {"mux/tcp 64 streams", [&] { return muxRun(total, 64, Transport::TCP, base); }, "tcp 64 conns"},
        {"mux/tcp 1 stream, 4 KiB reads", [&] { return muxRun(total, 1, Transport::TCP, small); }, "tcp 1 conn"},
        {"mux/tcp 1 stream, split writes", [&] { return muxRun(total, 1, Transport::TCP, split); }, "tcp 1 conn"},
        {"mux/tcp 64 streams, 4 KiB reads + split", [&] { return muxRun(total, 64, Transport::TCP, smallSplit); },
         "tcp 64 conns"},
        {"mux/ws 1 stream", [&] { return muxRun(total, 1, Transport::WS, base); }, "tcp 1 conn"},
        {"mux/ws 64 streams", [&] { return muxRun(total, 64, Transport::WS, base); }, "tcp 64 conns"},
        {"mux/ws 1 stream, split writes", [&] { return muxRun(total, 1, Transport::WS, split); }, "tcp 1 conn"},
        {"mux/ws 1 stream, 4 KiB reads + split", [&] { return muxRun(total, 1, Transport::WS, smallSplit); },
         "tcp 1 conn"},
        {"mux/wss 1 stream", [&] { return muxRun(total, 1, Transport::WSS, base); }, "tcp 1 conn"},
        {"mux/wss 64 streams", [&] { return muxRun(total, 64, Transport::WSS, base); }, "tcp 64 conns"},
        {"mux/wss 1 stream, split writes", [&] { return muxRun(total, 1, Transport::WSS, split); }, "tcp 1 conn"},
    };

    std::printf("%zu MiB per case, median of %d runs, 64 KiB application writes\n\n", mib, reps);
    std::printf("%-42s %8s %8s %10s %8s\n", "case", "MB/s", "vs TCP", "CPU s/GB", "vs TCP");
    std::map<std::string, std::pair<double, double>> seen;
    for (const auto& c : cases) {
        // Under --only, the plain TCP rows always run so the ratio columns have baselines. --case
        // replaces the filter entirely: only that case runs, and its ratio columns stay blank.
        bool wanted = only.empty() || c.name.find(only) != std::string::npos || c.name.rfind("tcp ", 0) == 0;
        if (!exact.empty()) wanted = c.name == exact;
        if (!wanted) continue;
        std::vector<double> mbs, cpu;
        for (int r = 0; r < reps; ++r) {
            Figure f = c.run();
            // MB/s uses decimal megabytes: 268435456 bytes in 2 s is about 134 MB/s. CPU s/GB is
            // cpu / (total / 1e9): 1.5 s of CPU for 0.268 GB gives about 5.59.
            mbs.push_back(double(total) / 1e6 / f.seconds);
            cpu.push_back(f.cpu / (double(total) / 1e9));
        }
        double rate = median(mbs), perGB = median(cpu);
        seen[c.name] = {rate, perGB};
        std::string rateRatio, cpuRatio;
        // A ratio is printed only when its baseline row has already run. The plain TCP rows have
        // an empty baseline, which no row is named, so their ratio columns stay blank.
        if (auto it = seen.find(c.baseline); it != seen.end()) {
            rateRatio = fmt(rate / it->second.first);
            cpuRatio = fmt(perGB / it->second.second);
        }
        std::printf("%-42s %8.0f %8s %10.2f %8s\n", c.name.c_str(), rate, rateRatio.c_str(), perGB, cpuRatio.c_str());
        std::fflush(stdout);
    }
}
