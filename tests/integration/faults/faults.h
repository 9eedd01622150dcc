#pragma once
// Faults and load through the whole system: the forwarding suite's fixture
// (halvarin-server and the agent in-process, real sockets on 127.0.0.1),
// plus local services that serve many connections at once, a relay that can
// freeze or cut the agent's link to the server, and descriptor counts.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <set>
#include <sstream>

#include "integration/forwarding/fixture.h"

namespace halvarin::agent::faulttest {

using namespace fwdtest;
using namespace std::chrono_literals;

inline constexpr std::size_t MiB = 1024 * 1024;

/// True when the large sizes were asked for (HALVARIN_FAULTS_FULL=1, the script run).
inline bool fullSize() {
    const char* v = std::getenv("HALVARIN_FAULTS_FULL");
    return v && *v && std::string(v) != "0";
}

/// Bytes of stream `seed`: blocks of kBlock deterministic bytes, none shared with another seed.
inline void streamBlock(std::string& b, std::size_t seed, std::size_t i) { fillBlock(b, seed * 100000 + i + 7); }
inline std::string streamSha(std::size_t seed, std::size_t blocks) {
    Sha256 h;
    std::string b;
    for (std::size_t i = 0; i < blocks; ++i) {
        streamBlock(b, seed, i);
        h.add(b.data(), b.size());
    }
    return h.hex();
}

/// Open file descriptors of this process (the server, the agent and the test's own).
inline int openFds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - 1;  // the directory stream itself
}
/// Waits until at most limit() descriptors are open; the last count seen.
inline int waitFdsAtMost(const std::function<int()>& limit, base::Duration wait = 20s) {
    auto end = std::chrono::steady_clock::now() + wait;
    int n = openFds();
    while (n > limit() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        n = openFds();
    }
    return n;
}
inline int waitFdsAtMost(int limit) {
    return waitFdsAtMost([limit] { return limit; });
}

/// Established TCP connection ends on this host (IPv4) with `port` on either
/// side; a loopback connection within this process counts twice.
inline int establishedOnPort(unsigned short port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        bool ours = local.size() >= 5 && (local.substr(local.size() - 5) == hex || remote.substr(remote.size() - 5) == hex);
        n += ours && state == "01";
    }
    return n;
}

/// Gives a blocking socket a 30 s limit on every read and write.
inline void limitIO(tcp::socket& s) {
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/// Sends `blocks` blocks of stream `seed`; true when all were written.
inline bool sendStream(tcp::socket& s, std::size_t seed, std::size_t blocks) {
    std::string b;
    for (std::size_t i = 0; i < blocks; ++i) {
        streamBlock(b, seed, i);
        boost::system::error_code ec;
        asio::write(s, asio::buffer(b), ec);
        if (ec) return false;
    }
    return true;
}
/// The local web app of the HTTP load: hashes the request body and answers
/// with `size` bytes of stream `seed` (from the query "seed=N&size=M"), with a
/// Content-Length when the query has "len=1" and chunked otherwise; with
/// "close=1" it ends the connection after the answer. The response carries
/// the request body's length and hash.
class LoadApp {
public:
    LoadApp() : srv_(loop_, [this](httpd::ResponseWriter& w, httpd::Request& r) { return handle(w, r); }) {}
    std::string addr() const { return srv_.addr(); }
    unsigned short port() const { return srv_.port(); }
    std::atomic<int> served{0};

private:
    static std::size_t param(std::string_view q, std::string_view name) {
        std::string key = std::string(name) + "=";
        auto p = q.find(key);
        return p == std::string_view::npos ? 0 : std::stoul(std::string(q.substr(p + key.size())));
    }
    asio::awaitable<void> handle(httpd::ResponseWriter& w, httpd::Request& r) {
        Sha256 h;
        std::size_t got = 0;
        char buf[65536];
        for (;;) {
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            h.add(buf, n);
            got += n;
            if (ec) break;
        }
        std::string_view q = r.rawQuery();
        std::size_t seed = param(q, "seed"), size = param(q, "size");
        w.header().set("X-Body-Size", std::to_string(got));
        w.header().set("X-Body-Sha", h.hex());
        if (param(q, "len") == 1) w.header().set("Content-Length", std::to_string(size));
        if (param(q, "close") == 1) w.header().set("Connection", "close");
        std::string b;
        for (std::size_t i = 0; i * kBlock < size; ++i) {
            streamBlock(b, seed, i);
            b.resize(std::min(kBlock, size - i * kBlock));
            if (co_await w.write(b)) co_return;
        }
        ++served;
    }

    halvarin::testsupport::Loop loop_;
    halvarin::testsupport::TestServer srv_;
};

/// A local TCP service that serves every connection on a thread of its own.
/// The destructor shuts down connections still open and joins every thread.
class ThreadedService {
public:
    explicit ThreadedService(std::function<void(tcp::socket&)> serve)
        : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
        acc_.listen(1024);
        th_ = std::thread([this] {
            for (;;) {
                auto s = std::make_shared<tcp::socket>(io_);
                boost::system::error_code ec;
                acc_.accept(*s, ec);
                if (ec || stopping_) return;
                limitIO(*s);
                std::lock_guard lk(mu_);
                int fd = s->native_handle();
                open_.insert(fd);
                workers_.emplace_back([this, s, fd] {
                    serve_(*s);
                    std::lock_guard lk2(mu_);
                    open_.erase(open_.find(fd));
                    boost::system::error_code ignored;
                    s->close(ignored);
                });
            }
        });
    }
    ~ThreadedService() {
        stopping_ = true;
        wakeAccept(acc_);
        th_.join();
        {
            std::lock_guard lk(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : workers_) w.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
    /// Connections whose serve has not returned yet.
    std::size_t open() {
        std::lock_guard lk(mu_);
        return open_.size();
    }

private:
    asio::io_context io_;
    tcp::acceptor acc_;
    std::function<void(tcp::socket&)> serve_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::multiset<int> open_;  // a descriptor closed by serve may be reused by the next accept
    std::list<std::thread> workers_;
    std::thread th_;
};

/// A TCP relay between the agent and the server, on its own loop. Frozen, it
/// stops moving bytes in both directions but keeps every connection open (a
/// dead link); healed, it moves them again. cut() resets every relayed
/// connection on both sides.
class Relay {
public:
    explicit Relay(unsigned short upstream)
        : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), upstream_(upstream) {
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        th_ = std::thread([this] { io_.run(); });
    }
    ~Relay() {
        // Closing everything ends every task, and with them the loop.
        frozen_ = false;
        asio::post(io_, [this] {
            boost::system::error_code ec;
            acc_.close(ec);
            for (auto& l : links_) closeLink(*l, false);
            links_.clear();
        });
        th_.join();
    }
    unsigned short port() const { return acc_.local_endpoint().port(); }
    void freeze() { frozen_ = true; }
    void heal() { frozen_ = false; }
    /// Resets every connection relayed so far on both of its sides.
    void cut() {
        std::promise<void> done;
        asio::post(io_, [&] {
            for (auto& l : links_) closeLink(*l, true);
            links_.clear();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    struct Link {
        explicit Link(asio::io_context& io) : a(io), b(io) {}
        tcp::socket a, b;  // agent side, server side
    };
    static void closeLink(Link& l, bool reset) {
        for (tcp::socket* s : {&l.a, &l.b}) {
            boost::system::error_code ec;
            if (!s->is_open()) continue;
            if (reset) s->set_option(asio::socket_base::linger(true, 0), ec);
            s->close(ec);
        }
    }
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto l = std::make_shared<Link>(io_);
            auto [ec] = co_await acc_.async_accept(l->a, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto [cec] = co_await l->b.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), upstream_),
                                                     asio::as_tuple(asio::use_awaitable));
            if (cec) {
                closeLink(*l, true);
                continue;
            }
            links_.push_back(l);
            asio::co_spawn(io_, pump(l, l->a, l->b), asio::detached);
            asio::co_spawn(io_, pump(l, l->b, l->a), asio::detached);
        }
    }
    asio::awaitable<void> waitWhileFrozen() {
        asio::steady_timer t(io_);
        while (frozen_) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    asio::awaitable<void> pump(std::shared_ptr<Link> keep, tcp::socket& from, tcp::socket& to) {
        char buf[65536];
        for (;;) {
            co_await waitWhileFrozen();
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            co_await waitWhileFrozen();
            if (n > 0) {
                auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
                if (wec) ec = wec;
            }
            if (ec == asio::error::eof) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (ec) {
                closeLink(*keep, true);
                co_return;
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acc_;
    unsigned short upstream_;
    std::atomic<bool> frozen_{false};
    std::vector<std::shared_ptr<Link>> links_;
    std::thread th_;
};

/// A download in flight: a public client that has read its head and the first MiB.
struct Download {
    asio::io_context io;
    tcp::socket s{io};
    std::string got;

    Download(unsigned short port, const std::string& request) {
        s = connectLoopback(io, port);
        limitIO(s);
        asio::write(s, asio::buffer(request));
        char buf[65536];
        while (got.size() < MiB) got.append(buf, s.read_some(asio::buffer(buf)));
    }
    boost::system::error_code rest() {
        auto [more, ec] = readToEnd(s);
        got += more;
        return ec;
    }
};

inline std::string httpGet(const PublicAddr& pub, const std::string& query) {
    return "GET /dl?" + query + " HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
}

/// Reads both cut downloads of `big` bytes to their end: the one with a
/// Content-Length ends short of it, the chunked one without its last chunk.
inline void expectCutDownloads(Download& withLength, Download& chunked, std::size_t big) {
    auto ec1 = withLength.rest();
    auto head1 = withLength.got.substr(0, withLength.got.find("\r\n\r\n") + 4);
    EXPECT_NE(head1.find("Content-Length: " + std::to_string(big)), std::string::npos) << head1;
    EXPECT_LT(withLength.got.size() - head1.size(), big);
    EXPECT_TRUE(ec1 == asio::error::eof || ec1 == asio::error::connection_reset) << ec1.message();

    auto ec2 = chunked.rest();
    EXPECT_NE(chunked.got.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(chunked.got.find("\r\n0\r\n\r\n"), std::string::npos) << "a cut chunked body ended like a complete one";
    EXPECT_TRUE(ec2 == asio::error::eof || ec2 == asio::error::connection_reset) << ec2.message();
}

}  // namespace halvarin::agent::faulttest
