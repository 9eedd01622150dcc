#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

using namespace halvarin;
using base::Error;
using namespace std::chrono_literals;

namespace {
const Error ErrSentinel = Error::sentinel("sentinel");
}

TEST(Error, KindsAreFoundThroughAnyDepthOfWrapping) {
    Error fatal = agent::fatalError("auth_failed", "");
    Error wrapped = Error::wrapPrefix("agent", Error::wrapPrefix("session", fatal));
    EXPECT_EQ(wrapped.text(), "agent: session: authentication failed: the authtoken is invalid or has been revoked");
    ASSERT_NE(wrapped.as<agent::FatalError>(), nullptr);
    EXPECT_EQ(wrapped.as<agent::FatalError>()->Code, "auth_failed");
    EXPECT_EQ(wrapped.as<agent::retryHint>(), nullptr);

    Error s = Error::wrap("local address \"x\": sentinel", ErrSentinel);
    EXPECT_TRUE(s.is(ErrSentinel));
    EXPECT_FALSE(Error::msg("sentinel").is(ErrSentinel));  // same text, other identity
    EXPECT_FALSE(Error());
    EXPECT_EQ(Error().text(), "");

    Error hint = agent::withRetryHint(ErrSentinel, 0s, 1s, 0s);
    Error outer = Error::wrapPrefix("x", hint);
    EXPECT_EQ(outer.text(), "x: sentinel");
    ASSERT_NE(outer.as<agent::retryHint>(), nullptr);
    EXPECT_EQ(outer.as<agent::retryHint>()->min, 1s);
    EXPECT_TRUE(outer.is(ErrSentinel));
}

TEST(Error, FatalErrorTextAndCodeMessages) {
    struct Case {
        std::string code, message, want;
    } cases[] = {
        {"", "", "fatal error"},
        {"auth_failed", "", "authentication failed: the authtoken is invalid or has been revoked"},
        {"teapot", "", "server error (teapot)"},
        {"auth_failed", "custom words", "custom words"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::fatalError(c.code, c.message).text(), c.want);
    EXPECT_EQ(agent::codeMessage(""), "unknown error");
    EXPECT_EQ(agent::codeMessage("ticket_invalid"), "server error (ticket_invalid)");
    EXPECT_EQ(agent::codeMessage("subdomain_taken"), "this hostname is already in use by another tunnel");
}

TEST(Duration, CompactText) {
    struct Case {
        base::Duration d;
        std::string want;
    } cases[] = {
        {0s, "0s"},           {15s, "15s"},        {4217ms, "4.217s"},       {350ms, "350ms"},
        {90s, "1m30s"},       {2h, "2h0m0s"},      {1500us, "1.5ms"},        {999ns, "999ns"},
        {2500ns, "2.5µs"},    {-3s, "-3s"},        {3601s + 500ms, "1h0m1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want);
}

TEST(Text, QuoteEscapesLikeMessagesExpect) {
    EXPECT_EQ(base::quote("confg"), "\"confg\"");
    EXPECT_EQ(base::quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
    EXPECT_EQ(base::quote("\x1b[1m"), "\"\\x1b[1m\"");
    EXPECT_EQ(base::quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
    EXPECT_EQ(base::quote("\xFF"), "\"\\xff\"");
    EXPECT_EQ(base::quote("\xE2\x80\x8B"), "\"\\u200b\"");
    EXPECT_EQ(base::trimSpace("  \t x y \xC2\xA0\n"), "x y");
    EXPECT_EQ(base::trimSpace("   "), "");
}

TEST(Log, TextAndJSONLines) {
    std::vector<base::Attr> attrs{{"tunnel", "web"}, {"retry_in", 4217ms}, {"attempt", 3}, {"err", Error::msg("no route")},
                                  {"ok", true}};
    // 2026-12-14T05:44:41.120Z
    std::int64_t t = 1797227081120000000LL;
    setenv("TZ", "UTC", 1);
    tzset();
    std::string text = base::Logger::format(base::LogFormat::Text, t, base::Level::Info, "tunnel online", attrs);
    EXPECT_EQ(text,
              "time=2026-12-14T05:44:41.120Z level=INFO msg=\"tunnel online\" tunnel=web retry_in=4.217s attempt=3 "
              "err=\"no route\" ok=true\n");
    std::string json = base::Logger::format(base::LogFormat::JSON, t, base::Level::Warn, "a<b", attrs);
    EXPECT_EQ(json,
              "{\"time\":\"2026-12-14T05:44:41.12Z\",\"level\":\"WARN\",\"msg\":\"a\\u003cb\",\"tunnel\":\"web\","
              "\"retry_in\":\"4.217s\",\"attempt\":3,\"err\":\"no route\",\"ok\":true}\n");
    std::string q = base::Logger::format(base::LogFormat::Text, t, base::Level::Debug, "m", {{"k", "a=b"}, {"e", ""}});
    EXPECT_NE(q.find("k=\"a=b\" e=\"\""), std::string::npos) << q;

    std::vector<std::string> lines;
    base::Logger lg(base::funcSink([&](std::string_view l) { lines.emplace_back(l); }), base::LogFormat::Text,
                    base::Level::Warn);
    lg.info("dropped");
    lg.with({{"tunnel", "api"}}).error("kept", {{"code", "x"}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR msg=kept tunnel=api code=x"), std::string::npos) << lines[0];
    base::Logger().error("discarding logger does nothing");
}

TEST(Context, CancelCauseChildrenAndCallbacks) {
    base::Context root;
    base::Context child = root.child();
    base::Context grandchild = child.child();
    int calls = 0;
    auto reg = grandchild.onCancel([&] { ++calls; });
    auto dropped = grandchild.onCancel([&] { calls += 100; });
    EXPECT_TRUE(dropped.release());
    EXPECT_FALSE(grandchild.done());
    Error cause = Error::msg("signal");
    root.cancel(cause);
    root.cancel(Error::msg("second cause loses"));
    EXPECT_TRUE(grandchild.done());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(grandchild.err().is(base::ErrCanceled));
    EXPECT_EQ(grandchild.cause().text(), "signal");
    EXPECT_EQ(root.cause().text(), "signal");

    // A callback registered after cancellation runs at once.
    auto late = child.onCancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);

    // Cancelling a child leaves the parent alone.
    base::Context other;
    other.child().cancel();
    EXPECT_FALSE(other.done());
}

TEST(Context, RegistrationsAndChildrenOutliveOrPrecedeTheirContext) {
    int calls = 0;
    // A registration kept after its context is gone releases nothing, without harm.
    base::Registration orphan;
    {
        base::Context gone;
        orphan = gone.onCancel([&] { ++calls; });
    }
    EXPECT_FALSE(orphan.release());

    // Children dropped before the cancel are not cancelled; kept ones are,
    // in any number, and their own callbacks run once each.
    base::Context root;
    std::vector<base::Context> kept;
    std::vector<base::Registration> regs;
    for (int i = 0; i < 100; ++i) {
        base::Context c = root.child();
        auto r = c.onCancel([&] { calls += 1000; });
        if (i % 2 == 0) {
            kept.push_back(c);
            regs.push_back(std::move(r));
        }
    }
    auto moved = std::move(regs.front());
    regs.front() = std::move(moved);  // moved back into place: still registered
    root.cancel(Error::msg("stop"));
    EXPECT_EQ(calls, 50 * 1000);
    for (const auto& c : kept) EXPECT_EQ(c.cause().text(), "stop");
    for (auto& r : regs) EXPECT_FALSE(r.release());

    // A child of a cancelled context starts cancelled, with the same cause.
    EXPECT_EQ(root.child().cause().text(), "stop");

    // Callbacks run in the order they were registered, a released one not at all.
    base::Context ordered;
    std::vector<int> order;
    auto r1 = ordered.onCancel([&] { order.push_back(1); });
    auto r2 = ordered.onCancel([&] { order.push_back(2); });
    auto r3 = ordered.onCancel([&] { order.push_back(3); });
    EXPECT_TRUE(r3.release());
    EXPECT_TRUE(r2.release());
    auto r4 = ordered.onCancel([&] { order.push_back(4); });
    ordered.cancel();
    EXPECT_EQ(order, (std::vector<int>{1, 4}));
}

TEST(Context, AThrowingCallbackSkipsNothingAndLeaksNothing) {
    // Callbacks that throw, on the context and on a child: every other
    // callback still runs once, every child still ends, and the canceller
    // gets the first failure. The sanitizer builds check that no callback is
    // left behind.
    base::Context root;
    base::Context child = root.child();
    base::Context grandchild = child.child();
    std::vector<std::string> ran;
    auto r1 = root.onCancel([&] { ran.push_back("root 1"); });
    auto r2 = root.onCancel([&] {
        ran.push_back("root 2 throws");
        throw std::runtime_error("first failure");
    });
    auto r3 = root.onCancel([&] { ran.push_back("root 3"); });
    auto r4 = root.onCancel([&] { throw std::runtime_error("second failure"); });
    auto c1 = child.onCancel([&] {
        ran.push_back("child 1 throws");
        throw std::runtime_error("child failure");
    });
    auto c2 = child.onCancel([&] { ran.push_back("child 2"); });
    auto g1 = grandchild.onCancel([&] { ran.push_back("grandchild"); });
    try {
        root.cancel(Error::msg("stop"));
        ADD_FAILURE() << "the callback's failure did not reach the canceller";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first failure");
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"root 1", "root 2 throws", "root 3", "child 1 throws", "child 2", "grandchild"}));
    for (const auto& c : {root, child, grandchild}) EXPECT_EQ(c.cause().text(), "stop");
    for (auto* r : {&r1, &r2, &r3, &r4, &c1, &c2, &g1}) EXPECT_FALSE(r->release()) << "ran, so nothing to release";
    root.cancel();  // once only: nothing runs or throws again
    EXPECT_EQ(ran.size(), 6u);

    // Registered after the cancel: it runs at once, its failure reaches the caller, and its node goes.
    EXPECT_THROW(
        {
            auto late = child.onCancel([] { throw std::runtime_error("late failure"); });
        },
        std::runtime_error);
}

TEST(Context, CancelRacesWithChildrenComingAndGoing) {
    // One thread cancels while another makes and drops children and
    // registrations: every kept child ends cancelled, every callback of a
    // registration still held runs exactly once (the sanitizer builds check
    // the memory side).
    for (int round = 0; round < 200; ++round) {
        base::Context root;
        std::atomic<int> fired{0};
        std::vector<base::Context> kept;
        std::vector<base::Registration> regs;
        std::thread maker([&] {
            for (int i = 0; i < 40; ++i) {
                base::Context c = root.child();
                const bool keep = i % 4 == 0;
                base::Registration r = c.onCancel([&fired, keep] {
                    if (keep) fired.fetch_add(1);
                });
                if (keep) {
                    kept.push_back(c);
                    regs.push_back(std::move(r));
                }
            }
        });
        root.cancel();
        maker.join();
        for (const auto& c : kept) EXPECT_TRUE(c.done());
        EXPECT_EQ(fired.load(), static_cast<int>(regs.size()));
    }
}

TEST(Context, DeadlineAndAwaitableWait) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    base::Context root;
    base::Context timed = root.withTimeout(io.get_executor(), 20ms);
    bool woke = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await timed.wait();
        woke = true;
    }, asio::detached);

    // A wait raced against a long timer: the context wins, the timer is cancelled.
    base::Context manual;
    int winner = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        auto r = co_await (manual.wait() || t.async_wait(asio::use_awaitable));
        winner = static_cast<int>(r.index());
    }, asio::detached);
    std::thread canceller([&] {
        std::this_thread::sleep_for(5ms);
        manual.cancel();
    });
    io.run_for(2s);
    canceller.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(timed.err().is(base::ErrDeadlineExceeded));
    EXPECT_EQ(timed.err().text(), "context deadline exceeded");
    EXPECT_FALSE(root.done());
    EXPECT_EQ(winner, 0);
}
