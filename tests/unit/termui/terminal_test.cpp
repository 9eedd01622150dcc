#include "termui/terminal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using halvarin::termui::EnableVT;
using halvarin::termui::IsTerminal;
using halvarin::termui::Sanitize;

TEST(Sanitize, ReplacesWhatCouldActOnATerminal) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a\tb\nc", "a b c"},
        {"\x1b[2J", "?[2J"},
        {"\xE2\x80\xAE" "abc", "?abc"},              // U+202E right-to-left override
        {"\xE2\x81\xA6x\xE2\x81\xA9", "?x?"},        // isolates U+2066 / U+2069
        {"\xFF", "\xEF\xBF\xBD"},                    // invalid byte -> U+FFFD
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},            // a real U+FFFD stays
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\x7f\xC2\x85\xC2\x9f", "???"},             // DEL and C1 controls
        {"a\rb\x01", "a b?"},
        {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong/truncated: one replacement per byte
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << "input: " << c.in;
}

TEST(Terminal, FilesAndPipesAreNoTerminals) {
    EXPECT_FALSE(IsTerminal(nullptr));
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(IsTerminal(f));
    auto [restore, ok] = EnableVT(f);
    EXPECT_FALSE(ok);
    restore();
    std::fclose(f);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* p = fdopen(fds[1], "w");
    EXPECT_FALSE(IsTerminal(p));
    std::fclose(p);
    close(fds[0]);
}

TEST(Terminal, PseudoTerminalIsATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals here";
    std::FILE* slave = std::fopen(ptsname(master), "w");
    ASSERT_NE(slave, nullptr);
    EXPECT_TRUE(IsTerminal(slave));
    EXPECT_TRUE(EnableVT(slave).second);
    std::fclose(slave);
    close(master);
}
