// The broker client's keep-alive pool against a small blocking HTTP server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>

#include "agent/broker_http.h"

using namespace halvarin;
using agent::brokerHTTPClient;

namespace {

// Answers every request with "ok", one connection at a time, and counts the
// connections it accepted and the requests it answered.
class KeepAliveServer {
public:
    enum class Mode {
        keepAlive,       // keeps the connection open for the next request
        closeSaid,       // answers with "Connection: close" and closes
        closeUnsaid,     // closes after the answer without saying so
    };

    explicit KeepAliveServer(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~KeepAliveServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/agent/connect"; }
    int accepted() const { return accepted_; }
    int answered() const { return answered_; }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++accepted_;
            while (answerOne(c) && mode_ == Mode::keepAlive) {
            }
            ::close(c);
        }
    }

    bool answerOne(int c) {
        std::string in;
        char buf[4096];
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
        auto cl = in.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        while (in.size() < end + 4 + want) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<std::size_t>(n));
        }
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
        if (mode_ == Mode::closeSaid) out += "Connection: close\r\n";
        out += "\r\nok";
        ++answered_;
        return ::send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }

    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Runs calls to post one after another; returns the bodies or errors. Runs
// the loop only until the calls are done: kept connections wait on timers.
std::vector<std::string> postAll(brokerHTTPClient& client, boost::asio::io_context& io,
                                 const std::vector<std::string>& urls) {
    std::vector<std::string> got;
    bool done = false;
    const std::vector<std::pair<std::string, std::string>> headers = {{"User-Agent", "halvarin/test"}};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (const auto& u : urls) {
                auto r = co_await client.post(base::Context(), u, headers, "{}", 1024);
                got.push_back(r ? r->body : "error: " + r.error().err.text());
            }
        },
        [&done](std::exception_ptr e) {
            done = true;
            if (e) std::rethrow_exception(e);
        });
    while (!done && io.run_one() > 0) {
    }
    return got;
}

}  // namespace

TEST(BrokerHTTPClient, KeepsConnectionsForTheNextCall) {
    struct Case {
        const char* name;
        KeepAliveServer::Mode mode;
        int wantAccepted;  // for two calls
        std::size_t wantIdle;
    };
    const Case cases[] = {
        {"a second call reuses the connection", KeepAliveServer::Mode::keepAlive, 1, 1},
        {"an answer that says close is not kept", KeepAliveServer::Mode::closeSaid, 2, 0},
        // The kept connection is dead by the second call: that call runs again on a new one.
        {"a connection the server closed is replaced", KeepAliveServer::Mode::closeUnsaid, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAliveServer srv(c.mode);
        boost::asio::io_context io;
        {
            brokerHTTPClient client(agent::brokerHTTPSettings{});
            auto got = postAll(client, io, {srv.url()});
            // Let the server close its side before the second call.
            if (c.mode == KeepAliveServer::Mode::closeUnsaid) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto again = postAll(client, io, {srv.url()});
            got.insert(got.end(), again.begin(), again.end());
            EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok"}));
            EXPECT_EQ(srv.accepted(), c.wantAccepted);
            EXPECT_EQ(srv.answered(), 2);
            EXPECT_EQ(client.idleConnections(), c.wantIdle);
            client.closeIdleConnections();
            EXPECT_EQ(client.idleConnections(), 0u);
        }
        io.restart();
        io.run();
    }
}

TEST(BrokerHTTPClient, KeepsAtMostTwoIdleConnections) {
    KeepAliveServer a(KeepAliveServer::Mode::keepAlive), b(KeepAliveServer::Mode::keepAlive),
        c(KeepAliveServer::Mode::keepAlive);
    boost::asio::io_context io;
    {
        brokerHTTPClient client(agent::brokerHTTPSettings{});
        auto got = postAll(client, io, {a.url(), b.url(), c.url()});
        EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", "ok"}));
        EXPECT_EQ(client.idleConnections(), 2u);
        // The oldest one went: a call to a opens a new connection, c's is reused.
        got = postAll(client, io, {a.url(), c.url()});
        EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok"}));
        EXPECT_EQ(a.accepted(), 2);
        EXPECT_EQ(c.accepted(), 1);
        EXPECT_EQ(client.idleConnections(), 2u);
    }
    io.restart();
    io.run();
}
