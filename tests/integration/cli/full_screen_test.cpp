// The full-screen status view on a real terminal: the program runs on a
// pseudo-terminal against an in-process halvarin-server and a local web app,
// and must leave the terminal as it found it however the run ends.

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "integration/cli/program_run.h"

namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";

// The program on a pseudo-terminal of its own (it is the session leader, so
// Ctrl+C typed on the terminal reaches it as the line discipline sends it).
struct PtyProgram {
    pid_t pid = -1;
    int master = -1;
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    std::string out;

    PtyProgram(std::vector<std::string> args, std::vector<std::string> env, unsigned short cols, unsigned short rows) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        struct winsize ws {};
        ws.ws_col = cols;
        ws.ws_row = rows;
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            // The in-process server's sockets must not live on in the program.
            close_range(3, ~0U, 0);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (pid < 0) return;
        reader = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // EIO once the program and its terminal are gone
                std::lock_guard lk(mu);
                out.append(buf, static_cast<std::size_t>(n));
                cv.notify_all();
            }
        });
    }
    ~PtyProgram() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        if (master >= 0) close(master);
    }
    std::string text() {
        std::lock_guard lk(mu);
        return out;
    }
    std::size_t size() {
        std::lock_guard lk(mu);
        return out.size();
    }
    // Waits until needle appears at or after offset `from`.
    bool waitFor(std::string_view needle, std::size_t from = 0, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return out.size() > from && out.find(needle, from) != std::string::npos; });
    }
    void type(std::string_view keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
    void resize(unsigned short cols, unsigned short rows) {
        struct winsize ws {};
        ws.ws_col = cols;
        ws.ws_row = rows;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    }
    tcflag_t localFlags() {
        termios t{};
        EXPECT_EQ(tcgetattr(master, &t), 0);
        return t.c_lflag;
    }
    // The exit status, or -1 when the program did not end within the limit.
    int wait(std::chrono::milliseconds limit = 15s) {
        int status = waitExit(pid, limit);
        // Ended: the reader has seen everything once the terminal reports its end.
        if (status >= 0 && reader.joinable()) reader.join();
        return status;
    }
};

// What the terminal shows after the program has left the alternate screen.
std::string afterScreen(const std::string& out) {
    std::size_t at = out.rfind(kLeave);
    return at == std::string::npos ? "<never left the alternate screen>" : out.substr(at + kLeave.size());
}

class FullScreen : public ProgramRun {
protected:
    std::unique_ptr<PtyProgram> start(const std::string& token, std::vector<std::string> extraEnv = {}) {
        std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                        "TERM=xterm-256color", "HOME=" + dir.string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return std::make_unique<PtyProgram>(
            std::vector<std::string>{HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server",
                                     tunnelURL, "--authtoken", token, "--web-addr", "false"},
            env, 100, 30);
    }
};

}  // namespace

TEST_F(FullScreen, FollowsTheRunAndCtrlCLeavesTheTerminalAsItWas) {
    auto p = start(kToken);
    ASSERT_GT(p->pid, 0);
    tcflag_t before = p->localFlags();
    ASSERT_TRUE(p->waitFor("Session Status     \x1b[32monline\x1b[0m")) << p->text();
    EXPECT_TRUE(p->text().starts_with(kEnter)) << "the screen opens on the alternate screen";
    std::string pub = "http://web.localhost:" + std::to_string(publicPort);
    for (const std::string& want : std::vector<std::string>{"Account            dev@localhost (Plan: Self-hosted)", "Version            0.2.1",
                             "Web Interface      \x1b[90mdisabled\x1b[0m",
                             "Forwarding         " + pub + " -> http://localhost:" + std::to_string(appPort)}) {
        EXPECT_TRUE(p->waitFor(want)) << want << "\n" << p->text();
    }
    // 100 columns keep the last one free: the title is 99 wide.
    EXPECT_NE(p->text().find("halvarin\x1b[0m" + std::string(75, ' ') + "\x1b[90m(Ctrl+C to quit)"), std::string::npos);

    std::size_t mark = p->size();
    EXPECT_EQ(curl(pub + "/"), "hello from the local app\n");
    EXPECT_EQ(curl(pub + "/nothing-here").empty(), false);
    // Method column 4+1, path column 26.
    EXPECT_TRUE(p->waitFor("GET  /nothing-here" + std::string(13, ' ') + "\x1b[33m404 Not Found", mark))
        << p->text().substr(mark);
    EXPECT_TRUE(p->waitFor("GET  /" + std::string(25, ' ') + "\x1b[32m200 OK", mark));
    EXPECT_TRUE(p->waitFor(std::string(19, ' ') + "2       0", mark)) << "two connections counted";

    // A new size repaints from a cleared screen within a second, fitted to 60 columns.
    mark = p->size();
    p->resize(60, 12);
    EXPECT_TRUE(p->waitFor("\x1b[2J\x1b[H\x1b[1m\x1b[36mhalvarin\x1b[0m" + std::string(35, ' '), mark, 3s));

    p->type("\x03");  // Ctrl+C on the terminal
    EXPECT_EQ(p->wait(), 0);
    std::string out = p->text();
    EXPECT_EQ(afterScreen(out), "Tunnels closed. Goodbye!\r\n");
    EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l")) << "cursor shown again";
    EXPECT_EQ(p->localFlags(), before);
    EXPECT_TRUE(p->localFlags() & ECHO);
}

TEST_F(FullScreen, ServerRestartShowsReconnectingThenOnline) {
    auto p = start(kToken, {"NO_COLOR=1"});
    // "online" is shown as soon as the session is up, before the tunnel is;
    // only a tunnel that was up gets the reason once the session is lost.
    std::string forwarding = "Forwarding         http://web.localhost:" + std::to_string(publicPort) + " -> ";
    ASSERT_TRUE(p->waitFor(forwarding)) << p->text();
    ASSERT_NE(p->text().find("Session Status     online"), std::string::npos) << p->text();
    EXPECT_EQ(p->text().find("\x1b[3"), std::string::npos) << "NO_COLOR: no colours, but the screen is still used";
    std::size_t mark = p->size();
    srv->stop();
    ASSERT_TRUE(p->waitFor("Session Status     reconnecting (", mark)) << p->text().substr(mark);
    EXPECT_TRUE(p->waitFor(" (disconnected", mark)) << "the tunnel's reason, cut to the width";
    mark = p->size();
    auto again = srv->start();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(p->waitFor("Session Status     online", mark, 40s)) << p->text().substr(mark);
    kill(p->pid, SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(afterScreen(p->text()), "Tunnels closed. Goodbye!\r\n");
}

TEST_F(FullScreen, SecondSignalRestoresTheTerminalBeforeTheForcedExit) {
    auto p = start(kToken);
    ASSERT_TRUE(p->waitFor("\x1b[32monline")) << p->text();
    // Ctrl+C and a second signal while the program is stopped: it sees both during its shutdown.
    ASSERT_TRUE(stopAll(p->pid));
    p->type("\x03");
    ASSERT_TRUE(waitPending(p->pid, SIGINT)) << "the terminal never sent SIGINT";
    kill(p->pid, SIGTERM);
    kill(p->pid, SIGCONT);
    EXPECT_EQ(p->wait(), 130);
    std::string out = p->text();
    EXPECT_EQ(afterScreen(out), "Forced exit.\r\n");
    EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l"));
    EXPECT_TRUE(p->localFlags() & ECHO);
}

TEST_F(FullScreen, FatalErrorIsPrintedOnTheRestoredTerminal) {
    auto p = start("hvat_refused_by_the_server");
    EXPECT_EQ(p->wait(20s), 1);
    std::string out = p->text();
    EXPECT_TRUE(out.starts_with(kEnter));
    EXPECT_TRUE(afterScreen(out).starts_with(
        "\x1b[1;31mError: authentication failed: the authtoken is invalid or has been revoked\x1b[0m\r\nCheck your "
        "authtoken at "))
        << out;
    EXPECT_TRUE(p->localFlags() & ECHO);
}
