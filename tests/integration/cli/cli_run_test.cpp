// The halvarin program as a user runs it: against an in-process
// halvarin-server, with a real local web app, curl and signals.

#include <gtest/gtest.h>
#include <fcntl.h>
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

#include "integration/cli/program_run.h"

extern char** environ;

using namespace halvarin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ProgramRun, HTTPTunnelServesTheLocalAppAndStopsOnCtrlC) {
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                 "--authtoken", kToken},
                dir, "agent", env());
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
    std::string page = curl("http://web.localhost:" + std::to_string(publicPort) + "/");
    EXPECT_EQ(page, "hello from the local app\n");
    ASSERT_TRUE(agent.waitForOutput("GET / 200 OK"));
    kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0);
    std::string out = readFile(agent.out);
    for (const char* want : {"Web Interface disabled", "Connecting to " , "Session online as ", "(Plan: ",
                             "Forwarding http://web.localhost:", " -> http://localhost:",
                             "Shutting down... (press Ctrl+C again to quit immediately)", "Tunnels closed. Goodbye!\n"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(ProgramRun, SecondSignalForcesTheExit) {
    // Two signals back to back, as from a double Ctrl+C: stopped, the process collects both, so the
    // second is seen while the run is still shutting down.
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--server", tunnelURL, "--authtoken", kToken}, dir,
                "agent", env());
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.err);
    kill(agent.pid, SIGSTOP);
    kill(agent.pid, SIGINT);
    kill(agent.pid, SIGTERM);
    kill(agent.pid, SIGCONT);
    EXPECT_EQ(agent.wait(), 130);
    EXPECT_EQ(readFile(agent.err), "Forced exit.\n");
}

TEST_F(ProgramRun, StartRunsNamedTunnelsTaggedByName) {
    fs::create_directories(dir / "config" / "halvarin");
    std::ofstream(dir / "config" / "halvarin" / "halvarin.yml")
        << "authtoken: " << kToken << "\nserver_url: " << tunnelURL << "\ntunnels:\n  web:\n    proto: http\n    addr: "
        << appPort << "\n    subdomain: web\n  raw:\n    proto: tcp\n    addr: " << appPort << "\n";
    Child agent({HALVARIN_BINARY, "start", "web", "raw"}, dir, "agent", env());
    ASSERT_TRUE(agent.waitForOutput("[raw]")) << readFile(agent.out) << readFile(agent.err);
    ASSERT_TRUE(agent.waitForOutput("[web]"));
    EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
    ASSERT_TRUE(agent.waitForOutput("GET / 200 OK "));
    EXPECT_TRUE(agent.waitForOutput(" [web]\n"));
    kill(agent.pid, SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_NE(readFile(agent.out).find("Tunnels closed. Goodbye!"), std::string::npos);
}

TEST_F(ProgramRun, RefusedAuthtokenEndsWithTheHint) {
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--server", tunnelURL, "--authtoken",
                 "hvat_not_accepted"},
                dir, "agent", env());
    EXPECT_EQ(agent.wait(20s), 1);
    std::string err = readFile(agent.err);
    EXPECT_EQ(err, "Error: authentication failed: the authtoken is invalid or has been revoked\nCheck your authtoken at "
                   "http://127.0.0.1:" + std::to_string(srv->addresses().listen.port) +
                   "/dashboard/authtokens, then run: halvarin config add-authtoken <TOKEN>\n")
        << err;
}
