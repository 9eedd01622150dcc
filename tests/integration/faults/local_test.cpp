// A local web server that misbehaves: the visitor gets the local error page
// or a cut connection, never an answer that looks complete, and the agent
// goes on serving everyone else with nothing left open.

#include "faults.h"

namespace halvarin::agent::faulttest {
namespace {

/// Reads a request head; its path, or "" when the connection ended first.
std::string readRequestPath(tcp::socket& s) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        if (s.read_some(asio::buffer(&c, 1), ec) != 1 || ec) return "";
        head += c;
    }
    auto sp = head.find(' ');
    return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

void resetNow(tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

/// The misbehaving local server: what it does depends on the path.
class BadApp {
public:
    BadApp()
        : svc_([this](tcp::socket& s) { serve(s); }) {}
    std::string addr() const { return svc_.addr(); }
    std::size_t open() { return svc_.open(); }
    std::atomic<bool> silentEntered{false};
    std::atomic<bool> silentEnded{false};

private:
    void serve(tcp::socket& s) {
        std::string path = readRequestPath(s);
        boost::system::error_code ec;
        auto say = [&](std::string_view text) { asio::write(s, asio::buffer(text.data(), text.size()), ec); };
        if (path == "/ok") {
            say("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        } else if (path == "/silent") {
            // Accepts the request and never answers; waits for the agent to let go.
            silentEntered = true;
            readToEnd(s);
            silentEnded = true;
        } else if (path == "/garbage") {
            say("SSH-2.0-OpenSSH_9.2\r\n\r\nthis is not HTTP at all\r\n");
            std::this_thread::sleep_for(10ms);
        } else if (path == "/close-before-head") {
            // ends the connection without a byte
        } else if (path == "/half-head") {
            say("HTTP/1.1 200 OK\r\nContent-Le");
        } else if (path == "/reset-before-head") {
            resetNow(s);
        } else if (path == "/reset-mid-length") {
            say("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n");
            say(std::string(50000, 'x'));
            std::this_thread::sleep_for(50ms);
            resetNow(s);
        } else if (path == "/reset-mid-chunked") {
            say("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            say("c350\r\n" + std::string(50000, 'y') + "\r\n");
            std::this_thread::sleep_for(50ms);
            resetNow(s);
        } else if (path == "/close-mid-length") {
            say("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n");
            say(std::string(50000, 'x'));
        }
    }
    ThreadedService svc_;
};

/// Sends one GET and reads until the connection ends: what arrived and how it ended.
std::pair<std::string, boost::system::error_code> getRaw(const PublicAddr& pub, const std::string& path) {
    asio::io_context io;
    auto s = connectLoopback(io, pub.port);
    limitIO(s);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    return readToEnd(s);
}

/// The body after the head; for a chunked answer, whether its last chunk arrived.
struct Cut {
    std::string head;
    std::string body;
    bool lastChunk = false;
};
Cut splitAnswer(const std::string& raw) {
    Cut c;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        c.head = raw;
        return c;
    }
    c.head = raw.substr(0, end + 4);
    c.body = raw.substr(end + 4);
    c.lastChunk = c.body.find("\r\n0\r\n") != std::string::npos || c.body.rfind("0\r\n", 0) == 0;
    return c;
}

TEST(LocalServiceMisbehaving, ErrorPageBeforeTheHeadACutAfterIt) {
    BadApp app;
    Tunnels tn;
    tn.start({named("http", app.addr(), "web")});
    const auto pub = tn.http("web");
    const int fdsBefore = openFds();

    // Before any head: the local error page.
    for (std::string path : {"/garbage", "/close-before-head", "/half-head", "/reset-before-head"}) {
        SCOPED_TRACE(path);
        auto r = curl(pub, path);
        EXPECT_EQ(r.status, 502) << r.headers;
        EXPECT_EQ(r.header("X-Halvarin-Error"), "HV-LOCAL-502");
        EXPECT_NE(r.body.find("Halvarin could not reach http://" + app.addr()), std::string::npos) << r.body;
        EXPECT_EQ(curl(pub, "/ok").body, "ok");
    }

    // After the head: the visitor's connection is cut; the body is short of
    // its length, and a chunked body never gets its last chunk.
    for (std::string path : {"/reset-mid-length", "/close-mid-length", "/reset-mid-chunked"}) {
        SCOPED_TRACE(path);
        auto [raw, ec] = getRaw(pub, path);
        Cut c = splitAnswer(raw);
        EXPECT_NE(c.head.find("200 OK"), std::string::npos) << c.head;
        if (c.head.find("Content-Length: 200000") != std::string::npos) {
            EXPECT_LT(c.body.size(), 200000u);
        } else {
            EXPECT_NE(c.head.find("chunked"), std::string::npos) << c.head;
            EXPECT_FALSE(c.lastChunk) << "a cut chunked answer ended like a complete one";
        }
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        EXPECT_EQ(curl(pub, "/ok").body, "ok");
    }

    // A local server that never answers holds only its own visitor; when the
    // visitor leaves, the agent lets go of the local connection.
    {
        asio::io_context io;
        auto silent = connectLoopback(io, pub.port);
        std::string req = "GET /silent HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
        asio::write(silent, asio::buffer(req));
        for (int i = 0; i < 4000 && !app.silentEntered; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(app.silentEntered);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(pub, "/ok").body, "ok");
        // The agent may not have seen the last visitor leave yet.
        for (int i = 0; i < 1000 && tn.agent().Status().ConnsOpen != 1; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(tn.agent().Status().ConnsOpen, 1);
    }
    ASSERT_TRUE(tn.waitLog("proxy request canceled"));
    for (int i = 0; i < 4000 && !app.silentEnded; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(app.silentEnded);

    // Counters and descriptors back where they were.
    EXPECT_TRUE(tn.waitConnsClosed());
    for (int i = 0; i < 4000 && app.open() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(app.open(), 0u);
    EXPECT_LE(waitFdsAtMost(fdsBefore), fdsBefore);
}

}  // namespace
}  // namespace halvarin::agent::faulttest
