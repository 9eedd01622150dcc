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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/server.h"

extern char** environ;

using namespace halvarin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "hvat_cli_test_token";

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child process with its output in files.
struct Child {
    pid_t pid = -1;
    fs::path out, err;
    Child(std::vector<std::string> args, const fs::path& dir, const std::string& tag, std::vector<std::string> env = {}) {
        out = dir / (tag + ".out");
        err = dir / (tag + ".err");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits up to `limit` for the exit; -1 when it did not exit.
    int wait(std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(out).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

std::string curl(const std::string& url) {
    std::string cmd = "curl -s -m 5 " + url;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

class ProgramRun : public ::testing::Test {
protected:
    fs::path dir;
    std::unique_ptr<server::Server> srv;
    std::string tunnelURL;
    std::uint16_t publicPort = 0;
    std::unique_ptr<Child> app;
    int appPort = 0;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("hv-it-cli-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "site");
        std::ofstream(dir / "site" / "index.html") << "hello from the local app\n";
        server::Options o;
        o.authtokens = {kToken};
        o.reservedSubdomains = {"web"};
        srv = std::make_unique<server::Server>(o);
        auto addrs = srv->start();
        ASSERT_TRUE(addrs) << addrs.error().text();
        tunnelURL = addrs->tunnelURL;
        publicPort = addrs->publicHTTPPort;
        // The local web app: python's http.server on a port picked by bind(0) in python itself.
        appPort = 20000 + (getpid() % 20000);
        app = std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(appPort),
                                                               "--bind", "127.0.0.1", "--directory",
                                                               (dir / "site").string()},
                                      dir, "app");
        ASSERT_GT(app->pid, 0);
        for (int i = 0; i < 100 && curl("http://127.0.0.1:" + std::to_string(appPort) + "/").empty(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    void TearDown() override {
        app.reset();
        if (srv) srv->stop();
        fs::remove_all(dir);
    }
    std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + (dir / "config").string(), "NO_COLOR=1", "HALVARIN_AUTHTOKEN=", "HALVARIN_API_KEY=",
                "HALVARIN_SERVER="};
    }
};

}  // namespace

TEST_F(ProgramRun, HTTPTunnelServesTheLocalAppAndStopsOnCtrlC) {
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                 "--authtoken", kToken, "--web-addr", "false"},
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

TEST_F(ProgramRun, InspectorMovesToAFreePortOrStaysAwayWhileTunnelsWork) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string requested = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
    {
        Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                     "--authtoken", kToken, "--web-addr", requested, "--log", (dir / "agent.log").string()},
                    dir, "moved", env());
        ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
        std::string log = readFile(dir / "agent.log");
        auto at = log.find("msg=\"request inspector port busy; using the next free port\" requested=" + requested + " addr=");
        ASSERT_NE(at, std::string::npos) << log;
        auto addrStart = log.find("addr=", at) + 5;
        std::string addr = log.substr(addrStart, log.find('\n', addrStart) - addrStart);
        EXPECT_NE(readFile(agent.out).find("Web Interface http://" + addr + "\n"), std::string::npos);
        EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
        EXPECT_NE(curl("http://" + addr + "/api/requests").find("\"method\":\"GET\""), std::string::npos);
        kill(agent.pid, SIGINT);
        EXPECT_EQ(agent.wait(), 0);
    }
    // The only candidate of the last port is taken: the run goes on without an inspector.
    asio::ip::tcp::acceptor last(io);
    boost::system::error_code ec;
    last.open(asio::ip::tcp::v4(), ec);
    last.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 65535), ec);
    if (!ec) last.listen(8, ec);
    Child agent({HALVARIN_BINARY, "http", std::to_string(appPort), "--subdomain", "web", "--server", tunnelURL,
                 "--authtoken", kToken, "--web-addr", "127.0.0.1:65535"},
                dir, "unavailable", env());
    ASSERT_TRUE(agent.waitForOutput("Forwarding ")) << readFile(agent.out) << readFile(agent.err);
    EXPECT_NE(readFile(agent.out).find("Web Interface unavailable\n"), std::string::npos) << readFile(agent.out);
    EXPECT_EQ(readFile(agent.err).rfind("Warning: Request inspector disabled: could not listen on 127.0.0.1:65535 (cannot "
                                        "listen on 127.0.0.1:65535: listen tcp 127.0.0.1:65535: bind: address already in "
                                        "use). Tunnels still work.\n", 0),
              0u)
        << readFile(agent.err);
    EXPECT_EQ(curl("http://web.localhost:" + std::to_string(publicPort) + "/"), "hello from the local app\n");
    kill(agent.pid, SIGINT);
    EXPECT_EQ(agent.wait(), 0);
}
