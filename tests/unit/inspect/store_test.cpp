// The capture store: ring and budget eviction, events, body views and the
// small formatting helpers.

#include <gtest/gtest.h>

#include <zlib.h>

#include <deque>

#include "inspect/internal.h"
#include "unit/inspect/helpers.h"

namespace halvarin::inspect {
namespace {

// A subscriber with the stream's bounded queue.
struct queueSub final : subscriber {
    // The queue holds at most kSubscriberQueue messages. offer returns false when it is full and
    // leaves the message out.
    std::deque<std::string> q;
    bool offer(const std::string& m) override {
        if (q.size() >= kSubscriberQueue) return false;
        q.push_back(m);
        return true;
    }
};

// The fixture subscribes before any entry is added, so every event the store sends is queued.
// stored and count take mu because byID and the ring are read under that lock.
struct Store {
    std::unique_ptr<Inspector> ins;
    std::shared_ptr<queueSub> sub = std::make_shared<queueSub>();
    explicit Store(int maxRequests = 0, std::int64_t maxBody = 0) {
        ins = Inspector::New("", maxRequests, maxBody, {}, {});
        impl().events.subscribe(sub);
    }
    Inspector::Impl& impl() { return ins->impl(); }
    // Body sizes are chosen per call, so tests can drive the memory budget with large request and
    // response bodies.
    entryPtr make(std::size_t reqBytes = 0, std::size_t respBytes = 0) {
        auto e = std::make_shared<entry>();
        e->id = impl().newID();
        e->method = "GET";
        e->uri = "/";
        e->reqBody.data.assign(reqBytes, 'q');
        e->respBody.data.assign(respBytes, 'r');
        return e;
    }
    // The queue is emptied on each read, so every check sees only the events since the last call.
    std::vector<std::string> events() {
        std::vector<std::string> out(sub->q.begin(), sub->q.end());
        sub->q.clear();
        return out;
    }
    bool stored(const entryPtr& e) {
        std::lock_guard lk(impl().mu);
        return impl().byID.contains(e->id);
    }
    int count() {
        std::lock_guard lk(impl().mu);
        return impl().ring_.n;
    }
};

TEST(Store, IdsAreTenBase32Characters) {
    Store s;
    auto id = s.impl().newID();
    ASSERT_EQ(id.size(), 10u);
    // The ten characters come from the base32 alphabet: lower-case letters and the digits 2 to 7.
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
}

// With the default limit of 200, the 201st add evicts the first entry. The list runs newest first,
// from all[200] down to all[1]. Updating an evicted entry still changes the shared object but
// sends no event. Updating a stored one sends an update event for its id.
TEST(Store, TheEntryAfterTheLimitEvictsTheFirstAndItsUpdatesAreSilent) {
    Store s;
    std::vector<entryPtr> all;
    for (int k = 0; k < 201; ++k) {
        all.push_back(s.make());
        s.impl().add(all.back());
    }
    EXPECT_EQ(s.count(), 200);
    EXPECT_FALSE(s.stored(all[0]));
    EXPECT_TRUE(s.stored(all[1]));
    EXPECT_TRUE(s.stored(all[200]));
    {
        std::lock_guard lk(s.impl().mu);
        auto list = s.impl().listLocked();
        EXPECT_EQ(list.front(), all[200]);
        EXPECT_EQ(list.back(), all[1]);
    }
    s.events();
    s.impl().update(all[0], [](entry& e) { e.status = 204; });
    EXPECT_EQ(all[0]->status, 204) << "the running exchange keeps a consistent record";
    EXPECT_TRUE(s.events().empty());
    s.impl().update(all[5], [](entry& e) { e.status = 201; });
    auto ev = s.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].starts_with("event: update\ndata: {\"id\":\"" + all[5]->id + "\""));
}

// 256 MiB / 2 MiB would be 128. The per-entry overhead pushes the 128th over the budget, so 127
// remain.
TEST(Store, TheBudgetEvictsTheOldestButNeverTheNewest) {
    Store s;
    for (int k = 0; k < 140; ++k) s.impl().add(s.make(1 << 20, 1 << 20));
    // Each entry is estimated at just over 2 MiB: 127 fit under 256 MiB.
    EXPECT_EQ(s.count(), 127);
    {
        std::lock_guard lk(s.impl().mu);
        EXPECT_LE(s.impl().ring_.bytes, kMemBudget);
    }

    // The body limit of 200 MiB lets a single 300 MiB entry be added whole. It exceeds the budget
    // by itself, yet the older entry is evicted and the new one is kept.
    Store big(0, 200LL << 20);
    auto e = big.make(150 << 20, 150 << 20);
    big.impl().add(big.make());
    big.impl().add(e);
    EXPECT_EQ(big.count(), 1);
    EXPECT_TRUE(big.stored(e));
}

// Growing the oldest entry to 200 MiB beside a 100 MiB entry passes the 256 MiB budget. The oldest
// is dropped, the newer one is kept, and no event is sent for either.
TEST(Store, AnUpdateThatPushesTheOldestOverTheBudgetEvictsItWithoutAnEvent) {
    Store s(0, 200LL << 20);
    auto oldest = s.make();
    auto newer = s.make(100 << 20);
    s.impl().add(oldest);
    s.impl().add(newer);
    s.events();
    s.impl().update(oldest, [](entry& e) { e.respBody.data.assign(200 << 20, 'x'); });
    EXPECT_FALSE(s.stored(oldest));
    EXPECT_TRUE(s.stored(newer));
    EXPECT_TRUE(s.events().empty());
}

// Clearing sends one "clear" event with empty data. A later update to a cleared, still-open entry
// sends nothing and stores nothing.
TEST(Store, ClearForgetsEverythingAndLaterUpdatesAreSilent) {
    Store s;
    auto open = s.make();
    open->open = true;
    s.impl().add(open);
    s.events();
    s.impl().clearAll();
    EXPECT_EQ(s.events(), std::vector<std::string>{"event: clear\ndata: {}\n\n"});
    s.impl().update(open, [](entry& e) { e.open = false; });
    EXPECT_TRUE(s.events().empty());
    EXPECT_EQ(s.count(), 0);
}

TEST(Store, ASubscriberThatStopsReadingLosesMessagesAndIsFlagged) {
    Store s;
    // 70 adds with nobody reading overflow the queue. The queue stays at its bound, and the
    // subscriber's dropped flag is set.
    for (int k = 0; k < 70; ++k) s.impl().add(s.make());
    EXPECT_EQ(s.sub->q.size(), kSubscriberQueue);
    EXPECT_TRUE(s.sub->dropped.load());
}

TEST(Store, SummaryJSONHasTheListKeysAndEscapesMarkup) {
    Store s;
    auto e = s.make();
    e->uri = "/a?x=<b>&y";
    e->status = 404;
    e->duration = std::chrono::microseconds(1500);
    e->respHeader.add("Content-Type", "text/html");
    e->replayable = true;
    auto j = summaryJSON(s.impl().summary(*e));
    EXPECT_NE(j.find("\"url\":\"/a?x=\\u003cb\\u003e\\u0026y\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"status\":404,\"status_text\":\"Not Found\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"duration_ms\":1.5,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"content_type\":\"text/html\",\"replayable\":true}"), std::string::npos) << j;
    EXPECT_EQ(j.find("replay_of"), std::string::npos);
    EXPECT_EQ(j.find("hijacked"), std::string::npos);
}

TEST(Store, BodyViews) {
    Store s;
    auto& i = s.impl();
    std::string text(300000, 'a');
    httpd::Header gz;
    // The blanks around " gzip " must not stop the encoding from being recognised.
    gz.add("Content-Encoding", " gzip ");
    gz.add("Content-Type", "text/plain");

    auto full = i.bodyView(capturedBody{inspecttest::gzip(text), 0, false, true}, gz, false);
    EXPECT_TRUE(full.Decoded);
    EXPECT_EQ(full.Kind, "text");
    EXPECT_EQ(full.Encoding, "gzip");
    EXPECT_EQ(full.DisplaySize, 300000);
    EXPECT_TRUE(full.DecodeError.empty());

    // A compressed body cut by the capture limit.
    std::string noisy;
    // A letter sequence that keeps changing compresses poorly. Half of the compressed stream
    // therefore still holds decodable text, shown with a "partially decoded" note.
    for (unsigned k = 0; k < 400000; ++k) noisy += static_cast<char>('a' + (k * 7919u % 26u));
    auto packed = inspecttest::gzip(noisy);
    auto cut = i.bodyView(capturedBody{packed.substr(0, packed.size() / 2), 0, true, false}, gz, false);
    EXPECT_TRUE(cut.Decoded);
    EXPECT_TRUE(cut.DecodeError.starts_with("partially decoded: ")) << cut.DecodeError;
    EXPECT_EQ(cut.Kind, "text");

    // A bomb is shown up to the limit.
    auto bomb = i.bodyView(capturedBody{inspecttest::gzip(std::string(3 << 20, 'z')), 0, false, true}, gz, false);
    EXPECT_EQ(bomb.DisplaySize, 1 << 20);
    EXPECT_EQ(bomb.DecodeError, "decoded body exceeds 1 MiB; showing the beginning");

    // When gzip decoding fails, the view is marked not decoded and shows the captured bytes as
    // text.
    auto raw = i.bodyView(capturedBody{"not gzip at all", 15, false, true}, gz, false);
    EXPECT_FALSE(raw.Decoded);
    EXPECT_TRUE(raw.DecodeError.starts_with("could not decode gzip body: ")) << raw.DecodeError;
    EXPECT_EQ(raw.Text, "not gzip at all");

    // One NUL byte makes the body binary despite its text/plain type. The preview covers 2048
    // bytes, which is ceil(2048 / 3) * 4 = 2732 base64 characters.
    std::string zero = std::string(5000, 'b');
    zero[10] = '\0';
    httpd::Header plain;
    plain.add("Content-Type", "text/plain");
    auto bin = i.bodyView(capturedBody{zero, 5000, false, true}, plain, false);
    EXPECT_EQ(bin.Kind, "binary");
    EXPECT_EQ(bin.PreviewBase64.size(), 2732u);  // 2048 bytes
    EXPECT_EQ(bin.ContentType, "text/plain");

    // A default-built body is reported as "empty".
    EXPECT_EQ(i.bodyView(capturedBody{}, plain, false).Kind, "empty");
}

// Valid UTF-8 is returned whole. When partial is true, a character cut at the very end is dropped,
// but without it the same text is refused. An invalid byte or a NUL is always refused, and so is a
// result that would be empty, as in the cut emoji alone.
TEST(Store, Textual) {
    std::string euro = "price: 5 \xE2\x82\xAC";
    std::string cutEuro = euro.substr(0, euro.size() - 1);
    struct Case {
        std::string in;
        bool partial;
        std::optional<std::string> want;
    } cases[] = {
        {euro, false, euro},
        {cutEuro, true, "price: 5 "},
        {cutEuro, false, std::nullopt},
        {"a\xFF" "b", true, std::nullopt},
        {std::string("a\0b", 3), false, std::nullopt},
        {"\xF0\x9F\x98", true, std::nullopt},  // nothing left before the cut character
        {"ok\xF0\x9F\x98", true, "ok"},
    };
    for (const auto& c : cases) {
        auto got = textual(c.in, c.partial);
        if (!c.want) {
            EXPECT_FALSE(got) << c.in;
        } else {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(std::string(*got), *c.want);
        }
    }
}

TEST(Store, HumanBytesAndBase64) {
    // Below 1024 the count stays in bytes, negatives included. From 1024 up it is divided by 1024
    // per step and trailing zeros are dropped: 1536 gives 1.5 KiB.
    std::pair<std::int64_t, const char*> cases[] = {{-3, "-3 B"},          {512, "512 B"},   {1023, "1023 B"},
                                                    {1024, "1 KiB"},       {1536, "1.5 KiB"}, {1048576, "1 MiB"},
                                                    {268435456, "256 MiB"}, {1LL << 40, "1 TiB"}};
    for (auto [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(encodeBase64("f"), "Zg==");
    EXPECT_EQ(encodeBase64("fo"), "Zm8=");
    EXPECT_EQ(encodeBase64("foobar"), "Zm9vYmFy");
}

TEST(Store, MemoryEstimate) {
    entry e;
    e.id = "abcdefghij";
    e.method = "GET";
    e.reqBody.data = "12345";
    e.reqHeader.add("Accept", "a");
    e.reqHeader.add("accept", "bb");
    // 1024 + 5 bytes + 13 bytes of strings + Accept (6 + 48) + values (1 + 16, 2 + 16)
    EXPECT_EQ(memSize(e), 1024 + 5 + 13 + 54 + 17 + 18);
}

}  // namespace
}  // namespace halvarin::inspect
