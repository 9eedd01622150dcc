#pragma once
// A local app behind the capture middleware on a loopback server, and an
// inspector whose API is reached with raw HTTP requests.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "inspect/internal.h"
#include "support/http.h"

namespace halvarin::inspect::testing {

using namespace std::chrono_literals;
namespace json = boost::json;
using halvarin::testsupport::Client;
using halvarin::testsupport::Loop;
using halvarin::testsupport::Response;
using halvarin::testsupport::TestServer;

/// Counts the changes the store announces on its live stream, so a test can
/// wait for the store instead of polling it.
struct ChangeWatch final : subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t changes = 0;
    bool offer(const std::string&) override {
        {
            std::lock_guard lk(mu);
            ++changes;
        }
        cv.notify_all();
        return true;
    }
};

/// Waits until check() holds, calling it with the store's mutex held at once
/// and again after every change the store announces to `watch` (subscribed
/// to its live stream); false when it still does not hold after 30 s.
template <class Check>
bool waitStore(Inspector::Impl& impl, ChangeWatch& watch, Check check) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    std::unique_lock wl(watch.mu);
    for (;;) {
        // Read the count first: a change made while the store is checked
        // below then ends the wait at once.
        const auto seen = watch.changes;
        wl.unlock();
        {
            std::lock_guard lk(impl.mu);
            if (check()) return true;
        }
        wl.lock();
        if (!watch.cv.wait_until(wl, limit, [&] { return watch.changes != seen; })) return false;
    }
}

/// An inspector with a tunnel "web" whose forwarding handler is app.
struct Rig {
    explicit Rig(httpd::Handler app, std::int64_t maxBody = 0)
        : ins(Inspector::New("127.0.0.1:0", 0, maxBody, {}, {})),
          front(loop, ins->Middleware("web", std::move(app))) {
        impl().events.subscribe(watch);
    }

    Inspector::Impl& impl() { return ins->impl(); }

    /// Sends raw bytes to the tunnel's front and reads one response.
    Response send(const std::string& raw) {
        Client c(front.port());
        c.send(raw);
        return c.read();
    }

    /// The stored entries, newest first.
    std::vector<entryPtr> entries() {
        std::lock_guard lk(impl().mu);
        return impl().listLocked();
    }
    /// Waits until n entries are stored and (when settled) none is open; the
    /// newest. Fails the test after 30 s without the store getting there.
    entryPtr waitEntries(std::size_t n, bool settled = true) {
        std::size_t have = 0;
        entryPtr newest;
        bool reached = waitStore(impl(), *watch, [&] {
            auto list = impl().listLocked();
            bool open = false;
            for (const auto& e : list) open = open || e->open;
            have = list.size();
            if (list.size() < n || (settled && open)) return false;
            newest = list.front();
            return true;
        });
        if (reached) return newest;
        ADD_FAILURE() << "the store did not reach " << n << (settled ? " settled" : "") << " entries within 30 s (has "
                      << have << ")";
        return std::make_shared<entry>();
    }

    Loop loop;
    std::unique_ptr<Inspector> ins;
    TestServer front;
    std::shared_ptr<ChangeWatch> watch = std::make_shared<ChangeWatch>();
};

/// A started inspector on a free loopback port.
struct Started {
    explicit Started(TunnelsFunc tunnels = {}, base::Logger log = {})
        : ins(Inspector::New("127.0.0.1:0", 0, 0, std::move(log), std::move(tunnels))) {
        auto err = ins->Start(ctx);
        EXPECT_FALSE(err) << err.text();
        port = static_cast<unsigned short>(std::stoi(ins->Addr().substr(ins->Addr().rfind(':') + 1)));
    }
    ~Started() {
        ctx.cancel();
        ins->Done().wait_for(10s);
    }
    /// One request with the given method, path and extra header lines.
    Response call(const std::string& method, const std::string& path, const std::string& headers = "Host: 127.0.0.1\r\n",
                  const std::string& body = "") {
        Client c(port);
        std::string req = method + " " + path + " HTTP/1.1\r\n" + headers;
        if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "Connection: close\r\n\r\n" + body;
        c.send(req);
        return c.read(method == "HEAD");
    }
    json::value getJSON(const std::string& path) { return json::parse(call("GET", path).body); }

    base::Context ctx;
    std::unique_ptr<Inspector> ins;
    unsigned short port = 0;
};

}  // namespace halvarin::inspect::testing
