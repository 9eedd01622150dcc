// Stream::tryReadSome: reading what the session already holds without a
// second trip through the session, over real loops on loopback TCP.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "mux/session.h"
#include "unit/mux/session_pair.h"
#include "mux/tcp_byte_stream.h"
#include "support/run.h"

using namespace halvarin::mux;
using namespace halvarin::testsupport;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(use_awaitable);

using testutil::run;

struct Ends {
    Session client, server;
    Stream c, s;
};

// A session pair over loopback TCP and one stream between them.
awaitable<Ends> streamPair(Config cfg = {}) {
    auto [client, server] = co_await testutil::tcpPair(cfg, cfg);
    Stream c = co_await client.async_open(use_awaitable);
    Stream s = co_await server.async_accept(use_awaitable);
    co_return Ends{std::move(client), std::move(server), std::move(c), std::move(s)};
}

std::string text(const std::string& buf, std::size_t n) { return buf.substr(0, n); }

TEST(MuxTryRead, TakesBufferedBytesAndSaysWhenAReadWouldWait) {
    run([]() -> awaitable<void> {
        auto e = co_await streamPair();
        std::string buf(4, '\0');
        error_code ec;

        // Nothing sent yet: no bytes, and the stream stays usable for a real read.
        EXPECT_EQ(e.s.tryReadSome(asio::buffer(buf), ec), 0u);
        EXPECT_EQ(ec, asio::error::would_block);

        co_await asio::async_write(e.c, asio::buffer(std::string("hello world")), use_awaitable);
        auto [we, wn] = co_await e.s.async_wait_read(tuple);
        EXPECT_FALSE(we);
        EXPECT_EQ(wn, 0u);

        // The wait saw the bytes: they are taken in pieces the buffer's size, then none are left.
        std::string got;
        for (;;) {
            std::size_t n = e.s.tryReadSome(asio::buffer(buf), ec);
            if (ec) break;
            EXPECT_GT(n, 0u);
            got += text(buf, n);
        }
        EXPECT_EQ(ec, asio::error::would_block);
        EXPECT_EQ(got, "hello world");

        // A parked read is the stream's one read: a try meanwhile is refused and
        // takes nothing from it.
        std::string rbuf(64, '\0');
        std::size_t rn = 0;
        bool done = false;
        asio::steady_timer readDone(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        e.s.async_read_some(asio::buffer(rbuf), [&](error_code, std::size_t n) {
            rn = n;
            done = true;
            readDone.cancel();
        });
        EXPECT_EQ(e.s.tryReadSome(asio::buffer(buf), ec), 0u);
        EXPECT_EQ(ec, asio::error::in_progress);
        co_await asio::async_write(e.c, asio::buffer(std::string("again")), use_awaitable);
        if (!done) co_await readDone.async_wait(tuple);
        EXPECT_TRUE(done);
        EXPECT_EQ(text(rbuf, rn), "again");
    });
}

TEST(MuxTryRead, ReportsTheEndAndErrorsAsAReadWould) {
    struct Case {
        const char* name;
        void (*end)(Stream&);
        error_code want;
    };
    const Case cases[] = {
        {"fin", [](Stream& s) { s.close(); }, asio::error::eof},
        {"reset", [](Stream& s) { s.reset(); }, make_error_code(Errc::connection_reset)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        run([&tc]() -> awaitable<void> {
            auto e = co_await streamPair();
            co_await asio::async_write(e.c, asio::buffer(std::string("tail")), use_awaitable);
            tc.end(e.c);
            std::string buf(64, '\0');
            error_code ec;
            std::string got;
            for (;;) {
                co_await e.s.async_wait_read(tuple);
                std::size_t n = e.s.tryReadSome(asio::buffer(buf), ec);
                got += text(buf, n);
                if (ec) break;
            }
            EXPECT_EQ(ec, tc.want);
            // After a FIN the bytes sent before it are all read; a reset may drop them.
            if (tc.want == asio::error::eof) {
                EXPECT_EQ(got, "tail");
            }
        });
    }

    Stream none;
    error_code ec;
    char b[4];
    EXPECT_EQ(none.tryReadSome(asio::buffer(b), ec), 0u);
    EXPECT_EQ(ec, asio::error::bad_descriptor);
}

TEST(MuxTryRead, ReadingOnlyByTriesKeepsTheWindowOpenForBulkData) {
    // Several receive windows' worth, drained only by wait + try: the window
    // must be granted back as the tries read, or the sender stalls.
    run([]() -> awaitable<void> {
        auto e = co_await streamPair();
        const std::size_t total = 4 * 1024 * 1024;
        std::string data(total, '\0');
        for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>('a' + i % 23);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> awaitable<void> {
                co_await asio::async_write(e.c, asio::buffer(data), use_awaitable);
                e.c.close();
            },
            asio::detached);
        std::string got, buf(16384, '\0');
        error_code ec;
        while (!ec || ec == asio::error::would_block) {
            co_await e.s.async_wait_read(tuple);
            std::size_t n = e.s.tryReadSome(asio::buffer(buf), ec);
            got += text(buf, n);
        }
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(got.size(), total);
        EXPECT_TRUE(got == data);
    });
}

}  // namespace
