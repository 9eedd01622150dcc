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
#include "inspect/internal.h"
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
    // size counts every body byte the app read, while body keeps only a prefix of them.
    std::string method, target, host, body;
    httpd::Header header;
    std::size_t size = 0;
};

/// The local app: answers by path and records what it received.
class App {
public:
    // Each request TestServer receives goes to handle, a coroutine on loop_.
    App() : srv_(loop_, [this](ResponseWriter& w, Request& r) { return handle(w, r); }) {}
    std::string addr() const { return srv_.addr(); }
    // A copy under mu_, since handle appends while the test reads.
    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    // Lets a test hold the /sse answer between its two events.
    std::atomic<bool> release{false};

private:
    // The record is pushed before the answer is written, so once a client has its answer the
    // request is already in seen().
    asio::awaitable<void> handle(ResponseWriter& w, Request& r) {
        std::string_view path = r.path();
        Seen s{r.method, r.target, r.host, {}, r.header, 0};
        // /reject answers without reading its body at all, leaving that body to whatever sits in
        // front of the app.
        if (path != "/reject") {
            char buf[65536];
            for (;;) {
                // Bytes that come with the final read still count; any error, including the end of
                // the body, ends the loop.
                auto [ec, n] = co_await r.body->read(asio::buffer(buf));
                s.size += n;
                // The prefix grows only while under 4096 bytes, so large uploads are measured
                // without being stored.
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
            // The body is the compressed bytes; curl without --compressed passes them on
            // unchanged.
            co_await w.write(inspecttest::gzip("compressed hello\n"));
        } else if (path == "/bin") {
            std::string bytes;
            // k * 7 % 256 for k below 512 gives every byte value twice, zero and high bytes
            // included, so the body is not text.
            for (int k = 0; k < 512; ++k) bytes.push_back(static_cast<char>(k * 7 % 256));
            w.header().set("Content-Type", "application/octet-stream");
            co_await w.write(bytes);
        } else if (path == "/hook") {
            // Answers by the "n" field of the JSON it got, so that an edited
            // replay gets a different answer.
            bool two = s.body.find("\"n\":2") != std::string::npos;
            // A body containing "n":2 gets 202 and X-Result second; any other body gets 200 and
            // first.
            w.header().set("Content-Type", "application/json");
            w.header().set("X-Result", two ? "second" : "first");
            w.writeHeader(two ? 202 : 200);
            co_await w.write(std::string_view(two ? "{\"ok\":false}" : "{\"ok\":true}"));
        } else if (path == "/sse") {
            w.header().set("Content-Type", "text/event-stream");
            co_await w.write(std::string_view("data: one\n\n"));
            // Flushed so the first event leaves before the handler waits on release.
            co_await w.flush();
            co_await inspecttest::waitFor(release);
            co_await w.write(std::string_view("data: two\n\n"));
        } else if (r.method == "POST") {
            w.header().set("Content-Type", "application/json");
            w.writeHeader(201);
            // For the 14-byte body {"name":"box"} this is {"stored":14}.
            co_await w.write("{\"stored\":" + std::to_string(s.size) + "}");
        } else {
            w.header().set("Content-Type", "text/plain");
            co_await w.write(std::string_view("page"));
        }
    }

    halvarin::testsupport::Loop loop_;
    halvarin::testsupport::TestServer srv_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

/// An inspected tunnel "insp" to the app, and the inspector's API.
class Inspected {
public:
    // Starts the inspector on a free loopback port and takes the port from the text after the last
    // colon of Addr(). It then starts tunnel "insp" with capture on, whose HTTP handler the
    // inspector's Middleware wraps under the tunnel's name.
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
    // The destructor body runs before the members are destroyed, so the tunnels are still up while
    // the inspector is cancelled; its end is awaited for at most 10 s.
    ~Inspected() {
        ctx_.cancel();
        ins_->Done().wait_for(10s);
    }

    /// curl through the tunnel.
    CurlResult visit(const std::string& path, const std::string& extra = {}) { return curl(tn_.http("insp"), path, extra); }
    /// The inspector's answer to a curl request on 127.0.0.1.
    std::string api(const std::string& path, const std::string& extra = {}) {
        // Runs through a shell with a 60 s limit per call; the path goes inside single quotes.
        return halvarin::testsupport::shell("curl -sS -m 60 " + extra + " 'http://127.0.0.1:" + port_ + path + "'");
    }
    json::value apiJSON(const std::string& path, const std::string& extra = {}) { return json::parse(api(path, extra)); }
    /// The stored summaries, newest first, once n are there and none is open.
    json::array list(std::size_t n) {
        // Polls up to 400 times, 10 ms apart; if the condition is never met it records a failure
        // and returns the last list it got.
        json::array out;
        for (int k = 0; k < 400; ++k) {
            out = apiJSON("/api/requests").at("requests").as_array();
            bool open = false;
            // An entry still in flight carries an "open" member.
            for (const auto& s : out) open = open || s.as_object().contains("open");
            if (out.size() >= n && !open) return out;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "only " << out.size() << " requests";
        return out;
    }
    unsigned short port() const { return static_cast<unsigned short>(std::stoi(port_)); }
    inspect::Inspector& inspector() { return *ins_; }
    /// The status and body of an API call.
    std::pair<int, std::string> call(const std::string& path, const std::string& extra) {
        // -w adds a newline and the status code after the body, so splitting at the last newline
        // gives both: a body {"a":1} comes out as {"a":1}, a newline and 200, and is returned as
        // 200 with {"a":1}.
        auto out = halvarin::testsupport::shell("curl -sS -m 60 -w '\\n%{http_code}' " + extra + " 'http://127.0.0.1:" + port_ + path + "'");
        auto nl = out.rfind('\n');
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }
    Tunnels& tunnels() { return tn_; }

private:
    base::Context ctx_;
    std::unique_ptr<inspect::Inspector> ins_;
    std::string port_;
    Tunnels tn_;
};

// Binary write into the shared temp directory; the path is returned for curl's @file.
std::string writeTemp(const std::string& name, const std::string& data) {
    std::string path = halvarin::testsupport::tempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The list is newest first: list[0] is the POST and list[1] the GET.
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

    // Header values come as arrays, one element per value.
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
    // curl gets the compressed bytes, while the inspector's detail shows the decoded text.
    EXPECT_EQ(gz.body, inspecttest::gzip("compressed hello\n"));
    auto gzEntry = in.list(3)[0];
    auto gzID = std::string(gzEntry.at("id").as_string());
    auto body = in.apiJSON("/api/requests/" + gzID).at("response_body").as_object();
    EXPECT_TRUE(body.at("decoded").as_bool());
    EXPECT_EQ(body.at("encoding").as_string(), "gzip");
    EXPECT_EQ(body.at("text").as_string(), "compressed hello\n");
    // The raw body endpoint returns the bytes exactly as captured.
    EXPECT_EQ(in.api("/api/requests/" + gzID + "/body/response"), inspecttest::gzip("compressed hello\n"));

    // 3 MiB up: the app gets all of it, the inspector keeps 1 MiB.
    std::string big(3 << 20, 'u');
    // 3 << 20 = 3145728 bytes, with a letter every 4099 bytes so the body is not uniform.
    for (std::size_t k = 0; k < big.size(); k += 4099) big[k] = static_cast<char>('a' + k % 26);
    auto file = writeTemp("big", big);
    // An empty Expect header keeps curl from waiting for 100 Continue, so the body is sent at
    // once.
    auto up = in.visit("/upload", "-H 'Expect:' --data-binary @" + file);
    EXPECT_EQ(up.status, 201);
    EXPECT_EQ(app.seen().back().size, big.size());
    auto upEntry = in.list(4)[0].as_object();
    // The size is the full 3 MiB although only 1 << 20 = 1048576 bytes are kept, which is why
    // replay is refused.
    EXPECT_EQ(upEntry.at("request_size").as_int64(), 3 << 20);
    EXPECT_FALSE(upEntry.at("replayable").as_bool());
    EXPECT_EQ(upEntry.at("replay_note").as_string(),
              "request body exceeded the 1 MiB capture limit, so it cannot be replayed");
    auto upBody = in.apiJSON("/api/requests/" + std::string(upEntry.at("id").as_string())).at("request_body").as_object();
    EXPECT_EQ(upBody.at("captured").as_int64(), 1 << 20);
    EXPECT_TRUE(upBody.at("truncated").as_bool());

    // A 413 without reading: the body is drained, so the entry is whole.
    auto tenK = writeTemp("ten", std::string(10240, 't'));
    // The app never reads this body, yet the entry records all 10240 bytes and stays replayable.
    auto rejected = in.visit("/reject", "-H 'Expect:' --data-binary @" + tenK);
    EXPECT_EQ(rejected.status, 413);
    auto rj = in.list(5)[0].as_object();
    EXPECT_EQ(rj.at("status").as_int64(), 413);
    EXPECT_EQ(rj.at("request_size").as_int64(), 10240);
    EXPECT_TRUE(rj.at("replayable").as_bool()) << json::serialize(rj);

    // With "Expect: 100-continue" the body may never come: incomplete.
    auto expecting = in.visit("/reject", "-H 'Expect: 100-continue' --data-binary @" + tenK);
    // curl waits for 100 Continue and the app's 413 comes first, so the body may not be sent at
    // all and the entry is marked incomplete.
    EXPECT_EQ(expecting.status, 413);
    auto ex = in.list(6)[0].as_object();
    EXPECT_FALSE(ex.at("replayable").as_bool());
    EXPECT_EQ(ex.at("replay_note").as_string(), "the request body was not fully received, so it cannot be replayed");
    auto exBody = in.apiJSON("/api/requests/" + std::string(ex.at("id").as_string())).at("request_body").as_object();
    EXPECT_TRUE(exBody.contains("incomplete"));

    // Replay of the JSON POST reaches the app again, and names its source.
    auto postID = std::string(list[0].at("id").as_string());
    // list was fetched after the first two visits, so list[0] is still the POST.
    auto before = app.seen().size();
    auto replayed = in.apiJSON("/api/requests/" + postID + "/replay", "-X POST").as_object();
    ASSERT_EQ(app.seen().size(), before + 1);
    auto again = app.seen().back();
    // seen()[0] is /page and seen()[1] the original POST.
    auto first = app.seen()[1];
    EXPECT_EQ(again.method, "POST");
    EXPECT_EQ(again.target, "/items");
    EXPECT_EQ(again.host, first.host);
    EXPECT_EQ(again.body, "{\"name\":\"box\"}");
    EXPECT_EQ(again.header.get("Content-Type"), "application/json");
    // The replay carries the captured length of 14.
    EXPECT_EQ(again.header.get("Content-Length"), "14");
    // The replay's own record names the entry it came from.
    EXPECT_EQ(replayed.at("request").at("replay_of").as_string(), postID);
    EXPECT_EQ(replayed.at("request").at("status").as_int64(), 201);
}

TEST(Inspector, WebSocketsAndServerSentEventsWhileCaptured) {
    asio::io_context appIo;
    tcp::acceptor acc(appIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Inspected in("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    // Echoes until a read or write fails, which ends the loop once the client closes.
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
        // Polls while the WebSocket is still open: the entry must appear before it ends.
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
        // The header name is checked in the capitalisation the inspector reports.
        EXPECT_TRUE(detail.at("response_headers").as_object().contains("Sec-Websocket-Accept"));
        ws.write(asio::buffer(std::string("ping")));
        boost::beast::flat_buffer b;
        ws.read(b);
        ws.close(websocket::close_code::normal);
    }
    wsApp.join();
    // list(1) waits until no entry is open, so this sees the entry after the close.
    auto closed = in.list(1)[0].as_object();
    EXPECT_EQ(closed.at("id").as_string(), wsID);
    EXPECT_FALSE(closed.contains("open"));
    EXPECT_EQ(closed.at("replay_note").as_string(), "protocol upgrade (WebSocket) requests cannot be replayed");

    // In a HAR export the entry is marked as a WebSocket.
    auto har = in.apiJSON("/api/requests.har?ids=" + wsID).at("log").at("entries").as_array();
    // Exported by id, the WebSocket entry carries its own resource type and comment.
    ASSERT_EQ(har.size(), 1u);
    EXPECT_EQ(har[0].at("_resourceType").as_string(), "websocket");
    EXPECT_EQ(har[0].at("comment").as_string(), "WebSocket connection");
    EXPECT_EQ(har[0].at("response").at("status").as_int64(), 101);
}

TEST(Inspector, ServerSentEventsArriveOneByOne) {
    App app;
    Inspected in(app.addr());
    asio::io_context io;
    auto pub = in.tunnels().http("insp");
    // A raw request, so each event can be seen as it arrives rather than after the whole answer.
    auto s = connectLoopback(io, pub.port);
    std::string req = "GET /sse HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string got;
    char buf[4096];
    // read_some throws on error, so a connection that ends before the event ends the case with an
    // exception.
    while (got.find("data: one\n\n") == std::string::npos) {
        auto n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    // The second event must not have arrived while the handler waits on release.
    EXPECT_EQ(got.find("data: two"), std::string::npos);
    app.release = true;
    while (got.find("data: two\n\n") == std::string::npos) {
        auto n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
    }
    auto e = in.list(1)[0].as_object();
    auto detail = in.apiJSON("/api/requests/" + std::string(e.at("id").as_string())).as_object();
    // Once the answer has ended, the capture holds both events in order.
    EXPECT_EQ(detail.at("response_body").at("text").as_string(), "data: one\n\ndata: two\n\n");
}

// Reads from the event stream until needle shows up (or 20 s pass).
bool readUntil(tcp::socket& s, std::string& got, const std::string& needle) {
    // Returns false on any read error, such as the receive timeout later set on the stalled
    // socket.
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
    // The stream opens with a retry hint and a comment line before any event.
    ASSERT_TRUE(readUntil(live, got, "retry: 3000\n: connected\n\n"));
    in.visit("/first");
    // Each captured request arrives as a "request" event with a JSON summary.
    ASSERT_TRUE(readUntil(live, got, "event: request\ndata: {"));
    auto firstID = std::string(in.list(1)[0].at("id").as_string());
    EXPECT_NE(got.find("\"url\":\"/first\""), std::string::npos);

    // A subscriber that stops reading, with a small receive window.
    auto stalled = tcp::socket(io);
    stalled.open(tcp::v4());
    // The receive buffer is set before connect, so the small window applies from the start of the
    // connection.
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    stalled.connect(tcp::endpoint(asio::ip::address_v4::loopback(), in.port()));
    asio::write(stalled, asio::buffer(std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // This socket is not read again until after the flood, so its buffers fill and the inspector
    // can no longer write to it.
    std::this_thread::sleep_for(100ms);

    // 600 requests with long targets, pipelined on one connection.
    auto pub = in.tunnels().http("insp");
    auto flood = connectLoopback(io, pub.port);
    // Each target is over 6000 bytes, so 600 events carry more than 3.6 MB, far more than the
    // stalled socket's buffers hold.
    std::string longPath = "/flood/" + std::string(6000, 'p');
    std::string reqs;
    for (int k = 0; k < 600; ++k) reqs += "GET " + longPath + "?n=" + std::to_string(k) + " HTTP/1.1\r\nHost: " + pub.hostport + "\r\n\r\n";
    // Written on its own thread because the 600 answers pile up unread while the requests go out,
    // which could block a writer that does not read.
    std::thread sender([&] { asio::write(flood, asio::buffer(reqs)); });
    std::string answers;
    std::size_t count = 0;
    char buf[65536];
    // Each answer ends its head with a blank line followed by the body "page"; the count is redone
    // from the start after each read, and pos += 8 skips past the match.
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
    // Waits for 200 entries with none open; the store then holds 200, so the oldest, /first among
    // them, have been evicted.
    in.list(200);
    // The live subscriber keeps up; the first entry is gone from the store.
    auto gone = in.api("/api/requests/" + firstID);
    EXPECT_EQ(gone, "{\"error\":\"request not found (it may have been evicted from the buffer)\"}\n");
    EXPECT_EQ(in.apiJSON("/api/requests").at("requests").as_array().size(), 200u);

    // The stalled one lost messages and is told to resync before the next
    // message it gets.
    timeval tv{20, 0};
    // A 20 s receive timeout, so readUntil returns false instead of blocking forever if /after
    // never arrives.
    setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    // Keeps sending /after every 200 ms, so an event created after the resync reaches the stalled
    // stream once it drains.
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
    // The resync notice comes before the first /after event, and the earliest flood event, ?n=0,
    // queued before the stall, still arrives.
    EXPECT_LT(resync, stalledGot.find("\"url\":\"/after\""));
    EXPECT_NE(stalledGot.find("?n=0\""), std::string::npos) << "messages before the stall arrive";
}

TEST(Inspector, GuardWithRealClients) {
    App app;
    Inspected in(app.addr());
    auto port = std::to_string(in.port());
    auto status = [&](const std::string& args) {
        return halvarin::testsupport::shell("curl -s -o /dev/null -w '%{http_code}' " + args);
    };
    EXPECT_EQ(status("http://127.0.0.1:" + port + "/api/requests"), "200");
    EXPECT_EQ(status("http://localhost:" + port + "/"), "200");
    // A rebinding name that resolves to this machine is refused all the same.
    EXPECT_EQ(status("--resolve rebind.example:" + port + ":127.0.0.1 http://rebind.example:" + port + "/api/requests"), "403");
    EXPECT_EQ(halvarin::testsupport::shell("curl -s --resolve rebind.example:" + port + ":127.0.0.1 http://rebind.example:" + port + "/"),
              "403 forbidden: the inspector only answers requests addressed to localhost / 127.0.0.1\n");
    // A DELETE with a foreign Origin or a cross-site Sec-Fetch-Site is refused; one from a
    // localhost origin clears the store with 204.
    EXPECT_EQ(status("-X DELETE -H 'Origin: http://evil.example' http://127.0.0.1:" + port + "/api/requests"), "403");
    EXPECT_EQ(status("-X DELETE -H 'Sec-Fetch-Site: cross-site' http://127.0.0.1:" + port + "/api/requests"), "403");
    EXPECT_EQ(status("-X DELETE -H 'Origin: http://localhost:3000' http://127.0.0.1:" + port + "/api/requests"), "204");

    // A client that sends its head slowly does not hold anyone up.
    asio::io_context io;
    auto slow = connectLoopback(io, in.port());
    // The head stays unfinished and the connection open while another client asks.
    asio::write(slow, asio::buffer(std::string("GET /api/requests HTTP/1.1\r\nHo")));
    EXPECT_EQ(status("http://127.0.0.1:" + port + "/api/tunnels"), "200");
}


namespace {

/// The HAR entries of an export, keyed by request URL path.
json::object harEntryFor(const json::array& entries, std::string_view url) {
    // Returns the first entry whose URL ends with url, or an empty object after recording a
    // failure.
    for (const auto& e : entries) {
        auto u = std::string(e.at("request").at("url").as_string());
        if (u.ends_with(url)) return e.as_object();
    }
    ADD_FAILURE() << "no HAR entry for " << url;
    return {};
}

std::string headerIn(const json::value& list, std::string_view name) {
    for (const auto& h : list.as_array()) {
        if (h.at("name").as_string() == name) return std::string(h.at("value").as_string());
    }
    return "<none>";
}

// The eight-character mask written in place of a secret, followed by its length in bytes.
const std::string kMask8 = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

}  // namespace

TEST(Inspector, HARExportWithSecretsMasked) {
    App app;
    Inspected in(app.addr());
    // The names are given padded with blanks and in two cases; the settings check further down
    // expects "x-session" among the secret names.
    in.inspector().SetSecretHeaders({" X-Session ", "x-session"});

    const std::string bearer = "Bearer abc.def.ghi";
    in.visit("/page?x=1&q=a%20b+c", "-H 'Authorization: " + bearer +
                                        "' -H 'Cookie: sid=s3cr3t; theme=dark' -H 'X-Api-Key: k-123' "
                                        "-H 'X-Session: sess-9' -H 'X-Plain: visible'");
    in.visit("/items", "-H 'Content-Type: application/json' --data-raw '{\"name\":\"box\"}'");
    in.visit("/bin");
    in.visit("/gzip");
    // 2 << 20 = 2097152 bytes, twice the 1048576-byte capture limit.
    std::string big(2 << 20, 'b');
    in.visit("/upload", "-H 'Expect:' -H 'Content-Type: text/plain' --data-binary @" + writeTemp("big2", big));
    // Waits until all five entries are stored and closed before exporting.
    in.list(5);

    // The forwarded request carried the real values.
    auto first = app.seen()[0];
    // Masking applies only to what the inspector shows; the app received the real values.
    EXPECT_EQ(first.header.get("Authorization"), bearer);
    EXPECT_EQ(first.header.get("X-Api-Key"), "k-123");
    EXPECT_EQ(first.header.get("Cookie"), "sid=s3cr3t; theme=dark");

    auto har = in.apiJSON("/api/requests.har").at("log").as_object();
    EXPECT_EQ(har.at("version").as_string(), "1.2");
    EXPECT_EQ(har.at("creator").at("name").as_string(), "halvarin");
    auto entries = har.at("entries").as_array();
    ASSERT_EQ(entries.size(), 5u);
    // The export lists oldest first, unlike /api/requests.
    EXPECT_TRUE(std::string(entries[0].at("request").at("url").as_string()).ends_with("/page?x=1&q=a%20b+c"))
        << "oldest first";

    auto page = harEntryFor(entries, "/page?x=1&q=a%20b+c");
    auto& req = page.at("request");
    EXPECT_EQ(headerIn(req.at("headers"), "Authorization"), kMask8 + " (18 bytes)");
    EXPECT_EQ(headerIn(req.at("headers"), "X-Api-Key"), kMask8 + " (5 bytes)");
    EXPECT_EQ(headerIn(req.at("headers"), "Cookie"), kMask8 + " (22 bytes)");
    EXPECT_EQ(headerIn(req.at("headers"), "X-Session"), kMask8 + " (6 bytes)") << "added by the user";
    EXPECT_EQ(headerIn(req.at("headers"), "X-Plain"), "visible");
    EXPECT_EQ(req.at("cookies").as_array()[0].at("name").as_string(), "sid");
    EXPECT_EQ(req.at("cookies").as_array()[0].at("value").as_string(), kMask8 + " (6 bytes)");
    auto qs = req.at("queryString").as_array();
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_EQ(qs[1].at("name").as_string(), "q");
    // Both %20 and + decode to a space.
    EXPECT_EQ(qs[1].at("value").as_string(), "a b c");
    EXPECT_EQ(page.at("response").at("content").at("text").as_string(), "page");
    EXPECT_FALSE(page.at("response").at("content").as_object().contains("comment")) << "a whole answer has no note";
    EXPECT_EQ(page.at("timings").at("wait").as_double(), page.at("time").as_double());
    auto all = json::serialize(har);
    // The whole serialized export is searched, so a secret left in any field fails the case.
    for (auto secret : {"abc.def.ghi", "s3cr3t", "k-123", "sess-9"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;

    auto post = harEntryFor(entries, "/items");
    EXPECT_EQ(post.at("request").at("postData").at("mimeType").as_string(), "application/json");
    EXPECT_EQ(post.at("request").at("postData").at("text").as_string(), "{\"name\":\"box\"}");
    EXPECT_EQ(post.at("response").at("status").as_int64(), 201);
    // 13 is the length of {"stored":14}.
    EXPECT_EQ(post.at("response").at("content").at("size").as_int64(), 13);

    std::string bytes;
    for (int k = 0; k < 512; ++k) bytes.push_back(static_cast<char>(k * 7 % 256));
    auto bin = harEntryFor(entries, "/bin").at("response").at("content").as_object();
    EXPECT_EQ(bin.at("encoding").as_string(), "base64");
    // Binary content is exported as base64.
    EXPECT_EQ(bin.at("text").as_string(), inspect::encodeBase64(bytes));
    EXPECT_EQ(bin.at("size").as_int64(), 512);

    auto gz = harEntryFor(entries, "/gzip").at("response").at("content").as_object();
    EXPECT_EQ(gz.at("text").as_string(), "compressed hello\n");
    // 17 is the decoded length of "compressed hello\n", and the compression member is present as
    // well.
    EXPECT_EQ(gz.at("size").as_int64(), 17);
    EXPECT_TRUE(gz.contains("compression"));

    auto up = harEntryFor(entries, "/upload").at("request").at("postData").as_object();
    // Only the first 1 << 20 bytes are exported, with a comment naming both sizes.
    EXPECT_EQ(up.at("text").as_string().size(), 1u << 20);
    EXPECT_EQ(up.at("comment").as_string(), "truncated: only the first 1048576 of 2097152 bytes were captured");

    // Secrets only on request; by id list and by the page's filter.
    auto withSecrets = in.apiJSON("/api/requests.har?secrets=include&ids=" +
                                  std::string(page.at("_id").as_string()) + ",nosuch")
                           .at("log")
                           .as_object();
    // secrets=include reveals the values; the unknown id "nosuch" is skipped, leaving one entry.
    ASSERT_EQ(withSecrets.at("entries").as_array().size(), 1u);
    auto revealed = withSecrets.at("entries").as_array()[0].at("request");
    EXPECT_EQ(headerIn(revealed.at("headers"), "Authorization"), bearer);
    EXPECT_EQ(headerIn(revealed.at("headers"), "Cookie"), "sid=s3cr3t; theme=dark");
    EXPECT_EQ(revealed.at("cookies").as_array()[0].at("value").as_string(), "s3cr3t");
    // "post 2xx" matches the two POSTs answered 201: /items and /upload.
    auto filtered = in.apiJSON("/api/requests.har?filter=post%202xx").at("log").at("entries").as_array();
    ASSERT_EQ(filtered.size(), 2u);
    // A secrets value other than include is refused with 400.
    EXPECT_EQ(in.call("/api/requests.har?secrets=yes", "").first, 400);

    auto settings = in.apiJSON("/api/settings").as_object();
    auto names = json::serialize(settings.at("secret_headers"));
    EXPECT_NE(names.find("\"x-session\""), std::string::npos);
    EXPECT_NE(names.find("\"authorization\""), std::string::npos);

    // A replay uses the captured values, not the masks.
    auto pageID = std::string(page.at("_id").as_string());
    auto before = app.seen().size();
    // Replaying a masked entry sends the captured secrets, not the mask text.
    EXPECT_EQ(in.call("/api/requests/" + pageID + "/replay", "-X POST").first, 200);
    ASSERT_EQ(app.seen().size(), before + 1);
    EXPECT_EQ(app.seen().back().header.get("Authorization"), bearer);
    EXPECT_EQ(app.seen().back().header.get("X-Api-Key"), "k-123");
    EXPECT_EQ(app.seen().back().header.get("Cookie"), "sid=s3cr3t; theme=dark");
}

TEST(Inspector, EditAndReplay) {
    App app;
    Inspected in(app.addr());
    // The original body has "n":1, so the app answered 200.
    in.visit("/hook", "-H 'Content-Type: application/json' -H 'X-Api-Key: k-1' --data-raw '{\"n\":1,\"who\":\"a\"}'");
    auto id = std::string(in.list(1)[0].at("id").as_string());
    const std::string json = "-X POST -H 'Content-Type: application/json' --data-raw ";

    // One field of the body changed: the app gets it, with a fresh length and the real key.
    auto [status, out] = in.call("/api/requests/" + id + "/replay", json + "'{\"body\":\"{\\\"n\\\":2,\\\"who\\\":\\\"a\\\"}\"}'");
    // Only body was edited: {"n":2,"who":"a"} is 17 bytes, and "n":2 makes the app answer 202.
    ASSERT_EQ(status, 200) << out;
    auto seen = app.seen().back();
    EXPECT_EQ(seen.body, "{\"n\":2,\"who\":\"a\"}");
    EXPECT_EQ(seen.header.get("Content-Length"), "17");
    EXPECT_EQ(seen.header.get("X-Api-Key"), "k-1");
    auto answer = json::parse(out).as_object();
    EXPECT_EQ(answer.at("request").at("replay_of").as_string(), id);
    EXPECT_EQ(answer.at("request").at("status").as_int64(), 202);
    EXPECT_EQ(json::serialize(answer.at("request").at("edited")), "[\"body\"]");

    // Method, target and headers replaced; only what differs is recorded.
    std::tie(status, out) = in.call(
        "/api/requests/" + id + "/replay",
        json + "'{\"method\":\"PUT\",\"target\":\"/hook?v=2\",\"headers\":[[\"Content-Type\",\"application/json\"],"
               "[\"X-Api-Key\",\"k-1\"],[\"X-Extra\",\"1\"]],\"body\":\"{\\\"n\\\":1,\\\"who\\\":\\\"a\\\"}\"}'");
    // The body sent equals the captured one, so edited lists only method, target and headers.
    ASSERT_EQ(status, 200) << out;
    seen = app.seen().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/hook?v=2");
    EXPECT_EQ(seen.header.get("X-Extra"), "1");
    auto edited = json::parse(out).at("request").at("edited");
    EXPECT_EQ(json::serialize(edited), "[\"method\",\"target\",\"headers\"]");

    // The captured headers listed by name, in reverse, are no edit.
    json::array pairs;
    // request_headers maps each name to its values; each value becomes a [name, value] pair, and
    // the reversed list is sent from a file.
    auto captured = in.apiJSON("/api/requests/" + id);
    for (const auto& [name, vals] : captured.at("request_headers").as_object())
        for (const auto& v : vals.as_array()) {
            json::array pair;
            pair.emplace_back(json::string(name));
            pair.emplace_back(v);
            pairs.emplace_back(std::move(pair));
        }
    std::reverse(pairs.begin(), pairs.end());
    json::object edits;
    edits["headers"] = std::move(pairs);
    auto same = writeTemp("same-headers.json", json::serialize(edits));
    std::tie(status, out) =
        in.call("/api/requests/" + id + "/replay", "-X POST -H 'Content-Type: application/json' --data-binary @" + same);
    ASSERT_EQ(status, 200) << out;
    EXPECT_FALSE(json::parse(out).at("request").as_object().contains("edited")) << out;
    auto newID = std::string(json::parse(out).at("id").as_string());
    auto detail = in.apiJSON("/api/requests/" + newID).as_object();
    // The new entry's detail links back to the captured one.
    EXPECT_EQ(detail.at("replay_of").as_string(), id);

    // Edits that would send something unsafe or too large are refused; nothing reaches the app.
    auto count = app.seen().size();
    // Counted before the refusals; the body is 1048577 bytes, one over the 1048576-byte limit, so
    // that edit gets 413.
    std::string bigBody(1048577, 'x');
    auto bigFile = writeTemp("edit-big.json", "{\"body\":\"" + bigBody + "\"}");
    struct Case {
        std::string extra;
        int status;
        std::string error;
    };
    // Each refusal gives its reason in a JSON error field: a method with blanks, a target with
    // blanks or without a leading slash, a value with CRLF, a name with a blank, headers as an
    // object, an unknown key, a non-object, bad base64, an oversized body, and a non-JSON content
    // type (415).
    for (const auto& c : std::vector<Case>{
             {json + "'{\"method\":\"GET /x HTTP/1.1\"}'", 400, "method must be an HTTP token such as POST"},
             {json + "'{\"target\":\"/a b\"}'", 400,
              "target must be a path such as /hook?x=1 or an absolute URL, without blanks or control characters"},
             {json + "'{\"target\":\"hook\"}'", 400,
              "target must be a path such as /hook?x=1 or an absolute URL, without blanks or control characters"},
             {json + "'{\"headers\":[[\"X-A\",\"1\\r\\nX-Injected: 1\"]]}'", 400,
              "the value of X-A must not contain line breaks"},
             {json + "'{\"headers\":[[\"Bad Name\",\"1\"]]}'", 400, "invalid header name \"Bad Name\""},
             {json + "'{\"headers\":{\"X-A\":\"1\"}}'", 400, "headers must be a list of [name, value] pairs"},
             {json + "'{\"bogus\":1}'", 400, "unknown edit \"bogus\""},
             {json + "'[1]'", 400, "edits must be a JSON object"},
             {json + "'{\"body_base64\":\"@@\"}'", 400, "body_base64 must be base64 text"},
             {"-X POST -H 'Content-Type: application/json' --data-binary @" + bigFile, 413, "the body is larger than the capture limit of 1048576 bytes"},
             {"-X POST -H 'Content-Type: text/plain' --data-raw '{\"body\":\"x\"}'", 415,
              "edits must be sent as application/json"},
         }) {
        auto [st, body] = in.call("/api/requests/" + id + "/replay", c.extra);
        EXPECT_EQ(st, c.status) << c.extra;
        EXPECT_EQ(json::parse(body).at("error").as_string(), c.error) << c.extra;
    }
    // None of the refused edits reached the app.
    EXPECT_EQ(app.seen().size(), count);

    // A binary body through base64.
    std::tie(status, out) = in.call("/api/requests/" + id + "/replay", json + "'{\"body_base64\":\"AAEC/w==\"}'");
    // body_base64 carries bytes that JSON text cannot, and the app gets the four bytes checked
    // next.
    ASSERT_EQ(status, 200) << out;
    EXPECT_EQ(app.seen().back().body, std::string("\x00\x01\x02\xff", 4));
}

}  // namespace
}  // namespace halvarin::agent::fwdtest
