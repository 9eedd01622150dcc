#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "termui/device.h"
#include "termui/text.h"

using namespace halvarin::termui;
using namespace std::chrono_literals;
namespace tu = halvarin::termui;

TEST(Text, RuneWidth) {
    EXPECT_EQ(runeWidth(U'a'), 1);
    EXPECT_EQ(runeWidth(U'\u4E2D'), 2);   // CJK ideograph
    EXPECT_EQ(runeWidth(U'\u0301'), 0);   // combining acute
    EXPECT_EQ(runeWidth(U'\u00AD'), 1);   // soft hyphen, below U+0300
    EXPECT_EQ(runeWidth(U'\u200B'), 0);   // format character
    EXPECT_EQ(runeWidth(0x1F600), 2);     // emoji
    EXPECT_EQ(runeWidth(0x3FFFD), 2);     // last wide range
    EXPECT_EQ(runeWidth(0x3FFFE), 1);
    EXPECT_EQ(runeWidth(0), 0);
    EXPECT_EQ(textWidth("a\xE4\xB8\xAD\xFF"), 4);  // invalid byte counts as one
}

TEST(Text, FittingToColumns) {
    EXPECT_EQ(tu::truncate("abcdef", 4), "abc\u2026");
    EXPECT_EQ(tu::truncate("abcdef", 1), "\u2026");
    EXPECT_EQ(tu::truncate("abc", 3), "abc");
    EXPECT_EQ(tu::truncate("abc", 0), "");
    EXPECT_EQ(tu::truncate("\u4E2D\u4E2D\u4E2D", 4), "\u4E2D\u2026");  // never exceeds the width
    EXPECT_EQ(padRight("\u4E2Da", 5), "\u4E2Da  ");
    EXPECT_EQ(padRight("abcdef", 3), "abcdef");
    EXPECT_EQ(cutWidth("\u4E2Dx", 1), "\u4E2D");

    using L = std::vector<std::string>;
    EXPECT_EQ(wrap("the quick brown fox", 9, 2), (L{"the quick", "brown fox"}));
    EXPECT_EQ(wrap("the quick brown fox jumps", 9, 2), (L{"the quick", "brown fo\u2026"}));
    EXPECT_EQ(wrap("abcdefghij", 4, 5), (L{"abcd", "efgh", "ij"}));
    EXPECT_EQ(wrap("", 10, 3), L{});
    EXPECT_EQ(wrap("a b", 0, 3), L{});
    EXPECT_EQ(wrap("one two three", 20, 1), (L{"one two three"}));
    EXPECT_EQ(wrap("one two three", 7, 1), (L{"one tw\u2026"}));
}

TEST(Text, Formats) {
    EXPECT_EQ(StatusText(0), "-");
    EXPECT_EQ(StatusText(200), "200 OK");
    EXPECT_EQ(StatusText(502), "502 Bad Gateway");
    EXPECT_EQ(StatusText(299), "299");
    struct D {
        std::chrono::nanoseconds d;
        std::string want;
    };
    for (auto c : {D{-5ms, "0ms"}, D{3400us, "3.4ms"}, D{10ms, "10ms"}, D{999900us, "999ms"}, D{1s, "1.00s"},
                   D{1500ms, "1.50s"}, D{60s, "1m0s"}, D{61400ms, "1m1s"}, D{2h, "2h0m0s"}}) {
        EXPECT_EQ(FormatDuration(c.d), c.want);
    }
    for (auto c : {D{0ns, "-"}, D{500us, "<1ms"}, D{1ms, "1ms"}, D{1600us, "2ms"}, D{10s, "10.0s"},
                   D{12345ms, "12.3s"}}) {
        EXPECT_EQ(FormatLatency(c.d), c.want);
    }
}

TEST(Device, EnvironmentSizes) {
    std::map<std::string, std::string> env;
    auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
    for (const char* bad : {"0", "-3", "10001", "abc", ""}) {
        env["X"] = bad;
        EXPECT_EQ(envInt("X", get), 0) << bad;
    }
    env["X"] = " 42 ";
    EXPECT_EQ(envInt("X", get), 42);
    env.clear();
    EXPECT_EQ(envSize(get), std::make_pair(80, 0));
    env["COLUMNS"] = "120";
    env["LINES"] = "40";
    EXPECT_EQ(envSize(get), std::make_pair(120, 40));
}

namespace {
halvarin::base::Result<std::string> lineFrom(const std::string& input, int max) {
    int fds[2];
    if (pipe(fds) != 0) return halvarin::base::fail("pipe");
    if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return halvarin::base::fail("w");
    close(fds[1]);
    auto r = readLine(fds[0], max);
    close(fds[0]);
    return r;
}
}  // namespace

TEST(Device, ReadLineLimits) {
    EXPECT_EQ(lineFrom("abcd\n", 4).value(), "abcd");
    auto tooLong = lineFrom("abcde\n", 4);
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().is(ErrInputTooLong));
    EXPECT_EQ(lineFrom("line\r\n", 0).value(), "line");
    EXPECT_EQ(lineFrom("no newline", 100).value(), "no newline");
    EXPECT_EQ(lineFrom("", 100).value(), "");
    EXPECT_EQ(lineFrom("first\nsecond\n", 100).value(), "first");
}

TEST(Device, ReadSecretNeedsATerminal) {
    std::FILE* f = std::tmpfile();
    halvarin::base::Context ctx;
    auto r = ReadSecret(ctx, f, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNotTerminal));
    std::fclose(f);
}
