// Bad input from agents, the test API's scripted misbehaviour, the broker
// with tickets and resume credentials over TLS, and restarts.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <fstream>

#include "base/context.h"
#include "peer.h"
#include "proto/frame.h"
#include "proto/io.h"
#include "proto/resume_proof.h"
#include "wsock/dial.h"

namespace halvarin::server::it {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Builds a control frame: a 4-byte big-endian length followed by the JSON. For the 9-byte "{not
// json" the prefix is 00 00 00 09.
std::string frameOf(std::string_view json) {
    std::string f(4, '\0');
    auto n = static_cast<std::uint32_t>(json.size());
    // i = 0 takes bits 24–31 and i = 3 takes bits 0–7, so the most significant byte comes first.
    for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    return f + std::string(json);
}

// Turns a failed dial into a throw, which runCo reports as the test's failure.
asio::awaitable<Peer> mustConnect(const std::string& url, const std::string& ca = {}) {
    auto p = co_await Peer::connect(url, ca);
    if (!p) throw std::runtime_error("connect: " + p.error().text());
    co_return std::move(*p);
}

// Completes when the multiplexer session has ended (the test's limit guards it).
asio::awaitable<void> ended(Peer& p) { co_await p.mux.async_wait_ended(kAwait); }

// An error is returned as "<text>" instead of thrown, so an EXPECT_EQ on the type shows what went
// wrong.
asio::awaitable<std::string> nextType(Peer& p) {
    auto env = co_await p.read();
    co_return env ? env->Type : "<" + env.error().text() + ">";
}

// Fixture with one server per test. start records in addrs_ the addresses the server actually
// bound, and every test dials those.
class Robustness : public ::testing::Test {
protected:
    void start(Options o = testOptions()) {
        srv_ = std::make_unique<Server>(std::move(o));
        auto a = srv_->start();
        ASSERT_TRUE(a) << a.error().text();
        addrs_ = *a;
    }
    // The plain listen port, used in curl URLs and in --resolve.
    std::string port() const { return std::to_string(addrs_.listen.port); }

    // A session with an HTTP tunnel "keep" that answers every request with "kept".
    asio::awaitable<void> keepAlive(Peer& keeper) {
        // keeper is assigned rather than created here, so the caller's Peer outlives this
        // coroutine and keeps the session and its tunnel open.
        keeper = co_await mustConnect(addrs_.tunnelURL);
        co_await keeper.login();
        auto req = tunnelReq("req-1", "keep", "http");
        // Subdomain keep makes the tunnel reachable as keep.localhost on the listen port, which
        // keeperServes relies on.
        req.Subdomain = "keep";
        REQUIRE(!(co_await keeper.tunnel(req)).TunnelID.empty());
    }
    asio::awaitable<void> keeperServes(Peer& keeper) {
        auto out = curl({"--resolve", "keep.localhost:" + port() + ":127.0.0.1", "http://keep.localhost:" + port() + "/"});
        mux::Stream st = co_await keeper.accept();
        // Each data stream starts with a stream header, which must be read before the HTTP bytes.
        co_await proto::ReadStreamHeader(st);
        // Reads the request up to the blank line that ends its headers; a plain GET has no body.
        co_await readUntil(st, "\r\n\r\n");
        co_await writeAll(st, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept");
        // Content-Length 4 matches "kept", so curl finishes and prints exactly the body.
        EXPECT_EQ(co_await await(out), "kept");
    }

    std::unique_ptr<Server> srv_;
    Addresses addrs_;
};

// Each kind of bad input gets a fresh connection. At the end only the keeper's session may remain,
// and its tunnel must still serve, so one broken agent cannot harm others.
TEST_F(Robustness, BadInputEndsOnlyThatSession) {
    start();
    runCo([&]() -> asio::awaitable<void> {
        Peer keeper;
        co_await keepAlive(keeper);

        // Bytes that are no multiplexer frame at all (version 7).
        {
            wsock::DialOptions o;
            o.proxy = wsock::ProxyEnv{};
            // A raw WebSocket with no multiplexer on top, so arbitrary bytes can be written.
            auto d = co_await wsock::dial(base::Context(), addrs_.tunnelURL, o);
            REQUIRE(d);
            // The explicit length of 12 is needed because the literal contains zero bytes, where
            // the char* constructor would stop.
            std::string junk("\x07\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
            asio::const_buffer b(junk.data(), junk.size());
            co_await d->ws->write(std::span<const asio::const_buffer>(&b, 1));
            // Reading until an error shows that the server closed this connection; the test's time
            // limit guards against it never doing so.
            char buf[256];
            boost::system::error_code ec;
            while (!ec) std::tie(ec, std::ignore) = co_await d->ws->readSome(asio::buffer(buf));
        }
        // A control frame announcing 2 MiB, malformed JSON, "tunnel_req" before "auth",
        // an undecodable payload: each ends its own session.
        const std::vector<std::pair<std::string, std::string>> badFrames = {
            {"oversized", std::string("\x00\x20\x00\x00", 4) + "{"},
            {"malformed", frameOf("{not json")},
            {"empty frame", std::string(4, '\0')},
        };
        // Each bad frame goes on a control stream opened by hand with no auth, and the session
        // must end.
        for (const auto& [name, bytes] : badFrames) {
            Peer p = co_await mustConnect(addrs_.tunnelURL);
            // Opens the control stream directly instead of through authenticate, so the first
            // bytes the server sees are the bad frame.
            auto [oec, st] = co_await p.mux.async_open(kAwait);
            REQUIRE(!oec);
            p.ctrl = st;
            co_await p.sendRaw(bytes);
            co_await ended(p);
        }
        {
            Peer p = co_await mustConnect(addrs_.tunnelURL);
            auto [oec, st] = co_await p.mux.async_open(kAwait);
            p.ctrl = st;
            // tunnel_req before any auth: here the server answers with an auth_resp refusal
            // instead of just ending.
            co_await proto::WriteMsg(p.ctrl, proto::kMsgTunnelReq, tunnelReq("req-1", "x", "http"));
            auto env = co_await p.read();
            REQUIRE(env);
            EXPECT_EQ(env->Type, "auth_resp");
            proto::AuthResp ar;
            REQUIRE(env->Decode(ar));
            EXPECT_FALSE(ar.OK);
            EXPECT_EQ(ar.ErrorCode, "invalid_request");
        }
        {
            Peer p = co_await mustConnect(addrs_.tunnelURL);
            co_await p.login();
            // The payload is a number where an object is expected, so decoding fails even though
            // the frame itself is valid.
            co_await p.sendRaw(frameOf(R"({"type":"tunnel_req","payload":5})"));
            co_await ended(p);
        }
        // A flood of stream opens after authenticating.
        {
            Peer p = co_await mustConnect(addrs_.tunnelURL);
            co_await p.login();
            std::vector<mux::Stream> opened;
            // Stops at the first failed open, once the server has ended the session; opened holds
            // each stream meanwhile.
            for (int i = 0; i < 100; ++i) {
                auto [ec, st] = co_await p.mux.async_open(kAwait);
                if (ec) break;
                opened.push_back(st);
            }
            co_await ended(p);
        }
        // Unknown message types are ignored: the session stays and keeps answering.
        {
            Peer p = co_await mustConnect(addrs_.tunnelURL);
            co_await p.login();
            co_await p.sendRaw(frameOf(R"({"type":"from_the_future","payload":{"x":1}})"));
            // tunnel() fails on any other message arriving first, so getting an answer here shows
            // the server sent nothing for the unknown type and kept reading.
            auto tr = co_await p.tunnel(tunnelReq("req-9", "later", "tcp"));
            EXPECT_FALSE(tr.TunnelID.empty());
        }
        // Sessions from the blocks above may still be shutting down on the server; waitFor polls
        // until the count settles at one.
        EXPECT_TRUE(co_await waitFor(*srv_, [&] { return srv_->sessions().size() == 1; }));
        co_await keeperServes(keeper);
    });
    // Checked after runCo: none of the bad input may have stopped the server.
    EXPECT_TRUE(srv_->running());
}

TEST_F(Robustness, ScriptedAuthAnswers) {
    start();
    runCo([&]() -> asio::awaitable<void> {
        auto authOnce = [&]() -> asio::awaitable<base::Result<proto::Envelope>> {
            Peer p = co_await mustConnect(addrs_.tunnelURL);
            co_return co_await p.authenticate(authFor(token()));
        };
        // The two replies are used by the next two auths in order: the first gets the refusal, the
        // second gets a notice in place of an auth_resp.
        srv_->scriptAuth({Reply::refuse("auth_failed", "go away"), Reply::message("notice", R"({"level":"warn","code":"c","message":"m"})")});
        auto r1 = co_await authOnce();
        REQUIRE(r1);
        proto::AuthResp ar;
        REQUIRE(r1->Decode(ar));
        EXPECT_FALSE(ar.OK);
        EXPECT_EQ(ar.ErrorCode, "auth_failed");
        EXPECT_EQ(ar.Error, "go away");
        auto r2 = co_await authOnce();
        REQUIRE(r2);
        EXPECT_EQ(r2->Type, "notice");

        // A wrong credential is refused by the server's own check.
        Peer bad = co_await mustConnect(addrs_.tunnelURL);
        // Both scripted replies are used up by now, so this answer comes from the server's normal
        // token check.
        auto r3 = co_await bad.authenticate(authFor("hvat_wrong"));
        REQUIRE(r3);
        REQUIRE(r3->Decode(ar));
        EXPECT_EQ(ar.ErrorCode, "auth_failed");

        // Late: the answer comes after the delay.
        srv_->scriptAuth({Reply::late(150ms)});
        auto t0 = std::chrono::steady_clock::now();
        auto r4 = co_await authOnce();
        // Timed from before the dial, so the 150 ms lower bound holds whatever the dial takes.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
        REQUIRE(r4);
        REQUIRE(r4->Decode(ar));
        // A late reply still carries the normal answer, here a success.
        EXPECT_TRUE(ar.OK);

        // Never: the server keeps the session and says nothing until it is dropped.
        srv_->scriptAuth({Reply::never()});
        // auths rises when the server receives an auth; waiting for it ensures the auth has
        // arrived before the drop.
        auto before = srv_->counters().auths;
        Peer silent = co_await mustConnect(addrs_.tunnelURL);
        auto [oec, st] = co_await silent.mux.async_open(kAwait);
        silent.ctrl = st;
        // Written by hand instead of through authenticate, which would wait for an answer that
        // never comes.
        co_await proto::WriteMsg(silent.ctrl, proto::kMsgAuth, authFor(token()));
        EXPECT_TRUE(co_await waitFor(*srv_, [&] { return srv_->counters().auths > before; }));
        srv_->dropSessions();
        auto r5 = co_await silent.read();
        // r5->Type is evaluated only when the expectation fails, that is, only when r5 holds a
        // message.
        EXPECT_FALSE(r5) << r5->Type;

        // Drop and half-close in place of the answer.
        srv_->scriptAuth({Reply::drop(), Reply::halfClose()});
        // drop closes the connection in place of an answer; only the failure is checked.
        auto r6 = co_await authOnce();
        EXPECT_FALSE(r6);
        auto r7 = co_await authOnce();
        REQUIRE(!r7);
        // halfClose ends the control stream in an orderly way, so the read error is end of stream.
        EXPECT_TRUE(r7.error().is(proto::ErrEOF)) << r7.error().text();
    });
}

TEST_F(Robustness, ScriptedTunnelAnswersAndActions) {
    start();
    runCo([&]() -> asio::awaitable<void> {
        Peer p = co_await mustConnect(addrs_.tunnelURL);
        proto::AuthResp ar = co_await p.login();

        // refuse answers the first tunnel request; reuseID answers the second, which has no id to
        // reuse yet.
        srv_->scriptTunnel({Reply::refuse("subdomain_taken", ""), Reply::reuseID()});
        auto web = tunnelReq("req-1", "web", "http");
        web.Subdomain = "web";
        auto t1 = co_await p.tunnel(web);
        EXPECT_EQ(t1.ErrorCode, "subdomain_taken");
        EXPECT_TRUE(t1.TunnelID.empty());
        // A refused tunnel is not registered on the server.
        EXPECT_TRUE(srv_->tunnels().empty());
        // With no tunnel in the session yet there is no id to reuse.
        auto t2 = co_await p.tunnel(tunnelReq("req-2", "other", "http"));
        EXPECT_EQ(t2.ErrorCode, "internal") << "nothing to reuse yet";
        auto t3 = co_await p.tunnel(web);
        REQUIRE(!t3.TunnelID.empty());
        srv_->scriptTunnel({Reply::reuseID()});
        // reuseID answers with the id of the tunnel already in the session, and no second tunnel
        // is registered.
        auto t4 = co_await p.tunnel(tunnelReq("req-4", "dup", "http"));
        EXPECT_EQ(t4.TunnelID, t3.TunnelID);
        EXPECT_EQ(srv_->tunnels().size(), 1u);

        // Scripts for one tunnel name leave others alone.
        Reply onlyDb = Reply::refuse("tcp_not_allowed", "no databases");
        // tunnelName limits the reply to requests with that name: the ssh request gets a normal
        // answer and leaves the reply for db.
        onlyDb.tunnelName = "db";
        srv_->scriptTunnel({onlyDb});
        auto ssh = co_await p.tunnel(tunnelReq("req-5", "ssh", "tcp"));
        EXPECT_TRUE(ssh.ErrorCode.empty());
        auto db = co_await p.tunnel(tunnelReq("req-6", "db", "tcp"));
        EXPECT_EQ(db.ErrorCode, "tcp_not_allowed");
        EXPECT_EQ(db.Error, "no databases");

        // Notices, unknown types and closures reach the agent.
        srv_->sendNotice({"warn", "maintenance", "back soon"});
        auto n = co_await p.read();
        REQUIRE(n);
        proto::Notice notice;
        REQUIRE(n->Decode(notice));
        EXPECT_EQ(notice, (proto::Notice{"warn", "maintenance", "back soon"}));
        // Addressed to this session by the id from its auth response.
        srv_->sendMessage("from_the_future", R"({"x":1})", ar.SessionID);
        EXPECT_EQ(co_await nextType(p), "from_the_future");

        // A public TCP connection to the tunnel's port makes the server open a data stream, which
        // accept picks up.
        tcp::socket open = co_await dialLoopback(static_cast<std::uint16_t>(ssh.RemotePort));
        mux::Stream st = co_await p.accept();
        // Closed while a public connection is open, so the test also sees that connection end.
        EXPECT_TRUE(srv_->closeTunnel("ssh", "closed by the operator"));
        auto closed = co_await p.read();
        REQUIRE(closed);
        proto::TunnelClosed tc;
        REQUIRE(closed->Decode(tc));
        EXPECT_EQ(tc, (proto::TunnelClosed{ssh.TunnelID, "closed by the operator"}));
        EXPECT_EQ(co_await readAll(open), "") << "the public connection ends with the tunnel";
        tcp::socket again(co_await asio::this_coro::executor);
        auto [cec] = co_await again.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(ssh.RemotePort)), kAwait);
        // A connection error is expected here, because nothing listens on the port any more.
        EXPECT_TRUE(cec) << "the tunnel's port is closed";
        // Closing a tunnel that is already gone reports false.
        EXPECT_FALSE(srv_->closeTunnel("ssh", "again"));

        // Go away: the agent may open no more streams; half-close ends the control stream.
        srv_->goAway(0);
        asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
        auto [oec, extra] = co_await p.mux.async_open(kAwait);
        // An open may still succeed if it raced the go away; one retry follows. The timer was
        // started before the first open, so the wait is at most 100 ms.
        if (!oec) {
            // The go away may still be on its way; the next open sees it.
            co_await settle.async_wait(kAwait);
            std::tie(oec, extra) = co_await p.mux.async_open(kAwait);
        }
        EXPECT_EQ(oec, mux::make_error_code(mux::Errc::remote_go_away));
        // The server stops sending on the control stream, so read reports end of stream while the
        // session itself is still up.
        srv_->halfCloseSessions(ar.SessionID);
        auto eof = co_await p.read();
        REQUIRE(!eof);
        EXPECT_TRUE(eof.error().is(proto::ErrEOF)) << eof.error().text();
        // Dropping the session afterwards removes its tunnels, which waitFor then observes.
        srv_->dropSessions(ar.SessionID);
        co_await ended(p);
        EXPECT_TRUE(co_await waitFor(*srv_, [&] { return srv_->tunnels().empty(); }));
    });
}

// A freshly generated Ed25519 key pair, freed with EVP_PKEY_free when the struct is destroyed.
struct Ed25519 {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free};
    std::string publicB64() const {
        unsigned char pub[32];
        std::size_t n = sizeof pub;
        // Ed25519 public keys are 32 bytes; n is updated to the number of bytes written.
        EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
        // Base64url, as the broker request's client_key field takes it.
        return proto::base64URL(std::span<const unsigned char>(pub, n));
    }
};

// The broker issues a ticket and a resume credential for the client key. The ticket opens one
// session; the resume credential needs a proof signed with that key over keying material from the
// TLS connection it is used on.
TEST_F(Robustness, BrokerTicketsAndResumeOverTLS) {
    Options o = testOptions();
    o.tlsListen = "127.0.0.1:0";
    o.apiKeys = {"hvak_api-key-1"};
    start(o);
    std::string caFile = ::testing::TempDir() + "/server-ca.pem";
    {
        // The temporary ofstream is destroyed at the semicolon, which flushes the PEM before curl
        // reads the file.
        std::ofstream(caFile) << srv_->certificatePEM();
    }
    Ed25519 clientKey;
    runCo([&]() -> asio::awaitable<void> {
        std::string body = R"({"protocol_version":1,"client_version":"0.2.1","os":"linux","arch":"amd64","tunnels":[{"name":"web","proto":"http"}],"client_key":")" +
                           clientKey.publicB64() + "\"}";
        auto call = curl({"--cacert", caFile, "-X", "POST", "-H", "Authorization: Bearer hvak_api-key-1", "-H",
                          "Content-Type: application/json", "--data-binary", body, addrs_.tlsBrokerURL});
        // The broker's answer is curl's stdout; a failed curl leaves text that does not decode,
        // and REQUIRE fails.
        auto resp = proto::decodeJSON<proto::BrokerResponse>(co_await await(call));
        REQUIRE(resp);
        EXPECT_EQ(resp->URL, addrs_.tlsTunnelURL);
        EXPECT_EQ(resp->ServerID, srv_->options().serverID);
        REQUIRE(resp->Ticket.starts_with(std::string(version::kTicketPrefix)));
        REQUIRE(resp->Resume.starts_with(std::string(version::kResumePrefix)));
        auto seen = srv_->brokerRequests();
        REQUIRE(seen.size() == 1u);
        EXPECT_EQ(seen[0].first, "hvak_api-key-1");
        EXPECT_EQ(seen[0].second.Tunnels.size(), 1u);

        // The ticket opens one session over wss.
        Peer a = co_await mustConnect(resp->URL, srv_->certificatePEM());
        auto ar = co_await a.login(resp->Ticket);
        auto sessions = srv_->sessions();
        REQUIRE(sessions.size() == 1u);
        EXPECT_EQ(sessions[0].mode, "ticket");
        EXPECT_TRUE(sessions[0].tls);
        Peer b = co_await mustConnect(resp->URL, srv_->certificatePEM());
        // The same ticket a second time is refused with ticket_invalid.
        auto again = co_await b.authenticate(authFor(resp->Ticket));
        REQUIRE(again);
        proto::AuthResp refused;
        REQUIRE(again->Decode(refused));
        EXPECT_EQ(refused.ErrorCode, "ticket_invalid");

        // The resume credential with a proof bound to this TLS connection.
        auto resumeWith = [&](bool ownMaterial) -> asio::awaitable<proto::AuthResp> {
            Peer c = co_await mustConnect(resp->URL, srv_->certificatePEM());
            REQUIRE(c.tls);
            // TLS exporter material is the same on both ends of one connection and differs between
            // connections, so a proof over it fits only this connection.
            auto km = c.tls->exportKeyingMaterial("EXPORTER-halvarin-resume-v1", 32).value();
            if (!ownMaterial) km.assign(32, 0);
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
            auto auth = authFor(resp->Resume);
            auth.ProofTime = now;
            // ProofTime carries the same timestamp that was signed, together with the server id
            // and the material.
            auth.Proof = proto::SignResumeProof(clientKey.key.get(), srv_->options().serverID, now, km).value();
            auto env = co_await c.authenticate(auth);
            REQUIRE(env);
            proto::AuthResp r;
            REQUIRE(env->Decode(r));
            co_return r;
        };
        auto ok = co_await resumeWith(true);
        EXPECT_TRUE(ok.OK) << ok.ErrorCode << " " << ok.Error;
        // This time the material no longer matches the connection, so the proof must be refused.
        auto replayed = co_await resumeWith(false);
        EXPECT_FALSE(replayed.OK);
        EXPECT_EQ(replayed.ErrorCode, "ticket_invalid");

        // An API key never opens a session at the tunnel endpoint.
        Peer d = co_await mustConnect(resp->URL, srv_->certificatePEM());
        // An API key that the broker accepts is still refused as a credential at the tunnel
        // endpoint.
        auto direct = co_await d.authenticate(authFor("hvak_api-key-1"));
        REQUIRE(direct);
        proto::AuthResp viaKey;
        REQUIRE(direct->Decode(viaKey));
        EXPECT_EQ(viaKey.ErrorCode, "auth_failed");

        // A scripted broker answer goes out as it is.
        BrokerReply busy;
        busy.status = 503;
        busy.body = R"({"error":{"code":"busy","message":"try later"}})";
        busy.retryAfter = "120";
        // brokerHeader false leaves out the X-Halvarin-Broker header, which is checked below.
        busy.brokerHeader = false;
        srv_->scriptBroker({busy});
        // -i makes curl print the status line and headers before the body, so the whole reply can
        // be checked.
        auto scripted = curl({"-i", "-X", "POST", "-H", "Authorization: Bearer " + token(), "--data-binary", body,
                              addrs_.brokerURL});
        std::string text = co_await await(scripted);
        EXPECT_TRUE(text.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << text;
        EXPECT_NE(text.find("\r\nRetry-After: 120\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("X-Halvarin-Broker"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(busy.body)) << text;
        (void)ar;
    });
    // Removed after runCo, once no curl reads the file any more.
    std::remove(caFile.c_str());
}

TEST_F(Robustness, StopAndStartOnTheSamePorts) {
    start();
    auto first = addrs_;
    runCo([&]() -> asio::awaitable<void> {
        Peer p = co_await mustConnect(addrs_.tunnelURL);
        co_await p.login();
        auto tr = co_await p.tunnel(tunnelReq("req-1", "ssh", "tcp"));
        REQUIRE(tr.RemotePort > 0);
        // stop ends the sessions; ended waits until this peer's session is over.
        srv_->stop();
        co_await ended(p);
        EXPECT_FALSE(srv_->running());
        // Starting the same Server object again must bind the same ports as the first run, as the
        // checks below expect.
        auto again = srv_->start();
        REQUIRE(again);
        EXPECT_EQ(again->listen.port, first.listen.port);
        EXPECT_EQ(again->tunnelURL, first.tunnelURL);
        // Tunnels do not survive a restart.
        EXPECT_TRUE(srv_->tunnels().empty());

        // The agent comes back and reclaims its port.
        Peer q = co_await mustConnect(addrs_.tunnelURL);
        co_await q.login();
        auto req = tunnelReq("req-2", "ssh", "tcp");
        // ReclaimPort asks for the port the tunnel had before the restart, and the answer must
        // give that port back.
        req.ReclaimPort = tr.RemotePort;
        auto back = co_await q.tunnel(req);
        EXPECT_EQ(back.RemotePort, tr.RemotePort);
    });
}

}  // namespace
}  // namespace halvarin::server::it
