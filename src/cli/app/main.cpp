// The halvarin program.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/signals.h"
#include "termui/terminal.h"

int main(int argc, char** argv) {
    using namespace halvarin;
    // root outlives the block, so the signal watcher and Cli are destroyed before the final flush.
    base::Context root;
    int status;
    {
        cli::SignalWatcher signals(root);
        cli::Cli c;
        c.isTerminal = [&c](std::FILE* f) { return c.isTerminalWriter(f); };
        c.stdinIsTerminal = [] { return termui::IsTerminal(stdin); };
        // _Exit skips destructors and atexit handlers, so both streams are flushed here first.
        c.exit = [](int code) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        };
        c.onLaterSignal = [&signals](std::function<void(int)> fn) { signals.onLaterSignal(std::move(fn)); };
        std::vector<std::string> args(argv + 1, argv + argc);
        status = c.execute(root, args);
    }
    std::fflush(stdout);
    return status;
}
