#include <gtest/gtest.h>

#include <string>

#include "proto/frame.h"
#include "server/conn_text.h"

namespace halvarin::server {
namespace {

namespace ip = boost::asio::ip;

// The hand-written texts against the library's own, for addresses of every
// digit count and family.
TEST(ConnText, EndpointsAsTheLibraryWritesThem) {
    const char* addrs[] = {"0.0.0.0", "127.0.0.1", "10.20.30.40", "1.22.255.9", "255.255.255.255", "192.168.100.7",
                           "::1", "2001:db8::17", "fe80::1:2:3:4"};
    const std::uint16_t ports[] = {0, 7, 80, 443, 8080, 65535};
    for (const char* a : addrs) {
        auto addr = ip::make_address(a);
        for (auto port : ports) {
            ip::tcp::endpoint ep(addr, port);
            std::string want = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(port)
                                            : addr.to_string() + ":" + std::to_string(port);
            EXPECT_EQ(endpointText(ep), want) << a << " " << port;
            EXPECT_EQ(endpointText(ep, addressText(addr)), want) << a << " " << port;
            // Written straight into a stream header frame: the same bytes as
            // the general encoder gives for the text (its length prefix too),
            // also when the tunnel's name sends it the general way.
            for (std::string id : {"tun_0123456789abcdef", "tun_\"q\""}) {
                auto frame = streamHeaderFrame(id, "tcp", ep, addressText(addr));
                auto general = proto::encodeStreamHeader(proto::StreamHeader{id, "tcp", want});
                ASSERT_TRUE(frame && general) << a << " " << port;
                EXPECT_EQ(*frame, *general) << a << " " << port << " " << id;
            }
        }
        EXPECT_EQ(addressText(addr), addr.to_string()) << a;
    }
    // An IPv4-mapped peer (a dual-stack listener) shows as plain IPv4.
    auto mapped = ip::make_address("::ffff:203.0.113.5");
    EXPECT_EQ(addressText(mapped), "203.0.113.5");
    EXPECT_EQ(endpointText(ip::tcp::endpoint(mapped, 5050)), "203.0.113.5:5050");
    EXPECT_EQ(endpointText(ip::tcp::endpoint(mapped, 5050), addressText(mapped)), "203.0.113.5:5050");
    EXPECT_EQ(*streamHeaderFrame("tun_a", "http", ip::tcp::endpoint(mapped, 5050), addressText(mapped)),
              *proto::encodeStreamHeader(proto::StreamHeader{"tun_a", "http", "203.0.113.5:5050"}));
}

TEST(ConnText, StreamHeaderFrameMatchesTheGeneralEncoder) {
    struct Case {
        std::string id, kind, remote;
    };
    const Case cases[] = {
        {"tun_0123456789abcdef", "http", "127.0.0.1:54321"},
        {"tun_a", "tcp", "[2001:db8::1]:80"},
        {"", "", ""},
        // Texts that need escaping or are not ASCII go the general way.
        {"tun_\"q\"", "http", "a\\b"},
        {"tun_x", "http", "ctl\x01\x1f"},
        {"tun_ü", "http", "1.2.3.4:5"},
        {"tun_x", "http", "bad\xff utf-8"},
        {"tun_x", "http", std::string(300, 'r')},
    };
    for (const auto& c : cases) {
        auto want = proto::encodeStreamHeader(proto::StreamHeader{c.id, c.kind, c.remote});
        ASSERT_TRUE(want) << c.id;
        auto got = streamHeaderFrame(c.id, c.kind, c.remote);
        ASSERT_TRUE(got) << c.id;
        EXPECT_EQ(*got, *want) << c.id;
        // And the other end reads back what was meant.
        std::string_view in = *got;
        auto back = proto::readStreamHeaderFrom(in);
        ASSERT_TRUE(back) << c.id;
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(back->TunnelID, c.id);
        if (c.remote.find('\xff') == std::string::npos) {
            EXPECT_EQ(back->RemoteAddr, c.remote);
        }
    }
    // Over the stream header limit: no frame, as the general encoder refuses it too.
    std::string huge(proto::MaxStreamHeader, 'x');
    EXPECT_FALSE(proto::encodeStreamHeader(proto::StreamHeader{"tun_x", "http", huge}));
    EXPECT_FALSE(streamHeaderFrame("tun_x", "http", huge));
}

}  // namespace
}  // namespace halvarin::server
