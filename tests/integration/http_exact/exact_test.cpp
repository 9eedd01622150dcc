// HTTP through the tunnel as it is directly: raw requests from a visitor on
// the public side of halvarin-server, the agent in between, and raw-socket
// local servers that keep exactly what reaches them. Each case is checked
// both ways: what the visitor gets, and what the local server received.

#include <sys/socket.h>

#include "integration/forwarding/fixture.h"
#include "raw_local.h"

namespace halvarin::agent::fwdtest {
namespace {

using exacttest::bigHeadResponse;
using exacttest::RawLocal;
using exacttest::Received;

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// The local app's answers: a head of about N bytes for /head/N, else a short text.
std::string answer(const Received& r) {
    std::string line = r.requestLine();
    auto target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    if (target.starts_with("/head/")) {
        std::vector<std::string> cookies;
        return bigHeadResponse(std::stoul(target.substr(6)), cookies);
    }
    std::string body = "local answer to " + line;
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

/// A visitor connection whose reads give up after 10 s: an answer that only
/// a timeout would bring (30 s and more) fails the case.
struct Visitor {
    explicit Visitor(unsigned short port) : c(port) {
        timeval tv{10, 0};
        setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        c.socket().set_option(tcp::no_delay(true));
    }
    halvarin::testsupport::Client c;
};

struct Case {
    std::string name;
    std::string request;           ///< the visitor's bytes; {WEB} and {DBG} stand for the tunnels' public host:port
    std::string later;             ///< bytes sent once the local server has the head
    std::size_t uploadBlocks = 0;  ///< 64 KiB blocks of body sent after the head
    int status = 200;              ///< what the visitor gets
    std::string reaches;           ///< the tunnel whose local server receives the request; "" for none
    std::string line;              ///< the request line it receives
    std::string host;              ///< the Host it receives
    bool completes = true;         ///< false: the local request ends before its body is complete
    std::size_t headSize = 0;      ///< the local answer's head size (answers to /head/N)
};

TEST(HTTPExact, RequestsAndAnswersAsTheyAreDirect) {
    RawLocal web(answer);
    RawLocal dbg(answer);
    Tunnels tn;
    tn.start({named("http", web.addr(), "web"), named("http", dbg.addr(), "dbg")});
    const auto pubWeb = tn.http("web");
    const auto pubDbg = tn.http("dbg");
    const std::string H = "\r\nHost: {WEB}\r\n";
    const std::string chunkedPost = "POST /up HTTP/1.1" + H + "Transfer-Encoding: chunked\r\n\r\n";

    const std::vector<Case> cases = {
        {"origin form", "GET /x?a=1;b=2 HTTP/1.1" + H + "\r\n", "", 0, 200, "web", "GET /x?a=1;b=2 HTTP/1.1", "{WEB}"},
        // The target's authority routes the request and is the Host the app sees.
        {"absolute form names another tunnel than Host", "GET http://{WEB}/x HTTP/1.1\r\nHost: {DBG}\r\n\r\n", "", 0,
         200, "web", "GET /x HTTP/1.1", "{WEB}"},
        {"absolute form without Host in HTTP/1.0", "GET http://{DBG}/y HTTP/1.0\r\n\r\n", "", 0, 200, "dbg",
         "GET /y HTTP/1.1", "{DBG}"},
        {"absolute form for an unknown host", "GET http://evil.example/x HTTP/1.1" + H + "\r\n", "", 0, 404, "", "", ""},
        {"asterisk form", "OPTIONS * HTTP/1.1" + H + "\r\n", "", 0, 200, "web", "OPTIONS * HTTP/1.1", "{WEB}"},
        {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", "", 0, 400, "", "", ""},
        {"two Host fields", "GET /x HTTP/1.1" + H + "Host: {DBG}\r\n\r\n", "", 0, 400, "", "", ""},
        {"every line ending in a bare LF", "GET /x HTTP/1.1\nHost: {WEB}\n\n", "", 0, 400, "", "", ""},
        {"one line ending in a bare LF", "GET /x HTTP/1.1\r\nHost: {WEB}\nAccept: */*\r\n\r\n", "", 0, 400, "", "", ""},
        {"bad chunk size", chunkedPost, "5\r\nhello\r\nzz\r\n", 0, 400, "web", "POST /up HTTP/1.1", "{WEB}", false},
        {"chunk line ending in a bare LF", chunkedPost, "5\nhello\r\n0\r\n\r\n", 0, 400, "web", "POST /up HTTP/1.1",
         "{WEB}", false},
        {"chunked upload", chunkedPost, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, 200, "web", "POST /up HTTP/1.1",
         "{WEB}"},
        {"50 MiB upload with Content-Length",
         "POST /upload HTTP/1.1" + H + "Content-Length: " + std::to_string(800 * kBlock) + "\r\n\r\n", "", 800, 200,
         "web", "POST /upload HTTP/1.1", "{WEB}"},
        {"8 KiB answer head", "GET /head/8192 HTTP/1.1" + H + "\r\n", "", 0, 200, "web", "GET /head/8192 HTTP/1.1",
         "{WEB}", true, 8192},
        {"64 KiB answer head", "GET /head/65536 HTTP/1.1" + H + "\r\n", "", 0, 200, "web", "GET /head/65536 HTTP/1.1",
         "{WEB}", true, 65536},
        {"256 KiB answer head", "GET /head/262144 HTTP/1.1" + H + "\r\n", "", 0, 200, "web",
         "GET /head/262144 HTTP/1.1", "{WEB}", true, 262144},
        {"answer head over the limit", "GET /head/1500000 HTTP/1.1" + H + "\r\n", "", 0, 502, "web",
         "GET /head/1500000 HTTP/1.1", "{WEB}", true, 1500000},
    };

    auto fill = [&](std::string s) { return replaceAll(replaceAll(s, "{WEB}", pubWeb.hostport), "{DBG}", pubDbg.hostport); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web.clear();
        dbg.clear();
        std::size_t refusedBefore = tn.serverLog().withMsg("public request refused").size();
        Visitor v(pubWeb.port);
        v.c.send(fill(c.request));
        if (!c.later.empty()) {
            for (int i = 0; i < 2000 && web.received().empty(); ++i) std::this_thread::sleep_for(5ms);
            ASSERT_EQ(web.received().size(), 1u) << "the local server has not got the head";
            v.c.send(c.later);
        }
        std::string block;
        for (std::size_t i = 0; i < c.uploadBlocks; ++i) {
            fillBlock(block, i);
            v.c.send(block);
        }

        // What the visitor gets.
        halvarin::testsupport::Response r;
        ASSERT_NO_THROW(r = v.c.read()) << "no answer";
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.headSize && c.status == 200) {
            std::vector<std::string> cookies;
            bigHeadResponse(c.headSize, cookies);
            std::vector<std::string> got;
            for (auto [it, end] = r.fields.equal_range("set-cookie"); it != end; ++it) got.push_back(it->second);
            EXPECT_EQ(got, cookies);
            EXPECT_EQ(r.body, "ok");
        } else if (c.headSize) {
            // Past the limit: the page says what happened, and nothing untrue.
            std::string local = "http://" + web.addr();
            EXPECT_EQ(r.field("x-halvarin-error"), "HV-LOCAL-502");
            EXPECT_NE(r.body.find("The response headers from " + local + " are too large to pass on."), std::string::npos)
                << r.body;
            EXPECT_NE(r.body.find("server response headers exceeded 1048576 bytes"), std::string::npos);
            EXPECT_NE(r.body.find("the local service answered"), std::string::npos);
            for (const char* untrue : {"could not connect", "seems to expect HTTPS", "malformed HTTP response"}) {
                EXPECT_EQ(r.body.find(untrue), std::string::npos) << untrue;
            }
            EXPECT_TRUE(tn.waitLog("local service answer not passed on"));
            EXPECT_TRUE(tn.h().log().withMsg("local service unreachable").empty());
        } else if (c.status == 200) {
            EXPECT_EQ(r.body, "local answer to " + c.line);
        }
        if (c.status != 200 && c.status != 502) {
            // Refused at the public side: at once, and with a log record that says why.
            if (c.status == 400) {
                EXPECT_EQ(r.field("connection"), "close");
                EXPECT_TRUE(v.c.closedByPeer());
            }
            EXPECT_EQ(tn.serverLog().withMsg("public request refused").size(), refusedBefore + 1);
        }

        // What the local servers received.
        RawLocal* target = c.reaches == "web" ? &web : c.reaches == "dbg" ? &dbg : nullptr;
        RawLocal* other = target == &dbg ? &web : &dbg;
        EXPECT_TRUE(other->received().empty());
        if (!target) {
            EXPECT_TRUE(web.received().empty());
            continue;
        }
        auto got = target->received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].requestLine(), c.line);
        EXPECT_EQ(got[0].fields("Host"), std::vector<std::string>{fill(c.host)});
        EXPECT_EQ(got[0].complete, c.completes);
        if (!c.completes) {
            // The local request does not wait for a body that will never come.
            EXPECT_TRUE(target->waitEnded(0, 5s));
        }
        if (c.uploadBlocks) {
            EXPECT_EQ(got[0].bodySize, c.uploadBlocks * kBlock);
            EXPECT_EQ(got[0].bodySha, blocksSha(c.uploadBlocks));
            EXPECT_EQ(got[0].fields("Content-Length"), std::vector<std::string>{std::to_string(c.uploadBlocks * kBlock)});
        }
        if (c.name == "chunked upload") {
            EXPECT_EQ(got[0].bodySha, sha256Hex("hello world"));
        }
    }
}

// The two everyday cases with a real client: curl uploading a large file,
// and a local app that sets several large cookies.
TEST(HTTPExact, CurlUploadsAndLargeCookies) {
    std::vector<std::string> cookies;
    std::string cookieAnswer = bigHeadResponse(24 * 1024, cookies);
    RawLocal app([&](const Received& r) {
        if (r.requestLine().starts_with("GET /login ")) return cookieAnswer;
        return answer(r);
    });
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    auto pub = tn.http("web");

    std::string dir = halvarin::testsupport::tempDir();
    std::string file = dir + "/upload.bin";
    {
        std::ofstream f(file, std::ios::binary);
        std::string b;
        for (std::size_t i = 0; i < 320; ++i) {
            fillBlock(b, i);
            f << b;
        }
    }
    auto up = curl(pub, "/files", "--data-binary @" + file);
    EXPECT_EQ(up.status, 200) << up.headers;
    auto got = app.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].requestLine(), "POST /files HTTP/1.1");
    EXPECT_EQ(got[0].bodySize, 320 * kBlock);
    EXPECT_EQ(got[0].bodySha, blocksSha(320));

    // curl keeps every cookie the app set, in its cookie jar.
    std::string jar = dir + "/jar";
    auto login = curl(pub, "/login", "-c " + jar);
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "ok");
    std::ifstream jf(jar);
    std::string jarText((std::istreambuf_iterator<char>(jf)), std::istreambuf_iterator<char>());
    ASSERT_GE(cookies.size(), 6u);
    for (const auto& c : cookies) {
        auto eq = c.find('=');
        EXPECT_NE(jarText.find(c.substr(0, eq) + "\t" + c.substr(eq + 1)), std::string::npos) << c.substr(0, eq);
    }
    std::remove(file.c_str());
    std::remove(jar.c_str());
    std::remove(dir.c_str());
}

}  // namespace
}  // namespace halvarin::agent::fwdtest
