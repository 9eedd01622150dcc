/*
 * Tests the framing of control messages and stream headers: a four-byte big-endian length, then
 * that many bytes of JSON. Reads use FeedStream, which hands out its input in chunks of a chosen
 * size and records the bytes taken, the bytes written and the number of write calls. The tests can
 * therefore check how far a reader got and whether a writer sent a frame in a single write. runCo
 * drives each coroutine to completion on the fixture's io_context. Refusals are checked by exact
 * text and by sentinel kind, and the in-memory reader must fail with the same texts.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "proto/proto.h"
#include "support/feed_stream.h"
#include "support/run.h"

namespace halvarin::proto {
namespace {

using testsupport::FeedStream;
using testsupport::runCo;

// Most significant byte first, each cast keeping only the low 8 bits. For example, 20 gives the
// bytes 0, 0, 0, 20.
std::string prefix(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// "hello" becomes a 4-byte prefix of 5 plus the 5 bytes, 9 in all, matching the consumed count of
// the "not json" row.
std::string frame(const std::string& body) { return prefix(static_cast<std::uint32_t>(body.size())) + body; }

class FrameTest : public ::testing::Test {
protected:
    boost::asio::io_context io;

    // Each read runs to completion on io before the result is returned, so tests call them one
    // after another.
    base::Result<Envelope> readMsg(FeedStream& s) { return runCo(io, ReadMsg(s)); }
    base::Result<StreamHeader> readHeader(FeedStream& s) { return runCo(io, ReadStreamHeader(s)); }
};

struct ReadCase {
    std::string name;
    std::string input;
    std::string text;                 // expected error text
    const base::Error* kind;          // expected sentinel
    std::size_t consumed;             // bytes the reader may take
};

// The consumed counts show how far the reader gets. "end inside payload" takes the 4-byte prefix
// plus the 8 bytes available of a 20-byte body, 12 in all. Oversized lengths stop after the
// prefix, and the payload is never read. No input at all is a clean EOF, while 2 bytes of a prefix
// is an unexpected EOF.
TEST_F(FrameTest, ReadMsgFailures) {
    const std::string tooBig = prefix(1048577) + std::string(64, 'x');
    const ReadCase cases[] = {
        {"clean end", "", "EOF", &ErrEOF, 0},
        {"end inside prefix", std::string("\0\0", 2), "unexpected EOF", &ErrUnexpectedEOF, 2},
        {"end inside payload", prefix(20) + "{\"type\":", "unexpected EOF", &ErrUnexpectedEOF, 12},
        {"empty frame", prefix(0) + "{}", "proto: invalid message: empty frame", &ErrInvalidMessage, 4},
        {"over limit", tooBig, "proto: control message too large: 1048577 bytes (max 1048576)", &ErrMessageTooLarge,
         4},
        {"max length", prefix(0xFFFFFFFF), "proto: control message too large: 4294967295 bytes (max 1048576)",
         &ErrMessageTooLarge, 4},
        {"not json", frame("hello"), "proto: invalid message: syntax error", &ErrInvalidMessage, 9},
        {"truncated json", frame("{\"type\":\"auth\""), "proto: invalid message: incomplete JSON", &ErrInvalidMessage,
         18},
        {"missing type", frame("{\"payload\":{}}"), "proto: invalid message: missing message type",
         &ErrInvalidMessage, 18},
        {"empty type", frame("{\"type\":\"\"}"), "proto: invalid message: missing message type", &ErrInvalidMessage,
         15},
        {"null envelope", frame("null"), "proto: invalid message: missing message type", &ErrInvalidMessage, 8},
        {"array envelope", frame("[]"), "proto: invalid message: expected an object", &ErrInvalidMessage, 6},
        {"numeric type", frame("{\"type\":7}"), "proto: invalid message: field \"type\": expected a string",
         &ErrInvalidMessage, 14},
    };
    // A chunk size of 1 forces one byte per read, and 1 << 30 hands over the whole input at once.
    // Every row must give the same result both ways.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 30}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
            FeedStream s(io.get_executor(), c.input, chunk);
            auto got = readMsg(s);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.text);
            EXPECT_TRUE(got.error().is(*c.kind));
            EXPECT_EQ(s.consumed(), c.consumed);

            // The same bytes read from memory must fail with the same text. Only the text is
            // compared for this path.
            std::string_view mem = c.input;
            auto fromMem = readMsgFrom(mem);
            ASSERT_FALSE(fromMem);
            EXPECT_EQ(fromMem.error().text(), c.text);
        }
    }
}

// The stream fails with a reset after its two bytes. That failure must arrive as an IOError
// carrying the original code, not be turned into an unexpected EOF.
TEST_F(FrameTest, ReadErrorPassedOnAsItCame) {
    FeedStream s(io.get_executor(), std::string("\0\0", 2));
    s.failReadsAtEnd(boost::asio::error::connection_reset);
    auto got = readMsg(s);
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().as<IOError>(), nullptr);
    EXPECT_EQ(got.error().as<IOError>()->ec, boost::asio::error::connection_reset);
    EXPECT_FALSE(got.error().is(ErrUnexpectedEOF));
}

// Unknown fields are ignored, and an unknown type is still returned as an envelope. Once the last
// frame is read, the next read starts at a frame boundary and gives a clean EOF.
TEST_F(FrameTest, ReadsConsecutiveFramesThenCleanEnd) {
    std::string input = frame(R"({"type":"notice","payload":{"level":"warn","code":"c","message":"m","extra":[1,{}]}})") +
                        frame(R"({"type":"tunnel_closed","payload":{"tunnel_id":"t1"},"unknown":true})") +
                        frame(R"({"type":"future_thing"})");
    FeedStream s(io.get_executor(), input, 1);  // one byte per read

    auto first = readMsg(s);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->Type, "notice");
    Notice n;
    ASSERT_TRUE(first->Decode(n));
    EXPECT_EQ(n, (Notice{"warn", "c", "m"}));

    auto second = readMsg(s);
    ASSERT_TRUE(second) << second.error().text();
    // Seeding both fields with "stale" shows that a successful decode replaces the whole record.
    // The missing second field comes back empty instead of keeping its old value.
    TunnelClosed tc{"stale", "stale"};
    ASSERT_TRUE(second->Decode(tc));
    EXPECT_EQ(tc, (TunnelClosed{"t1", ""}));

    auto third = readMsg(s);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Type, "future_thing");
    EXPECT_EQ(third->Payload, nullptr);
    EXPECT_EQ(third->payloadText(), "");

    auto end = readMsg(s);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(ErrEOF));
}

// An envelope of exactly the limit must be accepted, so the limit is inclusive. The rows above
// refuse one byte more.
TEST_F(FrameTest, ControlLimitBoundaryIsInclusive) {
    // An envelope of exactly MaxControlMessage bytes, padded inside the message text.
    const std::string head = R"({"type":"notice","payload":{"level":"info","code":"","message":")";
    const std::string tail = R"("}})";
    // The padding is whatever is left of MaxControlMessage once the fixed JSON before and after
    // the message text is counted.
    std::string body = head + std::string(MaxControlMessage - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(body.size(), MaxControlMessage);
    FeedStream s(io.get_executor(), frame(body));
    auto got = readMsg(s);
    ASSERT_TRUE(got) << got.error().text();
    Notice n;
    ASSERT_TRUE(got->Decode(n));
    EXPECT_EQ(n.Message.size(), MaxControlMessage - head.size() - tail.size());
}

TEST_F(FrameTest, StreamHeader) {
    std::string exact = R"({"tunnel_id":"t1","proto":"http","remote_addr":")";
    // The 2 bytes subtracted are the closing quote and brace that follow the padding.
    exact += std::string(MaxStreamHeader - exact.size() - 2, '9') + "\"}";
    ASSERT_EQ(exact.size(), MaxStreamHeader);

    FeedStream ok(io.get_executor(), frame(exact) + "raw bytes of the connection");
    auto h = readHeader(ok);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->TunnelID, "t1");
    EXPECT_EQ(h->Proto, "http");
    // The reader stops at the end of the frame and leaves the following bytes in the stream.
    EXPECT_EQ(ok.consumed(), 4 + MaxStreamHeader);  // the connection's bytes stay unread

    // 16385 is one byte over the 16384 limit. The reader refuses after the 4-byte prefix, as
    // consumed() confirms.
    FeedStream big(io.get_executor(), prefix(16385) + std::string(100, 'x'));
    auto tooBig = readHeader(big);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().text(), "proto: stream header too large: 16385 bytes (max 16384)");
    EXPECT_TRUE(tooBig.error().is(ErrStreamHeaderTooLarge));
    EXPECT_EQ(big.consumed(), 4u);

    // A header is not an envelope: its keys sit at the top level, unknown ones ignored.
    FeedStream plain(io.get_executor(), frame(R"({"tunnel_id":"t2","remote_addr":"1.2.3.4:5","x":1})"));
    h = readHeader(plain);
    ASSERT_TRUE(h);
    // The missing proto key leaves Proto empty, and the unknown key "x" is ignored.
    EXPECT_EQ(*h, (StreamHeader{"t2", "", "1.2.3.4:5"}));

    const std::pair<std::string, std::string> bad[] = {
        {"{", "proto: invalid message: stream header: incomplete JSON"},
        {R"({"tunnel_id":5})",
         "proto: invalid message: stream header: field \"tunnel_id\": expected a string, got a number"},
        {"[1]", "proto: invalid message: stream header: expected an object, got an array"},
    };
    // Stream header errors carry "stream header: " between the common prefix and the parser's
    // reason.
    for (const auto& [body, text] : bad) {
        FeedStream s(io.get_executor(), frame(body));
        auto got = readHeader(s);
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().text(), text);
        EXPECT_TRUE(got.error().is(ErrInvalidMessage));
    }
}

// The header in the shape halvarin-server writes is read without the JSON
// parser; every other shape is the parser's, with its results and errors.
TEST(StreamHeaderQuickRead, AgreesWithTheParser) {
    // One row: a header body, whether it is in the shape the direct reader handles, and the header
    // expected, with nullopt meaning an error.
    struct Case {
        std::string body;
        bool quick;                          // read directly
        std::optional<StreamHeader> header;  // expected result; nullopt: an error
    };
    const std::string longAddr(3000, '7');
    // Only the exact key order, with no white space, no escapes and no control or non-ASCII bytes
    // in values, is read directly. Everything else goes to the parser, including duplicate keys,
    // where the later value wins, and null values, which leave a field empty.
    const Case cases[] = {
        {R"({"tunnel_id":"tun_5f2a","proto":"http","remote_addr":"203.0.113.9:4000"})", true,
         StreamHeader{"tun_5f2a", "http", "203.0.113.9:4000"}},
        {R"({"tunnel_id":"t","proto":"tcp","remote_addr":"[2001:db8::1]:65535"})", true,
         StreamHeader{"t", "tcp", "[2001:db8::1]:65535"}},
        {R"({"tunnel_id":"","proto":"","remote_addr":""})", true, StreamHeader{}},
        {R"({"tunnel_id":"a b/c{}:,[]","proto":"~","remote_addr":")" + longAddr + "\"}", true,
         StreamHeader{"a b/c{}:,[]", "~", longAddr}},
        // Left to the parser: escapes, other bytes, other layouts, other keys.
        {R"({"tunnel_id":"t\u0031","proto":"http","remote_addr":"1.2.3.4:5"})", false,
         StreamHeader{"t1", "http", "1.2.3.4:5"}},
        {R"({"tunnel_id":"t\"q","proto":"http","remote_addr":"x"})", false, StreamHeader{"t\"q", "http", "x"}},
        {"{\"tunnel_id\":\"t\xc3\xa9\",\"proto\":\"http\",\"remote_addr\":\"x\"}", false,
         StreamHeader{"t\xc3\xa9", "http", "x"}},
        {"{\"tunnel_id\":\"t\x7f\",\"proto\":\"http\",\"remote_addr\":\"x\"}", false,
         StreamHeader{"t\x7f", "http", "x"}},
        {R"({ "tunnel_id":"t","proto":"http","remote_addr":"x"})", false, StreamHeader{"t", "http", "x"}},
        {R"({"tunnel_id":"t","proto":"http","remote_addr":"x"} )", false, StreamHeader{"t", "http", "x"}},
        {R"({"proto":"http","tunnel_id":"t","remote_addr":"x"})", false, StreamHeader{"t", "http", "x"}},
        {R"({"tunnel_id":"t","proto":"http","remote_addr":"x","extra":[1]})", false, StreamHeader{"t", "http", "x"}},
        {R"({"tunnel_id":"t","proto":null,"remote_addr":"x"})", false, StreamHeader{"t", "", "x"}},
        {R"({"tunnel_id":"t","proto":"http"})", false, StreamHeader{"t", "http", ""}},
        {R"({"tunnel_id":"t","tunnel_id":"u","proto":"http","remote_addr":"x"})", false,
         StreamHeader{"u", "http", "x"}},
        {"{\"tunnel_id\":\"t\x01\",\"proto\":\"http\",\"remote_addr\":\"x\"}", false, std::nullopt},
        {"{\"tunnel_id\":\"t\xff\",\"proto\":\"http\",\"remote_addr\":\"x\"}", false, std::nullopt},
        {R"({"tunnel_id":"t","proto":"http","remote_addr":"x"}})", false, std::nullopt},
        {R"({"tunnel_id":"t","proto":"http","remote_addr":"x")", false, std::nullopt},
        {R"({"tunnel_id":"t","proto":"http","remote_addr":"x)", false, std::nullopt},
        {R"({"tunnel_id":"t","proto":5,"remote_addr":"x"})", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto quick = detail::quickStreamHeader(c.body);
        // The direct reader must take exactly the rows marked quick and turn away the rest.
        EXPECT_EQ(quick.has_value(), c.quick);
        auto got = parseStreamHeader(c.body);
        // decodeJSON is the generic parser that parseStreamHeader must agree with, both on results
        // and on error text.
        auto parsed = decodeJSON<StreamHeader>(c.body);
        if (c.header) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.header);
            ASSERT_TRUE(parsed) << parsed.error().text();
            EXPECT_EQ(*parsed, *got);
            // The direct result is compared only when it exists. Rows left to the parser have
            // already been checked against the parser's result.
            if (quick) {
                EXPECT_EQ(*quick, *c.header);
            }
        } else {
            ASSERT_FALSE(got);
            ASSERT_FALSE(parsed);
            EXPECT_EQ(got.error().text(), "proto: invalid message: stream header: " + parsed.error().text());
            EXPECT_TRUE(got.error().is(ErrInvalidMessage));
        }
    }
}

// WriteMsg sends the length prefix and the JSON together in a single write call.
TEST_F(FrameTest, WriteMsgFramesInOneWrite) {
    FeedStream s(io.get_executor(), "");
    Auth auth{"tok", "0.2.1", 1, "linux", "arm", "", 0};
    auto r = runCo(io, WriteMsg(s, kMsgAuth, auth));
    ASSERT_TRUE(r) << r.error().text();
    // Auth's trailing empty string and zero do not appear in the JSON, while the other five fields
    // do.
    const std::string body =
        R"({"type":"auth","payload":{"token":"tok","client_version":"0.2.1","protocol_version":1,"os":"linux","arch":"arm"}})";
    EXPECT_EQ(s.written(), frame(body));
    EXPECT_EQ(s.writeCalls(), 1);

    // A message with no payload is written with only its type key.
    r = runCo(io, WriteMsg(s, "ping"));
    ASSERT_TRUE(r);
    EXPECT_EQ(s.written(), frame(body) + frame(R"({"type":"ping"})"));
    EXPECT_EQ(s.writeCalls(), 2);

    // What was written reads back as the same message.
    FeedStream back(io.get_executor(), s.written());
    auto env = readMsg(back);
    ASSERT_TRUE(env);
    Auth decoded;
    ASSERT_TRUE(env->Decode(decoded));
    EXPECT_EQ(decoded, auth);
}

// Refusals are checked first, then the size boundary, a stream that takes partial writes, and a
// write error.
TEST_F(FrameTest, WriteMsgRefusals) {
    FeedStream s(io.get_executor(), "");
    auto r = runCo(io, WriteMsg(s, "", Notice{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: invalid message: empty message type");
    EXPECT_TRUE(r.error().is(ErrInvalidMessage));

    // The envelope is {"type":"tunnel_req","payload":{...,"basic_auth":["<pad>"]}}.
    const std::size_t overhead =
        std::string(R"({"type":"tunnel_req","payload":{"req_id":"","name":"","proto":"","local_addr":"","basic_auth":[""]}})")
            .size();
    TunnelReq req;
    req.BasicAuth = {std::string(MaxControlMessage - overhead + 1, 'p')};
    r = runCo(io, WriteMsg(s, kMsgTunnelReq, req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: control message too large: tunnel_req is 1048577 bytes (max 1048576)");
    EXPECT_TRUE(r.error().is(ErrMessageTooLarge));
    // An oversized message is refused before anything reaches the stream.
    EXPECT_EQ(s.writeCalls(), 0);
    EXPECT_EQ(s.written(), "");

    // Dropping one pad byte brings the envelope to exactly the limit, which is then written as 4 +
    // MaxControlMessage bytes.
    req.BasicAuth[0].pop_back();
    r = runCo(io, WriteMsg(s, kMsgTunnelReq, req));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(s.written().size(), 4 + MaxControlMessage);
    EXPECT_EQ(s.writeCalls(), 1);

    // A stream that takes only part of a write still receives the whole frame.
    FeedStream narrow(io.get_executor(), "");
    narrow.limitWrites(1000);
    r = runCo(io, WriteMsg(narrow, kMsgTunnelReq, req));
    ASSERT_TRUE(r);
    EXPECT_EQ(narrow.written(), s.written());
    // This is ceiling division: (4 + 1048576 + 999) / 1000 = 1049 writes of at most 1000 bytes
    // each.
    EXPECT_EQ(narrow.writeCalls(), static_cast<int>((4 + MaxControlMessage + 999) / 1000));

    FeedStream broken(io.get_executor(), "");
    broken.failWrites(boost::asio::error::broken_pipe);
    r = runCo(io, WriteMsg(broken, kMsgTunnelReq, TunnelReq{}));
    // A write failure comes back as an IOError holding the stream's own error code.
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as<IOError>(), nullptr);
    EXPECT_EQ(r.error().as<IOError>()->ec, boost::asio::error::broken_pipe);
}

TEST_F(FrameTest, StreamHeaderWriteRoundTripAndLimit) {
    FeedStream s(io.get_executor(), "");
    StreamHeader h{"t1", "tcp", "[::1]:5000"};
    ASSERT_TRUE(runCo(io, WriteStreamHeader(s, h)));
    EXPECT_EQ(s.written(), frame(R"({"tunnel_id":"t1","proto":"tcp","remote_addr":"[::1]:5000"})"));
    FeedStream back(io.get_executor(), s.written());
    auto got = readHeader(back);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, h);

    // The address alone fills the whole limit, so the header's JSON around it pushes the body over
    // and the write is refused.
    h.RemoteAddr = std::string(MaxStreamHeader, 'x');
    auto r = runCo(io, WriteStreamHeader(s, h));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrStreamHeaderTooLarge));
}

TEST(Envelope, DecodeRules) {
    std::string_view in;
    // No payload: the record stays zero.
    std::string noPayload = frame(R"({"type":"auth_resp"})");
    in = noPayload;
    auto env = readMsgFrom(in);
    ASSERT_TRUE(env);
    AuthResp resp;
    ASSERT_TRUE(env->Decode(resp));
    // With no payload key, Decode succeeds and leaves the record at its default value.
    EXPECT_EQ(resp, AuthResp{});

    // Null payload behaves the same.
    std::string nullPayload = frame(R"({"type":"auth_resp","payload":null})");
    in = nullPayload;
    env = readMsgFrom(in);
    ASSERT_TRUE(env);
    ASSERT_TRUE(env->Decode(resp));
    EXPECT_EQ(resp, AuthResp{});

    // A payload of the wrong shape fails with the type named; the target is untouched.
    std::string wrong = frame(R"({"type":"auth_resp","payload":{"ok":"yes"}})");
    in = wrong;
    env = readMsgFrom(in);
    ASSERT_TRUE(env);
    // The seeded value shows that a failed decode leaves the target unchanged, unlike a successful
    // one, which replaces every field.
    resp.ServerVersion = "kept";
    auto r = env->Decode(resp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: decode auth_resp payload: field \"ok\": expected a boolean, got a string");
    EXPECT_EQ(resp.ServerVersion, "kept");
    // payloadText() returns the payload's raw JSON text, even when decoding it failed.
    EXPECT_EQ(env->payloadText(), R"({"ok":"yes"})");

    // The free Decode function refuses a null envelope pointer with an invalid-message error
    // instead of reading through it.
    r = Decode(static_cast<const Envelope*>(nullptr), resp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: invalid message: nil envelope");
    EXPECT_TRUE(r.error().is(ErrInvalidMessage));
}

}  // namespace
}  // namespace halvarin::proto
