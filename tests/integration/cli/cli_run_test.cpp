// The halvarin program as a user runs it: against an in-process
// halvarin-server, with a real local web app, curl and signals.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "integration/cli/program_run.h"

extern char** environ;

using namespace halvarin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ProgramRun, HTTPTunnelServesTheLocalAppAndStopsOnCtrlC) {
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                 "--authtoken", kToken, "--web-addr", "false"},
                dir, "agent", env());
    // "Forwarding " in stdout marks the tunnel as up, so the public request below is sent only
    // once it can be routed; on failure both output files are shown.
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
    // This is the visitor side: the in-process server's public HTTP port, with the tunnel chosen
    // by the host name web.localhost.
    std::string page = curl("http://web.localhost:" + std::to_string(publicPort) + "/");
    EXPECT_EQ(page, "hello from the local app\n");
    // The request line is printed after the answer goes out, so it is awaited rather than read at
    // once.
    ASSERT_TRUE(agent.waitForOutput("GET / 200 OK"));
    // A single SIGINT, as from one Ctrl+C, asks for an orderly shutdown, which must end with
    // status 0.
    kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    std::string out = readFile(agent.out);
    // Each piece is searched for anywhere in stdout, so their order is not checked, only that all
    // of them appear.
    for (const char* want : {"Web Interface disabled", "Connecting to " , "Session online as ", "(Plan: ",
                             "Forwarding http://web.localhost:", " -> http://localhost:",
                             "Shutting down... (press Ctrl+C again to quit immediately)", "Tunnels closed. Goodbye!\n"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    // With stdout in a file and NO_COLOR set by env(), not one escape character may appear: no
    // colours and no full-screen view.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(ProgramRun, SecondSignalForcesTheExit) {
    // Two signals back to back, as from a double Ctrl+C: stopped, the process collects both, so the
    // second is seen while the run is still shutting down.
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--server", tunnelURL, "--authtoken", kToken}, dir,
                "agent", env());
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.err);
    // stopAll waits until every thread has stopped, so neither signal can be taken by a running
    // thread before the other is queued.
    ASSERT_TRUE(stopAll(agent.pid));
    kill(agent.pid, SIGINT);
    kill(agent.pid, SIGTERM);
    // On resuming, SIGINT and SIGTERM are both pending, so the program handles them as a first and
    // a second signal within one shutdown.
    kill(agent.pid, SIGCONT);
    // 130 is 128 plus SIGINT's number 2; waitExit gives this value both for an exit with status
    // 130 and for a death by SIGINT.
    EXPECT_EQ(agent.wait(), 130);
    // stderr must hold this line and nothing else.
    EXPECT_EQ(readFile(agent.err), "Forced exit.\n");
}

TEST_F(ProgramRun, StartRunsNamedTunnelsTaggedByName) {
    // env() points XDG_CONFIG_HOME at dir/config, so the program finds halvarin.yml here without
    // any flag.
    fs::create_directories(dir / "config" / "halvarin");
    // Two named tunnels share the local app: "web" over HTTP with its subdomain and "raw" over
    // TCP; the server and the token also come from this file.
    std::ofstream(dir / "config" / "halvarin" / "halvarin.yml")
        << "authtoken: " << kToken << "\nserver_url: " << tunnelURL << "\ntunnels:\n  web:\n    proto: http\n    addr: "
        << appPort << "\n    subdomain: web\n  raw:\n    proto: tcp\n    addr: " << appPort << "\n";
    Child agent({HALVARIN_BINARY, "start", "web", "raw"}, dir, "agent", env());
    // Output lines are tagged with their tunnel's name in brackets, and the tags of both tunnels
    // must show up.
    ASSERT_TRUE(agent.waitForOutput("[raw]")) << readFile(agent.out) << readFile(agent.err);
    ASSERT_TRUE(agent.waitForOutput("[web]"));
    EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
    ASSERT_TRUE(agent.waitForOutput("GET / 200 OK "));
    // The request log line ends with the tag, which ties the request to the "web" tunnel.
    EXPECT_TRUE(agent.waitForOutput(" [web]\n"));
    // SIGTERM ends the run the way SIGINT does: status 0 and the farewell.
    kill(agent.pid, SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(readFile(agent.out).find("Tunnels closed. Goodbye!"), std::string::npos);
}

// This token is not in the server's Options::authtokens, so the session is refused and the program
// ends on its own, with no signal sent.
TEST_F(ProgramRun, RefusedAuthtokenEndsWithTheHint) {
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--server", tunnelURL, "--authtoken",
                 "hvat_not_accepted"},
                dir, "agent", env());
    EXPECT_EQ(agent.wait(20s), 1);
    std::string err = readFile(agent.err);
    // The hint names the dashboard on the server's listen port, read from srv->addresses(), so the
    // whole of stderr can be compared exactly.
    EXPECT_EQ(err, "Error: authentication failed: the authtoken is invalid or has been revoked\nCheck your authtoken at "
                   "http://127.0.0.1:" + std::to_string(srv->addresses().listen.port) +
                   "/dashboard/authtokens, then run: halvarin config add-authtoken <TOKEN>\n")
        << err;
}

TEST_F(ProgramRun, InspectorMovesToAFreePortOrStaysAwayWhileTunnelsWork) {
    namespace asio = boost::asio;
    asio::io_context io;
    // Port 0 makes the system pick a free loopback port; keeping the acceptor open holds it bound,
    // so the inspector finds it busy.
    asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string requested = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
    {
        // --log sends the program's log to its own file, apart from the status text on stdout.
        Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                     "--authtoken", kToken, "--web-addr", requested, "--log", (dir / "agent.log").string()},
                    dir, "moved", env());
        ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
        std::string log = readFile(dir / "agent.log");
        // The log line names the requested address and, after "addr=", the one used in its place
        // up to the end of the line.
        auto at = log.find("msg=\"request inspector port busy; using the next free port\" requested=" + requested + " addr=");
        ASSERT_NE(at, std::string::npos) << log;
        auto addrStart = log.find("addr=", at) + 5;
        std::string addr = log.substr(addrStart, log.find('\n', addrStart) - addrStart);
        // The status view must advertise the same moved address.
        EXPECT_NE(readFile(agent.out).find("Web Interface http://" + addr + "\n"), std::string::npos);
        EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
        // The visitor may have the whole answer a moment before the inspector stores the exchange.
        std::string stored;
        // Polls the inspector's request list every 20ms for up to 10 seconds; stored keeps the
        // last answer for the check and its message below.
        for (auto end = std::chrono::steady_clock::now() + 10s;
             (stored = curl("http://" + addr + "/api/requests")).find("\"method\":\"GET\"") == std::string::npos &&
             std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_NE(stored.find("\"method\":\"GET\""), std::string::npos) << stored;
        kill(agent.pid, SIGINT);
        EXPECT_EQ(agent.wait(), 0);
    }
    // The only candidate of the last port is taken: the run goes on without an inspector.
    asio::ip::tcp::acceptor last(io);
    boost::system::error_code ec;
    last.open(asio::ip::tcp::v4(), ec);
    last.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 65535), ec);
    // Errors go to ec instead of throwing, and listen is called only when bind worked.
    if (!ec) last.listen(8, ec);
    // 65535 is the highest port, so there is no next port for the inspector to move to.
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                 "--authtoken", kToken, "--web-addr", "127.0.0.1:65535"},
                dir, "unavailable", env());
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
    EXPECT_NE(readFile(agent.out).find("Web Interface unavailable\n"), std::string::npos) << readFile(agent.out);
    // rfind at position 0 checks that stderr starts with this warning, which embeds the underlying
    // listen error.
    EXPECT_EQ(readFile(agent.err).rfind("Warning: Request inspector disabled: could not listen on 127.0.0.1:65535 (cannot "
                                        "listen on 127.0.0.1:65535: listen tcp 127.0.0.1:65535: bind: address already in "
                                        "use). Tunnels still work.\n", 0),
              0u)
        << readFile(agent.err);
    // Without the inspector, the tunnel must still serve the app.
    EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
    kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0);
}

TEST_F(ProgramRun, NewUserSavesTheAuthtokenAndRuns) {
    // Step 2 of "Get started": the authtoken goes into the config file...
    Child save({HALVARIN_BINARY, "config", "add-authtoken", kToken}, dir, "save", env());
    ASSERT_EQ(save.wait(), 0) << readFile(save.err);
    const fs::path config = dir / "config" / "halvarin" / "halvarin.yml";
    EXPECT_EQ(readFile(save.out), "Authtoken saved to " + config.string() + "\n");
    EXPECT_EQ(readFile(save.err), "");

    // ...and is what the check shows and the run uses, with no other credential given.
    Child check({HALVARIN_BINARY, "config", "check", "--server", tunnelURL}, dir, "check", env());
    ASSERT_EQ(check.wait(), 0) << readFile(check.out);
    // Each value names its source in brackets; the token shows just its first eight characters,
    // "hvat_cli", then "...".
    EXPECT_EQ(readFile(check.out), "Config file     " + config.string() + "\n"
                                   "Server          " + tunnelURL + " (command line flag)\n"
                                   "Authtoken       hvat_cli... (config file)\n"
                                   "Web interface   127.0.0.1:4040 (default)\n"
                                   "Tunnels         0\n\nConfiguration OK.\n");

    // No --authtoken is given, so the run has to use the saved token.
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                 "--web-addr", "false"},
                dir, "agent", env());
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
    EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
    kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(readFile(agent.out).find("Tunnels closed. Goodbye!\n"), std::string::npos);
}

TEST_F(ProgramRun, LogToStdoutEndsWithStoppedAndNoFarewell) {
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--server", tunnelURL, "--authtoken", kToken,
                 "--log", "stdout", "--web-addr", "false"},
                dir, "agent", env());
    // Awaits a log message, since the "Forwarding" status line never appears while logs go to
    // stdout.
    ASSERT_TRUE(agent.waitForOutput("tunnel online")) << readFile(agent.out) << readFile(agent.err);
    kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    std::string out = readFile(agent.out);
    // The stop entry must be the last line of stdout.
    EXPECT_TRUE(out.ends_with("level=INFO msg=\"halvarin stopped\"\n")) << out;
    EXPECT_EQ(out.find("Goodbye"), std::string::npos) << out;
    EXPECT_EQ(out.find("Forwarding"), std::string::npos) << out;  // no status view while logs own stdout
}

namespace {

// The program on a pseudo-terminal, as a user at a terminal runs it.
struct OnTerminal {
    // It stays -1 when forkpty fails, and the destructor kills only a positive pid.
    pid_t pid = -1;
    // The master side of the pseudo-terminal; the child's standard streams are the slave side.
    int master = -1;
    std::string seen;  // everything the terminal showed
    OnTerminal(std::vector<std::string> args, std::vector<std::string> env) {
        // forkpty returns 0 in the child, the child's pid in the parent and -1 on failure; the
        // child becomes a session leader with the slave as its controlling terminal.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            // Only `env` is passed, so none of the test's environment leaks in; execve does not
            // search PATH, so argv[0] must be a path.
            execve(argv[0], argv.data(), envp.data());
            // _exit skips the atexit handlers and gtest state that were copied into the child.
            _exit(127);
        }
    }
    ~OnTerminal() {
        if (pid > 0) {
            // SIGKILL, then reaping, so the child is neither left running nor left as a zombie.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    // Reads what the terminal shows until `needle` appears or `limit` passes.
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        // The needle may already be in `seen` from an earlier read.
        while (seen.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master, POLLIN, 0};
            // A timeout or an interrupted poll loops back, where the time check ends the wait.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            // End of file or an error, such as EIO once the slave is closed, ends the wait with
            // whether the needle arrived.
            if (n <= 0) return seen.find(needle) != std::string::npos;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // An ASSERT in a void method leaves only this method, not the test.
    void type(const std::string& keys) const { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    int wait() {
        // This needle never appears, so waitFor reads until the terminal closes or 2 seconds pass,
        // leaving the final output in `seen`.
        waitFor("\x01never\x01", 2s);  // drain what is left
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        // Same mapping as waitExit: 128 plus the signal number when a signal ended the program.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // The prompt is shown just before echo goes off: wait for that before typing.
    bool waitEchoOff(std::chrono::milliseconds limit = 5s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (echoOn()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool echoOn() const {
        termios t{};
        // A failing tcgetattr counts as echo off.
        return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
    }
};

}  // namespace

TEST_F(ProgramRun, HiddenPromptOnATerminal) {
    // A bare environment instead of the test's own, so no token can come from outside.
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + (dir / "config").string(), "NO_COLOR=1", "TERM=xterm",
                                         "PATH=/usr/bin:/bin"};
    const fs::path config = dir / "config" / "halvarin" / "halvarin.yml";
    {
        OnTerminal t({HALVARIN_BINARY, "config", "add-api-key"}, environment);
        ASSERT_GT(t.pid, 0);
        ASSERT_TRUE(t.waitFor("Halvarin API key: ")) << t.seen;
        // Keys typed before echo goes off could be echoed onto the terminal.
        ASSERT_TRUE(t.waitEchoOff());
        t.type("pk_typed_secret_42\r");  // Enter sends a carriage return; the terminal makes it a line feed
        EXPECT_EQ(t.wait(), 0) << t.seen;
        // `seen` holds all the terminal displayed, so the typed key must never have been shown.
        EXPECT_EQ(t.seen.find("pk_typed_secret_42"), std::string::npos) << t.seen;  // nothing typed is echoed
        EXPECT_NE(t.seen.find("API key saved to " + config.string() + "; halvarin sends it only to connect.halvarin.io."),
                  std::string::npos)
            << t.seen;
        EXPECT_NE(readFile(config).find("authtoken: pk_typed_secret_42\n"), std::string::npos);
        // The program must turn echo back on after reading the key.
        EXPECT_TRUE(t.echoOn());
    }
    {
        OnTerminal t({HALVARIN_BINARY, "config", "add-api-key"}, environment);
        ASSERT_TRUE(t.waitFor("Halvarin API key: ")) << t.seen;
        ASSERT_TRUE(t.waitEchoOff());
        t.type("half typed");
        // \x03 is the terminal's interrupt character, so the line discipline sends SIGINT to the
        // program.
        t.type("\x03");  // Ctrl+C
        EXPECT_EQ(t.wait(), 1) << t.seen;
        EXPECT_NE(t.seen.find("Error: canceled"), std::string::npos) << t.seen;
        EXPECT_EQ(t.seen.find("half typed"), std::string::npos) << t.seen;
        // Echo must be restored even when the read is interrupted.
        EXPECT_TRUE(t.echoOn());
        // The canceled prompt must leave the key saved earlier in place.
        EXPECT_NE(readFile(config).find("authtoken: pk_typed_secret_42\n"), std::string::npos);  // unchanged
    }
}
