/*
 * Feeds three pipelined requests to httpd::Server one byte per read, so every head, chunk size,
 * extension, trailer and fixed-length body is split across reads. The handler echoes method,
 * target, body and trailer T, so the output shows each was parsed.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "support/feed_stream.h"
#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
using httpd::Request;
using httpd::ResponseWriter;

TEST(Server, ParsesInputThatArrivesOneByteAtATime) {
    Loop loop;
    httpd::Server srv(loop.ex(), [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string body;
        char buf[3];
        for (;;) {
            // n is appended before ec is checked because a read can return data together with its
            // end-of-body error.
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            body.append(buf, n);
            if (ec) break;
        }
        w.header().set("Content-Type", "text/plain");
        co_await w.write(r.method + " " + r.target + " [" + body + "] " + std::string(r.trailer.get("T")) + "\n");
    });
    std::string out;
    std::string in =
        "POST /a?q=1;2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4;x=y\r\nabcd\r\n1\r\ne\r\n0\r\nT: tv\r\n\r\n"
        "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
        "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    loop.await(srv.serveStream(std::make_unique<FeedStream>(loop.ex(), in, 1, out), "feed"));
    auto bodies = [&] {
        std::string all;
        std::size_t pos = 0;
        // Takes the first line after each response head's blank line, which is the handler's echo.
        while ((pos = out.find("\r\n\r\n", pos)) != std::string::npos) {
            pos += 4;
            all += out.substr(pos, out.find('\n', pos) - pos + 1);
        }
        return all;
    }();
    // Chunks of 4 and 1 bytes give abcde, and the trailer reads tv once the body is done.
    EXPECT_EQ(bodies, "POST /a?q=1;2 [abcde] tv\nPUT /b [xyz] \nGET /c [] \n") << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    loop.run([&] {
        srv.close();
        return 0;
    });
}
