// The agent and halvarin-server as the programs users run, killed with
// SIGKILL mid-transfer: nothing cut may look complete to the public client,
// and once the killed program runs again (the agent reconnecting by itself
// after a server restart) the same public addresses serve again.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "faults.h"

extern char** environ;

namespace halvarin::agent::faulttest {
namespace {

/// A program started in the background; killed (SIGKILL) when it goes.
class Proc {
public:
    Proc(std::vector<std::string> args, const std::string& logFile) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
    }
    ~Proc() { kill9(); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    bool started() const { return pid_ > 0; }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void kill9() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

unsigned short freePort() { return closedPort(); }

/// halvarin-server and one agent with an HTTP tunnel "web" and a TCP tunnel
/// "feed" on fixed public addresses, each in a process of its own.
struct Programs {
    LoadApp app;
    ThreadedService feed{[](tcp::socket& s) { sendStream(s, 77, 1 << 20); }};
    std::string dir = halvarin::testsupport::tempDir();
    unsigned short port = freePort();
    unsigned short tcpPort = freePort();
    PublicAddr pub = parsePublicURL("http://web.localhost:" + std::to_string(port));
    std::unique_ptr<Proc> server, agent;

    Programs() {
        std::ofstream cfg(dir + "/agent.yml");
        cfg << "authtoken: hvat_kill-test-0001\nweb_addr: \"false\"\ntunnels:\n"
            << "  web:\n    proto: http\n    addr: " << app.port() << "\n    subdomain: web\n"
            << "  feed:\n    proto: tcp\n    addr: " << feed.addr() << "\n    remote_port: " << tcpPort << "\n";
    }
    ~Programs() {
        agent.reset();
        server.reset();
        halvarin::testsupport::shell("rm -rf '" + dir + "'");
    }
    void startServer() {
        server = std::make_unique<Proc>(
            std::vector<std::string>{HALVARIN_SERVER_BINARY, "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--authtoken", "hvat_kill-test-0001"},
            dir + "/server.log");
        ASSERT_TRUE(server->started());
    }
    void startAgent() {
        agent = std::make_unique<Proc>(
            std::vector<std::string>{HALVARIN_BINARY, "start", "--all", "--config", dir + "/agent.yml", "--server",
                                     "ws://127.0.0.1:" + std::to_string(port) + "/_halvarin/tunnel", "--log",
                                     "stdout", "--log-level", "debug"},
            dir + "/agent.log");
        ASSERT_TRUE(agent->started());
    }
    /// Both tunnels serve whole answers, within `limit`.
    bool serving(base::Duration limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto r = curl(pub, "/?seed=8&len=1&size=" + std::to_string(MiB), "--max-time 5");
            if (r.status == 200 && sha256Hex(r.body) == streamSha(8, MiB / kBlock)) {
                asio::io_context io;
                tcp::socket s(io);
                boost::system::error_code ec;
                s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), tcpPort), ec);
                if (!ec) {
                    limitIO(s);
                    std::string got(kBlock, '\0');
                    asio::read(s, asio::buffer(got), ec);
                    if (!ec && sha256Hex(got) == streamSha(77, 1)) return true;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string logs() { return halvarin::testsupport::shell("tail -n 20 '" + dir + "/server.log' '" + dir + "/agent.log'"); }
};

TEST(KilledProcess, CutTransfersNeverLookCompleteAndTheTunnelsComeBack) {
    for (bool killServer : {false, true}) {
        SCOPED_TRACE(killServer ? "halvarin-server killed" : "agent killed");
        Programs p;
        p.startServer();
        p.startAgent();
        ASSERT_TRUE(p.serving()) << p.logs();

        const std::size_t big = 512 * MiB;
        Download withLength(p.port, httpGet(p.pub, "seed=5&len=1&size=" + std::to_string(big)));
        Download chunked(p.port, httpGet(p.pub, "seed=6&len=0&size=" + std::to_string(big)));
        Download tcpStream(p.tcpPort, "");
        (killServer ? p.server : p.agent)->kill9();

        expectCutDownloads(withLength, chunked, big);
        // A TCP stream has no length to tell: only a reset says it was cut.
        EXPECT_EQ(tcpStream.rest(), asio::error::connection_reset);

        if (killServer) {
            p.startServer();
            // The agent was not restarted: it reconnected by itself.
            ASSERT_TRUE(p.serving()) << p.logs();
            EXPECT_TRUE(p.agent->alive());
        } else {
            p.startAgent();
            ASSERT_TRUE(p.serving()) << p.logs();
        }
    }
}

}  // namespace
}  // namespace halvarin::agent::faulttest
