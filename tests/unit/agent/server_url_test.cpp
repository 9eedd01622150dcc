// Server URL checks and the broker URL derived from them.

#include <gtest/gtest.h>

#include <string>

#include "agent/server_url.h"
#include "version/build_info.h"

namespace halvarin::agent {
namespace {

TEST(CheckServerURL, DefaultsAndTunnelPath) {
    const std::string def(version::kDefaultServerURL);
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", def},
        {"  \t", def},
        {"wss://tunnel.example.test", "wss://tunnel.example.test/_halvarin/tunnel"},
        {"WSS://Tunnel.Example.test/", "wss://Tunnel.Example.test/_halvarin/tunnel"},
        {"ws://127.0.0.1:8080/?region=eu", "ws://127.0.0.1:8080/_halvarin/tunnel?region=eu"},
        {"https://[::1]:9443", "https://[::1]:9443/_halvarin/tunnel"},
        {" https://tunnel.example.test/custom/path?x=1#f ", "https://tunnel.example.test/custom/path?x=1#f"},
        {"wss://tunnel.example.test/_halvarin/tunnel", "wss://tunnel.example.test/_halvarin/tunnel"},
    };
    for (const auto& c : cases) {
        auto got = checkServerURL(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.in;
    }
    EXPECT_TRUE(def.starts_with("wss://"));
    EXPECT_TRUE(def.ends_with("/_halvarin/tunnel"));
}

TEST(CheckServerURL, Rejections) {
    struct Case {
        const char* in;
        const char* msg;
    } cases[] = {
        {"ftp://files.example.test", "agent: invalid server URL \"ftp://files.example.test\": scheme must be wss:// or ws://"},
        {"tunnel.example.test", "agent: invalid server URL \"tunnel.example.test\": scheme must be wss:// or ws://"},
        {"localhost:8080", "agent: invalid server URL \"localhost:8080\": scheme must be wss:// or ws://"},
        {"wss://", "agent: invalid server URL \"wss://\": missing host"},
        {"ws:tunnel", "agent: invalid server URL \"ws:tunnel\": missing host"},
        {"wss://user:secret@tunnel.example.test", "agent: invalid server URL \"wss://user:secret@tunnel.example.test\": credentials are not allowed"},
        {"wss://@tunnel.example.test", "agent: invalid server URL \"wss://@tunnel.example.test\": credentials are not allowed"},
        {":8080", "agent: invalid server URL \":8080\": missing protocol scheme"},
        {"wss://tunnel:abc", "agent: invalid server URL \"wss://tunnel:abc\": invalid port \":abc\" after host"},
        {"wss://tun nel", "agent: invalid server URL \"wss://tun nel\": invalid character ' ' in URL"},
    };
    for (const auto& c : cases) {
        auto got = checkServerURL(c.in);
        ASSERT_FALSE(got) << c.in << " gave " << *got;
        EXPECT_EQ(got.error().text(), c.msg);
    }
}

TEST(BrokerURLFor, OnlyTheExactTunnelPath) {
    struct Case {
        const char* in;
        const char* url;
        bool plain;
    } cases[] = {
        {"wss://connect.example.test/_halvarin/tunnel", "https://connect.example.test/api/v1/agent/connect", false},
        {"https://connect.example.test:8443/_halvarin/tunnel", "https://connect.example.test:8443/api/v1/agent/connect", false},
        {"ws://127.0.0.1:9000/_halvarin/tunnel", "http://127.0.0.1:9000/api/v1/agent/connect", true},
        {"HTTP://[::1]:9000/_halvarin/tunnel", "http://[::1]:9000/api/v1/agent/connect", true},
        {"wss://connect.example.test/_halvarin/tunnel?x=1", "", false},
        {"wss://connect.example.test/_halvarin/tunnel#frag", "", false},
        {"wss://connect.example.test/_halvarin/tunnel/", "", false},
        {"wss://tunnel-1.example.test/other", "", false},
        {"not a url", "", false},
    };
    for (const auto& c : cases) {
        brokerEndpoint b = brokerURLFor(c.in);
        EXPECT_EQ(b.url, c.url) << c.in;
        EXPECT_EQ(b.plainHTTP, c.plain) << c.in;
    }
}

}  // namespace
}  // namespace halvarin::agent
