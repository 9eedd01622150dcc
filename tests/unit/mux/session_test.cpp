// The Asio session: real loops over loopback TCP, or over an in-memory pipe
// with a hand-driven peer where the test must control how bytes arrive.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <string>

#include "support/mem_pipe.h"
#include "support/run.h"
#include "mux/session.h"
#include "unit/mux/session_pair.h"
#include "mux/tcp_byte_stream.h"
#include "unit/mux/frame_util.h"

using namespace halvarin::mux;
using namespace halvarin::testsupport;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using halvarin::mux::testutil::frame;

namespace {

// Errors come back in the result tuple instead of being thrown, so the tests can check the exact
// error code of operations that are expected to fail.
constexpr auto tuple = asio::as_tuple(use_awaitable);

error_code ec(Errc e) { return make_error_code(e); }

// Deterministic test data that cycles through the values 0 to 250, with seed shifting the start.
// For example, with seed 0, byte 1 is 13 and byte 20 is 260 % 251 = 9.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + seed) % 251);
    return b;
}

using testutil::run;

// The wait's error is taken into the tuple and ignored, so a cancelled timer ends the sleep
// without throwing.
awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tuple);
}

using testutil::tcpPair;

/// Reads until end of stream; returns the bytes and the final error (eof when clean).
awaitable<std::pair<Bytes, error_code>> readAll(Stream s) {
    // The buffer is 7000 bytes, so a large stream arrives over many reads and a small one in a
    // single read.
    Bytes got, buf(7000);
    for (;;) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        // The n bytes are appended before the error is checked, so bytes that arrive together with
        // the final error are not lost.
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (e) co_return std::pair{got, e};
    }
}

/// A peer driven by hand over the in-memory pipe.
struct RawPeer {
    // in keeps bytes already read but not yet parsed between calls, because one readSome may
    // deliver parts of more than one frame.
    MemByteStream& bs;
    Bytes in;

    // Only a type-0 frame has its body read and removed, length bytes of it. Other types are taken
    // to have no body bytes, so their header's length field is returned as is.
    awaitable<FrameHeader> next(Bytes* body = nullptr) {
        // Reads until in holds at least n bytes. A read error is thrown as system_error, which
        // ends the calling coroutine.
        auto need = [&](std::size_t n) -> awaitable<void> {
            Bytes buf(65536);
            while (in.size() < n) {
                auto [e, k] = co_await bs.readSome(asio::buffer(buf));
                if (e) throw boost::system::system_error(e);
                in.insert(in.end(), buf.begin(), buf.begin() + k);
            }
        };
        co_await need(kHeaderSize);
        FrameHeader h = FrameHeader::decode(in.data());
        in.erase(in.begin(), in.begin() + kHeaderSize);
        if (h.type == 0) {
            co_await need(h.length);
            // With the default nullptr, the body bytes are consumed and dropped.
            if (body) body->assign(in.begin(), in.begin() + h.length);
            in.erase(in.begin(), in.begin() + h.length);
        }
        co_return h;
    }
};

}  // namespace

TEST(MuxSession, BulkDataBothWaysWithHalfCloseOverTCP) {
    run([]() -> awaitable<void> {
        auto [client, server] = co_await tcpPair();
        // Server side: echo every accepted stream, FIN after the peer's FIN.
        auto echo = [](Session& srv, int count) -> awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto [e, s] = co_await srv.async_accept(tuple);
                EXPECT_FALSE(e);
                asio::co_spawn(
                    s.get_executor(),
                    [](Stream s) -> awaitable<void> {
                        Bytes buf(100000);
                        for (;;) {
                            auto [re, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
                            if (re) {
                                EXPECT_EQ(re, asio::error::eof);
                                break;
                            }
                            // async_write loops until all n bytes are taken, even when the
                            // flow-control window splits them into several frames.
                            auto [we, m] = co_await asio::async_write(s, asio::buffer(buf, n), tuple);
                            EXPECT_FALSE(we);
                        }
                        s.close();
                    }(s),
                    asio::detached);
            }
        };
        constexpr int kStreams = 8;
        // The echo is spawned before any stream is opened, so an accept is already pending when
        // the first SYN arrives.
        asio::co_spawn(co_await asio::this_coro::executor, echo(server, kStreams), asio::detached);

        std::vector<std::uint32_t> ids;
        int finished = 0;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStreams; ++i) {
            auto [e, s] = co_await client.async_open(tuple);
            EXPECT_FALSE(e);
            ids.push_back(s.id());
            asio::co_spawn(
                ex,
                [](Stream s, int i, int& finished) -> awaitable<void> {
                    // Sizes run from 1 << 13 = 8192 bytes for i = 0 up to 1 << 20 = 1 MiB for i =
                    // 7. The largest ones outgrow the window, so window updates must flow.
                    const Bytes data = pattern(std::size_t(1) << (13 + i % 8), std::uint8_t(i));
                    // readAll(s) only creates the coroutine; it starts inside the && on the line
                    // that awaits both. That way reads and writes run together, and the echo can
                    // never fill the window with no reader to drain it.
                    auto reader = readAll(s);
                    auto writer = [&]() -> awaitable<void> {
                        // Small and large writes alike; the window splits the large ones.
                        std::size_t at = 0, step = 1;
                        while (at < data.size()) {
                            std::size_t n = std::min(step, data.size() - at);
                            auto [we, m] = co_await asio::async_write(s, asio::buffer(data.data() + at, n), tuple);
                            EXPECT_FALSE(we);
                            at += n;
                            // Write sizes grow irregularly: 1, 38, 1407, 52060, then 52060 * 37 %
                            // 700001 + 1 = 526219, so both tiny and very large writes occur.
                            step = step * 37 % 700001 + 1;
                        }
                        // close sends this side's FIN, which ends the echo's read loop so it can
                        // close its side and readAll can see eof.
                        s.close();
                    };
                    auto [got, re] = co_await (std::move(reader) && writer());
                    EXPECT_EQ(re, asio::error::eof);
                    EXPECT_TRUE(got == data) << "stream " << s.id() << " got " << got.size() << " of " << data.size();
                    ++finished;
                }(s, i, finished),
                asio::detached);
        }
        // The opens are awaited one after another, so the client's stream ids come out in order:
        // odd, starting at 1 and going up by 2.
        EXPECT_EQ(ids.front(), 1u);
        EXPECT_EQ(ids[1], 3u);
        while (finished < kStreams) co_await sleepFor(5ms);

        // The server opens streams too: even ids.
        auto [oe, so] = co_await server.async_open(tuple);
        auto [ae, sa] = co_await client.async_accept(tuple);
        EXPECT_EQ(so.id(), 2u);
        EXPECT_EQ(sa.id(), 2u);
        auto [oe2, so2] = co_await server.async_open(tuple);
        EXPECT_EQ(so2.id(), 4u);

        // Reset: the other side's reads and writes fail.
        so.reset();
        Bytes small(10);
        auto [re, n] = co_await sa.async_read_some(asio::buffer(small), tuple);
        EXPECT_EQ(re, ec(Errc::connection_reset));
        EXPECT_EQ(re.message(), "connection reset");

        co_await client.async_close(tuple);
        // The client starts the close, and the server learns of it only from the wire, so the
        // server waits for its own session's end before checking isClosed.
        co_await server.async_wait_ended(tuple);
        EXPECT_TRUE(server.isClosed());
    });
}

TEST(MuxSession, FrameSplitAcrossByteStreamReads) {
    const Bytes payload = pattern(3000, 9);
    // The test session is the client and the hand-driven peer opens stream 2 (an even id). The
    // wire frame is the 12-byte header plus 3000 body bytes.
    const Bytes wire = frame(FrameType::Data, 0, 2, static_cast<std::uint32_t>(payload.size()), payload);
    // One message; header then data; header, then data in two messages; a header cut in two.
    const std::vector<std::vector<std::size_t>> cuts = {{}, {12}, {12, 1000}, {5, 12}, {7, 500, 2999}};
    for (const auto& c : cuts) {
        run([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [ours, theirs] = memPipe(ex);
            auto& peer = *theirs;
            auto sess = *Session::start(Role::Client, std::move(ours));
            // A WindowUpdate with SYN and delta 0 is how the peer opens stream 2, and the accept
            // below completes from it.
            peer.send(frame(FrameType::WindowUpdate, kFlagSYN, 2, 0));
            auto [e, s] = co_await sess.async_accept(tuple);
            EXPECT_FALSE(e);
            std::size_t at = 0;
            for (std::size_t cut : c) {
                peer.send(Bytes(wire.begin() + at, wire.begin() + cut));
                at = cut;
            }
            peer.send(Bytes(wire.begin() + at, wire.end()));
            Bytes got(payload.size());
            // async_read keeps reading until all 3000 bytes are in, however the frame was cut on
            // the wire.
            auto [re, n] = co_await asio::async_read(s, asio::buffer(got), tuple);
            EXPECT_FALSE(re);
            EXPECT_EQ(got, payload) << c.size() << " cuts";
            // abort ends the session without a close exchange, so run's check for work left behind
            // can pass while the peer stays silent.
            sess.abort();
        });
    }
}

TEST(MuxSession, UnansweredPingTimesOutAndKeepAliveEndsTheSession) {
    run([]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [ours, theirs] = memPipe(ex);
        Config cfg;
        // The peer never answers pings. With these short settings, both the ping operation and the
        // keep-alive give up well inside run's 30 s bound.
        cfg.keepAliveInterval = 150ms;
        cfg.connectionWriteTimeout = 60ms;
        auto sess = *Session::start(Role::Client, std::move(ours), cfg);
        RawPeer peer{*theirs, {}};
        auto [oe, s] = co_await sess.async_open(tuple);
        EXPECT_FALSE(oe);
        FrameHeader syn = co_await peer.next();
        // The SYN's length is the window the session advertises by default, compared to the exact
        // value.
        EXPECT_EQ(syn.length, 786432u);
        // The ACK establishes stream 1 on the session's side before the pings begin.
        peer.bs.send(frame(FrameType::WindowUpdate, kFlagACK, 1, 0));

        // The ping operation: a timeout, and the session lives on.
        auto [pe, rtt] = co_await sess.async_ping(tuple);
        EXPECT_EQ(pe, ec(Errc::timeout));
        EXPECT_EQ(pe.message(), "i/o deadline reached");
        EXPECT_FALSE(sess.isClosed());

        // The keep-alive ping goes unanswered: the session ends, pending reads fail.
        Bytes small(8);
        // This read stays blocked until the unanswered keep-alive ends the session, which then
        // fails every pending read with session_shutdown.
        auto [re, n] = co_await s.async_read_some(asio::buffer(small), tuple);
        EXPECT_EQ(re, ec(Errc::session_shutdown));
        co_await sess.async_wait_ended(tuple);
        EXPECT_EQ(sess.closeReason(), ec(Errc::keepalive_timeout));
        EXPECT_EQ(sess.closeReason().message(), "keepalive timeout");
        auto [oe2, s2] = co_await sess.async_open(tuple);
        EXPECT_EQ(oe2, ec(Errc::session_shutdown));
        // The pipe buffered everything the session sent, so its frames can be read afterwards in
        // order: the ping operation's ping first, then the keep-alive's.
        FrameHeader ping = co_await peer.next();  // the ping operation's
        EXPECT_EQ(ping.type, 2);
        EXPECT_EQ(ping.flags, kFlagSYN);
        EXPECT_EQ(ping.length, 0u);
        ping = co_await peer.next();  // keep-alive's
        EXPECT_EQ(ping.length, 1u);
    });
}

TEST(MuxSession, AnsweredPingAndKeepAliveKeepTheSessionUp) {
    run([]() -> awaitable<void> {
        Config cfg;
        cfg.keepAliveInterval = 10ms;
        cfg.connectionWriteTimeout = 500ms;
        auto [client, server] = co_await tcpPair(cfg, cfg);
        auto [pe, rtt] = co_await client.async_ping(tuple);
        EXPECT_FALSE(pe);
        EXPECT_GT(rtt.count(), 0);
        // At a 10 ms interval, 100 ms gives each side many keep-alive pings, and each must be
        // answered for the sessions to stay up.
        co_await sleepFor(100ms);  // about ten keep-alive rounds each way
        EXPECT_FALSE(client.isClosed());
        EXPECT_FALSE(server.isClosed());
    });
}

TEST(MuxSession, DeadlinesWakeBlockedOperationsAndAbortIsFinal) {
    run([]() -> awaitable<void> {
        auto [client, server] = co_await tcpPair();
        auto [oe, c] = co_await client.async_open(tuple);
        auto [ae, s] = co_await server.async_accept(tuple);
        Bytes buf(16);

        // A read blocked without a deadline is woken by one set later.
        asio::steady_timer later(co_await asio::this_coro::executor, 20ms);
        // The deadline is set from a timer handler while the read is already pending, so the
        // blocked read must notice the new deadline.
        later.async_wait([&](error_code) { c.setReadDeadline(Clock::now() + 10ms); });
        auto [re, n] = co_await c.async_read_some(asio::buffer(buf), tuple);
        EXPECT_EQ(re, ec(Errc::timeout));
        EXPECT_TRUE(isTimeout(re));
        c.setReadDeadline(kNoDeadline);

        // A write blocked on a full window (1 MiB after the ACK) fails at its deadline.
        Bytes big = pattern(1048576);
        // The peer never reads, so this exactly fills the 1 MiB window. It still completes because
        // the window is large enough; the one-byte write after it is the one that blocks.
        auto [we, m] = co_await asio::async_write(c, asio::buffer(big), tuple);
        EXPECT_FALSE(we);
        c.setWriteDeadline(Clock::now() + 20ms);
        auto [we2, m2] = co_await c.async_write_some(asio::buffer(buf), tuple);
        EXPECT_EQ(we2, ec(Errc::timeout));
        c.setWriteDeadline(kNoDeadline);

        // Abort: a pending read fails at once, deadlines stay in the past, the peer sees FIN.
        asio::steady_timer soon(co_await asio::this_coro::executor, 5ms);
        // abort is called while a read is pending. That read fails with timeout, because abort
        // moves the deadlines into the past.
        soon.async_wait([&](error_code) { c.abort(); });
        auto [re2, n2] = co_await c.async_read_some(asio::buffer(buf), tuple);
        EXPECT_EQ(re2, ec(Errc::timeout));
        // After abort the stream refuses any new deadline, so every later read keeps failing with
        // timeout.
        EXPECT_EQ(c.setReadDeadline(kNoDeadline), ec(Errc::closed_connection));
        auto [re3, n3] = co_await c.async_read_some(asio::buffer(buf), tuple);
        EXPECT_EQ(re3, ec(Errc::timeout));
        // The peer still receives the full 1 MiB written earlier, followed by eof from the FIN
        // that abort sent.
        auto [got, end] = co_await readAll(s);
        EXPECT_EQ(got, big);
        EXPECT_EQ(end, asio::error::eof);
    });
}

TEST(MuxSession, CancelledReadLeavesTheStreamUsable) {
    run([]() -> awaitable<void> {
        auto [client, server] = co_await tcpPair();
        auto [oe, c] = co_await client.async_open(tuple);
        auto [ae, s] = co_await server.async_accept(tuple);
        Bytes buf(16);
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The || operator cancels the read once the timer completes first; the stream must stay
        // usable after that cancellation.
        auto r = co_await (c.async_read_some(asio::buffer(buf), use_awaitable) || t.async_wait(use_awaitable));
        EXPECT_EQ(r.index(), 1u);  // the timer won; the read was withdrawn
        // The bytes written after the cancellation must reach the next read, which shows the
        // withdrawn read took none of them.
        co_await asio::async_write(s, asio::buffer(std::string("hello")), use_awaitable);
        std::size_t n = co_await c.async_read_some(asio::buffer(buf), use_awaitable);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "hello");
    });
}

TEST(MuxSession, GoAwayStopsNewStreams) {
    run([]() -> awaitable<void> {
        auto [client, server] = co_await tcpPair();
        auto [oe, c] = co_await client.async_open(tuple);
        auto [ae, s] = co_await server.async_accept(tuple);
        server.goAway();
        // Frames arrive in order: once this byte is read, the go away has been seen.
        co_await asio::async_write(s, asio::buffer(std::string("x")), use_awaitable);
        Bytes buf(1);
        // Frames arrive in order, so this read completing means the go-away frame has already been
        // processed.
        co_await c.async_read_some(asio::buffer(buf), use_awaitable);
        auto [oe2, c2] = co_await client.async_open(tuple);
        EXPECT_EQ(oe2, ec(Errc::remote_go_away));
        EXPECT_EQ(oe2.message(), "remote end is not accepting connections");
        // The server refuses what the client opens anyway; existing streams go on.
        auto [se, sc] = co_await server.async_open(tuple);
        auto [ce, cc] = co_await client.async_accept(tuple);
        EXPECT_FALSE(ce);
        co_await asio::async_write(c, asio::buffer(std::string("y")), use_awaitable);
        co_await s.async_read_some(asio::buffer(buf), use_awaitable);
        EXPECT_EQ(buf[0], 'y');
        EXPECT_FALSE(client.isClosed());
    });
}

TEST(MuxSession, ClosingWithOpenStreamsCompletesEverything) {
    run([]() -> awaitable<void> {
        Config cfg;
        // The backlog is kept small while acceptAll keeps accepting; the six opens must all
        // succeed.
        cfg.acceptBacklog = 4;
        auto [client, server] = co_await tcpPair(cfg, cfg);
        auto ex = co_await asio::this_coro::executor;
        // completed reaches 13 in total: six readers, six writers and the acceptAll loop once its
        // accept fails at shutdown.
        int completed = 0;
        std::vector<Stream> keep;
        // The loop ends on the first accept error, which the session's end produces; keep holds
        // the accepted streams so they stay open until then.
        auto acceptAll = [](Session& server, std::vector<Stream>& keep, int& completed) -> awaitable<void> {
            for (;;) {
                auto [e, s] = co_await server.async_accept(tuple);
                if (e) break;
                keep.push_back(s);
            }
            ++completed;
        };
        asio::co_spawn(ex, acceptAll(server, keep, completed), asio::detached);
        for (int i = 0; i < 6; ++i) {
            auto [e, s] = co_await client.async_open(tuple);
            EXPECT_FALSE(e);
            keep.push_back(s);
            // Pending reads everywhere, and writes that outgrow the window.
            asio::co_spawn(
                ex,
                [](Stream s, int& completed) -> awaitable<void> {
                    auto r = co_await readAll(s);
                    EXPECT_EQ(r.second, ec(Errc::session_shutdown));
                    ++completed;
                }(s, completed),
                asio::detached);
            asio::co_spawn(
                ex,
                [](Stream s, int& completed) -> awaitable<void> {
                    // 3 << 20 is 3 MiB, more than the window, so each write is still pending when
                    // the client closes and must fail with session_shutdown.
                    Bytes big = pattern(3 << 20);
                    auto [e, n] = co_await asio::async_write(s, asio::buffer(big), tuple);
                    EXPECT_EQ(e, ec(Errc::session_shutdown));
                    ++completed;
                }(s, completed),
                asio::detached);
        }
        // Gives the opens and the first frames time to be exchanged before numStreams is checked.
        co_await sleepFor(50ms);
        EXPECT_EQ(client.numStreams(), 6u);
        co_await client.async_close(tuple);
        co_await server.async_wait_ended(tuple);
        while (completed < 13) co_await sleepFor(2ms);
        EXPECT_EQ(client.numStreams(), 0u);
        auto [pe, rtt] = co_await client.async_ping(tuple);
        EXPECT_EQ(pe, ec(Errc::session_shutdown));
        // Dropping the stream handles before returning lets run's follow-up run_for see no work
        // left.
        keep.clear();
    });
}

TEST(MuxSession, InvalidConfigIsRefused) {
    asio::io_context io;
    auto [a, b] = memPipe(io.get_executor());
    Config cfg;
    // A stream window of 1000 bytes is refused: start returns an error, and nothing runs on io.
    cfg.maxStreamWindowSize = 1000;
    auto r = Session::start(Role::Client, std::move(a), cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid multiplexer configuration");
}
