#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "support/http.h"

using namespace halvarin;
using namespace halvarin::testsupport;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

// A stream that hands out its input one byte per read and keeps what is written.
class ByteFeed final : public httpd::Stream {
public:
    ByteFeed(asio::any_io_executor ex, std::string in, std::string& out) : ex_(std::move(ex)), in_(std::move(in)), out_(out) {}
    asio::any_io_executor executor() override { return ex_; }
    void asyncReadSome(asio::mutable_buffer buf, httpd::IoHandler h) override {
        if (closed_) return post(std::move(h), asio::error::operation_aborted, 0);
        if (pos_ == in_.size()) return post(std::move(h), asio::error::eof, 0);
        static_cast<char*>(buf.data())[0] = in_[pos_++];
        post(std::move(h), {}, 1);
    }
    void asyncWriteSome(std::span<const asio::const_buffer> bufs, httpd::IoHandler h) override {
        if (closed_) return post(std::move(h), asio::error::operation_aborted, 0);
        std::size_t n = 0;
        for (auto b : bufs) {
            out_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        post(std::move(h), {}, n);
    }
    void close() override { closed_ = true; }

private:
    void post(httpd::IoHandler h, httpd::error_code ec, std::size_t n) {
        asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }
    asio::any_io_executor ex_;
    std::string in_;
    std::size_t pos_ = 0;
    std::string& out_;
    bool closed_ = false;
};

}  // namespace

TEST(Server, ParsesInputThatArrivesOneByteAtATime) {
    Loop loop;
    httpd::Server srv(loop.ex(), [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        std::string body;
        char buf[3];
        for (;;) {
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
    loop.await(srv.serveStream(std::make_unique<ByteFeed>(loop.ex(), in, out), "feed"));
    auto bodies = [&] {
        std::string all;
        std::size_t pos = 0;
        while ((pos = out.find("\r\n\r\n", pos)) != std::string::npos) {
            pos += 4;
            all += out.substr(pos, out.find('\n', pos) - pos + 1);
        }
        return all;
    }();
    EXPECT_EQ(bodies, "POST /a?q=1;2 [abcde] tv\nPUT /b [xyz] \nGET /c [] \n") << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    loop.run([&] {
        srv.close();
        return 0;
    });
}
