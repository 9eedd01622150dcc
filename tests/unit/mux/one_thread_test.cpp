// Sessions on an io_context that one thread runs (made with a concurrency hint
// of 1, as both processes make theirs) run their tasks without a strand; on any
// other io_context they keep one. Both must move the same bytes, and Session
// and Stream members must stay safe to call from a second thread.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/coro.h"
#include "support/run.h"
#include "mux/session.h"
#include "unit/mux/session_pair.h"
#include "mux/tcp_byte_stream.h"

using namespace halvarin::mux;
using namespace halvarin::testsupport;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto tuple = asio::as_tuple(use_awaitable);

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 253);
    return b;
}


// Echoes one stream until the peer's FIN, then closes it.
awaitable<void> echo(Stream st) {
    Bytes buf(16 * 1024);
    for (;;) {
        auto [e, n] = co_await st.async_read_some(asio::buffer(buf), tuple);
        if (n > 0) co_await asio::async_write(st, asio::buffer(buf.data(), n), use_awaitable);
        if (e) break;
    }
    st.close();
}

// Writes `out` (then FIN) while reading the echo; returns what came back.
awaitable<Bytes> roundTrip(Stream st, const Bytes& out) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Stream w, const Bytes& data) -> awaitable<void> {
            co_await asio::async_write(w, asio::buffer(data), use_awaitable);
            w.close();
        }(st, out),
        asio::detached);
    Bytes got, buf(9000);
    for (;;) {
        auto [e, n] = co_await st.async_read_some(asio::buffer(buf), tuple);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (e) {
            EXPECT_EQ(e, asio::error::eof);
            break;
        }
    }
    co_return got;
}

}  // namespace

TEST(MuxOneThread, StreamsEchoAndForeignThreadCallsOnEitherKindOfContext) {
    constexpr std::size_t kStreams = 8;
    constexpr std::size_t kBytes = 600 * 1024;  // past the initial window: updates flow both ways
    for (int hint : {1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}) {
        SCOPED_TRACE(hint);
        asio::io_context io{hint};
        struct Foreign {
            std::atomic<bool> stop{false};
            std::thread t;
            ~Foreign() {
                stop = true;
                if (t.joinable()) t.join();
            }
        } foreign;
        runCo(io, [&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [client, server] = co_await testutil::tcpPair();
            asio::co_spawn(
                ex,
                [](Session& srv) -> awaitable<void> {
                    for (;;) {
                        auto [e, st] = co_await srv.async_accept(tuple);
                        if (e) co_return;
                        asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(st)), asio::detached);
                    }
                }(server),
                asio::detached);

            // A stream handed to another thread, which polls it and the
            // session while the other streams run, then closes it: the echo's
            // FIN must come back here.
            Stream handed = co_await client.async_open(use_awaitable);
            foreign.t = std::thread([st = handed, sess = &client, &stop = foreign.stop]() mutable {
                while (!stop) {
                    (void)sess->numStreams();
                    (void)st.state();
                    EXPECT_FALSE(st.setReadDeadline(kNoDeadline));
                }
                st.close();
                st = Stream();
            });

            std::vector<Bytes> sent, got(kStreams);
            for (std::size_t i = 0; i < kStreams; ++i) sent.push_back(pattern(kBytes, static_cast<std::uint8_t>(i)));
            std::size_t done = 0;
            halvarin::base::Signal finished(ex);
            for (std::size_t i = 0; i < kStreams; ++i) {
                Stream st = co_await client.async_open(use_awaitable);
                asio::co_spawn(
                    ex,
                    [](Stream st, const Bytes& out, Bytes& in, std::size_t& done, halvarin::base::Signal& fin) -> awaitable<void> {
                        in = co_await roundTrip(std::move(st), out);
                        ++done;
                        fin.notify();
                    }(std::move(st), sent[i], got[i], done, finished),
                    asio::detached);
            }
            while (done < kStreams) co_await finished.wait();
            foreign.stop = true;
            Bytes buf(16);
            auto [e, n] = co_await handed.async_read_some(asio::buffer(buf), tuple);
            EXPECT_EQ(e, asio::error::eof);
            EXPECT_EQ(n, 0u);
            handed = Stream();
            for (std::size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == sent[i]) << "stream " << i;
            co_await client.async_close(use_awaitable);
            co_await server.async_close(use_awaitable);
        }, 60s);
    }
}

// A read deadline set before the stream's write and read (as a handshake
// does): the tick loop may wake for it while no read is pending yet, and
// must still fire it rather than wait for the next keepalive.
TEST(MuxOneThread, DeadlineSetBeforeTheReadStillFires) {
    for (int hint : {1, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}) {
        SCOPED_TRACE(hint);
        asio::io_context io{hint};
        runCo(io, [&]() -> awaitable<void> {
            auto [client, server] = co_await testutil::tcpPair();
            Stream st = co_await client.async_open(use_awaitable);
            Stream peer = co_await server.async_accept(use_awaitable);  // accepts, never answers
            EXPECT_FALSE(st.setDeadline(Clock::now() + 200ms));
            const Bytes hello(64, 'h');
            co_await asio::async_write(st, asio::buffer(hello), use_awaitable);
            Bytes buf(16);
            auto [e, n] = co_await st.async_read_some(asio::buffer(buf), tuple);
            EXPECT_EQ(e, make_error_code(Errc::timeout));
            EXPECT_EQ(n, 0u);
            co_await client.async_close(use_awaitable);
            co_await server.async_close(use_awaitable);
        }, 10s);  // the default keepalive would tick only after 20 s
    }
}

// On a one-thread io_context a stream's completion runs from the session's own
// task, in the turn its frame went out. What a completion handler may do from
// there: drop its stream or the whole session, or throw (which leaves
// io_context::run as from the queue, and the session goes on).
TEST(MuxOneThread, AWriteCompletionMayDropItsStreamOrSessionOrThrow) {
    enum class Then { DropStream, DropSession, Throw };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {{"drop stream", Then::DropStream}, {"drop session", Then::DropSession}, {"throw", Then::Throw}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        asio::io_context io{1};
        std::optional<Session> client;
        std::optional<Stream> st;
        bool ran = false;
        auto body = [&]() -> awaitable<void> {
            auto sessions = co_await testutil::tcpPair();
            client.emplace(std::move(sessions.client));
            Session server = std::move(sessions.server);
            st = co_await client->async_open(use_awaitable);
            Stream peer = co_await server.async_accept(use_awaitable);

            const std::string answer = "answer";
            st->async_write_some(asio::buffer(answer), asio::bind_executor(asio::any_io_executor(io.get_executor()),
                                                                           [&](error_code e, std::size_t n) {
                                                                               ran = true;
                                                                               EXPECT_FALSE(e);
                                                                               EXPECT_EQ(n, answer.size());
                                                                               if (tc.then == Then::DropStream) st.reset();
                                                                               if (tc.then == Then::DropSession) client.reset();
                                                                               if (tc.then == Then::Throw) throw std::runtime_error("handler failed");
                                                                           }));
            std::string got;
            Bytes buf(64);
            error_code end;
            if (tc.then == Then::Throw) {
                // The session still carries the stream both ways.
                got.resize(answer.size());
                co_await asio::async_read(peer, asio::buffer(got), use_awaitable);
                co_await asio::async_write(*st, asio::buffer(std::string("more")), use_awaitable);
                got.resize(answer.size() + 4);
                co_await asio::async_read(peer, asio::buffer(got.data() + answer.size(), 4), use_awaitable);
                EXPECT_EQ(got, answer + "more");
            } else {
                while (!end) {
                    auto [e, n] = co_await peer.async_read_some(asio::buffer(buf), tuple);
                    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                    end = e;
                }
                EXPECT_EQ(got, answer);
                // A dropped stream closes (FIN); a dropped session ends the peer's too.
                if (tc.then == Then::DropStream) {
                    EXPECT_EQ(end, asio::error::eof);
                }
            }
            EXPECT_TRUE(ran);
            st.reset();
            peer = Stream();
            if (client) co_await client->async_close(use_awaitable);
            co_await server.async_close(use_awaitable);
        };
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
        int thrown = 0;
        for (int round = 0; round < 3 && !finished; ++round) {
            io.restart();
            try {
                io.run_for(20s);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "handler failed");
                ++thrown;
            }
        }
        ASSERT_TRUE(finished);
        if (failure) std::rethrow_exception(failure);
        EXPECT_EQ(thrown, tc.then == Then::Throw ? 1 : 0);
        client.reset();
        io.restart();
        io.run_for(5s);
        EXPECT_TRUE(io.stopped()) << "work left behind";
    }
}
