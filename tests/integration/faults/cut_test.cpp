// The link between the agent and the server failing mid-transfer: cut,
// dropped by the server, the server going down, or going silent. Transfers
// in flight never look complete to the public client; the agent notices a
// dead link within its keep-alive bounds and comes back with the same
// public addresses.

#include <optional>

#include "faults.h"

namespace halvarin::agent::faulttest {
namespace {

constexpr auto kKeepAlive = 500ms;
constexpr auto kPingTimeout = 1s;

/// Short keep-alive on both ends, so a dead link shows within seconds.
server::Options quickServer() {
    server::Options so;
    so.mux.keepAliveInterval = kKeepAlive;
    so.mux.connectionWriteTimeout = kPingTimeout;
    return so;
}

/// An HTTP and a TCP tunnel whose agent reaches the server through a relay.
struct Rig {
    LoadApp app;
    ThreadedService feed{[](tcp::socket& s) {
        // Sends stream 77 until the connection fails.
        sendStream(s, 77, 1 << 20);
    }};
    Tunnels tn{quickServer()};
    std::unique_ptr<Relay> relay;
    std::string httpURL, tcpURL;

    /// Starts the agent with these tunnels; by default an HTTP tunnel "web"
    /// to the app and a TCP tunnel "feed" to the feed.
    void start(std::vector<TunnelSpec> specs = {}) {
        if (specs.empty()) specs = {named("http", app.addr(), "web"), named("tcp", feed.addr(), "feed")};
        relay = std::make_unique<Relay>(tn.h().addrs().listen.port);
        tn.h().tune([](runTuning& t) {
            t.mux.keepAliveInterval = kKeepAlive;
            t.mux.connectionWriteTimeout = kPingTimeout;
            t.handshakeTimeout = 3s;
        });
        tn.start(std::move(specs), [&](Options& o) {
            o.DisableBroker = true;
            o.ServerURL = "ws://127.0.0.1:" + std::to_string(relay->port()) + "/_halvarin/tunnel";
        });
        httpURL = latestURL("web");
        tcpURL = latestURL("feed");
    }
    /// The public URL of the tunnel's most recent "tunnel_up".
    std::string latestURL(const std::string& name) {
        std::string url;
        for (const auto& ev : tn.h().events()) {
            if (ev.Type == EventType::TunnelUp && ev.Tunnel && ev.Tunnel->Name == name) url = ev.Tunnel->PublicURL;
        }
        return url;
    }
    std::size_t ups() { return Harness::count(tn.h().events(), EventType::TunnelUp); }
};

/// What fails mid-transfer: the agent's link (as if the agent were killed),
/// the server dropping the session, or the server going down.
enum class Fault { AgentLinkReset, ServerDropsSession, ServerStops };
const char* faultName(Fault f) {
    return f == Fault::AgentLinkReset ? "agent link reset" : f == Fault::ServerDropsSession ? "server drops the session"
                                                                                            : "server stops";
}

void inflict(Rig& rig, Fault fault) {
    switch (fault) {
        case Fault::AgentLinkReset:
            rig.relay->cut();
            break;
        case Fault::ServerDropsSession:
            rig.tn.h().srv().dropSessions();
            break;
        case Fault::ServerStops:
            rig.tn.h().srv().stop();
            break;
    }
}

void cutMidTransfer(Fault fault) {
    Rig rig;
    rig.start();
    const auto pub = parsePublicURL(rig.httpURL);
    const std::size_t big = 512 * MiB;
    const std::size_t upsBefore = rig.ups();

    Download withLength(pub.port, httpGet(pub, "seed=5&len=1&size=" + std::to_string(big)));
    Download chunked(pub.port, httpGet(pub, "seed=6&len=0&size=" + std::to_string(big)));
    Download tcpStream(rig.tn.tcpPort("feed"), "");

    inflict(rig, fault);

    // The length-delimited body ends short of its length; the chunked one
    // never gets its last chunk; the TCP stream is reset, not ended.
    expectCutDownloads(withLength, chunked, big);

    // The endless TCP stream ends (whether with a reset is checked below).
    auto ec3 = tcpStream.rest();
    EXPECT_TRUE(ec3 == asio::error::eof || ec3 == asio::error::connection_reset) << ec3.message();

    // The agent comes back with the same public addresses, and they serve.
    if (fault == Fault::ServerStops) {
        ASSERT_TRUE(rig.tn.h().srv().start());
    }
    ASSERT_TRUE(rig.tn.h().waitCount(EventType::TunnelUp, upsBefore + 2, State::Connecting, 30s));
    EXPECT_EQ(rig.latestURL("web"), rig.httpURL);
    EXPECT_EQ(rig.latestURL("feed"), rig.tcpURL);
    auto again = curl(pub, "/x?seed=8&len=1&size=" + std::to_string(MiB));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(sha256Hex(again.body), streamSha(8, MiB / kBlock));
    Download tcpAgain(rig.tn.tcpPort("feed"), "");
    EXPECT_EQ(sha256Hex(tcpAgain.got.substr(0, kBlock)), streamSha(77, 1));
}

TEST(KilledMidTransfer, AgentLinkReset) { cutMidTransfer(Fault::AgentLinkReset); }
TEST(KilledMidTransfer, ServerDropsTheSession) { cutMidTransfer(Fault::ServerDropsSession); }
TEST(KilledMidTransfer, ServerStopsAndStartsAgain) { cutMidTransfer(Fault::ServerStops); }

TEST(KilledMidTransfer, TCPStreamIsResetWhenTheAgentIsLost) {
    // The server is alive and knows the stream was cut: its visitor must not
    // see the end of a stream that merely stopped.
    for (Fault fault : {Fault::AgentLinkReset, Fault::ServerDropsSession}) {
        SCOPED_TRACE(faultName(fault));
        Rig rig;
        rig.start();
        Download tcpStream(rig.tn.tcpPort("feed"), "");
        inflict(rig, fault);
        auto ec = tcpStream.rest();
        EXPECT_EQ(ec, asio::error::connection_reset) << "a cut TCP stream ended as if complete: " << ec.message();
    }
}

TEST(KilledMidTransfer, TCPUploadIsResetAtTheLocalService) {
    // The agent knows the session was lost: the local service must not see
    // an upload that merely stopped as one that ended.
    for (Fault fault : {Fault::AgentLinkReset, Fault::ServerDropsSession, Fault::ServerStops}) {
        SCOPED_TRACE(faultName(fault));
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Received> atLocal;
        std::atomic<bool> arrived{false};
        ThreadedService sink([&](tcp::socket& s) {
            char first[1];
            boost::system::error_code ec;
            asio::read(s, asio::buffer(first), ec);
            arrived = !ec;
            Received r = receiveStream(s);
            std::lock_guard lk(mu);
            atLocal = r;
            cv.notify_all();
        });
        Rig rig;
        rig.start({named("tcp", sink.addr(), "sink")});
        asio::io_context io;
        auto up = connectLoopback(io, rig.tn.tcpPort("sink"));
        limitIO(up);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            std::string b;
            for (std::size_t i = 0; !stop; ++i) {
                streamBlock(b, 40, i);
                boost::system::error_code ec;
                asio::write(up, asio::buffer(b), ec);
                if (ec) return;
            }
        });
        // The upload is flowing into the local service when the link fails.
        for (int i = 0; i < 4000 && !arrived; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(arrived);
        inflict(rig, fault);
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return atLocal.has_value(); }));
            EXPECT_EQ(atLocal->end, asio::error::connection_reset)
                << "a cut upload ended at the local service as if complete: " << atLocal->end.message();
        }
        stop = true;
        boost::system::error_code ec;
        up.shutdown(tcp::socket::shutdown_both, ec);
        writer.join();
    }
}

TEST(DeadLink, DetectedWithinTheKeepAliveAndHealed) {
    Rig rig;
    rig.start();
    const auto pub = parsePublicURL(rig.httpURL);
    const std::size_t upsBefore = rig.ups();
    auto reconnecting = [&] { return Harness::count(rig.tn.h().events(), EventType::StateChanged, State::Reconnecting); };
    ASSERT_EQ(reconnecting(), 0u);

    // The link goes silent: nothing is closed, nothing moves.
    rig.relay->freeze();
    auto frozenAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.tn.h().waitCount(EventType::StateChanged, 1, State::Reconnecting, 30s));
    auto detected = std::chrono::steady_clock::now() - frozenAt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(detected).count();
    std::printf("dead link noticed after %lld ms (keep-alive every %lld ms, answer within %lld ms)\n",
                static_cast<long long>(ms), static_cast<long long>(kKeepAlive / 1ms),
                static_cast<long long>(kPingTimeout / 1ms));
    // An unanswered ping: no sooner than its answer could be late, no later
    // than the next ping plus its wait (with room for a busy machine).
    EXPECT_GE(detected, kPingTimeout - kKeepAlive);
    EXPECT_LE(detected, kKeepAlive + kPingTimeout + 1500ms);
    // The error event may follow the state change by a moment.
    ASSERT_TRUE(rig.tn.h().waitCount(EventType::Error, 1));
    auto errs = rig.tn.h().errors();
    std::printf("the session ended with: %s\n", errs.front().c_str());
    EXPECT_TRUE(rig.tn.waitConnsClosed());

    // Healed, the agent is back online with the same addresses.
    rig.relay->heal();
    ASSERT_TRUE(rig.tn.h().waitCount(EventType::TunnelUp, upsBefore + 2, State::Connecting, 30s));
    EXPECT_EQ(rig.latestURL("web"), rig.httpURL);
    auto r = curl(pub, "/x?seed=3&len=1&size=1000");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1000u);
}

}  // namespace
}  // namespace halvarin::agent::faulttest
