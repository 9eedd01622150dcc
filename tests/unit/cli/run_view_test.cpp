// Which status view a run gets.

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "cli/cli.h"
#include "cli/run.h"

using namespace halvarin;

// Full screen needs a terminal on standard output and TERM other than "dumb". Logs must not go to
// standard output, nor to a standard error that is the terminal. NO_COLOR does not turn it off.
TEST(RunView, FullScreenOnlyOnATerminalThatTakesIt) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Only the slave side is wrapped for output; the master stays open so the slave remains a
    // terminal.
    std::FILE* tty = fdopen(slave, "w");
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(tty && file);

    struct Case {
        const char* what;
        std::FILE* out;
        std::FILE* err;
        std::string dest;
        std::map<std::string, std::string> env;
        bool want;
    } cases[] = {
        {"standard output is a terminal", tty, file, "none", {{"TERM", "xterm"}}, true},
        {"standard error is a terminal too", tty, tty, "none", {{"TERM", "xterm"}}, true},
        {"NO_COLOR only takes the colours", tty, file, "none", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true},
        {"logs to a file", tty, tty, "/tmp/agent.log", {{"TERM", "xterm"}}, true},
        {"logs to a redirected standard error", tty, file, "stderr", {{"TERM", "xterm"}}, true},
        {"logs on the terminal's standard error", tty, tty, "stderr", {{"TERM", "xterm"}}, false},
        {"logs own standard output", tty, file, "stdout", {{"TERM", "xterm"}}, false},
        {"standard output redirected", file, tty, "none", {{"TERM", "xterm"}}, false},
        {"a dumb terminal", tty, file, "none", {{"TERM", "dumb"}}, false},
    };
    for (const auto& c : cases) {
        cli::Cli cl;
        cl.stdout_ = c.out;
        cl.stderr_ = c.err;
        // The environment is replaced with a lookup in the case's map; a missing key reads as an
        // empty string.
        cl.getenv = [env = c.env](const std::string& k) {
            auto it = env.find(k);
            return it == env.end() ? std::string() : it->second;
        };
        cli::runConfig rc;
        rc.Log.Dest = c.dest;
        EXPECT_EQ(cl.useFullScreen(rc), c.want) << c.what;
    }
    std::fclose(tty);
    std::fclose(file);
    // The master is closed last, after the slave's stream has been closed.
    close(master);
}
