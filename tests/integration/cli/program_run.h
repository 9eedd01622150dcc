#pragma once
// The halvarin program as a user runs it: an in-process halvarin-server, a
// real local web app, the program as a child process with its output in files.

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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"

extern char** environ;

namespace {

using namespace halvarin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "hvat_cli_test_token";

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits up to `limit` for the process to end and then forgets its pid; its exit
// status (128 + the signal when a signal ended it), or -1 when it did not end.
inline int waitExit(pid_t& pid, std::chrono::milliseconds limit) {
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

// Stops the process and waits until all of it has stopped: a thread still
// running could take a signal sent next before the stop reaches it.
inline bool stopAll(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    int st = 0;
    return waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
}

// Waits up to `limit` until `sig` is pending for the process (one that is
// stopped or blocks it): a signal the terminal sends on a typed key arrives a
// little after the key was written.
inline bool waitPending(pid_t pid, int sig, std::chrono::milliseconds limit = 10s) {
    const unsigned long long bit = 1ULL << (sig - 1);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            bool pendingLine = line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0;
            if (pendingLine && (std::stoull(line.substr(7), nullptr, 16) & bit)) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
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
        // The in-process server's sockets must not live on in the child: a restarted server binds them again.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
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
    int wait(std::chrono::milliseconds limit = 10s) { return waitExit(pid, limit); }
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
        // The local web app: python's http.server on a port the system picks
        // (port 0); it names the port in its first line.
        app = std::make_unique<Child>(std::vector<std::string>{"python3", "-u", "-m", "http.server", "0", "--bind",
                                                               "127.0.0.1", "--directory", (dir / "site").string()},
                                      dir, "app");
        ASSERT_GT(app->pid, 0);
        const std::string kServing = "(http://127.0.0.1:";
        ASSERT_TRUE(app->waitForOutput("/) ...")) << readFile(app->out) << readFile(app->err);
        std::string line = readFile(app->out);
        appPort = std::stoi(line.substr(line.find(kServing) + kServing.size()));
        ASSERT_GT(appPort, 0) << line;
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
