// The protocol core, driven byte by byte with a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "mux/core.h"
#include "mux/errors.h"
#include "unit/mux/frame_util.h"

using namespace halvarin::mux;
using namespace std::chrono_literals;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
using halvarin::mux::testutil::frame;

namespace {

// A parsed outgoing frame: the decoded header, plus the payload bytes when the frame carries one.
struct Frame {
    FrameHeader h;
    Bytes body;
};

// Builds a complete data frame whose header length equals the body size, so the frame is well
// formed for any body, including an empty one.
Bytes dataFrame(std::uint32_t id, const Bytes& body, std::uint16_t flags = 0) {
    return frame(FrameType::Data, flags, id, static_cast<std::uint32_t>(body.size()), body);
}

// Deterministic filler where byte i is (i*7 + seed) mod 251, so two calls with the same n and seed
// compare equal and a shifted, dropped or repeated byte shows up as a mismatch. Example: seed 3
// gives 3, 10, 17, and so on.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return b;
}

// Turns the mux error enum into a Boost error_code so results can be compared directly with
// EXPECT_EQ.
error_code ec(Errc e) { return make_error_code(e); }

/// Records everything the core reports.
struct Recorder : CoreEvents {
    // Each map keeps only the latest completion per stream or operation id, and a second
    // completion overwrites the first. That is why several tests clear a map before they wait
    // again.
    std::map<std::uint32_t, IoResult> reads, writes;
    std::map<OpId, OpenResult> opens, accepts;
    std::map<OpId, std::pair<error_code, std::chrono::nanoseconds>> pings;
    std::optional<error_code> ended;
    int outputs = 0;

    void readDone(std::uint32_t id, IoResult r) override { reads[id] = r; }
    void writeDone(std::uint32_t id, IoResult r) override { writes[id] = r; }
    void openDone(OpId op, OpenResult r) override { opens[op] = r; }
    void acceptDone(OpId op, OpenResult r) override { accepts[op] = r; }
    void pingDone(OpId op, error_code e, std::chrono::nanoseconds rtt) override { pings[op] = {e, rtt}; }
    void outputReady() override { ++outputs; }
    // Timer changes are ignored. The fixture drives time by calling tick() from advance(), and
    // tests read nextTimer() directly when they need the next wake-up.
    void timerChanged(TimePoint) override {}
    // Stays empty until the core reports the session's end, so EXPECT_EQ(rec.ended, ec(...))
    // checks both that the session ended and why.
    void sessionEnded(error_code reason) override { ended = reason; }
};

/// One core and a manual clock; `sent()` takes and parses everything it wants to write.
struct Fixture {
    // core is built from cfg, rec and now, which are declared before it and are therefore already
    // initialized when its constructor runs. Moving core above them in the member list would hand
    // it unconstructed objects.
    explicit Fixture(Role role, Settings c = {}) : cfg(c), core(role, cfg, rec, now) {}

    // Everything is fed at the current manual time. The core sees no time pass unless advance() or
    // a direct change to now happens first.
    void feed(const Bytes& b) { core.receive(b, now); }
    // Moves the clock and lets the core fire every timer due by the new time. For example, a 15 s
    // timeout fires at advance(15s) but not at advance(14999ms).
    void advance(std::chrono::nanoseconds d) {
        now += d;
        core.tick(now);
    }

    // Drains every batch the core has ready, reports each one as fully written, and then splits
    // the concatenated bytes back into frames in wire order.
    std::vector<Frame> sent() {
        std::vector<Frame> out;
        while (const OutBatch* b = core.takeBatch(now)) {
            Bytes wire;
            for (const auto& buf : b->buffers) {
                auto* p = static_cast<const std::uint8_t*>(buf.data());
                wire.insert(wire.end(), p, p + buf.size());
            }
            // The batch's byte count must match the total size of the buffers it lists.
            EXPECT_EQ(wire.size(), b->bytes);
            // Acknowledging with an empty error code completes the batch at time now. The core may
            // then have another batch ready, which the while loop takes.
            core.batchDone({}, now);
            for (std::size_t i = 0; i < wire.size();) {
                Frame f{FrameHeader::decode(wire.data() + i), {}};
                i += kHeaderSize;
                // Only type 0 is parsed with a payload of the announced length after the header.
                // For every other type the length field holds the frame's value (window delta,
                // ping value or go-away code), and no bytes follow.
                if (f.h.type == 0) {
                    f.body.assign(wire.begin() + i, wire.begin() + i + f.h.length);
                    i += f.h.length;
                }
                out.push_back(f);
            }
        }
        return out;
    }

    // Each call uses a fresh operation id. The open must complete at once without error, and the
    // new stream id is returned, or 0 if it failed.
    std::uint32_t open() {
        auto r = core.startOpen(nextOp++, now);
        EXPECT_TRUE(r && !r->ec);
        return r ? r->id : 0;
    }
    std::uint32_t accept() {
        auto r = core.startAccept(nextOp++, now);
        EXPECT_TRUE(r && !r->ec);
        return r ? r->id : 0;
    }
    /// A stream the peer opened and we accepted, with the ACK already sent.
    std::uint32_t peerStream(std::uint32_t id) {
        // A window update with SYN and a zero delta is how the peer opens the stream with this id.
        feed(frame(FrameType::WindowUpdate, kFlagSYN, id, 0));
        std::uint32_t got = accept();
        // Draining the output discards our ACK, so later checks in a test see only the frames sent
        // afterwards.
        sent();
        return got;
    }
    // Returns nullopt when the read is parked. Its later completion appears in rec.reads[id] and
    // fills into, which must stay alive until then.
    std::optional<IoResult> read(std::uint32_t id, Bytes& into) {
        ReadBuffers rb;
        rb.push(boost::asio::buffer(into));
        return core.startRead(id, rb, now);
    }
    // Reads repeatedly into one max-sized buffer until a read parks, fails or returns 0 bytes,
    // appending what each read returned.
    Bytes readAll(std::uint32_t id, std::size_t max = 1 << 20) {
        Bytes got, buf(max);
        while (true) {
            auto r = read(id, buf);
            if (!r || r->ec || r->n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + r->n);
        }
        // A read left parked by the last call is cancelled, so the stream has no pending read
        // afterwards. If a completion is already recorded for the stream, nothing is cancelled.
        if (rec.reads.count(id) == 0) core.cancelRead(id);
        return got;
    }
    /// Writes a copy kept alive by the fixture: the core sends from the caller's memory.
    std::optional<IoResult> write(std::uint32_t id, const Bytes& b) {
        // A deque keeps references to its elements valid when more are pushed, so buffers handed
        // to earlier parked writes still point at live bytes.
        written.push_back(b);
        WriteBuffers wb;
        wb.push(boost::asio::buffer(written.back()));
        return core.startWrite(id, wb, now);
    }

    std::deque<Bytes> written;
    Settings cfg;
    Recorder rec;
    // The manual clock starts 1000 hours past the clock's zero and moves only through advance() or
    // direct assignment to now.
    TimePoint now = TimePoint{} + 1000h;
    Core core;
    OpId nextOp = 1;
};

// Also requires version 0, so every frame the core sends is checked for the protocol version.
bool isFrame(const Frame& f, FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
    return f.h.version == 0 && f.h.type == static_cast<std::uint8_t>(t) && f.h.flags == flags && f.h.streamID == id &&
           f.h.length == len;
}

}  // namespace

// 786432 is 0x0C0000, so its length bytes read 00 0C 00 00 most significant first. The stream id
// 0x01020304 likewise appears as 01 02 03 04.
TEST(MuxFrame, HeaderIsBigEndian) {
    auto b = encodeHeader(FrameType::WindowUpdate, kFlagSYN | kFlagACK, 0x01020304, 786432);
    Bytes want = {0, 1, 0, 3, 1, 2, 3, 4, 0x00, 0x0c, 0x00, 0x00};
    EXPECT_EQ(Bytes(b.begin(), b.end()), want);
    FrameHeader h = FrameHeader::decode(b.data());
    EXPECT_EQ(h.streamID, 0x01020304u);
    EXPECT_EQ(h.length, 786432u);
    EXPECT_EQ(h.flags, kFlagSYN | kFlagACK);
}

// Each error must keep its message and still match its kind after a prefix is added through
// wrapPrefix. It must count as a timeout only for the two timeout codes, whether tested as a code,
// as the wrapped error or against the standard timed_out condition.
TEST(MuxErrors, TextsKindsAndTimeouts) {
    struct Case {
        Errc e;
        const char* text;
        const halvarin::base::Error* kind;
        bool timeout;
    } cases[] = {
        {Errc::session_shutdown, "session shutdown", &ErrSessionShutdown, false},
        {Errc::stream_closed, "stream closed", &ErrStreamClosed, false},
        {Errc::connection_reset, "connection reset", &ErrConnectionReset, false},
        {Errc::timeout, "i/o deadline reached", &ErrTimeout, true},
        {Errc::write_timeout, "connection write timeout", &ErrConnectionWriteTimeout, true},
        {Errc::keepalive_timeout, "keepalive timeout", &ErrKeepAliveTimeout, false},
        {Errc::remote_go_away, "remote end is not accepting connections", &ErrRemoteGoAway, false},
        {Errc::streams_exhausted, "streams exhausted", &ErrStreamsExhausted, false},
    };
    for (const auto& c : cases) {
        error_code code = make_error_code(c.e);
        EXPECT_EQ(code.message(), c.text);
        auto wrapped = halvarin::base::Error::wrapPrefix("read authentication response", toError(code));
        EXPECT_TRUE(wrapped.is(*c.kind)) << c.text;
        EXPECT_EQ(wrapped.text(), std::string("read authentication response: ") + c.text);
        EXPECT_EQ(isTimeout(code), c.timeout) << c.text;
        EXPECT_EQ(isTimeout(wrapped), c.timeout) << c.text;
        EXPECT_EQ(code == boost::system::errc::timed_out, c.timeout) << c.text;
    }
    // An empty error_code converts to an error that tests false.
    EXPECT_FALSE(toError(error_code()));
}

// Clients number streams with odd ids from 1 and servers with even ids from 2, each new stream
// taking the next id of its parity.
TEST(MuxCore, ClientAndServerNumberStreamsAndGrantTheFullWindowOnOpen) {
    for (auto [role, first, second] : {std::tuple{Role::Client, 1u, 3u}, std::tuple{Role::Server, 2u, 4u}}) {
        Fixture f(role);
        EXPECT_EQ(f.open(), first);
        EXPECT_EQ(f.open(), second);
        auto out = f.sent();
        ASSERT_EQ(out.size(), 2u);
        // The SYN grants 786432 = 1048576 - 262144. This raises the peer's view of our window from
        // the 262144 it starts with to the full 1048576 shown as recvWindow.
        EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagSYN, first, 786432));
        EXPECT_TRUE(isFrame(out[1], FrameType::WindowUpdate, kFlagSYN, second, 786432));
        EXPECT_EQ(f.core.info(first)->state, StreamState::SYNSent);
        EXPECT_EQ(f.core.info(first)->recvWindow, 1048576u);
        f.feed(frame(FrameType::WindowUpdate, kFlagACK, first, 786432));
        EXPECT_EQ(f.core.info(first)->state, StreamState::Established);
        // In the same way, the peer's ACK granting 786432 lifts our send window from 262144 to
        // 1048576.
        EXPECT_EQ(f.core.info(first)->sendWindow, 262144u + 786432u);
    }
}

TEST(MuxCore, AcceptSendsACKGrantingTheFullWindowEvenAfterEarlyData) {
    Fixture f(Role::Client);
    f.feed(frame(FrameType::WindowUpdate, kFlagSYN, 2, 0));
    // Data may arrive for a stream that is still waiting in the backlog, before anyone accepts it.
    f.feed(dataFrame(2, pattern(1000)));
    EXPECT_EQ(f.accept(), 2u);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    // The ACK still grants the full 786432 even though 1000 bytes already sit buffered, and those
    // bytes are read back intact.
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagACK, 2, 786432));
    EXPECT_EQ(f.readAll(2), pattern(1000));
}

TEST(MuxCore, BacklogKeeps512StreamsAndRefusesThe513thWithRST) {
    Fixture f(Role::Client);
    // The peer opens ids 2, 4, ..., 1026. The 513th SYN (id 1026) finds 512 streams already
    // waiting and is the only one refused, so only one frame goes out.
    for (std::uint32_t i = 1; i <= 513; ++i) f.feed(frame(FrameType::WindowUpdate, kFlagSYN, 2 * i, 0));
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagRST, 1026, 0));
    EXPECT_FALSE(f.core.info(1026));
    // Data for the refused stream is read and dropped; the next frame still parses.
    f.feed(dataFrame(1026, pattern(300)));
    // Stream 2's data arriving right after the dropped 300 bytes shows that the refused frame's
    // payload was consumed at its full length.
    f.feed(dataFrame(2, pattern(5)));
    // The 512 waiting streams come out of the backlog in the order their SYNs arrived.
    for (std::uint32_t i = 1; i <= 512; ++i) EXPECT_EQ(f.accept(), 2 * i);
    EXPECT_EQ(f.readAll(2), pattern(5));
    EXPECT_FALSE(f.core.startAccept(99, f.now));  // parked: the backlog is empty
    EXPECT_FALSE(f.core.ended());
}

TEST(MuxCore, UnacknowledgedOpensAreBoundedByTheBacklog) {
    Settings c;
    // With a backlog of 2, at most two of our opens may wait for an ACK at once.
    c.acceptBacklog = 2;
    Fixture f(Role::Client, c);
    f.open();
    f.open();
    EXPECT_FALSE(f.core.startOpen(7, f.now));  // waits for an ACK
    f.feed(frame(FrameType::WindowUpdate, kFlagACK, 1, 0));
    ASSERT_TRUE(f.rec.opens.count(7));
    // The ACK for stream 1 frees a slot, so parked open 7 completes with the next client id, 5,
    // because 1 and 3 are taken.
    EXPECT_EQ(f.rec.opens[7].id, 5u);
    EXPECT_FALSE(f.core.startOpen(8, f.now));
    f.feed(frame(FrameType::WindowUpdate, kFlagRST, 3, 0));  // a refused open frees its slot too
    // The RST on 3 frees its slot for parked open 8, which gets id 7.
    EXPECT_EQ(f.rec.opens[8].id, 7u);
}

TEST(MuxCore, DataFrameSplitAnywhereAcrossReadsIsReadTheSame) {
    const Bytes payload = pattern(40, 3);
    const Bytes wire = dataFrame(2, payload);
    // Cut points: none (one read), two reads, three reads (header, then data in two parts).
    std::vector<std::vector<std::size_t>> cuts = {{}, {12}, {1}, {11}, {20}, {12, 30}, {5, 12}, {3, 9}};
    // The cuts are absolute offsets into the 12-byte header plus 40-byte payload. {12} splits
    // exactly after the header, {1} and {11} split inside it, and {20} splits inside the payload.
    for (const auto& c : cuts) {
        Fixture f(Role::Client);
        std::uint32_t id = f.peerStream(2);
        Bytes buf(100);
        ASSERT_FALSE(f.read(id, buf));  // a reader is waiting before anything arrives
        std::size_t at = 0;
        for (std::size_t cut : c) {
            // Feeds the bytes from the previous cut up to this one.
            f.feed(Bytes(wire.begin() + at, wire.begin() + cut));
            at = cut;
        }
        f.feed(Bytes(wire.begin() + at, wire.end()));
        // The parked 100-byte read completes during feeding, possibly with only the bytes of the
        // first piece that arrived. readAll collects the rest.
        ASSERT_TRUE(f.rec.reads.count(id));
        Bytes got(buf.begin(), buf.begin() + f.rec.reads[id].n);
        Bytes rest = f.readAll(id);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, payload) << "cuts " << c.size();
    }
}

TEST(MuxCore, WritesAreSplitByTheSendWindowAndWaitForUpdates) {
    Fixture f(Role::Client);
    std::uint32_t id = f.open();
    f.sent();
    // 300000 bytes exceed the 262144-byte send window of a stream whose SYN has not been
    // acknowledged.
    Bytes big = pattern(300000);
    auto r = f.write(id, big);
    ASSERT_FALSE(r);  // queued
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::Data, 0, id, 262144));
    // The write completes as a short write of exactly the window, 262144 bytes, leaving 37856 for
    // the caller to write again.
    EXPECT_EQ(f.rec.writes[id].n, 262144u);
    f.rec.writes.clear();
    Bytes rest(big.begin() + 262144, big.end());
    ASSERT_FALSE(f.write(id, rest));  // window is 0: parked
    EXPECT_TRUE(f.sent().empty());
    // The ACK's length is taken as a window grant of 10000. So exactly one 10000-byte frame
    // leaves, carrying the first 10000 bytes of the remainder in order.
    f.feed(frame(FrameType::WindowUpdate, kFlagACK, id, 10000));
    out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].h.length, 10000u);
    EXPECT_EQ(out[0].body, Bytes(rest.begin(), rest.begin() + 10000));
}

TEST(MuxCore, ReceiverGrantsWindowOnceHalfTheMaximumIsFree) {
    Fixture f(Role::Client);
    std::uint32_t id = f.peerStream(2);
    // After the ACK the window is 1 MiB; an update goes out when 512 KiB can be granted.
    f.feed(dataFrame(id, pattern(524287)));
    EXPECT_EQ(f.readAll(id).size(), 524287u);
    EXPECT_TRUE(f.sent().empty());
    // One more byte brings the consumed amount to 524288 and triggers a single update granting all
    // of it.
    f.feed(dataFrame(id, pattern(1)));
    f.readAll(id);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, 0, id, 524288));
    // Beyond the window is a protocol error: go away with code 1.
    f.feed(dataFrame(id, pattern(1)));
    Fixture g(Role::Client);
    std::uint32_t gid = g.peerStream(2);
    // Only a header is fed. Its announced length, 1048577, is one byte over the 1 MiB window, and
    // that alone ends the session.
    g.feed(frame(FrameType::Data, 0, gid, 1048577));
    out = g.sent();
    ASSERT_EQ(out.size(), 1u);
    // The go-away frame carries code 1 in its length field.
    EXPECT_TRUE(isFrame(out[0], FrameType::GoAway, 0, 0, 1));
    EXPECT_EQ(g.rec.ended, ec(Errc::recv_window_exceeded));
}

TEST(MuxCore, ProtocolErrorsEndTheSessionWithGoAway) {
    struct Case {
        Bytes input;
        Errc want;
    } cases[] = {
        {{1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, Errc::invalid_version},
        {{0, 4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, Errc::invalid_msg_type},
        {frame(FrameType::WindowUpdate, kFlagSYN, 3, 0), Errc::invalid_stream_id},  // our parity
        {frame(FrameType::WindowUpdate, kFlagSYN, 0, 0), Errc::invalid_stream_id},
    };
    // Each malformed input ends the session with its own error. In every case exactly one go-away
    // with code 1 goes out.
    for (const auto& c : cases) {
        Fixture f(Role::Client);
        f.feed(c.input);
        EXPECT_EQ(f.rec.ended, ec(c.want));
        auto out = f.sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(isFrame(out[0], FrameType::GoAway, 0, 0, 1));
    }
    // A second SYN for stream 2, which already exists, also ends the session.
    Fixture dup(Role::Client);
    dup.peerStream(2);
    dup.feed(frame(FrameType::WindowUpdate, kFlagSYN, 2, 0));
    EXPECT_EQ(dup.rec.ended, ec(Errc::duplicate_stream));
}

TEST(MuxCore, HalfCloseBothWays) {
    // We close first: the peer may go on sending; its FIN ends our reads.
    {
        Fixture f(Role::Client);
        std::uint32_t id = f.open();
        f.feed(frame(FrameType::WindowUpdate, kFlagACK, id, 0));
        // Closing after the ACK sends our FIN. out[0] is the SYN from open, which was still
        // queued.
        f.core.closeStream(id, f.now);
        auto out = f.sent();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(isFrame(out[1], FrameType::WindowUpdate, kFlagFIN, id, 0));
        EXPECT_EQ(f.core.info(id)->state, StreamState::LocalClose);
        // After our close, a write fails at once instead of parking.
        EXPECT_EQ(f.write(id, pattern(1))->ec, ec(Errc::stream_closed));
        f.feed(dataFrame(id, pattern(70)));
        f.feed(frame(FrameType::WindowUpdate, kFlagFIN, id, 0));
        // The peer's FIN after ours closes both directions, yet the 70 bytes received while in
        // LocalClose remain readable.
        EXPECT_EQ(f.core.info(id)->state, StreamState::Closed);
        EXPECT_EQ(f.readAll(id), pattern(70));
        Bytes buf(10);
        // Once the buffered data is gone, the closed stream reports eof.
        EXPECT_EQ(f.read(id, buf)->ec, boost::asio::error::eof);
    }
    // The peer closes first, with its FIN on the last data frame: data, then end of stream; we can still write.
    {
        Fixture f(Role::Client);
        std::uint32_t id = f.peerStream(2);
        Bytes buf(100);
        ASSERT_FALSE(f.read(id, buf));
        Bytes wire = dataFrame(id, pattern(30), kFlagFIN);
        // These 20 bytes are the 12-byte header with FIN plus the first 8 payload bytes, which the
        // parked read receives at once.
        f.feed(Bytes(wire.begin(), wire.begin() + 20));  // header with FIN, part of the data
        EXPECT_EQ(f.rec.reads[id].n, 8u);
        f.rec.reads.clear();
        // The FIN takes effect only after all 30 announced bytes have arrived, so this read parks
        // instead of reporting eof.
        ASSERT_FALSE(f.read(id, buf));  // the rest is still announced: no end of stream yet
        f.feed(Bytes(wire.begin() + 20, wire.end()));
        // The remaining 22 bytes complete the read, and only then does eof follow.
        EXPECT_EQ(f.rec.reads[id].n, 22u);
        EXPECT_EQ(f.read(id, buf)->ec, boost::asio::error::eof);
        EXPECT_EQ(f.core.info(id)->state, StreamState::RemoteClose);
        // Writing stays allowed in RemoteClose: the write is queued, not failed.
        EXPECT_FALSE(f.write(id, pattern(10)));
        f.core.closeStream(id, f.now);
        auto out = f.sent();
        // The queued data leaves before the FIN. With both sides closed, the stream no longer
        // counts in numStreams.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(isFrame(out[0], FrameType::Data, 0, id, 10));
        EXPECT_TRUE(isFrame(out[1], FrameType::WindowUpdate, kFlagFIN, id, 0));
        EXPECT_EQ(f.core.info(id)->state, StreamState::Closed);
        EXPECT_EQ(f.core.numStreams(), 0u);
    }
}

TEST(MuxCore, ResetFailsReadsAndWritesBothWays) {
    Fixture f(Role::Client);
    std::uint32_t id = f.peerStream(2);
    Bytes buf(10);
    ASSERT_FALSE(f.read(id, buf));
    // A peer RST fails the parked read with connection_reset.
    f.feed(frame(FrameType::WindowUpdate, kFlagRST, id, 0));
    EXPECT_EQ(f.rec.reads[id].ec, ec(Errc::connection_reset));
    // Later writes on the reset stream fail at once with the same error, and the record stays
    // visible with state Reset.
    EXPECT_EQ(f.write(id, pattern(3))->ec, ec(Errc::connection_reset));
    EXPECT_EQ(f.core.info(id)->state, StreamState::Reset);

    std::uint32_t ours = f.open();
    f.sent();
    // Our own reset sends RST and makes later reads fail the same way.
    f.core.resetStream(ours);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagRST, ours, 0));
    EXPECT_EQ(f.read(ours, buf)->ec, ec(Errc::connection_reset));
}

TEST(MuxCore, GoAway) {
    // Normal go away from the peer: no more opens, existing streams go on.
    Fixture f(Role::Client);
    std::uint32_t id = f.open();
    f.feed(frame(FrameType::GoAway, 0, 0, 0));
    // After a code-0 go away, an open completes at once with remote_go_away instead of parking.
    auto r = f.core.startOpen(50, f.now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ec, ec(Errc::remote_go_away));
    EXPECT_EQ(r->ec.message(), "remote end is not accepting connections");
    // Existing streams keep working: the write is queued, not failed.
    EXPECT_FALSE(f.write(id, pattern(4)));
    EXPECT_FALSE(f.core.ended());
    // Other codes end the session.
    for (auto [code, want] : {std::pair{1u, Errc::peer_protocol_error}, std::pair{2u, Errc::peer_internal_error},
                              std::pair{9u, Errc::unexpected_go_away}}) {
        Fixture g(Role::Client);
        // The go-away code travels in the length field. 1 and 2 map to the peer's protocol and
        // internal errors, and 9 maps to unexpected_go_away.
        g.feed(frame(FrameType::GoAway, 0, 0, code));
        EXPECT_EQ(g.rec.ended, ec(want));
    }
    // Our own go away: the frame goes out and new streams are refused with RST.
    Fixture s(Role::Server);
    // goAway only queues the frame, which leaves before the RST for the SYN that arrives after it.
    s.core.goAway();
    s.feed(frame(FrameType::WindowUpdate, kFlagSYN, 1, 0));
    auto out = s.sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(isFrame(out[0], FrameType::GoAway, 0, 0, 0));
    EXPECT_TRUE(isFrame(out[1], FrameType::WindowUpdate, kFlagRST, 1, 0));
}

TEST(MuxCore, PingAnsweredTimedOutAndKeepAlive) {
    Settings c;
    // Keep-alive is off, so only the pings started here are in flight.
    c.enableKeepAlive = false;
    Fixture f(Role::Client, c);
    // A ping from the peer is answered at once.
    f.feed(frame(FrameType::Ping, kFlagSYN, 0, 77));
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::Ping, kFlagACK, 0, 77));
    // Our pings count from 0; the answer gives the round-trip time.
    ASSERT_FALSE(f.core.startPing(1, f.now));
    out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::Ping, kFlagSYN, 0, 0));
    // The clock is moved without tick(), so only the ACK's arrival time sets the round trip: 3 ms.
    f.now += 3ms;
    f.feed(frame(FrameType::Ping, kFlagACK, 0, 0));
    EXPECT_FALSE(f.rec.pings[1].first);
    EXPECT_EQ(f.rec.pings[1].second, 3ms);
    // Unanswered for 15 s: a timeout; the session lives on.
    ASSERT_FALSE(f.core.startPing(2, f.now));
    f.sent();
    // The ping was taken by sent(), so it is waiting for an answer. Its timeout fires at exactly
    // 15 s, not at 14.999 s.
    f.advance(14999ms);
    EXPECT_FALSE(f.rec.pings.count(2));
    f.advance(1ms);
    EXPECT_EQ(f.rec.pings[2].first, ec(Errc::timeout));
    EXPECT_TRUE(isTimeout(f.rec.pings[2].first));
    // Never handed to the byte stream: a write timeout.
    ASSERT_FALSE(f.core.startPing(3, f.now));
    f.advance(15s);
    EXPECT_EQ(f.rec.pings[3].first, ec(Errc::write_timeout));
    EXPECT_FALSE(f.core.ended());

    // Keep-alive: a ping every 20 s; one left unanswered for 15 s ends the session.
    Fixture k(Role::Client);
    // Keep-alive schedules its first ping 20 s after start.
    EXPECT_EQ(k.core.nextTimer(), k.now + 20s);
    k.advance(20s);
    out = k.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::Ping, kFlagSYN, 0, 0));
    // This ACK's value 0 matches the first keep-alive ping.
    k.feed(frame(FrameType::Ping, kFlagACK, 0, 0));
    k.advance(20s);
    out = k.sent();
    ASSERT_EQ(out.size(), 1u);
    // The second keep-alive ping carries value 1, one more than the first.
    EXPECT_EQ(out[0].h.length, 1u);
    // Unanswered for 15 s, the keep-alive ping ends the whole session, unlike a ping started with
    // startPing.
    k.advance(15s);
    EXPECT_EQ(k.rec.ended, ec(Errc::keepalive_timeout));
    EXPECT_EQ(k.rec.ended->message(), "keepalive timeout");
}

// Settings with keep-alive off, so no pings are in flight while the clock moves far ahead.
Settings noKeepAlive() {
    Settings c;
    c.enableKeepAlive = false;
    return c;
}

TEST(MuxCore, OpenTimeoutEndsTheSession) {
    Fixture f(Role::Client, noKeepAlive());
    std::uint32_t acked = f.open();
    f.feed(frame(FrameType::WindowUpdate, kFlagACK, acked, 0));
    // The second open happens at 29 s and the check at 31 s, so the session ends at 59 s. The
    // timeout therefore runs 30 s from the unacknowledged open, while the acknowledged stream
    // never expires.
    f.advance(29s);
    std::uint32_t id = f.open();
    f.advance(2s);
    EXPECT_FALSE(f.rec.ended);  // the acknowledged stream has no timer
    Bytes buf(10);
    ASSERT_FALSE(f.read(id, buf));
    f.advance(28s);
    // Ending the session fails the parked read with session_shutdown, not with the timeout that
    // ended it.
    EXPECT_EQ(f.rec.ended, ec(Errc::timeout));
    EXPECT_EQ(f.rec.reads[id].ec, ec(Errc::session_shutdown));
    // After the end, an open completes at once with session_shutdown.
    EXPECT_EQ(f.core.startOpen(9, f.now)->ec, ec(Errc::session_shutdown));
}

TEST(MuxCore, CloseTimeoutResetsTheStream) {
    Fixture f(Role::Client, noKeepAlive());
    std::uint32_t id = f.peerStream(2);
    // After our close the peer has 120 s to send its FIN. At 119 s nothing has changed; at 120 s
    // the stream is reset.
    f.core.closeStream(id, f.now);
    f.sent();
    Bytes buf(10);
    ASSERT_FALSE(f.read(id, buf));
    f.advance(119s);
    EXPECT_EQ(f.core.info(id)->state, StreamState::LocalClose);
    f.advance(1s);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagRST, id, 0));
    // The reset fails the parked read with connection_reset.
    EXPECT_EQ(f.rec.reads[id].ec, ec(Errc::connection_reset));
    // A peer that finishes in time keeps the stream clean.
    std::uint32_t other = f.peerStream(4);
    f.core.closeStream(other, f.now);
    // The peer's FIN arrives before the limit, so 121 s later the stream is still Closed, not
    // reset.
    f.feed(frame(FrameType::WindowUpdate, kFlagFIN, other, 0));
    f.advance(121s);
    EXPECT_EQ(f.core.info(other)->state, StreamState::Closed);
}

TEST(MuxCore, Deadlines) {
    Fixture f(Role::Client);
    std::uint32_t id = f.peerStream(2);
    Bytes buf(10);
    // A waiting read fails when its deadline passes; moving the deadline moves the wake-up.
    ASSERT_FALSE(f.read(id, buf));
    // setReadDeadline returns an empty error_code on success.
    EXPECT_FALSE(f.core.setReadDeadline(id, f.now + 10s, f.now));
    EXPECT_FALSE(f.core.setReadDeadline(id, f.now + 2s, f.now));
    // The earlier 10 s deadline was replaced by the 2 s one, so the read fails at 2 s.
    f.advance(2s);
    EXPECT_EQ(f.rec.reads[id].ec, ec(Errc::timeout));
    // A deadline in the past fails a read even with data buffered; clearing it reads the data.
    f.feed(dataFrame(id, pattern(4)));
    // The deadline now equals the current time and still counts as passed, so the read fails even
    // though 4 bytes are waiting.
    EXPECT_EQ(f.read(id, buf)->ec, ec(Errc::timeout));
    // Clearing the deadline with kNoDeadline lets the next read return those bytes.
    EXPECT_FALSE(f.core.setReadDeadline(id, kNoDeadline, f.now));
    EXPECT_EQ(f.read(id, buf)->n, 4u);
    // A write waiting for window fails at its deadline.
    f.feed(frame(FrameType::WindowUpdate, 0, id, 0));
    Bytes all = pattern(262144);
    // 262144 bytes fill the whole send window. sent() takes the frame, so the next write parks
    // waiting for window.
    ASSERT_FALSE(f.write(id, all));
    f.sent();
    ASSERT_FALSE(f.write(id, pattern(5)));
    // The write deadline fails the parked write after 1 s.
    EXPECT_FALSE(f.core.setWriteDeadline(id, f.now + 1s, f.now));
    f.advance(1s);
    EXPECT_EQ(f.rec.writes[id].ec, ec(Errc::timeout));
    // Abort: pending operations fail, FIN goes out, and no later deadline revives the stream.
    f.rec.reads.clear();
    ASSERT_FALSE(f.read(id, buf));
    // Abort fails the parked read with timeout and queues a FIN. Afterwards, deadline changes
    // return closed_connection and later data is not handed out.
    f.core.abortStream(id, f.now);
    EXPECT_EQ(f.rec.reads[id].ec, ec(Errc::timeout));
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagFIN, id, 0));
    EXPECT_EQ(f.core.setReadDeadline(id, kNoDeadline, f.now), ec(Errc::closed_connection));
    EXPECT_EQ(f.core.setWriteDeadline(id, f.now + 1h, f.now).message(), "use of closed network connection");
    f.feed(dataFrame(id, pattern(3)));
    // Data fed after the abort is not delivered: the read still fails with timeout.
    EXPECT_EQ(f.read(id, buf)->ec, ec(Errc::timeout));
}

TEST(MuxCore, QueuedFramesAreBoundedAndTimeOut) {
    Settings c;
    // A queue of 2 lets two data frames wait and holds the third write back.
    c.sendQueueCapacity = 2;
    Fixture f(Role::Client, c);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(f.open());
    f.sent();
    Bytes data = pattern(100);
    for (auto id : ids) ASSERT_FALSE(f.write(id, data));
    // Two frames queued, the third write waits for room; nothing is taken for 15 s.
    f.advance(15s);
    for (auto id : ids) EXPECT_EQ(f.rec.writes[id].ec, ec(Errc::write_timeout)) << id;
    // The queued frame is withdrawn and its 100 bytes are returned to the send window.
    EXPECT_EQ(f.core.info(ids[0])->sendWindow, 262144u);  // the withdrawn frame's bytes are back
    f.rec.writes.clear();
    // After the timeouts the queue works normally again, and all three writes go out.
    for (auto id : ids) ASSERT_FALSE(f.write(id, data));
    auto out = f.sent();
    ASSERT_EQ(out.size(), 3u);
    for (auto id : ids) EXPECT_EQ(f.rec.writes[id].n, 100u);
}

TEST(MuxCore, AnswersAreBackPressuredAndSessionEndFailsEverything) {
    Fixture f(Role::Client);
    // Each peer ping queues an ACK. With 64 answers untaken the core asks for no more input, and
    // wantsInput turns true again once they are taken.
    for (std::uint32_t i = 0; i < 64; ++i) f.feed(frame(FrameType::Ping, kFlagSYN, 0, i));
    EXPECT_FALSE(f.core.wantsInput());
    EXPECT_EQ(f.sent().size(), 64u);
    EXPECT_TRUE(f.core.wantsInput());

    std::uint32_t a = f.peerStream(2), b = f.open();
    Bytes buf(10);
    // Stream a receives 3 bytes and a FIN before the shutdown.
    f.feed(dataFrame(a, pattern(3), kFlagFIN));
    ASSERT_FALSE(f.read(b, buf));
    ASSERT_FALSE(f.write(b, pattern(5)));
    ASSERT_FALSE(f.core.startAccept(20, f.now));
    // Shutdown fails every parked operation with the given reason, queues no frames and clears the
    // timer. Data already buffered stays readable.
    f.core.shutdown(ec(Errc::session_shutdown));
    EXPECT_EQ(f.rec.reads[b].ec, ec(Errc::session_shutdown));
    EXPECT_EQ(f.rec.writes[b].ec, ec(Errc::session_shutdown));
    EXPECT_EQ(f.rec.accepts[20].ec, ec(Errc::session_shutdown));
    EXPECT_EQ(f.readAll(a), pattern(3));  // what had arrived can still be read, then end of stream
    EXPECT_EQ(f.read(a, buf)->ec, boost::asio::error::eof);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.core.nextTimer(), kNoDeadline);
}

TEST(MuxCore, DroppedStreamIsClosedResetOrLeftToFinish) {
    Fixture f(Role::Client);
    std::uint32_t a = f.peerStream(2), b = f.peerStream(4), c = f.peerStream(6);
    // Unread data thrown away: RST, as a socket would.
    f.feed(dataFrame(a, pattern(5)));
    // The 5 unread bytes make release send RST and forget the stream at once.
    f.core.release(a, f.now);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagRST, a, 0));
    EXPECT_FALSE(f.core.info(a));
    // Nothing unread: an ordinary FIN.
    f.core.release(c, f.now);
    out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagFIN, c, 0));
    f.feed(frame(FrameType::WindowUpdate, kFlagFIN, c, 0));
    EXPECT_FALSE(f.core.info(c));
    // The peer finished first and everything was read: FIN, and the stream is gone at once.
    std::uint32_t d = f.peerStream(8);
    // The peer's FIN has already arrived, so our FIN completes the close and release removes the
    // stream immediately.
    f.feed(frame(FrameType::WindowUpdate, kFlagFIN, d, 0));
    f.core.release(d, f.now);
    out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, kFlagFIN, d, 0));
    EXPECT_FALSE(f.core.info(d));
    // Half-closed, then dropped: the peer's data is taken (and windows granted) until its FIN.
    f.core.closeStream(b, f.now);
    f.sent();
    f.core.release(b, f.now);
    for (int i = 0; i < 3; ++i) {
        f.feed(dataFrame(b, pattern(400000)));
        out = f.sent();
        // Granted once 512 KiB are free: after the second frame.
        ASSERT_EQ(out.size(), i == 1 ? 1u : 0u);
        if (i == 1) {
            // After the first frame 400000 bytes are consumed, which is below 524288. After the
            // second the total is 800000, so one update grants 800000. The third starts a new
            // count at 400000 and stays below the threshold.
            EXPECT_TRUE(isFrame(out[0], FrameType::WindowUpdate, 0, b, 800000));
        }
    }
    // Only the peer's FIN finally removes b, and the session survives throughout.
    f.feed(frame(FrameType::WindowUpdate, kFlagFIN, b, 0));
    EXPECT_FALSE(f.core.info(b));
    EXPECT_FALSE(f.core.ended());
}

TEST(MuxCore, WaitForDataTakesNoBytesAndLeavesThemForTheRead) {
    Fixture f(Role::Client);
    std::uint32_t id = f.peerStream(2);
    // Parked until bytes come; they stay buffered for the read that follows.
    ASSERT_FALSE(f.core.startWaitRead(id, f.now));
    EXPECT_EQ(f.core.startWaitRead(id, f.now)->ec, boost::asio::error::in_progress);
    f.feed(dataFrame(id, pattern(40)));
    ASSERT_EQ(f.rec.reads.count(id), 1u);
    EXPECT_FALSE(f.rec.reads[id].ec);
    // The wait completes with 0 bytes and no error, and the 40 bytes stay buffered.
    EXPECT_EQ(f.rec.reads[id].n, 0u);
    EXPECT_EQ(f.core.info(id)->buffered, 40u);
    // With bytes buffered a wait completes at once, and reading them leaves nothing held.
    auto now = f.core.startWaitRead(id, f.now);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->n, 0u);
    f.rec.reads.clear();
    EXPECT_EQ(f.readAll(id), pattern(40));
    EXPECT_EQ(f.core.info(id)->buffered, 0u);
    // The end and a reset are reported to a waiter as they are to a read.
    ASSERT_FALSE(f.core.startWaitRead(id, f.now));
    f.feed(frame(FrameType::WindowUpdate, kFlagFIN, id, 0));
    // A FIN completes a parked wait with eof, and later waits return eof at once.
    EXPECT_EQ(f.rec.reads[id].ec, boost::asio::error::eof);
    EXPECT_EQ(f.core.startWaitRead(id, f.now)->ec, boost::asio::error::eof);

    std::uint32_t other = f.peerStream(4);
    ASSERT_FALSE(f.core.startWaitRead(other, f.now));
    // An RST fails a parked wait with connection_reset.
    f.feed(frame(FrameType::WindowUpdate, kFlagRST, other, 0));
    EXPECT_EQ(f.rec.reads[other].ec, ec(Errc::connection_reset));
}

TEST(MuxCore, ManyParkedReadsAndWritesKeepTheirOwnBuffersRoundAfterRound) {
    // More operations wait at once than the core keeps buffer lists for, and
    // the lists are reused in the next round: each stream's bytes must still
    // land in its own buffers and leave from its own memory.
    Fixture f(Role::Client);
    constexpr int kStreams = 100;
    std::vector<std::uint32_t> ids;
    // The peer opens ids 2, 4, ..., 200.
    for (int i = 0; i < kStreams; ++i) ids.push_back(f.peerStream(2 * static_cast<std::uint32_t>(i) + 2));
    for (int round = 0; round < 2; ++round) {
        std::vector<std::array<Bytes, 3>> into(kStreams);
        for (int i = 0; i < kStreams; ++i) {
            // Three buffers per read, 5 + 7 + 100 = 112 bytes, so a message fills them in order
            // across buffer boundaries.
            into[i] = {Bytes(5), Bytes(7), Bytes(100)};
            ReadBuffers rb;
            for (auto& b : into[i]) rb.push(boost::asio::buffer(b));
            ASSERT_FALSE(f.core.startRead(ids[i], rb, f.now));
        }
        std::vector<Bytes> sentBodies(kStreams);
        for (int i = 0; i < kStreams; ++i) {
            // The seed differs by stream and by round. Bytes landing in another stream's buffers,
            // or left over from the previous round, would therefore not match.
            sentBodies[i] = pattern(30 + i, static_cast<std::uint8_t>(round * 100 + i));
            Bytes head(sentBodies[i].begin(), sentBodies[i].begin() + 10);
            Bytes tail(sentBodies[i].begin() + 10, sentBodies[i].end());
            f.written.push_back(head);
            f.written.push_back(tail);
            WriteBuffers wb;
            // Index size() - 2 is head, pushed just before tail. Both stay in place in the deque
            // while later streams add theirs.
            wb.push(boost::asio::buffer(f.written[f.written.size() - 2]));
            wb.push(boost::asio::buffer(f.written.back()));
            ASSERT_FALSE(f.core.startWrite(ids[i], wb, f.now));
        }
        std::map<std::uint32_t, Bytes> out;
        for (const Frame& fr : f.sent()) {
            // Keeps only data frames. Each body of 30 + i bytes fits the send window, so it leaves
            // as one frame per stream.
            if (fr.h.type == static_cast<std::uint8_t>(FrameType::Data)) out[fr.h.streamID] = fr.body;
        }
        for (int i = 0; i < kStreams; ++i) {
            EXPECT_EQ(out[ids[i]], sentBodies[i]) << "stream " << ids[i];
            EXPECT_EQ(f.rec.writes[ids[i]].n, sentBodies[i].size());
            // Sizes run from 12 to 101 bytes, within the 112 that the three buffers hold.
            Bytes msg = pattern(12 + i % 90, static_cast<std::uint8_t>(round + i));  // fits the 112 bytes
            f.feed(dataFrame(ids[i], msg));
            ASSERT_EQ(f.rec.reads[ids[i]].n, msg.size());
            Bytes got;
            for (auto& b : into[i]) got.insert(got.end(), b.begin(), b.end());
            // Trims the unfilled end of the 112 gathered bytes before comparing.
            got.resize(msg.size());
            EXPECT_EQ(got, msg) << "stream " << ids[i];
        }
        // Clearing removes this round's results, so the next round's checks see only new
        // completions.
        f.rec.reads.clear();
        f.rec.writes.clear();
    }
}

TEST(MuxCore, AStreamAfterManyDroppedOnesStartsClean) {
    // Records of finished streams are reused: nothing of a dropped stream
    // (unread bytes, windows, a deadline, its state) may reach a later one.
    Settings cfg;
    cfg.enableKeepAlive = false;
    Fixture f(Role::Client, cfg);
    // The first stream's info is the baseline that every later stream must match.
    const StreamInfo first = *f.core.info(f.peerStream(2));
    for (std::uint32_t i = 1; i <= 100; ++i) {
        // Odd i takes a peer stream with id 2 + 2i (4, 8, ..., 200), and even i opens one of ours
        // with the next odd id. The two kinds alternate, and both must start clean.
        std::uint32_t id = i % 2 ? f.peerStream(2 + 2 * i) : f.open();
        auto in = f.core.info(id);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->buffered, 0u);
        EXPECT_EQ(in->sendWindow, first.sendWindow);
        if (i % 2) {
            EXPECT_EQ(in->state, StreamState::Established);
            EXPECT_EQ(in->recvWindow, first.recvWindow);
        } else {
            EXPECT_EQ(in->state, StreamState::SYNSent);
            // Our stream is acknowledged with a zero grant so that data can be fed to it.
            f.feed(frame(FrameType::WindowUpdate, kFlagACK, id, 0));
        }
        f.feed(dataFrame(id, pattern(100)));
        // A 1 h read deadline is armed on each stream before it is released.
        ASSERT_EQ(f.core.setReadDeadline(id, f.now + 1h, f.now), error_code());
        f.core.release(id, f.now);  // unread bytes: reset
        f.sent();
        EXPECT_FALSE(f.core.info(id));
    }
    // The loop never uses id 1000; its peer ids reach 200 at most.
    std::uint32_t last = f.peerStream(1000);
    Bytes buf(10);
    ASSERT_FALSE(f.read(last, buf));
    // Two hours pass, beyond every 1 h deadline left by the dropped streams. The new stream's
    // parked read has no deadline and must stay parked.
    f.advance(2h);
    EXPECT_EQ(f.rec.reads.count(last), 0u) << "a deadline of a dropped stream reached a new one";
}
