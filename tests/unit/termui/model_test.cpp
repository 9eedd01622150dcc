/*
 * Tests of the terminal UI model: how HandleEvent and AddNotice fold agent events into the state
 * that Snapshot returns, and how Run draws that state as frames through an injected Output. Screen
 * records each write under a mutex and wakes waiters, so tests block until a given number of
 * writes has arrived instead of guessing with sleeps. Running starts Run on its own thread with a
 * cancellable context and joins it on stop or destruction. Terminal size, clock and live status
 * are injected through ModelOptions, so frame bytes and timing stay predictable.
 */
#include "termui/model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "proto/messages.h"

using namespace halvarin;
using namespace halvarin::termui;
using namespace std::chrono_literals;

namespace {

// The exact first and last writes expected from a Run; the tests compare whole writes to these, so
// a change to entry or exit output must be mirrored here.
constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Each request gets a distinct path /r<i>, which is how tests tell which requests a snapshot or
// frame kept.
agent::Event requestEvent(int i) {
    auto r = std::make_shared<agent::RequestLog>();
    r->Method = "GET";
    r->Path = "/r" + std::to_string(i);
    r->Status = 200;
    agent::Event ev;
    ev.Type = agent::EventType::Request;
    ev.Request = r;
    return ev;
}

agent::Event noticeEvent(std::string level, std::string code, std::string message) {
    agent::Event ev;
    ev.Type = agent::EventType::Notice;
    ev.Notice = std::make_shared<proto::Notice>(proto::Notice{std::move(level), std::move(code), std::move(message)});
    return ev;
}

agent::Event stateEvent(agent::State s) {
    agent::Event ev;
    ev.Type = agent::EventType::StateChanged;
    ev.State = s;
    return ev;
}

// Up follows the event type, so a TunnelDown event always carries a status whose Up is false.
agent::Event tunnelEvent(agent::EventType type, std::string name, std::string url) {
    auto t = std::make_shared<agent::TunnelStatus>();
    t->Name = std::move(name);
    t->PublicURL = std::move(url);
    t->Up = type == agent::EventType::TunnelUp;
    agent::Event ev;
    ev.Type = type;
    ev.Tunnel = t;
    return ev;
}

// A terminal stand-in: records every write, can be told to fail.
struct Screen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> writes;
    int failFrom = -1;  // index of the first write that fails

    Output output() {
        Output o;
        o.write = [this](std::string_view b) -> base::Error {
            std::lock_guard lk(mu);
            // Once writes.size() reaches failFrom, this and every later write fails and is
            // recorded as <failed>, so counts include failed attempts.
            if (failFrom >= 0 && static_cast<int>(writes.size()) >= failFrom) {
                writes.emplace_back("<failed>");
                cv.notify_all();
                return base::Error::msg("write: input/output error");
            }
            writes.emplace_back(b);
            cv.notify_all();
            return {};
        };
        return o;
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return writes.size();
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return writes;
    }
    // Waits under the lock until at least n writes exist; returns false on timeout so an ASSERT
    // ends the test instead of hanging it.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return writes.size() >= n; });
    }
};

// Runs a model on its own thread, as the command line does.
struct Running {
    base::Context ctx;
    base::Error result;
    std::thread th;
    // The worker thread writes result, and stop reads it only after join, which orders the two
    // accesses.
    Running(Model& m, Output out) : th([this, &m, out] { result = m.Run(ctx, out); }) {}
    base::Error stop() {
        ctx.cancel();
        th.join();
        return result;
    }
    // Stops a run left going, so an ASSERT that leaves the scope early still cancels the context
    // and joins the thread.
    ~Running() {
        if (th.joinable()) stop();
    }
};

// NoColor and a fixed size keep frame bytes independent of the real terminal.
ModelOptions fixedSize(int cols = 60, int rows = 40) {
    ModelOptions o;
    o.NoColor = true;
    o.Size = [cols, rows] { return std::pair{cols, rows}; };
    return o;
}

}  // namespace

TEST(Model, KeepsTheTenNewestRequestsNewestFirst) {
    auto m = NewModel({});
    // Twelve requests into a ten-slot list: /r1 and /r2 fall out and the newest is at the front.
    for (int i = 1; i <= 12; ++i) m->HandleEvent(requestEvent(i));
    auto s = m->Snapshot();
    ASSERT_EQ(s.Requests.size(), 10u);
    EXPECT_EQ(s.Requests.front().Path, "/r12");
    EXPECT_EQ(s.Requests.back().Path, "/r3");
}

TEST(Model, NoticesAreDistinctAndTheLastThreeStay) {
    // A fixed clock far from the epoch, so the time stamped onto untimed notices differs from a
    // default time point.
    auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    ModelOptions o;
    o.Now = [t0] { return t0; };
    auto m = NewModel(o);
    m->HandleEvent(noticeEvent("warn", "A", "first"));
    m->AddNotice({{}, "info", "B", "second"});
    // A repeat of the same level, code and message is not added again; the existing entry moves to
    // the end, so the order becomes B then A.
    m->HandleEvent(noticeEvent("warn", "A", "first"));
    auto s = m->Snapshot();
    ASSERT_EQ(s.Notices.size(), 2u);
    EXPECT_EQ(s.Notices[0].Code, "B");
    EXPECT_EQ(s.Notices[1].Code, "A");
    EXPECT_EQ(s.Notices[0].Time, t0) << "a notice without a time is stamped now";
    EXPECT_EQ(s.Notices[1].Level, "warn");

    // The same code and message at another level is another notice.
    m->AddNotice({{}, "error", "A", "first"});
    // Four distinct notices now exist (B, warn A, error A, D); only the last three remain, so B
    // drops out.
    auto given = t0 - 5min;
    m->AddNotice({given, "info", "D", "fourth"});
    s = m->Snapshot();
    ASSERT_EQ(s.Notices.size(), 3u);
    EXPECT_EQ(s.Notices[0].Code, "A");
    EXPECT_EQ(s.Notices[0].Level, "warn");
    EXPECT_EQ(s.Notices[1].Level, "error");
    EXPECT_EQ(s.Notices[2].Code, "D");
    EXPECT_EQ(s.Notices[2].Time, given) << "a given time is kept";
}

TEST(Model, TunnelsAreKeptByNameInFirstReportOrder) {
    auto m = NewModel({});
    m->HandleEvent(tunnelEvent(agent::EventType::TunnelUp, "web", "https://web.example"));
    // db is first reported down, then up: its entry keeps its first position and takes the later
    // URL and Up flag.
    m->HandleEvent(tunnelEvent(agent::EventType::TunnelDown, "db", "tcp://h:1"));
    m->HandleEvent(tunnelEvent(agent::EventType::TunnelUp, "db", "tcp://h:2"));
    agent::Event empty;
    empty.Type = agent::EventType::TunnelUp;
    // A TunnelUp event with no Tunnel attached must add no entry.
    m->HandleEvent(empty);
    auto s = m->Snapshot();
    ASSERT_EQ(s.Status.Tunnels.size(), 2u);
    EXPECT_EQ(s.Status.Tunnels[0].Name, "web");
    EXPECT_EQ(s.Status.Tunnels[1].Name, "db");
    EXPECT_EQ(s.Status.Tunnels[1].PublicURL, "tcp://h:2");
    EXPECT_TRUE(s.Status.Tunnels[1].Up);
}

TEST(Model, LastErrorStaysUntilOnline) {
    auto m = NewModel({});
    EXPECT_EQ(m->Snapshot().Status.State, agent::State::Connecting);
    agent::Event err;
    err.Type = agent::EventType::Error;
    // The message carries an escape byte; the snapshot shows it as ?, so LastErr is sanitised when
    // it is stored.
    err.Err = base::Error::msg("dial: refused\x1b[2J");
    m->HandleEvent(err);
    // Reconnecting keeps the last error; only the Online state below clears it.
    m->HandleEvent(stateEvent(agent::State::Reconnecting));
    auto s = m->Snapshot();
    EXPECT_EQ(s.LastErr, "dial: refused?[2J");
    EXPECT_EQ(s.Status.State, agent::State::Reconnecting);
    m->HandleEvent(stateEvent(agent::State::Online));
    EXPECT_EQ(m->Snapshot().LastErr, "");
}

TEST(Model, SnapshotTakesTheLiveStatusAndTheOptions) {
    int calls = 0;
    ModelOptions o;
    // Counts calls to show Snapshot queries the live status exactly once and that its result
    // replaces the state and tunnels built from events.
    o.Status = [&calls] {
        ++calls;
        agent::Status st;
        st.State = agent::State::Online;
        st.ConnsTotal = 7;
        return st;
    };
    o.Version = "0.2.1";
    o.WebURL = "http://127.0.0.1:4040";
    o.WebNote = "note";
    o.NoColor = true;
    auto m = NewModel(o);
    m->HandleEvent(stateEvent(agent::State::Reconnecting));
    m->HandleEvent(tunnelEvent(agent::EventType::TunnelUp, "web", "https://w"));
    auto s = m->Snapshot();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.Status.State, agent::State::Online) << "the live status wins over events";
    EXPECT_EQ(s.Status.ConnsTotal, 7);
    EXPECT_TRUE(s.Status.Tunnels.empty());
    EXPECT_EQ(s.Version, "0.2.1");
    EXPECT_EQ(s.WebURL, "http://127.0.0.1:4040");
    EXPECT_EQ(s.WebNote, "note");
    EXPECT_TRUE(s.NoColor);
}

TEST(Model, RunDrawsOnTheAlternateScreenAndRestoresIt) {
    int cols = 60;
    std::mutex sizeMu;
    ModelOptions o = fixedSize();
    // Size is read under sizeMu because the Run thread calls it while this thread changes cols.
    o.Size = [&] {
        std::lock_guard lk(sizeMu);
        return std::pair{cols, 40};
    };
    o.Version = "9.9.9";
    auto m = NewModel(o);
    Screen screen;
    {
        Running run(*m, screen.output());
        // Two writes: the entry sequence and the first frame; after that each event yields one
        // more frame.
        ASSERT_TRUE(screen.waitFor(2));
        m->HandleEvent(requestEvent(1));
        ASSERT_TRUE(screen.waitFor(3));
        {
            std::lock_guard lk(sizeMu);
            // Changing the width before the next event makes that frame start with a full clear
            // instead of an in-place repaint.
            cols = 40;
        }
        m->HandleEvent(requestEvent(2));
        ASSERT_TRUE(screen.waitFor(4));
        m->HandleEvent(requestEvent(3));
        ASSERT_TRUE(screen.waitFor(5));
        EXPECT_FALSE(run.stop());
    }
    auto w = screen.all();
    // Entry, four frames and the exit sequence written when stop cancels the run.
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[0], kEnter);
    EXPECT_TRUE(w[1].starts_with("\x1b[2J\x1b[Hhalvarin")) << "the first frame clears";
    EXPECT_NE(w[1].find("Version            9.9.9"), std::string::npos);
    // 60 columns leave 59 for the text: the title fills exactly that.
    EXPECT_NE(w[1].find("halvarin" + std::string(35, ' ') + "(Ctrl+C to quit)\x1b[0m\x1b[K"), std::string::npos);
    EXPECT_TRUE(w[2].starts_with("\x1b[H")) << "same size: repaint in place";
    EXPECT_NE(w[2].find("/r1"), std::string::npos);
    EXPECT_TRUE(w[3].starts_with("\x1b[2J\x1b[H")) << "a new size clears";
    EXPECT_TRUE(w[4].starts_with("\x1b[H"));
    EXPECT_EQ(w[5], kLeave);

    // Restored: nothing more reaches the terminal.
    m->Restore();
    EXPECT_EQ(screen.count(), 6u);
}

TEST(Model, ASecondRunIsRefusedAndALaterOneAllowed) {
    auto m = NewModel(fixedSize());
    Screen a, b;
    {
        Running run(*m, a.output());
        ASSERT_TRUE(a.waitFor(2));
        base::Context other;
        // A second Run while one is active fails at once and writes nothing to its own output.
        base::Error err = m->Run(other, b.output());
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "termui: Run is already active");
        EXPECT_EQ(b.count(), 0u);
    }
    {
        // Once the first Run has ended, the model accepts another; its destructor-driven stop ends
        // with the exit sequence.
        Running run(*m, b.output());
        EXPECT_TRUE(b.waitFor(2));
    }
    EXPECT_EQ(b.all().back(), kLeave);
}

TEST(Model, RestoreWritesOnlyWhileOnScreen) {
    auto m = NewModel(fixedSize());
    m->Restore();  // before Run: nothing to write to
    Screen screen;
    Running run(*m, screen.output());
    ASSERT_TRUE(screen.waitFor(2));
    // Two Restore calls while drawing give a single exit sequence: only the first one after
    // entering writes.
    m->Restore();
    m->Restore();
    auto w = screen.all();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2], kLeave);
    // Frames after a restore are dropped; the loop goes on until it is stopped.
    m->HandleEvent(requestEvent(1));
    // Time for the loop to have drawn a frame for the event; the count staying at 3 shows that
    // frame was dropped.
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(run.stop());
    EXPECT_EQ(screen.count(), 3u);
}

TEST(Model, OutputFailures) {
    auto m = NewModel(fixedSize());
    Screen entry;
    entry.failFrom = 0;
    base::Context ctx;
    // A failing entry write makes Run return that error at once, with no exit write because the
    // screen was never entered.
    base::Error err = m->Run(ctx, entry.output());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "write: input/output error");
    EXPECT_EQ(entry.count(), 1u) << "nothing to restore after a failed start";

    m->Restore();
    EXPECT_EQ(entry.count(), 1u);

    Screen frame;
    frame.failFrom = 1;  // the enter sequence passes, the first frame fails
    // The context was never cancelled, so it serves again; Run returns on the frame error but
    // still attempts the exit write, which fails as well.
    err = m->Run(ctx, frame.output());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "write: input/output error");
    auto w = frame.all();
    ASSERT_EQ(w.size(), 3u) << "enter, failed frame, the attempt to leave the alternate screen";
    EXPECT_EQ(w[0], kEnter);
    EXPECT_EQ(w[2], "<failed>");
}

TEST(Model, ABurstOfEventsGivesOneExtraFrame) {
    auto m = NewModel(fixedSize());
    Screen screen;
    Running run(*m, screen.output());
    ASSERT_TRUE(screen.waitFor(2));
    auto start = std::chrono::steady_clock::now();
    // Spread over 40 ms, as from busy traffic, so that an uncoalesced loop would draw many frames.
    for (int i = 1; i <= 1000; ++i) {
        m->HandleEvent(requestEvent(i));
        if (i % 100 == 0) std::this_thread::sleep_for(4ms);
    }
    auto burst = std::chrono::steady_clock::now() - start;
    // The second frame waits out the 100 ms gap; the tick comes a second after Run started.
    std::this_thread::sleep_for(400ms);
    auto w = screen.all();
    // The one-frame count holds only if the burst fits inside the coalescing gap; on a slow
    // machine that check is skipped, while the last frame must still show /r1000.
    if (burst < 50ms) {
        EXPECT_EQ(w.size(), 3u) << "enter, first frame, one frame for the whole burst";
    }
    ASSERT_GE(w.size(), 3u);
    // The frame lists only the ten newest requests, /r991 to /r1000, so /r990 must be absent; the
    // trailing blank keeps each match to a whole path.
    EXPECT_NE(w.back().find("/r1000 "), std::string::npos) << "that frame shows the newest request";
    EXPECT_EQ(w.back().find("/r990 "), std::string::npos);
}

TEST(Model, RedrawsEverySecondWithoutChanges) {
    int frames = 0;
    ModelOptions o = fixedSize();
    std::mutex mu;
    o.Status = [&] {
        std::lock_guard lk(mu);
        agent::Status st;
        st.ConnsTotal = ++frames;  // changes behind the model's back, as the agent's counters do
        return st;
    };
    auto m = NewModel(o);
    Screen screen;
    Running run(*m, screen.output());
    // The third write can only come from the once-a-second tick, since no event is sent.
    ASSERT_TRUE(screen.waitFor(3, 3s)) << "a second frame without any event";
    // Status is called once per frame, so the tick frame shows ConnsTotal 2 in the values row,
    // which starts after the 19-column label width.
    EXPECT_NE(screen.all()[2].find(std::string(19, ' ') + "2 "), std::string::npos);
}
