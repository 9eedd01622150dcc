// Replay through the API: the rebuilt request, its checks and slots, and
// the abnormal ends.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "support/log.h"
#include "support/sync.h"
#include "unit/inspect/helpers.h"

namespace halvarin::inspect::testing {
namespace {

using httpd::Request;
using httpd::ResponseWriter;

// What the app observed of one request, copied under the rig's mutex before the app answers.
struct Seen {
    std::string method, target, host, body;
    httpd::Header header;
    bool chunked = false;
};

// A started inspector and a local app behind its middleware, on one loop.
struct ReplayRig {
    // s is declared before loop and front, so the inspector exists when front's middleware is
    // built from it.
    explicit ReplayRig(base::Logger log = {})
        : s(TunnelsFunc{}, std::move(log)),
          front(loop, s.ins->Middleware("web", [this](ResponseWriter& w, Request& r) { return app(w, r); })) {
        // The rig's own watch lets live() wait for store changes instead of polling.
        s.ins->impl().events.subscribe(watch);
    }

    asio::awaitable<void> app(ResponseWriter& w, Request& r) {
        // Header and chunked flag are copied at once; the body is filled in by the read loop
        // below.
        Seen seen{r.method, r.target, r.host, {}, r.header, r.chunked};
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await r.body->read(asio::buffer(buf));
            // Bytes from the final read are appended before its error ends the loop.
            seen.body.append(buf, n);
            if (ec) break;
        }
        {
            std::lock_guard lk(mu);
            this->seen.push_back(seen);
        }
        // /hold keeps its answer back until release is set, holding a replay slot meanwhile.
        if (r.path() == "/hold") {
            co_await inspecttest::waitFor(release);
        }
        // Both abort paths first send a 200 head, then end abnormally: one by throwing
        // AbortHandler, the other through the writer's abort.
        if (r.path() == "/abort" || r.path() == "/abort-return") {
            w.writeHeader(200);
            co_await w.flush();
            if (r.path() == "/abort") throw httpd::AbortHandler();
            w.abort();
            co_return;
        }
        // A non-abort exception, which replay reports as a panic.
        if (r.path() == "/panic") throw std::runtime_error("boom");
        // Any other path answers 201 "made".
        w.writeHeader(201);
        co_await w.write(std::string_view("made"));
    }

    // Sends a live request through the tunnel; the id of its entry.
    std::string live(const std::string& raw) {
        Client c(front.port());
        c.send(raw);
        // The read can throw when the app ends its answer abnormally; the entry is still awaited
        // below.
        try {
            c.read();
        } catch (const std::exception&) {
            // The app's abnormal ends cut the answer short.
        }
        std::string id;
        // Waits until the store holds more entries than live() has accounted for, then takes the
        // newest entry's id.
        bool stored = waitStore(s.ins->impl(), *watch, [&] {
            auto list = s.ins->impl().listLocked();
            if (list.size() <= count) return false;
            id = list.front()->id;
            return true;
        });
        if (!stored) {
            ADD_FAILURE() << "the request was not stored within 30 s: " << raw;
            return {};
        }
        // count grows only for a stored request, so each later live() call waits for one more
        // entry.
        ++count;
        return id;
    }
    Response replay(const std::string& id) {
        // Posts to the inspector's replay endpoint for id, with Host and Origin both naming
        // localhost:4040.
        return s.call("POST", "/api/requests/" + id + "/replay", "Host: localhost:4040\r\nOrigin: http://localhost:4040\r\n");
    }
    Seen last() {
        std::lock_guard lk(mu);
        return seen.back();
    }

    Started s;
    Loop loop;
    TestServer front;
    std::mutex mu;
    std::vector<Seen> seen;
    std::atomic<bool> release{false};
    // How many entries live() has seen stored.
    std::size_t count = 0;
    std::shared_ptr<ChangeWatch> watch = std::make_shared<ChangeWatch>();
};

TEST(Replay, SendsTheSameRequestAgainAndRecordsANewEntry) {
    ReplayRig rig;
    // A chunked live request with hop-by-hop headers; X-Drop is also named in Connection.
    auto id = rig.live(
        "POST /items?x=1 HTTP/1.1\r\nHost: app.example\r\nContent-Type: application/json\r\nX-Drop: 1\r\n"
        "Connection: keep-alive, X-Drop\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7\r\n{\"a\":1}\r\n0\r\n\r\n");
    auto first = rig.last();
    EXPECT_TRUE(first.chunked);
    auto res = rig.replay(id);
    ASSERT_EQ(res.status, 200) << res.body;
    auto again = rig.last();
    EXPECT_EQ(again.method, "POST");
    EXPECT_EQ(again.target, "/items?x=1");
    EXPECT_EQ(again.host, "app.example");
    EXPECT_EQ(again.body, "{\"a\":1}");
    // The 7-byte body "{"a":1}" is resent with Content-Length 7 instead of chunked framing.
    EXPECT_FALSE(again.chunked);
    EXPECT_EQ(again.header.get("Content-Length"), "7");
    EXPECT_EQ(again.header.get("Content-Type"), "application/json");
    // Hop-by-hop headers are gone, and X-Drop too because Connection listed it; Content-Type is
    // kept.
    for (auto gone : {"X-Drop", "Connection", "Keep-Alive", "Transfer-Encoding"}) EXPECT_FALSE(again.header.has(gone)) << gone;

    // The API answers 200 with the new entry's id; its summary records replay_of and the app's
    // 201.
    auto body = json::parse(res.body).as_object();
    auto newID = std::string(body.at("id").as_string());
    EXPECT_NE(newID, id);
    EXPECT_FALSE(body.contains("error"));
    auto& summary = body.at("request").as_object();
    EXPECT_EQ(summary.at("replay_of").as_string(), id);
    EXPECT_EQ(summary.at("status").as_int64(), 201);
    auto detail = rig.s.getJSON("/api/requests/" + newID).as_object();
    EXPECT_EQ(detail.at("request_body").at("text").as_string(), "{\"a\":1}");
    auto source = rig.s.getJSON("/api/requests/" + id).as_object();
    // Only the new entry points back; the source entry gets no replay_of.
    EXPECT_FALSE(source.contains("replay_of"));

    // A GET that declared an empty body keeps "Content-Length: 0".
    auto getID = rig.live("GET /g HTTP/1.1\r\nHost: app\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(rig.replay(getID).status, 200);
    EXPECT_EQ(rig.last().header.get("Content-Length"), "0");
    EXPECT_EQ(rig.last().body, "");
}

TEST(Replay, RefusesWhatItCannotSend) {
    ReplayRig rig;
    rig.live("GET / HTTP/1.1\r\nHost: app\r\n\r\n");
    // Puts an entry straight into the store, by default a replayable GET / on tunnel "web"; f
    // changes one thing to provoke a refusal.
    auto add = [&](std::function<void(entry&)> f) {
        auto e = std::make_shared<entry>();
        e->id = rig.s.ins->impl().newID();
        e->tunnel = "web";
        e->method = "GET";
        e->uri = "/";
        e->replayable = true;
        f(*e);
        rig.s.ins->impl().add(e);
        return e->id;
    };
    auto note = add([](entry& e) {
        e.replayable = false;
        e.replayNote = "protocol upgrade (WebSocket) requests cannot be replayed";
    });
    // A non-replayable entry gives 409 with its own note as the error.
    auto r = rig.replay(note);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "protocol upgrade (WebSocket) requests cannot be replayed");
    r = rig.replay(add([](entry& e) { e.tunnel = "other"; }));
    EXPECT_EQ(r.status, 409);
    // An unknown tunnel gives 409, and a target that cannot be parsed gives 422 with the parse
    // error.
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "tunnel other is not available for replay");
    r = rig.replay(add([](entry& e) { e.uri = "nope"; }));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "cannot rebuild request: parse \"nope\": invalid URI for request");
    // An id not in the store gives 404.
    r = rig.replay("aaaaaaaaaa");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "request not found (it may have been evicted from the buffer)");
}

TEST(Replay, AbnormalEndsAnswer502AndStillRecord) {
    ReplayRig rig;
    auto abortID = rig.live("GET /abort HTTP/1.1\r\nHost: app\r\n\r\n");
    auto r = rig.replay(abortID);
    // An abnormal end of the replayed handler gives 502, and the new entry is still recorded with
    // replay_of and the abort error.
    EXPECT_EQ(r.status, 502);
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("error").as_string(), "replayed request aborted");
    EXPECT_EQ(body.at("request").at("replay_of").as_string(), abortID);
    EXPECT_EQ(body.at("request").at("error").as_string(),
              "response aborted before it completed (connection closed or upstream failed mid-response)");
    // Ended through the writer instead of an exception: the same answer.
    auto returnID = rig.live("GET /abort-return HTTP/1.1\r\nHost: app\r\n\r\n");
    r = rig.replay(returnID);
    EXPECT_EQ(r.status, 502);
    body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("error").as_string(), "replayed request aborted");
    EXPECT_EQ(body.at("request").at("error").as_string(),
              "response aborted before it completed (connection closed or upstream failed mid-response)");

    auto panicID = rig.live("GET /panic HTTP/1.1\r\nHost: app\r\n\r\n");
    r = rig.replay(panicID);
    EXPECT_EQ(r.status, 502);
    // A handler that throws anything but AbortHandler is reported as a panic.
    EXPECT_EQ(json::parse(r.body).at("error").as_string(), "replayed request failed: handler panicked");
}

// A log that cannot write the line about a panicking handler (and keeps the
// others): the failure then escapes the replay's own handling of the panic.
struct BrittleLog {
    std::mutex mu;
    std::vector<std::string> lines;
    base::Logger logger() {
        return base::Logger(base::funcSink([this](std::string_view line) {
                                if (line.find("replay handler panicked") != std::string_view::npos)
                                    throw std::runtime_error("log sink broke");
                                std::lock_guard lk(mu);
                                lines.emplace_back(line);
                            }),
                            base::LogFormat::JSON, base::Level::Debug);
    }
    std::vector<std::string> withMsg(std::string_view msg) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& l : lines) {
            // Matches the exact JSON msg field, so a line with a longer message does not count.
            if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(l);
        }
        return out;
    }
};

TEST(Replay, AFailureOfItsOwnIsLoggedAndAnswered) {
    BrittleLog log;
    ReplayRig rig(log.logger());
    auto panicID = rig.live("GET /panic HTTP/1.1\r\nHost: app\r\n\r\n");
    auto r = rig.replay(panicID);
    // Logging the panic fails inside the replay, so the answer falls back to a generic internal
    // error.
    EXPECT_EQ(r.status, 502);
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("error").as_string(), "replayed request failed: internal error (see the agent's log)");
    EXPECT_EQ(body.at("request").at("replay_of").as_string(), panicID);
    auto lines = log.withMsg("inspector: replay failed");
    // Exactly one "replay failed" line is logged, and it names the sink's exception.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("log sink broke"), std::string::npos) << lines[0];
    // The failed replay gave its slot back.
    EXPECT_EQ(rig.s.ins->impl().replaysRunning.load(), 0);
}

// The store fails while it records the replayed exchange (here its live
// stream): the forwarding handler did nothing wrong, so the answer and the
// log give the store's failure.
TEST(Replay, AFailureOfTheStoreIsReportedAsItself) {
    // Throws on every offer; subscribed only after the live entry is stored, so only the replay's
    // recording meets it.
    struct BrokenStream final : subscriber {
        bool offer(const std::string&) override { throw std::runtime_error("event queue broke"); }
    };
    testsupport::CapturedLog log;
    ReplayRig rig(log.logger());
    auto id = rig.live("GET /items HTTP/1.1\r\nHost: app\r\n\r\n");
    auto broken = std::make_shared<BrokenStream>();
    rig.s.ins->impl().events.subscribe(broken);
    auto r = rig.replay(id);
    // Unsubscribed right after the replay so the later checks see a working store.
    rig.s.ins->impl().events.unsubscribe(broken);
    {
        std::lock_guard lk(rig.mu);
        // Two requests reached the app: the live one and its replay.
        EXPECT_EQ(rig.seen.size(), 2u) << "the app answered the replay";
    }
    EXPECT_EQ(r.status, 502) << r.body;
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("error").as_string(), "replayed request failed: internal error (see the agent's log)");
    EXPECT_EQ(body.at("request").at("replay_of").as_string(), id);
    auto lines = log.withMsg("inspector: replay failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("event queue broke"), std::string::npos) << lines[0];
    // The app did not fail, so no panic line may be logged.
    EXPECT_TRUE(log.withMsg("inspector: replay handler panicked").empty());
    EXPECT_EQ(rig.s.ins->impl().replaysRunning.load(), 0);
}

TEST(Replay, NineAtOnceGiveOne429) {
    ReplayRig rig;
    // release is set during the live request, so the original /hold answers at once.
    rig.release = true;
    auto id = rig.live("GET /hold HTTP/1.1\r\nHost: app\r\n\r\n");
    // Cleared again so every replay that runs is held in the app.
    rig.release = false;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<int> statuses;
    testsupport::Counter answered;
    // Nine replays start together; the eight running ones hold until release, and the ninth is
    // refused with 429.
    for (int k = 0; k < 9; ++k) {
        threads.emplace_back([&] {
            auto r = rig.replay(id);
            {
                std::lock_guard lk(mu);
                statuses.push_back(r.status);
            }
            answered.add();
            if (r.status == 429) {
                EXPECT_EQ(json::parse(r.body).at("error").as_string(), "too many replays in progress");
            }
        });
    }
    // The refused one answers while the others still wait for the app.
    const bool refusedFirst = answered.waitFor(1, 30s);
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(refusedFirst) << "no answer within 30 s while eight replays were held";
        if (refusedFirst) {
            EXPECT_EQ(statuses.front(), 429);
        }
    }
    // Releasing the app lets the eight held replays finish; each API answer is 200 even though the
    // app answers 201.
    rig.release = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 8);
}

}  // namespace
}  // namespace halvarin::inspect::testing
