#pragma once
// An agent running against an in-process halvarin-server: the agent's Run on
// a thread of its own, its events and logs kept for the test, and every wait
// the agent computes recorded (and shortened) instead of slept through.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/errors.h"
#include "base/context.h"
#include "server/server.h"
#include "support/log.h"
#include "unit/agent/session_peer.h"
#include "version/build_info.h"

namespace halvarin::agent::sessiontest {

using namespace std::chrono_literals;
using base::Duration;

inline std::string authtoken() { return std::string(version::kAuthtokenPrefix) + "_integration-0001"; }

/// One blocking HTTP/1.1 GET to 127.0.0.1:port with the given Host; the raw answer.
inline std::string httpGet(int port, const std::string& host, const std::string& path = "/") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

/// The host part of an http URL ("http://web.localhost:8080" → "web.localhost:8080").
inline std::string hostOfURL(const std::string& url) {
    auto p = url.find("://");
    std::string rest = p == std::string::npos ? url : url.substr(p + 3);
    return rest.substr(0, rest.find('/'));
}

inline TunnelSpec tunnelSpec(std::string proto, std::string local, std::string name) {
    TunnelSpec s;
    s.Name = std::move(name);
    s.Proto = std::move(proto);
    s.LocalAddr = std::move(local);
    return s;
}

/// One recorded wait: what it was for and the computed duration.
struct Wait {
    std::string what;
    Duration computed;
};

class Harness {
public:
    explicit Harness(server::Options so = {}) {
        if (so.authtokens.empty()) so.authtokens = {authtoken()};
        srv_ = std::make_unique<server::Server>(std::move(so));
        auto addrs = srv_->start();
        if (!addrs) throw std::runtime_error("server start: " + addrs.error().text());
        addrs_ = *addrs;
    }
    ~Harness() {
        stop();
        srv_->stop();
    }

    server::Server& srv() { return *srv_; }
    const server::Addresses& addrs() const { return addrs_; }
    testsupport::CapturedLog& log() { return log_; }
    Agent& agent() { return *agent_; }

    /// Options for an agent of this server (ws, broker on), with the given tunnels.
    Options options(std::vector<TunnelSpec> tunnels) {
        Options o;
        o.AuthToken = authtoken();
        o.ServerURL = addrs_.tunnelURL;
        o.Tunnels = std::move(tunnels);
        return o;
    }

    /// Builds the agent and starts Run on a thread. `scale` turns a computed
    /// wait into the time actually waited.
    void start(Options o, std::function<Duration(std::string_view, Duration)> scale = nullptr) {
        o.Logger = log_.logger();
        o.OnEvent = [this](const Event& ev) {
            std::lock_guard lk(mu_);
            events_.push_back(ev);
            cv_.notify_all();
        };
        auto a = New(std::move(o));
        ASSERT_TRUE(a) << a.error().text();
        agent_ = std::move(*a);
        auto& tn = SessionTestPeer::tuning(*agent_);
        tn.rootCAsPEM = srv_->certificatePEM();
        tn.wait = [this, scale](std::string_view what, Duration d) {
            {
                std::lock_guard lk(mu_);
                waits_.push_back(Wait{std::string(what), d});
                cv_.notify_all();
            }
            return scale ? scale(what, d) : std::min<Duration>(d, 20ms);
        };
        if (tune_) tune_(tn);
        runAgain();
    }
    /// Changes the tuning before the next start.
    void tune(std::function<void(runTuning&)> f) { tune_ = std::move(f); }

    /// Starts another Run of the same agent (after the last one returned).
    void runAgain() {
        ctx_ = base::Context();
        done_ = false;
        runner_ = std::thread([this] {
            base::Error e = agent_->Run(ctx_);
            std::lock_guard lk(mu_);
            result_ = e;
            done_ = true;
            cv_.notify_all();
        });
    }

    /// Cancels the run and waits for Run to return; the time it took.
    Duration stop() {
        if (!runner_.joinable()) return {};
        auto start = std::chrono::steady_clock::now();
        ctx_.cancel();
        runner_.join();
        return std::chrono::steady_clock::now() - start;
    }
    /// Waits for Run to return on its own.
    bool waitDone(Duration limit = 20s) {
        std::unique_lock lk(mu_);
        bool ok = cv_.wait_for(lk, limit, [this] { return done_; });
        lk.unlock();
        if (ok && runner_.joinable()) runner_.join();
        return ok;
    }
    base::Error result() {
        std::lock_guard lk(mu_);
        return result_;
    }

    std::vector<Event> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<Wait> waits() {
        std::lock_guard lk(mu_);
        return waits_;
    }
    /// Waits until pred holds for the events seen so far.
    bool waitEvents(const std::function<bool(const std::vector<Event>&)>& pred, Duration limit = 20s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return pred(events_); });
    }
    /// Number of events of a type (and, for "state", of a state).
    static std::size_t count(const std::vector<Event>& evs, EventType t, State s = State::Connecting) {
        std::size_t n = 0;
        for (const auto& ev : evs) n += ev.Type == t && (t != EventType::StateChanged || ev.State == s);
        return n;
    }
    bool waitCount(EventType t, std::size_t n, State s = State::Connecting, Duration limit = 20s) {
        return waitEvents([&](const std::vector<Event>& evs) { return count(evs, t, s) >= n; }, limit);
    }
    bool waitWaits(const std::string& what, std::size_t n, Duration limit = 20s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] {
            std::size_t k = 0;
            for (const auto& w : waits_) k += w.what == what;
            return k >= n;
        });
    }
    /// The error texts of the "error" events, in order.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& ev : events()) {
            if (ev.Type == EventType::Error) out.push_back(ev.Err.text());
        }
        return out;
    }

private:
    std::unique_ptr<server::Server> srv_;
    server::Addresses addrs_;
    testsupport::CapturedLog log_;
    std::unique_ptr<Agent> agent_;
    std::function<void(runTuning&)> tune_;
    base::Context ctx_;
    std::thread runner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<Wait> waits_;
    base::Error result_;
    bool done_ = false;
};

}  // namespace halvarin::agent::sessiontest
