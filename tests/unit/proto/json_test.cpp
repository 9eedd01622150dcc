/*
 * Checks the JSON codec for the protocol records. Each record type is encoded to an exact expected
 * string, which pins both the key order and the empty fields that are left out. That text is then
 * decoded back and compared with the original. Further tests feed the decoder hand-written text to
 * show how it treats several inputs: unknown keys and nulls are ignored; RFC 3339 times with
 * offsets, lowercase separators and far-off years are read and written; invalid UTF-8 is replaced
 * on output. Each listed kind of bad input gives one exact error text naming the field path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "proto/messages.h"

namespace halvarin::proto {
namespace {

// The limits are listed in the same order as the keys of kSampleAccountJSON, so the two must
// change together.
AccountInfo sampleAccount() {
    return {"a@example.com", "Ann", "Pro", "pro", {5, 2, 3, 1, 10737418240, 1250000, 600}};
}

const std::string kSampleAccountJSON =
    R"({"email":"a@example.com","name":"Ann","plan":"Pro","plan_slug":"pro","limits":{"max_tunnels":5,)"
    R"("max_tcp_tunnels":2,"max_reserved_subdomains":3,"max_custom_domains":1,)"
    R"("bandwidth_monthly_bytes":10737418240,"bandwidth_rate_bps":1250000,"requests_per_minute":600}})";

// Every account and limits key is written even when empty or zero, so a refused AuthResp or a
// ticket-only BrokerResponse still carries the full object.
const std::string kZeroAccountJSON =
    R"({"email":"","name":"","plan":"","plan_slug":"","limits":{"max_tunnels":0,"max_tcp_tunnels":0,)"
    R"("max_reserved_subdomains":0,"max_custom_domains":0,"bandwidth_monthly_bytes":0,"bandwidth_rate_bps":0,)"
    R"("requests_per_minute":0}})";

// Builds a UTC time point from civil fields via sys_days, so at(2024, 5, 1, 12, 0, 0, 500000000)
// is half a second past noon; the nanoseconds are cast to Time's own tick.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long nanos = 0) {
    using namespace std::chrono;
    return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) +
           duration_cast<Time::duration>(nanoseconds(nanos));
}

// Each case encodes a record, compares the exact JSON, and decodes it back
// to an equal record.
struct EncodeCase {
    std::string name;
    std::function<std::string()> encode;
    std::function<bool(const std::string&)> roundTrips;
    std::string want;
};

// Copies the record into both lambdas, so one array can hold cases of different types; roundTrips
// decodes as T and compares the whole record, which proves each omitted key decodes back to its
// zero value.
template <class T>
EncodeCase encodeCase(std::string name, T rec, std::string want) {
    return {std::move(name), [rec] { return encodeJSON(rec); },
            [rec](const std::string& text) {
                auto back = decodeJSON<T>(text);
                return back && *back == rec;
            },
            std::move(want)};
}

// Auth drops proof and proof_time at zero but always writes token, versions, os and arch; AuthResp
// drops empty error, error_code and session_id yet keeps account and server_version; BrokerRequest
// always writes tunnels, even as [].
TEST(RecordJSON, KeysOrderAndOmission) {
    TunnelReq fullReq{"req-7", "web", "http", "localhost:3000", "shop", "shop.example.com", 2222, "old.example.com",
                      2223, {"u:p", "v:q"}};
    // Tunnel entries drop empty strings and zero ports, so besides name and proto the first keeps
    // only reclaim_hostname and the second only reclaim_port.
    BrokerRequest brokerReq{1, "0.2.1", "linux", "arm", {{"web", "http", "", "", 0, "web-1.example.com", 0},
                                                        {"db", "tcp", "", "", 0, "", 31000}},
                            "srv-1", "KEY"};
    // 500000000 ns must come out as 13:00:00.5Z: trailing zeros of the fraction are cut, and the
    // whole second at 12:00:00Z has no fraction at all.
    BrokerResponse brokerResp{"wss://n1.example.com/_halvarin/tunnel", "hvtk_x", at(2024, 5, 1, 12, 0, 0),
                              "hvrs_y", at(2024, 5, 1, 13, 0, 0, 500000000), "srv-1", "Node 1", "eu",
                              "example.com", sampleAccount()};
    const EncodeCase cases[] = {
        encodeCase("auth without proof", Auth{"tok", "0.2.1", 1, "linux", "amd64", "", 0},
                   R"({"token":"tok","client_version":"0.2.1","protocol_version":1,"os":"linux","arch":"amd64"})"),
        encodeCase("auth with proof", Auth{"hvrs_1", "0.2.1", 1, "linux", "arm", "SIG", 1700000000},
                   R"({"token":"hvrs_1","client_version":"0.2.1","protocol_version":1,"os":"linux","arch":"arm",)"
                   R"("proof":"SIG","proof_time":1700000000})"),
        encodeCase("auth zero keeps always-present keys", Auth{},
                   R"({"token":"","client_version":"","protocol_version":0,"os":"","arch":""})"),
        encodeCase("auth_resp accepted", AuthResp{true, "", "", "s-1", sampleAccount(), "1.4"},
                   R"({"ok":true,"session_id":"s-1","account":)" + kSampleAccountJSON + R"(,"server_version":"1.4"})"),
        encodeCase("auth_resp refused", AuthResp{false, "bad token", "auth_failed", "", {}, ""},
                   R"({"ok":false,"error":"bad token","error_code":"auth_failed","account":)" + kZeroAccountJSON +
                       R"(,"server_version":""})"),
        encodeCase("tunnel_req minimal", TunnelReq{"req-1", "web", "http", "localhost:80", "", "", 0, "", 0, {}},
                   R"({"req_id":"req-1","name":"web","proto":"http","local_addr":"localhost:80"})"),
        encodeCase("tunnel_req full", fullReq,
                   R"({"req_id":"req-7","name":"web","proto":"http","local_addr":"localhost:3000","subdomain":"shop",)"
                   R"("hostname":"shop.example.com","remote_port":2222,"reclaim_hostname":"old.example.com",)"
                   R"("reclaim_port":2223,"basic_auth":["u:p","v:q"]})"),
        encodeCase("tunnel_resp success", TunnelResp{"req-1", "t-1", "https://a.example.com", "a.example.com", 0, "", ""},
                   R"({"req_id":"req-1","tunnel_id":"t-1","public_url":"https://a.example.com","hostname":"a.example.com"})"),
        encodeCase("tunnel_resp refusal", TunnelResp{"req-2", "", "", "", 0, "taken", "subdomain_taken"},
                   R"({"req_id":"req-2","error":"taken","error_code":"subdomain_taken"})"),
        encodeCase("tunnel_closed empty reason", TunnelClosed{"t-1", ""}, R"({"tunnel_id":"t-1","reason":""})"),
        encodeCase("notice", Notice{"warn", "", "slow down"}, R"({"level":"warn","code":"","message":"slow down"})"),
        encodeCase("stream header", StreamHeader{"t-1", "", "203.0.113.9:4000"},
                   R"({"tunnel_id":"t-1","proto":"","remote_addr":"203.0.113.9:4000"})"),
        encodeCase("broker request", brokerReq,
                   R"({"protocol_version":1,"client_version":"0.2.1","os":"linux","arch":"arm","tunnels":[)"
                   R"({"name":"web","proto":"http","reclaim_hostname":"web-1.example.com"},)"
                   R"({"name":"db","proto":"tcp","reclaim_port":31000}],"last_server_id":"srv-1","client_key":"KEY"})"),
        encodeCase("broker request without tunnels", BrokerRequest{1, "0.2.1", "linux", "arm", {}, "", ""},
                   R"({"protocol_version":1,"client_version":"0.2.1","os":"linux","arch":"arm","tunnels":[]})"),
        encodeCase("broker response", brokerResp,
                   R"({"url":"wss://n1.example.com/_halvarin/tunnel","ticket":"hvtk_x","expires_at":"2024-05-01T12:00:00Z",)"
                   R"("resume":"hvrs_y","resume_expires_at":"2024-05-01T13:00:00.5Z","server_id":"srv-1",)"
                   R"("server_name":"Node 1","region":"eu","tunnel_domain":"example.com","account":)" +
                       kSampleAccountJSON + "}"),
        encodeCase("broker response without resume", BrokerResponse{"", "hvtk_x", {}, "", {}, "", "", "", "", {}},
                   R"({"url":"","ticket":"hvtk_x","server_id":"","server_name":"","region":"","tunnel_domain":"",)"
                   R"("account":)" + kZeroAccountJSON + "}"),
        encodeCase("broker error", BrokerError{{"wrong_server", "use n2"}},
                   R"({"error":{"code":"wrong_server","message":"use n2"}})"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = c.encode();
        EXPECT_EQ(got, c.want);
        // The round trip runs on the produced text, not on want, so decoding is still checked when
        // the encoding differs.
        EXPECT_TRUE(c.roundTrips(got));
    }
}

TEST(RecordJSON, InvalidUTF8IsReplacedSoOutputStaysJSON) {
    // A lone byte that is not valid UTF-8 is followed by a valid two-byte sequence; only the lone
    // byte becomes the three-byte replacement character, and decoding keeps that replacement.
    Notice n{"info", "", "caf\xe9 \xc3\xa9"};
    std::string text = encodeJSON(n);
    EXPECT_EQ(text, "{\"level\":\"info\",\"code\":\"\",\"message\":\"caf\xef\xbf\xbd \xc3\xa9\"}");
    auto back = decodeJSON<Notice>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Message, "caf\xef\xbf\xbd \xc3\xa9");
}

TEST(RecordJSON, DecodeIgnoresUnknownAndLeavesAbsentZero) {
    // Unknown keys are skipped whatever their value, here a string, an object holding an array,
    // and null, at the top level and inside nested records.
    auto resp = decodeJSON<AuthResp>(
        R"({"ok":true,"motd":"hi","account":{"email":"e","limits":{"max_tunnels":3,"future":{"x":[1,2]}}},"v2":null})");
    ASSERT_TRUE(resp) << resp.error().text();
    AuthResp want;
    want.OK = true;
    want.Account.Email = "e";
    want.Account.Limits.MaxTunnels = 3;
    // Comparing with a default record filled by hand shows that keys absent from the text stay at
    // zero.
    EXPECT_EQ(*resp, want);

    // A null for a string, an array or an integer field leaves it at its default instead of
    // failing.
    auto nulls = decodeJSON<TunnelReq>(R"({"req_id":null,"basic_auth":null,"remote_port":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, TunnelReq{});
    // A whole document of null gives an all-default record rather than an error.
    auto whole = decodeJSON<TunnelResp>("null");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, TunnelResp{});

    // The offset is applied on reading: 14:00:00.25 at +02:00 becomes 12:00:00.25 UTC; the
    // lowercase t and z are accepted, and resume stays empty because its key is absent.
    auto broker = decodeJSON<BrokerResponse>(
        R"({"ticket":"hvtk_1","expires_at":"2024-05-01T14:00:00.25+02:00","resume_expires_at":"1999-12-31t23:59:59z","new":1})");
    ASSERT_TRUE(broker) << broker.error().text();
    EXPECT_EQ(broker->ExpiresAt, at(2024, 5, 1, 12, 0, 0, 250000000));
    EXPECT_EQ(broker->ResumeExpiresAt, at(1999, 12, 31, 23, 59, 59));
    EXPECT_EQ(broker->Resume, "");

    // Far-off times (such as a zero time from another implementation) are kept at the edge of the range.
    auto edges = decodeJSON<BrokerResponse>(
        R"({"expires_at":"9999-12-31T23:59:59Z","resume_expires_at":"0001-01-01T00:00:00Z"})");
    ASSERT_TRUE(edges);
    // Years 9999 and 0001 are accepted; the checks only bound them beyond 2100 and before 1840.
    EXPECT_GT(*edges->ExpiresAt, at(2100, 1, 1, 0, 0, 0));
    EXPECT_LT(*edges->ResumeExpiresAt, at(1840, 1, 1, 0, 0, 0));
    // What callers do with an expiry stays defined even at the edges.
    EXPECT_GT(*edges->ExpiresAt - *edges->ResumeExpiresAt, Time::duration::zero());
    EXPECT_LT(*edges->ResumeExpiresAt - std::chrono::system_clock::now(), Time::duration::zero());
    auto again = decodeJSON<BrokerResponse>(encodeJSON(*edges));  // the edges format and read back
    ASSERT_TRUE(again) << again.error().text();
    // Equality after re-encoding shows the edge times are written in a form that reads back to the
    // same time points.
    EXPECT_EQ(*again, *edges);
    BrokerResponse beforeEpoch;
    // A tenth of a second before the epoch must be written as .9 of the previous second, not as a
    // negative fraction.
    beforeEpoch.ExpiresAt = at(1969, 12, 31, 23, 59, 59, 900000000);
    EXPECT_NE(encodeJSON(beforeEpoch).find(R"("expires_at":"1969-12-31T23:59:59.9Z")"), std::string::npos);

    // The smallest 64-bit value is read exactly, while one past the largest fails below.
    auto big = decodeJSON<Auth>(R"({"proof_time":-9223372036854775808})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->ProofTime, INT64_MIN);
}

TEST(RecordJSON, DecodeFailures) {
    // Field errors name the path with dots for nested records and brackets for array indices;
    // errors about the whole document carry no prefix. 1.0 fails like 1.5, so an integer is judged
    // by its written form, not by being whole, and 2147483648, one past 2^31−1, is out of range.
    const std::pair<std::function<base::Error()>, std::string> cases[] = {
        {[] { return decodeJSON<AuthResp>(R"({"ok":1})").error(); }, "field \"ok\": expected a boolean, got a number"},
        {[] { return decodeJSON<TunnelResp>(R"({"remote_port":1.5})").error(); },
         "field \"remote_port\": expected an integer, got a number"},
        {[] { return decodeJSON<TunnelResp>(R"({"remote_port":1.0})").error(); },
         "field \"remote_port\": expected an integer, got a number"},
        {[] { return decodeJSON<TunnelResp>(R"({"remote_port":2147483648})").error(); },
         "field \"remote_port\": number 2147483648 out of range"},
        {[] { return decodeJSON<Auth>(R"({"proof_time":9223372036854775808})").error(); },
         "field \"proof_time\": number 9223372036854775808 out of range"},
        {[] { return decodeJSON<TunnelReq>(R"({"basic_auth":"u:p"})").error(); },
         "field \"basic_auth\": expected an array, got a string"},
        {[] { return decodeJSON<TunnelReq>(R"({"basic_auth":["u:p",7]})").error(); },
         "field \"basic_auth[1]\": expected a string, got a number"},
        {[] { return decodeJSON<AuthResp>(R"({"account":{"limits":{"max_tunnels":"5"}}})").error(); },
         "field \"account.limits.max_tunnels\": expected an integer, got a string"},
        {[] { return decodeJSON<BrokerRequest>(R"({"tunnels":[{"name":false}]})").error(); },
         "field \"tunnels[0].name\": expected a string, got a boolean"},
        {[] { return decodeJSON<BrokerResponse>(R"({"expires_at":"2024-02-30T00:00:00Z"})").error(); },
         "field \"expires_at\": invalid RFC 3339 time"},
        {[] { return decodeJSON<BrokerResponse>(R"({"expires_at":"2024-05-01 12:00:00Z"})").error(); },
         "field \"expires_at\": invalid RFC 3339 time"},
        {[] { return decodeJSON<BrokerResponse>(R"({"expires_at":"2024-05-01T12:00:00"})").error(); },
         "field \"expires_at\": invalid RFC 3339 time"},
        {[] { return decodeJSON<BrokerError>(R"({"error":"boom"})").error(); },
         "field \"error\": expected an object, got a string"},
        {[] { return decodeJSON<BrokerError>("<html>").error(); }, "syntax error"},
        {[] { return decodeJSON<BrokerError>(R"({"error":{}} x)").error(); }, "extra data"},
        {[] { return decodeJSON<Notice>("[]").error(); }, "expected an object, got an array"},
    };
    // Each lambda calls error() unchecked, so every input listed must fail to decode.
    for (const auto& [run, want] : cases) EXPECT_EQ(run().text(), want);
}

}  // namespace
}  // namespace halvarin::proto
