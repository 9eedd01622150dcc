/*
 * Tests how the server admits clients. A Credentials object built from set values, with a clock
 * that reads the fixture's own time, decides bearer kinds and authtokens. It also handles
 * single-use tickets and resume credentials, which need a fresh Ed25519 proof bound to the server
 * and the connection. answerBroker turns an HTTP broker call into a status, a JSON body and issued
 * credentials, or passes a scripted reply through.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "proto/resume_proof.h"
#include "server/broker.h"
#include "server/credentials.h"

namespace halvarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Owns a fresh Ed25519 key pair; pub() copies out the 32-byte raw public key handed to the server.
struct Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             &EVP_PKEY_free};
    std::vector<std::uint8_t> pub() const {
        std::vector<std::uint8_t> out(32);
        std::size_t n = out.size();
        EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &n);
        return out;
    }
};

// The clock lambda captures this, so a Fixture must not be copied or moved: the copy's Credentials
// would still read the original's now.
struct Fixture {
    // Time starts at 1700000000 s; tests move now forward to pass the TTLs set below.
    Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
    Credentials creds{[] {
                          CredentialSettings s;
                          s.authtokens = {"hvat_good"};
                          s.apiKeys = {"hvak_key"};
                          s.ticketPrefix = "hvtk";
                          s.resumePrefix = "hvrs";
                          s.serverID = "srv-1";
                          s.ticketTTL = 60s;
                          s.resumeTTL = 10min;
                          s.proofWindow = 5min;
                          return s;
                      }(),
                      [this] { return now; }};
    std::int64_t unix() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }
};

// Sets protocol version 1, the only one checkAuth accepts here; other versions are set by hand
// where needed.
proto::Auth authWith(std::string token) {
    proto::Auth a;
    a.Token = std::move(token);
    a.ProtocolVersion = 1;
    a.ClientVersion = "0.2.1";
    return a;
}

TEST(Credentials, BearerAndDirectTokens) {
    Fixture f;
    EXPECT_EQ(f.creds.bearer("hvat_good"), BearerKind::Authtoken);
    EXPECT_EQ(f.creds.bearer("hvak_key"), BearerKind::APIKey);
    // Only an exact match counts: a token's prefix, or the empty string, is no bearer.
    EXPECT_EQ(f.creds.bearer("hvat_goo"), BearerKind::None);
    EXPECT_EQ(f.creds.bearer(""), BearerKind::None);

    EXPECT_TRUE(f.creds.checkAuth(authWith("hvat_good"), {}).ok);
    EXPECT_EQ(f.creds.checkAuth(authWith("hvat_bad"), {}).code, "auth_failed");
    // An API key never opens a session by itself.
    auto viaKey = f.creds.checkAuth(authWith("hvak_key"), {});
    EXPECT_FALSE(viaKey.ok);
    EXPECT_EQ(viaKey.code, "auth_failed");
    auto old = authWith("hvat_good");
    old.ProtocolVersion = 2;
    // A version other than 1 is refused with its own code, even for a valid token.
    EXPECT_EQ(f.creds.checkAuth(old, {}).code, "protocol_version");
}

TEST(Credentials, TicketsOpenOneSessionBeforeTheyExpire) {
    Fixture f;
    Issued a = f.creds.issue(std::nullopt);
    EXPECT_TRUE(a.ticket.starts_with("hvtk_"));
    EXPECT_TRUE(a.resume.empty());
    auto first = f.creds.checkAuth(authWith(a.ticket), {});
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.mode, "ticket");
    // A second use of the same ticket fails, because a ticket is spent by its first success.
    EXPECT_EQ(f.creds.checkAuth(authWith(a.ticket), {}).code, "ticket_invalid");

    Issued b = f.creds.issue(std::nullopt);
    // 61 s passes the 60 s ticket TTL; afterwards neither the spent ticket a nor the expired b is
    // still counted.
    f.now += 61s;
    EXPECT_EQ(f.creds.checkAuth(authWith(b.ticket), {}).code, "ticket_invalid");
    EXPECT_EQ(f.creds.outstanding(), 0u);
    EXPECT_EQ(f.creds.checkAuth(authWith("hvtk_made-up"), {}).code, "ticket_invalid");
}

TEST(Credentials, ResumeNeedsAProofOverThisConnection) {
    Fixture f;
    Key key;
    // Passing a public key makes issue add a resume credential; with std::nullopt, resume stays
    // empty.
    Issued is = f.creds.issue(key.pub());
    ASSERT_TRUE(is.resume.starts_with("hvrs_"));
    const std::vector<std::uint8_t> km(32, 7);

    // Signs a proof for the resume credential over an audience, a time and key material, so each
    // case can vary one of them.
    auto proofAuth = [&](std::string_view audience, std::int64_t t, std::span<const std::uint8_t> signedKM) {
        auto a = authWith(is.resume);
        a.ProofTime = t;
        a.Proof = proto::SignResumeProof(key.pkey.get(), audience, t, signedKM).value();
        return a;
    };
    const std::vector<std::uint8_t> otherKM(32, 8);
    struct Case {
        const char* name;
        proto::Auth auth;
        bool ok;
    };
    // With a 5 min proof window, 301 s either way falls outside; a proof over other material fails
    // because checkAuth is given km as this connection's material.
    std::vector<Case> cases = {
        {"good", proofAuth("srv-1", f.unix(), km), true},
        {"other connection", proofAuth("srv-1", f.unix(), otherKM), false},
        {"other server", proofAuth("srv-2", f.unix(), km), false},
        {"too old", proofAuth("srv-1", f.unix() - 301, km), false},
        {"from the future", proofAuth("srv-1", f.unix() + 301, km), false},
        {"no proof", authWith(is.resume), false},
    };
    for (const auto& c : cases) {
        auto got = f.creds.checkAuth(c.auth, km);
        EXPECT_EQ(got.ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(got.code, "ticket_invalid") << c.name;
        } else {
            EXPECT_EQ(got.mode, "resume");
        }
    }
    // A resume credential serves again (it is not used up) until it expires.
    EXPECT_TRUE(f.creds.checkAuth(proofAuth("srv-1", f.unix(), km), km).ok);
    // 11 min passes the 10 min resume TTL.
    f.now += 11min;
    EXPECT_EQ(f.creds.checkAuth(proofAuth("srv-1", f.unix(), km), km).code, "ticket_invalid");
}

TEST(Broker, Answers) {
    Options opts;
    Fixture f;
    Key key;
    // Every call shares opts and the fixture's Credentials, so a ticket issued through the broker
    // can be checked directly afterwards.
    auto call = [&](std::string method, std::string auth, std::string body, BrokerReply script = {}) {
        BrokerCall c{std::move(method), std::move(auth), std::move(body), "ws://127.0.0.1:9/_halvarin/tunnel"};
        return answerBroker(c, script, opts, f.creds);
    };
    const std::string good = R"({"protocol_version":1,"client_version":"0.2.1","os":"linux","arch":"amd64","tunnels":[]})";
    const std::string withKey = R"({"protocol_version":1,"tunnels":[],"client_key":")" + proto::base64URL(key.pub()) + "\"}";

    struct Case {
        const char* name;
        BrokerAnswerOut out;
        int status;
        std::string code;
    };
    // Each failure carries a BrokerError body with the status and code below, and brokerHeader is
    // set on all of them.
    std::vector<Case> cases = {
        {"get", call("GET", "Bearer hvat_good", good), 405, "method_not_allowed"},
        {"no credential", call("POST", "", good), 401, "auth_failed"},
        {"wrong credential", call("POST", "Bearer nope", good), 401, "auth_failed"},
        {"bad body", call("POST", "Bearer hvat_good", "{"), 400, "invalid_request"},
        {"old protocol", call("POST", "Bearer hvat_good", R"({"protocol_version":2})"), 426, "protocol_version"},
        {"bad client key", call("POST", "Bearer hvat_good", R"({"protocol_version":1,"client_key":"abc"})"), 400,
         "invalid_request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out.status, c.status) << c.name;
        auto err = proto::decodeJSON<proto::BrokerError>(c.out.body);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->Error.Code, c.code) << c.name;
        EXPECT_TRUE(c.out.brokerHeader) << c.name;
    }

    // An API key works as a broker bearer although it cannot open a session; with a client_key,
    // the answer also carries a resume credential and its expiry.
    auto ok = call("POST", "Bearer hvak_key", withKey);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.bearerKind, "api_key");
    auto resp = proto::decodeJSON<proto::BrokerResponse>(ok.body).value();
    EXPECT_EQ(resp.URL, "ws://127.0.0.1:9/_halvarin/tunnel");
    EXPECT_EQ(resp.ServerID, opts.serverID);
    EXPECT_EQ(resp.Account, opts.account);
    EXPECT_TRUE(resp.Ticket.starts_with("hvtk_"));
    EXPECT_TRUE(resp.Resume.starts_with("hvrs_"));
    EXPECT_TRUE(resp.ResumeExpiresAt.has_value());
    EXPECT_TRUE(f.creds.checkAuth(authWith(resp.Ticket), {}).ok);

    // With resume off, the resume credential is dropped despite the client key, and the script's
    // url replaces the tunnel URL.
    BrokerReply noResume;
    noResume.resume = false;
    noResume.url = "";
    auto plain = proto::decodeJSON<proto::BrokerResponse>(call("POST", "Bearer hvat_good", withKey, noResume).body).value();
    EXPECT_TRUE(plain.Resume.empty());
    EXPECT_EQ(plain.URL, "");

    // A scripted status is returned as given, along with its body, retry-after value and header
    // flag.
    BrokerReply busy;
    busy.status = 503;
    busy.body = R"({"error":{"code":"busy","message":"later"}})";
    busy.retryAfter = "120";
    busy.brokerHeader = false;
    auto scripted = call("POST", "Bearer hvat_good", good, busy);
    EXPECT_EQ(scripted.status, 503);
    EXPECT_EQ(scripted.body, busy.body);
    EXPECT_EQ(scripted.retryAfter, "120");
    EXPECT_FALSE(scripted.brokerHeader);
    ASSERT_TRUE(scripted.request.has_value());  // what was asked is still recorded
}

}  // namespace
}  // namespace halvarin::server
