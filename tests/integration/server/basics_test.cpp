// halvarin-server driven without the agent: our own multiplexer and protocol
// code authenticate, ask for tunnels and take the data streams that public
// HTTP (curl, raw sockets) and TCP connections arrive on.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer.h"
#include "proto/io.h"

namespace halvarin::server::it {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Any start failure aborts the test here with the server's error text, so the tests never
        // run against a missing listener; on success the listen and tunnel addresses the server
        // bound are kept for the test body.
        srv_ = std::make_unique<Server>(testOptions());
        auto a = srv_->start();
        ASSERT_TRUE(a) << a.error().text();
        addrs_ = *a;
    }
    std::string port() const { return std::to_string(addrs_.listen.port); }
    std::string url(const std::string& host, const std::string& path = "/") const {
        return "http://" + host + ":" + port() + path;
    }
    std::string resolve(const std::string& host) const { return host + ":" + port() + ":127.0.0.1"; }

    std::unique_ptr<Server> srv_;
    Addresses addrs_;
};

// Answers one request on a data stream with a fixed body.
asio::awaitable<std::string> answerOne(mux::Stream& st, std::string body, std::string already = {}) {
    // Bytes already read past an earlier head can be passed in as the start of the buffer, so
    // nothing from the stream is lost.
    std::string req = co_await readUntil(st, "\r\n\r\n", std::move(already));
    // Content-Length lets the client find the end of the reply while the stream stays open for
    // further requests.
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await writeAll(st, resp);
    co_return req;
}

TEST_F(ServerTest, AuthTunnelAndCurlArriveAsADataStream) {
    runCo([&]() -> asio::awaitable<void> {
        auto p = co_await Peer::connect(addrs_.tunnelURL);
        // A failed connect ends the coroutine with the server's error text instead of going on
        // with an unusable peer.
        if (!p) throw std::runtime_error(p.error().text());
        proto::AuthResp ar = co_await p->login();
        EXPECT_TRUE(ar.OK);
        EXPECT_TRUE(ar.SessionID.starts_with("sess_"));
        EXPECT_EQ(ar.Account, srv_->options().account);
        EXPECT_FALSE(ar.ServerVersion.empty());

        auto req = tunnelReq("req-1", "web", "http");
        req.Subdomain = "web";
        proto::TunnelResp tr = co_await p->tunnel(req);
        EXPECT_EQ(tr.ReqID, "req-1");
        EXPECT_TRUE(tr.Error.empty() && tr.ErrorCode.empty()) << tr.ErrorCode;
        EXPECT_EQ(tr.Hostname, "web.localhost");
        EXPECT_EQ(tr.PublicURL, "http://web.localhost:" + port());
        REQUIRE(!(tr.TunnelID.empty()));

        // curl is started before the stream is accepted, and its output is awaited only after this
        // test has answered, since the test itself plays the service.
        auto out = curl({"--resolve", resolve("web.localhost"), "-H", "X-Forwarded-For: 6.6.6.6",
                         url("web.localhost", "/hello?x=1")});
        mux::Stream st = co_await p->accept();
        EXPECT_EQ(st.id() % 2, 0u) << "the server opens even streams";
        // The server writes a stream header naming tunnel, protocol and client address before any
        // payload, so it must be read before the HTTP bytes.
        auto hdr = co_await proto::ReadStreamHeader(st);
        REQUIRE(hdr);
        EXPECT_EQ(hdr->TunnelID, tr.TunnelID);
        EXPECT_EQ(hdr->Proto, "http");
        EXPECT_TRUE(hdr->RemoteAddr.starts_with("127.0.0.1:")) << hdr->RemoteAddr;

        std::string head = co_await answerOne(st, "hello from the agent\n");
        EXPECT_TRUE(head.starts_with("GET /hello?x=1 HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("\r\nHost: web.localhost:" + port() + "\r\n"), std::string::npos) << head;
        // The server sets X-Forwarded-For to the real peer address; the value curl sent must not
        // survive, which the next check confirms.
        EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("6.6.6.6"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nX-Forwarded-Host: web.localhost:" + port() + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nX-Forwarded-Proto: http\r\n"), std::string::npos) << head;
        EXPECT_EQ(co_await await(out), "hello from the agent\n");

        auto tunnels = srv_->tunnels();
        REQUIRE((tunnels.size()) == (1u));
        EXPECT_EQ(tunnels[0].id, tr.TunnelID);
        EXPECT_EQ(tunnels[0].sessionID, ar.SessionID);
        EXPECT_EQ(srv_->counters().publicHTTP, 1u);

        // An unknown name under the base domain is answered by the server itself.
        auto missing = curl({"-i", "--resolve", resolve("nope.localhost"), url("nope.localhost")});
        std::string m = co_await await(missing);
        EXPECT_TRUE(m.starts_with("HTTP/1.1 404 Not Found")) << m;
        EXPECT_NE(m.find("Tunnel nope.localhost not found"), std::string::npos) << m;
    });
}

TEST_F(ServerTest, TCPConnectionArrivesAsADataStreamWithHalfClose) {
    runCo([&]() -> asio::awaitable<void> {
        auto p = co_await Peer::connect(addrs_.tunnelURL);
        if (!p) throw std::runtime_error(p.error().text());
        co_await p->login();
        proto::TunnelResp tr = co_await p->tunnel(tunnelReq("req-1", "ssh", "tcp"));
        REQUIRE((tr.RemotePort) > (0));
        EXPECT_EQ(tr.PublicURL, "tcp://127.0.0.1:" + std::to_string(tr.RemotePort));

        // Dialling the tunnel's public port is what makes the server open the stream accepted on
        // the next line.
        tcp::socket c = co_await dialLoopback(static_cast<std::uint16_t>(tr.RemotePort));
        mux::Stream st = co_await p->accept();
        auto hdr = co_await proto::ReadStreamHeader(st);
        REQUIRE(hdr);
        EXPECT_EQ(hdr->TunnelID, tr.TunnelID);
        EXPECT_EQ(hdr->Proto, "tcp");
        // RemoteAddr must name the client socket's own port, which ties the stream to this exact
        // connection.
        EXPECT_EQ(hdr->RemoteAddr, "127.0.0.1:" + std::to_string(c.local_endpoint().port()));

        EXPECT_TRUE(co_await writeAll(c, "ping"));
        EXPECT_EQ(co_await readExactly(st, 4), "ping");
        // The service answers and closes its side; the client still gets to talk.
        EXPECT_TRUE(co_await writeAll(st, "pong"));
        // Closing the stream only ends the service-to-client direction: readAll on the client sees
        // "pong" and then end of stream, yet its next write still reaches the service.
        st.close();
        EXPECT_EQ(co_await readAll(c), "pong");
        EXPECT_TRUE(co_await writeAll(c, "after"));
        // Shutting down the client's send side ends the stream's data, so readAll on the stream
        // returns instead of waiting.
        c.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await readAll(st), "after");
    });
}

TEST_F(ServerTest, BasicAuthAndKeepAliveRouting) {
    runCo([&]() -> asio::awaitable<void> {
        auto p = co_await Peer::connect(addrs_.tunnelURL);
        if (!p) throw std::runtime_error(p.error().text());
        co_await p->login();
        auto req = tunnelReq("req-1", "locked", "http");
        req.Subdomain = "locked";
        req.BasicAuth = {"alice:s3cret"};
        auto locked = co_await p->tunnel(req);
        auto other = co_await p->tunnel([] {
            auto r = tunnelReq("req-2", "other", "http");
            r.Subdomain = "other";
            return r;
        }());
        REQUIRE(!(locked.TunnelID.empty()));
        REQUIRE(!(other.TunnelID.empty()));

        const std::string host = "Host: locked.localhost:" + port() + "\r\n";
        const std::string authz = "Authorization: Basic YWxpY2U6czNjcmV0\r\n";
        tcp::socket c = co_await dialLoopback(addrs_.listen.port);

        // Without credentials: 401 from the server, no data stream, and the connection stays usable.
        co_await writeAll(c, "GET /a HTTP/1.1\r\n" + host + "\r\n");
        // Reading up to "required\n" takes the whole 401 response, assuming its body ends with
        // that text, and leaves the connection positioned for the next request.
        std::string r1 = co_await readUntil(c, "required\n");
        EXPECT_TRUE(r1.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r1;
        EXPECT_NE(r1.find("WWW-Authenticate: Basic realm=\"halvarin\""), std::string::npos) << r1;
        // The unauthenticated request must be refused before any stream is opened to the agent.
        EXPECT_EQ(srv_->counters().streamsOpened, 0u);

        // With credentials, then a second request on the same connection: one stream, both heads rewritten.
        co_await writeAll(c, "GET /b HTTP/1.1\r\n" + host + authz + "\r\n");
        mux::Stream st = co_await p->accept();
        auto hdr = co_await proto::ReadStreamHeader(st);
        EXPECT_EQ(hdr->TunnelID, locked.TunnelID);
        std::string h1 = co_await answerOne(st, "one");
        EXPECT_TRUE(h1.starts_with("GET /b ")) << h1;
        EXPECT_TRUE((co_await readUntil(c, "one")).ends_with("\r\n\r\none"));

        // A client-supplied X-Forwarded-Proto is overwritten with the real scheme, and the 3-byte
        // body is read from the stream by its last bytes.
        co_await writeAll(c, "POST /c HTTP/1.1\r\n" + host + authz + "X-Forwarded-Proto: gopher\r\nContent-Length: 3\r\n\r\nxyz");
        std::string h2 = co_await readUntil(st, "xyz");
        EXPECT_TRUE(h2.starts_with("POST /c ")) << h2;
        EXPECT_NE(h2.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << h2;
        EXPECT_EQ(h2.find("gopher"), std::string::npos) << h2;

        // A request for another tunnel on this connection is not sent down this stream:
        // the answer in flight is delivered first, then 421 and the connection ends.
        co_await writeAll(c, "GET /d HTTP/1.1\r\nHost: other.localhost:" + port() + "\r\n\r\n");
        co_await writeAll(st, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
        std::string rest = co_await readAll(c);
        auto two = rest.find("\r\n\r\ntwo");
        auto misdirected = rest.find("HTTP/1.1 421 Misdirected Request");
        EXPECT_NE(two, std::string::npos) << rest;
        EXPECT_NE(misdirected, std::string::npos) << rest;
        EXPECT_LT(two, misdirected) << rest;
        // Everything left on the stream after the client connection ends must hold no trace of GET
        // /d.
        std::string leftover = co_await readAll(st);
        EXPECT_EQ(leftover.find("GET /d"), std::string::npos) << leftover;
        EXPECT_EQ(srv_->counters().streamsOpened, 1u);
    });
}

TEST_F(ServerTest, WebSocketUpgradeAndLargeBodiesPassUntouched) {
    runCo([&]() -> asio::awaitable<void> {
        auto p = co_await Peer::connect(addrs_.tunnelURL);
        if (!p) throw std::runtime_error(p.error().text());
        co_await p->login();
        auto req = tunnelReq("req-1", "myapp", "http");
        req.Subdomain = "myapp";
        auto tr = co_await p->tunnel(req);
        REQUIRE(tr.ErrorCode.empty());
        const std::string host = "Host: myapp.localhost:" + port() + "\r\n";

        // An upgrade: after 101 both directions carry bytes that are not HTTP.
        tcp::socket c = co_await dialLoopback(addrs_.listen.port);
        // Real key and version headers make this a complete upgrade request; the server must pass
        // it through and then stop parsing HTTP.
        co_await writeAll(c, "GET /ws HTTP/1.1\r\n" + host +
                                 "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        mux::Stream st = co_await p->accept();
        co_await proto::ReadStreamHeader(st);
        std::string up = co_await readUntil(st, "\r\n\r\n");
        EXPECT_TRUE(up.starts_with("GET /ws HTTP/1.1\r\n")) << up;
        // The 101 head and the first frame bytes go in one write, and the client must receive both
        // unchanged.
        co_await writeAll(st, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x02hi");
        EXPECT_TRUE((co_await readUntil(c, "\x81\x02hi")).ends_with("\x81\x02hi"));
        // After the upgrade, text that looks like an HTTP request for another host is carried
        // verbatim instead of being routed or rejected.
        std::string noise = "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n\x00\xff binary";
        co_await writeAll(c, noise);
        EXPECT_EQ(co_await readExactly(st, noise.size()), noise);

        // 3 MiB up in a chunked request and 5 MiB down, through curl.
        std::string file = ::testing::TempDir() + "/server-upload.bin";
        std::string upload(3 << 20, '\0');
        // A fixed pattern gives varied bytes that can be compared exactly, e.g. i=1 gives 131 and
        // i=2048 gives a low byte of 0x00 xor 1, that is 0x01.
        for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 131) ^ (i >> 11));
        {
            FILE* f = fopen(file.c_str(), "wb");
            fwrite(upload.data(), 1, upload.size(), f);
            fclose(f);
        }
        std::string download(5 << 20, '\0');
        for (std::size_t i = 0; i < download.size(); ++i) download[i] = static_cast<char>((i * 7) ^ (i >> 9));
        // The explicit Transfer-Encoding header makes curl send the file in chunks, so the server
        // must forward a chunked body as it is.
        auto out = curl({"--resolve", resolve("myapp.localhost"), "-H", "Transfer-Encoding: chunked", "--data-binary",
                         "@" + file, url("myapp.localhost", "/up")});
        mux::Stream big = co_await p->accept();
        co_await proto::ReadStreamHeader(big);
        std::string head = co_await readUntil(big, "\r\n\r\n");
        // readUntil can return bytes past the blank line; those are handed on as the start of the
        // chunked body.
        auto bodyAt = head.find("\r\n\r\n") + 4;
        // Reading stops at the terminating zero-size chunk, which marks the end of a chunked body.
        std::string chunked = co_await readUntil(big, "\r\n0\r\n\r\n", head.substr(bodyAt));
        // Undo the chunked coding to compare with the file.
        std::string got;
        // Each pass reads a hex size line, takes that many bytes, and skips the data's trailing
        // CRLF: for "3\r\nabc\r\n0\r\n\r\n", i=0 gives n=3 and "abc", then i=8 gives n=0 and the
        // loop stops.
        for (std::size_t i = 0;;) {
            auto eol = chunked.find("\r\n", i);
            std::size_t n = std::stoul(chunked.substr(i, eol - i), nullptr, 16);
            if (n == 0) break;
            got += chunked.substr(eol + 2, n);
            i = eol + 2 + n + 2;
        }
        EXPECT_EQ(got.size(), upload.size());
        EXPECT_TRUE(got == upload);
        co_await writeAll(big, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n");
        co_await writeAll(big, download);
        // The 5 MiB reply passes through the server to curl, so the wait gets a longer 30s limit.
        std::string res = co_await await(out, 30s);
        EXPECT_EQ(res.size(), download.size());
        EXPECT_TRUE(res == download);
        // The temporary upload file is deleted only after curl has finished reading it.
        std::remove(file.c_str());
    });
}

}  // namespace
}  // namespace halvarin::server::it
