#pragma once
// Loopback fixtures for the HTTP tests: an io_context on its own thread for
// the servers under test, a gate the test thread opens for them, and small
// blocking clients for the test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/coro.h"
#include "httpd/server.h"

namespace halvarin::testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

/// An io_context running on a background thread.
class Loop {
public:
    Loop() : work_(ioc_.get_executor()), th_([this] { ioc_.run(); }) {}
    ~Loop() {
        work_.reset();
        ioc_.stop();
        th_.join();
    }
    asio::io_context& ioc() { return ioc_; }
    asio::any_io_executor ex() { return ioc_.get_executor(); }
    /// Runs f on the loop's thread and waits for it.
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(ioc_, [&task] { task(); });
        return fut.get();
    }
    /// Runs a coroutine on the loop and waits for its result.
    template <class T>
    T await(asio::awaitable<T> a) {
        return asio::co_spawn(ioc_, std::move(a), asio::use_future).get();
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread th_;
};

/// A gate the test thread opens for coroutines waiting on a Loop; opening
/// wakes the waits pending at that moment.
class LoopGate {
public:
    explicit LoopGate(Loop& loop) : loop_(loop), opened_(loop.ex()) {}
    asio::awaitable<void> wait() { return opened_.wait(); }
    /// Opens from the test thread.
    void open() {
        loop_.run([&] {
            openFromLoop();
            return 0;
        });
    }
    /// Opens from a coroutine or handler on the loop.
    void openFromLoop() { opened_.notify(); }

private:
    Loop& loop_;
    halvarin::base::Signal opened_;
};

/// A Server listening on 127.0.0.1 at a free port, served on a Loop.
class TestServer {
public:
    TestServer(Loop& loop, halvarin::httpd::Handler h, halvarin::httpd::ServerOptions opts = {}) : loop_(loop) {
        loop_.run([&] {
            server_ = std::make_unique<halvarin::httpd::Server>(loop_.ex(), std::move(h), std::move(opts));
            tcp::acceptor acc(loop_.ioc(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            port_ = acc.local_endpoint().port();
            served_ = asio::co_spawn(loop_.ioc(), server_->serve(std::move(acc)), asio::use_future);
            return 0;
        });
    }
    ~TestServer() {
        loop_.run([&] {
            server_->close();
            return 0;
        });
        if (served_.valid()) served_.wait();
        loop_.run([&] {
            server_.reset();
            return 0;
        });
    }
    unsigned short port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    halvarin::httpd::Server& server() { return *server_; }
    /// The result of serve(), once it has returned.
    std::future<halvarin::base::Error>& served() { return served_; }

private:
    Loop& loop_;
    std::unique_ptr<halvarin::httpd::Server> server_;
    unsigned short port_ = 0;
    std::future<halvarin::base::Error> served_;
};

/// A parsed response as a blocking client saw it.
struct Response {
    int status = 0;
    std::string head;                       // status line and fields, as received
    std::multimap<std::string, std::string> fields;  // lower-cased names
    std::string body;
    std::multimap<std::string, std::string> trailers;
    bool chunked = false;
    std::string field(const std::string& lowerName) const {
        auto it = fields.find(lowerName);
        return it == fields.end() ? std::string() : it->second;
    }
    bool has(const std::string& lowerName) const { return fields.count(lowerName) > 0; }
};

/// A blocking client connection to 127.0.0.1:port.
class Client {
public:
    explicit Client(unsigned short port) : sock_(ioc_) { sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port)); }
    void send(std::string_view s) { asio::write(sock_, asio::buffer(s.data(), s.size())); }
    /// Reads exactly one response (HEAD: no body).
    Response read(bool headRequest = false);
    /// Reads up to and including `until`, or everything until EOF when empty.
    std::string readUntil(const std::string& until);
    /// Reads until the peer closes; what arrived.
    std::string readAll();
    /// True when the peer closed the connection (reads EOF) within the wait.
    bool closedByPeer();
    void close() { sock_.close(); }
    tcp::socket& socket() { return sock_; }

private:
    std::string readLine();
    asio::io_context ioc_;
    tcp::socket sock_;
    std::string buf_;
};

/// s with ASCII letters in lower case.
std::string lowerASCII(std::string s);
/// s without leading and trailing blanks (space, tab).
std::string trimBlanks(std::string s);

/// Runs a shell command, returns its standard output.
std::string shell(const std::string& cmd);

/// A fresh temporary directory.
std::string tempDir();

}  // namespace halvarin::testsupport
