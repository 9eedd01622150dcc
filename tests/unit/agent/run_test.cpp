// The supervisor: states and events of a run, the back-off between sessions
// and how retry hints shape it, fatal errors and cancellation. Sessions fail
// at the broker here (a scripted HTTP server), and every wait is observed
// through the run's tuning instead of being slept through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/backoff.h"
#include "agent/errors.h"
#include "base/context.h"
#include "fake_http.h"
#include "session_peer.h"
#include "support/log.h"
#include "support/sync.h"
#include "version/build_info.h"

namespace halvarin::agent {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testing_support::FakeHTTPServer;
using testing_support::FakeRequest;
using testsupport::Counter;
using testsupport::Gate;
using P = SessionTestPeer;
using base::Duration;
using base::Error;

std::string authtoken() { return std::string(version::kAuthtokenPrefix) + "_0123456789abcdef"; }

TEST(Backoff, Jitter) {
    EXPECT_EQ(jitter(0s), 0s);
    EXPECT_EQ(jitter(-1s), 0s);
    Duration lo = Duration::max(), hi = Duration::min();
    for (int i = 0; i < 2000; ++i) {
        Duration d = jitter(10s);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_GE(lo, 8s);
    EXPECT_LT(hi, 12s);
    EXPECT_LT(lo, 8500ms);  // the whole range is used
    EXPECT_GT(hi, 11500ms);
}

TEST(Backoff, RetryHints) {
    // No hint: the jittered delay, capped by the maximum back-off.
    auto plain = planBackoff(4s, Error::msg("x"), 30s);
    EXPECT_GE(plain.wait, 3200ms);
    EXPECT_LT(plain.wait, 4800ms);
    EXPECT_EQ(plain.cap, 30s);

    // A fixed delay is used as it is, at any stage of the back-off.
    auto fixed = planBackoff(16s, Error::wrapPrefix("ctx", withRetryHint(Error::msg("x"), 42s, {}, {})), 30s);
    EXPECT_EQ(fixed.wait, 42s);

    // A minimum lifts a shorter wait to between min and 1.2 × min, even above the maximum back-off.
    for (int i = 0; i < 200; ++i) {
        auto lifted = planBackoff(500ms, withRetryHint(Error::msg("x"), {}, 1s, {}), 500ms);
        EXPECT_GE(lifted.wait, 1s);
        EXPECT_LE(lifted.wait, 1200ms);
        EXPECT_EQ(lifted.cap, 500ms);
    }
    // ... and leaves a longer one alone.
    auto kept = planBackoff(40s, withRetryHint(Error::msg("x"), {}, 30s, {}), 60s);
    EXPECT_GE(kept.wait, 32s);

    // A cap only ever raises the round's cap.
    EXPECT_EQ(planBackoff(1s, withRetryHint(Error::msg("x"), {}, {}, 5min), 30s).cap, 5min);
    EXPECT_EQ(planBackoff(1s, withRetryHint(Error::msg("x"), {}, {}, 10s), 30s).cap, 30s);
}

// ---------------------------------------------------------------------------

struct RunFixture : ::testing::Test {
    FakeHTTPServer srv{[](const FakeRequest&) { return std::string(); }};
    CapturedLog log;
    std::mutex mu;
    std::vector<Event> events;
    std::vector<Duration> waits;

    void answer(int status, std::string reason, std::vector<std::pair<std::string, std::string>> headers,
                std::string body = "") {
        srv.setHandler([=](const FakeRequest&) { return FakeHTTPServer::answer(status, reason, headers, body); });
    }

    std::unique_ptr<Agent> make(std::string token = authtoken(), Duration maxBackoff = 0s, std::string url = "") {
        Options o;
        o.AuthToken = std::move(token);
        o.ServerURL = url.empty() ? "ws://127.0.0.1:" + std::to_string(srv.port()) + "/_halvarin/tunnel" : url;
        TunnelSpec t;
        t.Proto = "http";
        t.LocalAddr = "3000";
        o.Tunnels = {t};
        o.Logger = log.logger();
        o.MaxBackoff = maxBackoff;
        o.OnEvent = [this](const Event& ev) {
            std::lock_guard lk(mu);
            events.push_back(ev);
        };
        auto a = New(std::move(o));
        EXPECT_TRUE(a) << a.error().text();
        return std::move(*a);
    }

    // Records every back-off wait without sleeping; cancels ctx after n of them.
    void recordWaits(Agent& a, base::Context ctx, std::size_t n) {
        P::tuning(a).wait = [this, ctx, n](std::string_view what, Duration d) {
            if (what == "backoff") {
                std::lock_guard lk(mu);
                waits.push_back(d);
                if (waits.size() == n) ctx.cancel();
            }
            return Duration::zero();
        };
    }

    std::vector<std::string> eventTrail() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& ev : events) {
            std::string s(eventTypeText(ev.Type));
            if (ev.Type == EventType::StateChanged) s += ":" + std::string(stateText(ev.State));
            out.push_back(s);
        }
        return out;
    }
};

TEST_F(RunFixture, RetryAfterGivesTheExactWait) {
    answer(503, "Service Unavailable", {{"Retry-After", "42"}});
    auto a = make();
    base::Context ctx;
    recordWaits(*a, ctx, 3);
    base::Error err = a->Run(ctx);
    EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
    ASSERT_GE(waits.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(waits[i], 42s);

    auto warns = log.withMsg("tunnel session unavailable; reconnecting");
    ASSERT_GE(warns.size(), 3u);
    EXPECT_NE(warns[0].find("\"retry_in\":\"42s\""), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find("is unavailable (HTTP 503 Service Unavailable): please wait"), std::string::npos);
    auto attempts = log.withMsg("connecting to Halvarin");
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_NE(attempts[2].find("\"attempt\":3"), std::string::npos) << attempts[2];

    auto trail = eventTrail();
    ASSERT_GE(trail.size(), 5u);
    EXPECT_EQ(trail[0], "state:connecting");
    EXPECT_EQ(trail[1], "state:reconnecting");
    EXPECT_EQ(trail[2], "error");
    EXPECT_EQ(trail[3], "error");  // the state stays "reconnecting": no repeated state event
    EXPECT_EQ(trail.back(), "state:closed");
    EXPECT_EQ(a->Status().State, State::Closed);
}

TEST_F(RunFixture, ExponentialBackoffWithJitter) {
    answer(503, "Service Unavailable", {});
    auto a = make();
    base::Context ctx;
    recordWaits(*a, ctx, 8);
    a->Run(ctx);
    const Duration want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    ASSERT_GE(waits.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_GE(waits[i], want[i] * 8 / 10) << i;
        EXPECT_LT(waits[i], want[i] * 12 / 10) << i;
    }
}

TEST_F(RunFixture, SmallMaxBackoff) {
    answer(503, "Service Unavailable", {});
    auto a = make(authtoken(), 500ms);
    base::Context ctx;
    recordWaits(*a, ctx, 4);
    a->Run(ctx);
    ASSERT_GE(waits.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(waits[i], 400ms);
        EXPECT_LT(waits[i], 600ms);
    }
}

TEST_F(RunFixture, APIKeyWithoutBrokerBacksOffToFiveMinutes) {
    answer(404, "Not Found", {});
    auto a = make("key_0123456789abcdef");
    base::Context ctx;
    recordWaits(*a, ctx, 12);
    a->Run(ctx);
    const Duration want[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
    ASSERT_GE(waits.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_GE(waits[i], want[i] * 8 / 10) << i;
        EXPECT_LT(waits[i], want[i] * 12 / 10) << i;
    }
    // It never falls back to dialling the server with the key.
    for (const auto& r : srv.requests()) EXPECT_EQ(r.target, "/api/v1/agent/connect");
}

TEST_F(RunFixture, WrongServerWaitsHalfAMinute) {
    answer(409, "Conflict", {{"X-Halvarin-Broker", "1"}}, R"({"error":{"code":"wrong_server"}})");
    auto a = make();
    base::Context ctx;
    recordWaits(*a, ctx, 2);
    a->Run(ctx);
    ASSERT_GE(waits.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_GE(waits[i], 30s);
        EXPECT_LE(waits[i], 36s);
    }
}

TEST_F(RunFixture, FatalErrorEndsTheRun) {
    answer(401, "Unauthorized", {{"X-Halvarin-Broker", "1"}});
    auto a = make();
    base::Context ctx;
    recordWaits(*a, ctx, 1);
    base::Error err = a->Run(ctx);
    const auto* f = err.as<FatalError>();
    ASSERT_TRUE(f) << err.text();
    EXPECT_EQ(f->Code, "auth_failed");
    EXPECT_EQ(err.text(), "authentication failed: the authtoken is invalid or has been revoked");
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(eventTrail(), (std::vector<std::string>{"state:connecting", "error", "state:closed"}));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(events[1].Err.as<FatalError>(), f);
    }
    auto giving = log.withMsg("giving up");
    ASSERT_EQ(giving.size(), 1u);
    EXPECT_NE(giving[0].find("\"code\":\"auth_failed\""), std::string::npos);
    EXPECT_NE(giving[0].find("\"level\":\"ERROR\""), std::string::npos);

    // The API-key rules end a run before anything is sent.
    auto k = make("key_0123456789abcdef", 0s, "ws://example.com/_halvarin/tunnel");
    err = k->Run(ctx);
    ASSERT_TRUE(err.as<FatalError>());
    EXPECT_EQ(err.as<FatalError>()->Code, "api_key_not_allowed");
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(RunFixture, CancelDuringAWaitAndASecondRun) {
    answer(503, "Service Unavailable", {});
    auto a = make();
    base::Context ctx;
    Counter waiting;
    P::tuning(*a).wait = [&](std::string_view, Duration) {
        waiting.add();
        return Duration(1h);
    };
    base::Error err;
    std::thread runner([&] { err = a->Run(ctx); });
    EXPECT_TRUE(waiting.waitFor(1));

    // A second Run fails at once and leaves the first alone.
    base::Context other;
    EXPECT_EQ(a->Run(other).text(), "agent: Run is already active");
    EXPECT_EQ(a->Status().State, State::Reconnecting);

    auto start = std::chrono::steady_clock::now();
    ctx.cancel();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
    EXPECT_EQ(eventTrail().back(), "state:closed");
    EXPECT_EQ(log.withMsg("agent stopped").size(), 1u);
    EXPECT_TRUE(log.withMsg("tasks still running at the end of the run").empty());

    // The agent runs again from "connecting"; a cancelled context ends it before any attempt.
    {
        std::lock_guard lk(mu);
        events.clear();
    }
    std::size_t calls = srv.requests().size();
    EXPECT_TRUE(a->Run(ctx).is(base::ErrCanceled));
    EXPECT_EQ(eventTrail(), (std::vector<std::string>{"state:connecting", "state:closed"}));
    EXPECT_EQ(srv.requests().size(), calls);
}

// The agent's owner lets go of it from inside the event callback: in the
// middle of a run, and at the run's last event while the run is closing the
// bus and waiting for that very callback. Either way the run ends, the agent
// is destroyed on the bus's thread, and nothing crashes or touches freed memory.
TEST_F(RunFixture, EventCallbackDroppingTheLastReference) {
    struct row {
        const char* name;
        const char* dropAt;  // the event trail entry whose callback drops the agent
        bool callerCancels;  // the caller cancels the run first
    };
    for (const row& r : {row{"mid-run", "state:reconnecting", false}, row{"last event", "state:closed", true}}) {
        SCOPED_TRACE(r.name);
        answer(503, "Service Unavailable", {});
        Options o;
        o.AuthToken = authtoken();
        o.ServerURL = "ws://127.0.0.1:" + std::to_string(srv.port()) + "/_halvarin/tunnel";
        TunnelSpec t;
        t.Proto = "http";
        t.LocalAddr = "3000";
        o.Tunnels = {t};
        o.Logger = log.logger();

        std::mutex ownerMu;
        std::shared_ptr<Agent> owner;
        Gate atDrop;
        Counter dropped;
        const std::string dropAt = r.dropAt;
        // Dies with the last copy of the callback: the bus's thread is done with this iteration's locals.
        std::promise<void> callbackGone;
        std::shared_ptr<void> token(nullptr, [&callbackGone](void*) { callbackGone.set_value(); });
        o.OnEvent = [&, token](const Event& ev) {
            std::string s(eventTypeText(ev.Type));
            if (ev.Type == EventType::StateChanged) s += ":" + std::string(stateText(ev.State));
            if (s != dropAt || dropped.value() > 0) return;
            atDrop.pass();
            std::shared_ptr<Agent> last;
            {
                std::lock_guard lk(ownerMu);
                last.swap(owner);
            }
            last.reset();  // the agent's destructor runs here, on the bus's thread
            dropped.add();
        };
        auto made = New(std::move(o));
        ASSERT_TRUE(made) << made.error().text();
        Agent* raw = made->get();
        owner = std::shared_ptr<Agent>(std::move(*made));
        Counter waits;
        P::tuning(*raw).wait = [&](std::string_view, Duration) {
            waits.add();
            return Duration(1h);
        };

        base::Context ctx;
        Error err;
        std::atomic<bool> returned{false};
        std::thread runner([&] {
            err = raw->Run(ctx);
            returned = true;
        });
        if (r.callerCancels) {
            EXPECT_TRUE(waits.waitFor(1));
            ctx.cancel();
            // Let the callback go only once the run has taken its bus down to close it.
            for (;;) {
                {
                    std::lock_guard lk(ownerMu);
                    if (!owner || !P::busPublished(*owner)) break;
                }
                std::this_thread::yield();
            }
        }
        atDrop.open();
        runner.join();
        EXPECT_TRUE(returned);
        // The destructor lets the callback go on once the run has left the agent.
        EXPECT_TRUE(dropped.waitFor(1));
        EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
        {
            std::lock_guard lk(ownerMu);
            EXPECT_EQ(owner, nullptr);
        }
        token.reset();
        EXPECT_EQ(callbackGone.get_future().wait_for(5s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace halvarin::agent
