#pragma once
// A local app behind the capture middleware on a loopback server, and an
// inspector whose API is reached with raw HTTP requests.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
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

/// An inspector with a tunnel "web" whose forwarding handler is app.
struct Rig {
    explicit Rig(httpd::Handler app, std::int64_t maxBody = 0)
        : ins(Inspector::New("127.0.0.1:0", 0, maxBody, {}, {})),
          front(loop, ins->Middleware("web", std::move(app))) {}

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
    /// Waits until n entries are stored and none is open; the newest.
    entryPtr waitEntries(std::size_t n, bool settled = true) {
        for (int k = 0; k < 2000; ++k) {
            {
                std::lock_guard lk(impl().mu);
                auto list = impl().listLocked();
                bool open = false;
                for (const auto& e : list) open = open || e->open;
                if (list.size() >= n && (!settled || !open)) return list.front();
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no entry after waiting";
        return std::make_shared<entry>();
    }

    Loop loop;
    std::unique_ptr<Inspector> ins;
    TestServer front;
};

/// A started inspector on a free loopback port.
struct Started {
    explicit Started(TunnelsFunc tunnels = {}) : ins(Inspector::New("127.0.0.1:0", 0, 0, {}, std::move(tunnels))) {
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
