/*
 * Checks base::knownWrongBoostAssertion, the predicate that decides whether a failed Boost
 * assertion may be let through, against a table of expression and file pairs. It then drives an
 * httpd::Server over a fuzznet::FeedStream to reach the chunked-trailer case the predicate exists
 * for. When the debug assertion handler is built in, death tests confirm that every other failed
 * assertion still ends the program.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/assert.hpp>

#include <memory>
#include <string>

#include "base/boost_assert.h"
#include "fuzz/net_fixture.h"
#include "httpd/server.h"

using namespace halvarin;
namespace asio = boost::asio;

TEST(BoostAssertion, OnlyTheKnownWrongOnesPass) {
    const std::string parser = "/usr/include/boost/beast/http/impl/basic_parser.ipp";
    struct Case {
        const char* expr;
        std::string file;
        bool passes;
    };
    // Only the exact expression in the exact parser file passes. A different expression, a
    // different file, an empty file name or a null expression all fail, and a null must not crash
    // the predicate.
    for (const Case& c : std::vector<Case>{
             {"n >= 5", parser, true},
             {"n >= 3", parser, false},
             {"n >= 5", "/usr/include/boost/beast/http/impl/other.ipp", false},
             {"n >= 5", "", false},
             {nullptr, parser, false},
         }) {
        // A null char* cannot be streamed safely, so the message prints "(null)" in its place.
        EXPECT_EQ(base::knownWrongBoostAssertion(c.expr, c.file.c_str()), c.passes)
            << (c.expr ? c.expr : "(null)") << " in " << c.file;
    }
}

// A chunked body made of the last chunk alone, its trailer read a byte at a
// time: the case Boost.Beast's parser asserts on wrongly.
TEST(BoostAssertion, LastChunkAloneWithATrailerReadByteByByte) {
    // The body is just the zero-size last chunk, then one trailer field and the closing blank
    // line, so the handler must see no body bytes but still get the trailer.
    const std::string wire =
        "POST /up HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\nX-Sum: 7\r\n\r\n";
    asio::io_context io;
    std::string out, trailer;
    std::size_t bodyBytes = 0;
    int requests = 0;
    // The handler reads until the body returns an error code, which marks the end of the body. It
    // reads the trailer only after that loop has drained the body.
    auto handler = [&](httpd::ResponseWriter& w, httpd::Request& r) -> asio::awaitable<void> {
        ++requests;
        char buf[64];
        for (;;) {
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            bodyBytes += n;
            if (ec) break;
        }
        trailer = std::string(r.trailer.get("X-Sum"));
        w.header().set("Content-Length", "2");
        co_await w.write(std::string_view("ok"));
    };
    {
        auto srv = std::make_unique<httpd::Server>(io.get_executor(), handler, httpd::ServerOptions{});
        // The 1 makes the stream feed the wire one byte per read, as the comment above describes.
        // Everything the server writes lands in `out`.
        auto stream = std::make_unique<fuzznet::FeedStream>(io.get_executor(), wire, 1, out);
        asio::co_spawn(io, srv->serveStream(std::move(stream), "192.0.2.1:4000"), asio::detached);
        fuzznet::runToEnd(io);
        srv->close();
        // The second run lets the work queued by close and destruction finish while the io_context
        // is still alive.
        srv.reset();
        fuzznet::runToEnd(io);
    }
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(bodyBytes, 0u);
    EXPECT_EQ(trailer, "7");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    // The response must end with the two-byte body directly after the blank line that closes the
    // header.
    EXPECT_TRUE(out.ends_with("\r\n\r\nok")) << out;
}

#if defined(BOOST_ENABLE_ASSERT_DEBUG_HANDLER) && !defined(NDEBUG)
TEST(BoostAssertionDeathTest, AnyOtherFailedAssertionStillEndsTheProgram) {
    // volatile keeps the compiler from folding the condition, so the assertion really fails at run
    // time.
    volatile int n = 4;
    EXPECT_DEATH(BOOST_ASSERT(n >= 5), "Assertion `n >= 5' failed");
    EXPECT_DEATH(BOOST_ASSERT_MSG(n >= 6, "too short"), "Assertion `n >= 6' failed");
}
#endif
