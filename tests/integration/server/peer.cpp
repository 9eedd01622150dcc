/*
 * Helpers that drive a test server from coroutines. testOptions builds a loopback configuration.
 * waitFor and curl move blocking work onto std::async threads, whose futures the coroutine then
 * polls through await. authFor and tunnelReq fill in protocol messages. Peer holds a dialed
 * WebSocket, its TLS state and a client-role multiplexer session; authenticate opens the control
 * stream and stores it in ctrl, and send, sendRaw, read and tunnel all use ctrl after that, or
 * after a test sets it itself. login, tunnel, accept and dialLoopback throw on failure, which
 * runCo reports; the others return a Result so tests can check for errors.
 */
#include "peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>

#include <cstdio>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "proto/io.h"
#include "wsock/dial.h"

namespace halvarin::server::it {

namespace {

// Completion token that yields an (error_code, values...) tuple instead of throwing, so each
// caller checks ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Options testOptions() {
    Options o;
    // Port 0 asks the OS for a free port; tests read the port actually used from the Addresses
    // that Server::start returns.
    o.listen = "127.0.0.1:0";
    // The same token that Peer::login sends when no credential is given.
    o.authtokens = {token()};
    // HV_SERVER_TEST_LOG=1 shows the server's debug log while a test runs.
    if (std::getenv("HV_SERVER_TEST_LOG")) o.logger = base::Logger(base::fileSink(stderr), base::LogFormat::Text, base::Level::Debug);
    return o;
}

asio::awaitable<bool> waitFor(Server& srv, std::function<bool()> pred, std::chrono::milliseconds limit) {
    // waitUntil blocks, so it runs on its own thread. pred is moved into the lambda, but srv is
    // captured by reference, so the Server must outlive the future.
    auto f = std::async(std::launch::async, [&srv, pred = std::move(pred), limit] { return srv.waitUntil(pred, limit); });
    // The extra 5 s over limit lets waitUntil return false on its own before await gives up and
    // throws.
    co_return co_await await(f, limit + 5s);
}

std::future<std::string> curl(std::vector<std::string> args) {
    return std::async(std::launch::async, [args = std::move(args)] {
        // --max-time 20 bounds curl itself. -s hides the progress meter, while -S still prints
        // errors.
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        // execvp takes mutable char* pointers into argv, which stays alive in this lambda across
        // the fork.
        for (auto& a : argv) cargv.push_back(a.data());
        // execvp needs the argument list to end with a null pointer.
        cargv.push_back(nullptr);
        int fds[2];
        // A pipe failure comes back as the output text, so the test's string comparison shows it.
        if (pipe(fds) != 0) return std::string("pipe failed");
        pid_t pid = fork();
        if (pid == 0) {
            // Only the pipe goes along: the test's own sockets must not live on in curl.
            dup2(fds[1], 1);
            // stderr goes to the same pipe as stdout, so curl's error messages end up in the
            // returned string.
            dup2(fds[1], 2);
            // Closes every descriptor from 3 upward, including both original pipe ends, which were
            // already duplicated onto 1 and 2.
            close_range(3, ~0U, 0);
            execvp("curl", cargv.data());
            // Reached only when exec fails. _exit skips the test process's atexit handlers and
            // stdio flushing; 127 is the usual shell status for a command that was not found.
            _exit(127);
        }
        // The parent must drop its write end, or read would never see end of file.
        close(fds[1]);
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        // Reaps the child. The exit status is ignored: the output alone is the result.
        waitpid(pid, &status, 0);
        return out;
    });
}

proto::Auth authFor(std::string credential) {
    proto::Auth a;
    a.Token = std::move(credential);
    a.ClientVersion = std::string(version::kVersion);
    a.ProtocolVersion = 1;
    a.OS = "linux";
    a.Arch = "amd64";
    return a;
}

proto::TunnelReq tunnelReq(std::string reqID, std::string name, std::string proto) {
    proto::TunnelReq r;
    r.ReqID = std::move(reqID);
    r.Name = std::move(name);
    r.Proto = std::move(proto);
    // Fixed value: these tests answer data streams themselves through Peer::accept.
    r.LocalAddr = "localhost:3000";
    return r;
}

asio::awaitable<base::Result<Peer>> Peer::connect(std::string url, std::string rootCAPEM) {
    wsock::DialOptions o;
    o.clientVersion = std::string(version::kVersion);
    o.rootCAsPEM = std::move(rootCAPEM);
    o.proxy = wsock::ProxyEnv{};
    // Each dial uses a fresh Context; a failure comes back as a Result rather than a throw.
    auto d = co_await wsock::dial(base::Context(), url, o);
    if (!d) co_return base::fail(d.error());
    Peer p;
    p.ws = d->ws;
    p.tls = d->tls;
    // The client role runs on the same WebSocket; streams the server opens on it are picked up
    // later by accept().
    auto m = mux::Session::start(mux::Role::Client, d->ws);
    if (!m) co_return base::fail(m.error());
    p.mux = std::move(*m);
    co_return p;
}

asio::awaitable<base::Result<proto::Envelope>> Peer::authenticate(const proto::Auth& a) {
    // The first stream this peer opens becomes the control stream. Tests that skip authenticate
    // must set ctrl themselves, as the robustness tests do.
    auto [ec, st] = co_await mux.async_open(kAwait);
    if (ec) co_return base::fail("open control stream: " + ec.message());
    ctrl = st;
    auto w = co_await proto::WriteMsg(ctrl, proto::kMsgAuth, a);
    if (!w) co_return base::fail(w.error());
    // Returns whatever message arrives first, which may be a refusal or, under scripted answers,
    // another type entirely; judging it is left to the caller.
    co_return co_await proto::ReadMsg(ctrl);
}

asio::awaitable<proto::AuthResp> Peer::login(std::string credential) {
    auto env = co_await authenticate(authFor(std::move(credential)));
    if (!env) throw std::runtime_error("auth: " + env.error().text());
    // Type is compared as a string, so an unexpected message such as a notice fails the login,
    // with its type in the error text.
    if (env->Type != proto::kMsgAuthResp) throw std::runtime_error("auth: got " + env->Type);
    proto::AuthResp r;
    if (auto d = env->Decode(r); !d) throw std::runtime_error("auth_resp: " + d.error().text());
    // A well-formed refusal also throws, so login is only for credentials that are expected to
    // pass.
    if (!r.OK) throw std::runtime_error("auth refused: " + r.ErrorCode + " " + r.Error);
    co_return r;
}

asio::awaitable<base::Result<void>> Peer::send(std::string_view type, const proto::TunnelReq& req) {
    // The caller chooses the type, so a tunnel request can be sent under any message type.
    co_return co_await proto::WriteMsg(ctrl, type, req);
}

asio::awaitable<base::Result<void>> Peer::sendRaw(std::string bytes) {
    // No framing is added: the bytes go on the control stream exactly as given, which lets tests
    // write broken frames.
    auto [ec, n] = co_await asio::async_write(ctrl, asio::buffer(bytes), kAwait);
    if (ec) co_return base::fail(ec.message());
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<proto::Envelope>> Peer::read() { co_return co_await proto::ReadMsg(ctrl); }

asio::awaitable<proto::TunnelResp> Peer::tunnel(const proto::TunnelReq& req) {
    auto w = co_await proto::WriteMsg(ctrl, proto::kMsgTunnelReq, req);
    if (!w) throw std::runtime_error("tunnel_req: " + w.error().text());
    auto env = co_await proto::ReadMsg(ctrl);
    if (!env) throw std::runtime_error("tunnel_resp: " + env.error().text());
    // Any other message arriving first, such as a pending notice, fails here, so callers must
    // consume such messages with read() before calling tunnel.
    if (env->Type != proto::kMsgTunnelResp) throw std::runtime_error("expected tunnel_resp, got " + env->Type);
    proto::TunnelResp r;
    if (auto d = env->Decode(r); !d) throw std::runtime_error("tunnel_resp: " + d.error().text());
    co_return r;
}

asio::awaitable<mux::Stream> Peer::accept() {
    // Waits for a stream the server opens on this session, for example when a public connection
    // reaches one of the tunnels.
    auto [ec, st] = co_await mux.async_accept(kAwait);
    if (ec) throw std::runtime_error("accept: " + ec.message());
    co_return st;
}

asio::awaitable<tcp::socket> dialLoopback(std::uint16_t port) {
    // Uses the coroutine's own executor, so the socket is served by the test's io_context.
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwait);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    co_return s;
}

}  // namespace halvarin::server::it
