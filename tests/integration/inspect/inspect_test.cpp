// The request inspector end to end: curl and raw clients through a tunnel
// of halvarin-server, the agent with the capture middleware, a local app,
// and the inspector's API and event stream on 127.0.0.1.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <zlib.h>

#include "inspect/inspector.h"
#include "unit/inspect/helpers.h"
#include "integration/forwarding/fixture.h"

namespace halvarin::agent::fwdtest {
namespace {

namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using httpd::Request;
using httpd::ResponseWriter;

/// One request as the local app saw it.
struct Seen {
    std::string method, target, host, body;
    httpd::Header header;
    std::size_t size = 0;
};

/// The local app: answers by path and records what it received.
class App {
public:
    App() : srv_(loop_, [this](ResponseWriter& w, Request& r) { return handle(w, r); }) {}
    std::string addr() const { return srv_.addr(); }
    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    std::atomic<bool> release{false};

private:
    asio::awaitable<void> handle(ResponseWriter& w, Request& r) {
        std::string_view path = r.path();
        Seen s{r.method, r.target, r.host, {}, r.header, 0};
        if (path != "/reject") {
            char buf[65536];
            for (;;) {
                auto [ec, n] = co_await r.body->read(asio::buffer(buf));
                s.size += n;
                if (s.body.size() < 4096) s.body.append(buf, std::min<std::size_t>(n, 4096));
                if (ec) break;
            }
        }
        {
            std::lock_guard lk(mu_);
            seen_.push_back(s);
        }
        if (path == "/reject") {
            w.writeHeader(413);
            co_await w.write(std::string_view("too large"));
        } else if (path == "/gzip") {
            w.header().set("Content-Type", "text/plain; charset=utf-8");
            w.header().set("Content-Encoding", "gzip");
            co_await w.write(inspecttest::gzip("compressed hello\n"));
        } else if (path == "/sse") {
            w.header().set("Content-Type", "text/event-stream");
            co_await w.write(std::string_view("data: one\n\n"));
            co_await w.flush();
            co_await inspecttest::waitFor(release);
            co_await w.write(std::string_view("data: two\n\n"));
        } else if (r.method == "POST") {
            w.header().set("Content-Type", "application/json");
            w.writeHeader(201);
            co_await w.write("{\"stored\":" + std::to_string(s.size) + "}");
        } else {
            w.header().set("Content-Type", "text/plain");
            co_await w.write(std::string_view("page"));
        }
    }

    httptest::Loop loop_;
    httptest::TestServer srv_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

/// An inspected tunnel "insp" to the app, and the inspector's API.
class Inspected {
public:
    explicit Inspected(const std::string& local) : ins_(inspect::Inspector::New("127.0.0.1:0", 0, 0, {}, {})) {
        auto err = ins_->Start(ctx_);
        EXPECT_FALSE(err) << err.text();
        port_ = ins_->Addr().substr(ins_->Addr().rfind(':') + 1);
        auto spec = named("http", local, "insp");
        spec.Inspect = true;
        tn_.start({spec}, [this](Options& o) {
            o.HTTPMiddleware = [i = ins_.get()](const TunnelSpec& s, Handler h) { return i->Middleware(s.Name, std::move(h)); };
        });
    }
    ~Inspected() {
        ctx_.cancel();
        ins_->Done().wait_for(10s);
    }

    /// curl through the tunnel.
    CurlResult visit(const std::string& path, const std::string& extra = {}) { return curl(tn_.http("insp"), path, extra); }
    /// The inspector's answer to a curl request on 127.0.0.1.
    std::string api(const std::string& path, const std::string& extra = {}) {
        return httptest::shell("curl -sS -m 60 " + extra + " 'http://127.0.0.1:" + port_ + path + "'");
    }
    json::value apiJSON(const std::string& path, const std::string& extra = {}) { return json::parse(api(path, extra)); }
    /// The stored summaries, newest first, once n are there and none is open.
    json::array list(std::size_t n) {
        json::array out;
        for (int k = 0; k < 400; ++k) {
            out = apiJSON("/api/requests").at("requests").as_array();
            bool open = false;
            for (const auto& s : out) open = open || s.as_object().contains("open");
            if (out.size() >= n && !open) return out;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "only " << out.size() << " requests";
        return out;
    }
    unsigned short port() const { return static_cast<unsigned short>(std::stoi(port_)); }
    Tunnels& tunnels() { return tn_; }

private:
    base::Context ctx_;
    std::unique_ptr<inspect::Inspector> ins_;
    std::string port_;
    Tunnels tn_;
};

std::string writeTemp(const std::string& name, const std::string& data) {
    std::string path = httptest::tempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

TEST(Inspector, CapturesWhatPassesThroughTheTunnel) {
    App app;
    Inspected in(app.addr());

    auto page = in.visit("/page?x=1", "-H 'X-Custom: yes'");
    EXPECT_EQ(page.body, "page");
    auto post = in.visit("/items", "-H 'Content-Type: application/json' --data-raw '{\"name\":\"box\"}'");
    EXPECT_EQ(post.status, 201);
    auto list = in.list(2);
    EXPECT_EQ(list[0].at("method").as_string(), "POST");
    EXPECT_EQ(list[1].at("url").as_string(), "/page?x=1");
    EXPECT_EQ(list[0].at("status_text").as_string(), "Created");
    EXPECT_EQ(list[0].at("tunnel").as_string(), "insp");

    auto get = in.apiJSON("/api/requests/" + std::string(list[1].at("id").as_string())).as_object();
    EXPECT_EQ(get.at("request_headers").at("X-Custom").as_array()[0].as_string(), "yes");
    EXPECT_EQ(get.at("response_body").at("text").as_string(), "page");
    auto detail = in.apiJSON("/api/requests/" + std::string(list[0].at("id").as_string())).as_object();
    EXPECT_EQ(detail.at("request_body").at("text").as_string(), "{\"name\":\"box\"}");
    EXPECT_EQ(detail.at("request_headers").at("Content-Type").as_array()[0].as_string(), "application/json");
    EXPECT_EQ(detail.at("response_body").at("text").as_string(), "{\"stored\":14}");
    EXPECT_EQ(detail.at("response_headers").at("Content-Type").as_array()[0].as_string(), "application/json");
    EXPECT_EQ(detail.at("proto").as_string(), "HTTP/1.1");

    // A gzip answer is shown decoded; the raw capture stays compressed.
    auto gz = in.visit("/gzip");
    EXPECT_EQ(gz.body, inspecttest::gzip("compressed hello\n"));
    auto gzEntry = in.list(3)[0];
    auto gzID = std::string(gzEntry.at("id").as_string());
    auto body = in.apiJSON("/api/requests/" + gzID).at("response_body").as_object();
    EXPECT_TRUE(body.at("decoded").as_bool());
    EXPECT_EQ(body.at("encoding").as_string(), "gzip");
    EXPECT_EQ(body.at("text").as_string(), "compressed hello\n");
    EXPECT_EQ(in.api("/api/requests/" + gzID + "/body/response"), inspecttest::gzip("compressed hello\n"));

    // 3 MiB up: the app gets all of it, the inspector keeps 1 MiB.
    std::string big(3 << 20, 'u');
    for (std::size_t k = 0; k < big.size(); k += 4099) big[k] = static_cast<char>('a' + k % 26);
    auto file = writeTemp("big", big);
    auto up = in.visit("/upload", "-H 'Expect:' --data-binary @" + file);
    EXPECT_EQ(up.status, 201);
    EXPECT_EQ(app.seen().back().size, big.size());
    auto upEntry = in.list(4)[0].as_object();
    EXPECT_EQ(upEntry.at("request_size").as_int64(), 3 << 20);
    EXPECT_FALSE(upEntry.at("replayable").as_bool());
    EXPECT_EQ(upEntry.at("replay_note").as_string(),
              "request body exceeded the 1 MiB capture limit, so it cannot be replayed");
    auto upBody = in.apiJSON("/api/requests/" + std::string(upEntry.at("id").as_string())).at("request_body").as_object();
    EXPECT_EQ(upBody.at("captured").as_int64(), 1 << 20);
    EXPECT_TRUE(upBody.at("truncated").as_bool());

    // A 413 without reading: the body is drained, so the entry is whole.
    auto tenK = writeTemp("ten", std::string(10240, 't'));
    auto rejected = in.visit("/reject", "-H 'Expect:' --data-binary @" + tenK);
    EXPECT_EQ(rejected.status, 413);
    auto rj = in.list(5)[0].as_object();
    EXPECT_EQ(rj.at("status").as_int64(), 413);
    EXPECT_EQ(rj.at("request_size").as_int64(), 10240);
    EXPECT_TRUE(rj.at("replayable").as_bool()) << json::serialize(rj);

    // With "Expect: 100-continue" the body may never come: incomplete.
    auto expecting = in.visit("/reject", "-H 'Expect: 100-continue' --data-binary @" + tenK);
    EXPECT_EQ(expecting.status, 413);
    auto ex = in.list(6)[0].as_object();
    EXPECT_FALSE(ex.at("replayable").as_bool());
    EXPECT_EQ(ex.at("replay_note").as_string(), "the request body was not fully received, so it cannot be replayed");
    auto exBody = in.apiJSON("/api/requests/" + std::string(ex.at("id").as_string())).at("request_body").as_object();
    EXPECT_TRUE(exBody.contains("incomplete"));

    // Replay of the JSON POST reaches the app again, and names its source.
    auto postID = std::string(list[0].at("id").as_string());
    auto before = app.seen().size();
    auto replayed = in.apiJSON("/api/requests/" + postID + "/replay", "-X POST").as_object();
    ASSERT_EQ(app.seen().size(), before + 1);
    auto again = app.seen().back();
    auto first = app.seen()[1];
    EXPECT_EQ(again.method, "POST");
    EXPECT_EQ(again.target, "/items");
    EXPECT_EQ(again.host, first.host);
    EXPECT_EQ(again.body, "{\"name\":\"box\"}");
    EXPECT_EQ(again.header.get("Content-Type"), "application/json");
    EXPECT_EQ(again.header.get("Content-Length"), "14");
    EXPECT_EQ(replayed.at("request").at("replay_of").as_string(), postID);
    EXPECT_EQ(replayed.at("request").at("status").as_int64(), 201);
}

TEST(Inspector, WebSocketsAndServerSentEventsWhileCaptured) {
    asio::io_context appIo;
    tcp::acceptor acc(appIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Inspected in("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    std::thread wsApp([&] {
        tcp::socket s(appIo);
        acc.accept(s);
        websocket::stream<tcp::socket> ws(std::move(s));
        boost::beast::error_code ec;
        ws.accept(ec);
        for (; !ec;) {
            boost::beast::flat_buffer b;
            ws.read(b, ec);
            if (!ec) ws.write(b.data(), ec);
        }
    });
    auto pub = in.tunnels().http("insp");
    std::string wsID;
    {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), pub.port));
        ws.handshake(pub.hostport, "/chat");
        json::object open;
        for (int k = 0; k < 400; ++k) {
            auto l = in.apiJSON("/api/requests").at("requests").as_array();
            if (!l.empty()) {
                open = l[0].as_object();
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(open.empty()) << "the open WebSocket shows at once";
        EXPECT_TRUE(open.at("open").as_bool());
        EXPECT_TRUE(open.at("upgraded").as_bool());
        EXPECT_TRUE(open.at("hijacked").as_bool());
        EXPECT_EQ(open.at("status").as_int64(), 101);
        wsID = std::string(open.at("id").as_string());
        auto detail = in.apiJSON("/api/requests/" + wsID).as_object();
        EXPECT_EQ(detail.at("response_headers").at("Upgrade").as_array()[0].as_string(), "websocket");
        EXPECT_TRUE(detail.at("response_headers").as_object().contains("Sec-Websocket-Accept"));
        ws.write(asio::buffer(std::string("ping")));
        boost::beast::flat_buffer b;
        ws.read(b);
        ws.close(websocket::close_code::normal);
    }
    wsApp.join();
    auto closed = in.list(1)[0].as_object();
    EXPECT_EQ(closed.at("id").as_string(), wsID);
    EXPECT_FALSE(closed.contains("open"));
    EXPECT_EQ(closed.at("replay_note").as_string(), "protocol upgrade (WebSocket) requests cannot be replayed");
}

TEST(Inspector, ServerSentEventsArriveOneByOne) {
    App app;
    Inspected in(app.addr());
    asio::io_context io;
    auto pub = in.tunnels().http("insp");
    auto s = connectLoopback(io, pub.port);
    std::string req = "GET /sse HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string got;
    char buf[4096];
    while (got.find("data: one\n\n") == std::string::npos) {
        auto n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    EXPECT_EQ(got.find("data: two"), std::string::npos);
    app.release = true;
    while (got.find("data: two\n\n") == std::string::npos) {
        auto n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    auto e = in.list(1)[0].as_object();
    auto detail = in.apiJSON("/api/requests/" + std::string(e.at("id").as_string())).as_object();
    EXPECT_EQ(detail.at("response_body").at("text").as_string(), "data: one\n\ndata: two\n\n");
}

// Reads from the event stream until needle shows up (or 20 s pass).
bool readUntil(tcp::socket& s, std::string& got, const std::string& needle) {
    char buf[65536];
    while (got.find(needle) == std::string::npos) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        got.append(buf, n);
    }
    return true;
}

TEST(Inspector, LiveEventsEvictionAndAStalledSubscriber) {
    App app;
    Inspected in(app.addr());
    asio::io_context io;
    auto live = connectLoopback(io, in.port());
    asio::write(live, asio::buffer(std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string got;
    ASSERT_TRUE(readUntil(live, got, "retry: 3000\n: connected\n\n"));
    in.visit("/first");
    ASSERT_TRUE(readUntil(live, got, "event: request\ndata: {"));
    auto firstID = std::string(in.list(1)[0].at("id").as_string());
    EXPECT_NE(got.find("\"url\":\"/first\""), std::string::npos);

    // A subscriber that stops reading, with a small receive window.
    auto stalled = tcp::socket(io);
    stalled.open(tcp::v4());
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.connect(tcp::endpoint(asio::ip::address_v4::loopback(), in.port()));
    asio::write(stalled, asio::buffer(std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::this_thread::sleep_for(100ms);

    // 600 requests with long targets, pipelined on one connection.
    auto pub = in.tunnels().http("insp");
    auto flood = connectLoopback(io, pub.port);
    std::string longPath = "/flood/" + std::string(6000, 'p');
    std::string reqs;
    for (int k = 0; k < 600; ++k) reqs += "GET " + longPath + "?n=" + std::to_string(k) + " HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
    std::thread sender([&] { asio::write(flood, asio::buffer(reqs)); });
    std::string answers;
    std::size_t count = 0;
    char buf[65536];
    while (count < 600) {
        auto n = flood.read_some(asio::buffer(buf));
        answers.append(buf, n);
        std::size_t pos = 0;
        count = 0;
        while ((pos = answers.find("\r\n\r\npage", pos)) != std::string::npos) {
            ++count;
            pos += 8;
        }
    }
    sender.join();
    in.list(200);
    // The live subscriber keeps up; the first entry is gone from the store.
    auto gone = in.api("/api/requests/" + firstID);
    EXPECT_EQ(gone, "{\"error\":\"request not found (it may have been evicted from the buffer)\"}\n");
    EXPECT_EQ(in.apiJSON("/api/requests").at("requests").as_array().size(), 200u);

    // The stalled one lost messages and is told to resync before the next
    // message it gets.
    timeval tv{20, 0};
    setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread poke([&] {
        while (!stop) {
            in.visit("/after");
            std::this_thread::sleep_for(200ms);
        }
    });
    std::string stalledGot;
    EXPECT_TRUE(readUntil(stalled, stalledGot, "\"url\":\"/after\""));
    stop = true;
    poke.join();
    auto resync = stalledGot.find("event: resync\ndata: {}\n\n");
    EXPECT_NE(resync, std::string::npos);
    EXPECT_LT(resync, stalledGot.find("\"url\":\"/after\""));
    EXPECT_NE(stalledGot.find("?n=0\""), std::string::npos) << "messages before the stall arrive";
}

TEST(Inspector, GuardWithRealClients) {
    App app;
    Inspected in(app.addr());
    auto port = std::to_string(in.port());
    auto status = [&](const std::string& args) {
        return httptest::shell("curl -s -o /dev/null -w '%{http_code}' " + args);
    };
    EXPECT_EQ(status("http://127.0.0.1:" + port + "/api/requests"), "200");
    EXPECT_EQ(status("http://localhost:" + port + "/"), "200");
    // A rebinding name that resolves to this machine is refused all the same.
    EXPECT_EQ(status("--resolve rebind.example:" + port + ":127.0.0.1 http://rebind.example:" + port + "/api/requests"), "403");
    EXPECT_EQ(httptest::shell("curl -s --resolve rebind.example:" + port + ":127.0.0.1 http://rebind.example:" + port + "/"),
              "403 forbidden: the inspector only answers requests addressed to localhost / 127.0.0.1\n");
    EXPECT_EQ(status("-X DELETE -H 'Origin: http://evil.example' http://127.0.0.1:" + port + "/api/requests"), "403");
    EXPECT_EQ(status("-X DELETE -H 'Sec-Fetch-Site: cross-site' http://127.0.0.1:" + port + "/api/requests"), "403");
    EXPECT_EQ(status("-X DELETE -H 'Origin: http://localhost:3000' http://127.0.0.1:" + port + "/api/requests"), "204");

    // A client that sends its head slowly does not hold anyone up.
    asio::io_context io;
    auto slow = connectLoopback(io, in.port());
    asio::write(slow, asio::buffer(std::string("GET /api/requests HTTP/1.1\r\nHo")));
    EXPECT_EQ(status("http://127.0.0.1:" + port + "/api/tunnels"), "200");
}

}  // namespace
}  // namespace halvarin::agent::fwdtest
