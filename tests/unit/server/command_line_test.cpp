/*
 * Tests the server's command-line parser. One full argument list must land in the matching Options
 * fields and log settings. Each kind of mistake must give one exact message, and every flag listed
 * in the help text must be known to the parser. The duration syntax used by the time flags is
 * checked on its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "server/command_line.h"

namespace halvarin::server {
namespace {

using namespace std::chrono_literals;

TEST(CommandLine, SettingsReachTheOptions) {
    std::string tokenFile = ::testing::TempDir() + "/tokens.txt";
    {
        std::ofstream out(tokenFile);
        // The comment line, the blank line and the surrounding spaces are dropped, leaving
        // hvat_one and hvat_two; tokens from the file come before the --authtoken value in the
        // result.
        out << "# demo tokens\nhvat_one\n\n  hvat_two  \n";
    }
    // Both the "--flag value" and "--flag=value" forms are used, and "1m30s" must read as 90s.
    auto cl = parseCommandLine({"--listen", "127.0.0.1:0", "--tls-listen=127.0.0.1:0", "--authtoken-file", tokenFile,
                                "--authtoken", "hvat_three", "--api-key", "hvak_x", "--domain", "tunnels.test",
                                "--reserve-subdomain", "www", "--custom-hostname", "shop.example.com", "--no-tcp",
                                "--max-tunnels", "3", "--bandwidth-monthly-bytes", "5000000000", "--ticket-ttl", "1m30s",
                                "--log-format", "json", "--log-level", "debug", "--server-id", "srv-9",
                                "--header-timeout", "5s", "--idle-timeout", "45s", "--max-public-conns", "0",
                                "--max-conns-per-tunnel", "100"});
    ASSERT_TRUE(cl) << cl.error().text();
    const Options& o = cl->opts;
    EXPECT_EQ(o.listen, "127.0.0.1:0");
    EXPECT_EQ(o.tlsListen, "127.0.0.1:0");
    EXPECT_EQ(o.authtokens, (std::vector<std::string>{"hvat_one", "hvat_two", "hvat_three"}));
    EXPECT_EQ(o.apiKeys, std::vector<std::string>{"hvak_x"});
    EXPECT_EQ(o.baseDomain, "tunnels.test");
    EXPECT_EQ(o.reservedSubdomains, std::vector<std::string>{"www"});
    EXPECT_EQ(o.customHostnames, std::vector<std::string>{"shop.example.com"});
    EXPECT_FALSE(o.allowTCP);
    EXPECT_EQ(o.account.Limits.MaxTunnels, 3);
    EXPECT_EQ(o.account.Limits.BandwidthMonthlyBytes, 5000000000LL);
    EXPECT_EQ(o.ticketTTL, 90s);
    EXPECT_EQ(o.serverID, "srv-9");
    EXPECT_EQ(o.headerTimeout, 5s);
    EXPECT_EQ(o.idleTimeout, 45s);
    // Zero is accepted for a connection cap, unlike the durations, which must be positive.
    EXPECT_EQ(o.maxPublicConns, 0u);
    EXPECT_EQ(o.maxConnsPerTunnel, 100u);
    EXPECT_EQ(cl->logFormat, "json");
    EXPECT_EQ(cl->logLevel, "debug");
    std::remove(tokenFile.c_str());
}

TEST(CommandLine, Mistakes) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each list fails on one check. Where a credential is given, the message comes from the flag
    // itself, and "off" turns off the listener so that the no-listener check fires.
    const std::vector<Case> cases = {
        {{"--authtoken", "t", "--nope"}, "unknown flag --nope"},
        {{"--authtoken"}, "--authtoken needs a value (TOKEN)"},
        {{"--authtoken", "t", "--no-tcp=yes"}, "--no-tcp takes no value"},
        {{"--authtoken", "t", "--max-tunnels", "-1"}, "--max-tunnels: invalid value \"-1\": want a whole number from 0 to 2147483647"},
        {{"--authtoken", "t", "--log-level", "loud"}, "--log-level: invalid value \"loud\": want one of debug, info, warn, error"},
        {{"--authtoken", "t", "--max-conns-per-tunnel", "-5"},
         "--max-conns-per-tunnel: invalid value \"-5\": want a whole number from 0 to 1000000"},
        {{"--authtoken", "t", "--idle-timeout", "0s"}, "--idle-timeout: invalid value \"0s\": the duration must be positive"},
        {{"--authtoken", "t", "--ticket-ttl", "soon"}, "--ticket-ttl: invalid value \"soon\": want a duration such as 90s, 5m, 1h30m or 250ms"},
        {{"--listen", "127.0.0.1:8080"}, "no credentials: give at least one --authtoken, --authtoken-file, --api-key or --api-key-file"},
        {{"--authtoken", "t", "--listen", "off"}, "no listener: give --listen, --tls-listen or --public-listen"},
        {{"--authtoken", "t", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"stray"}, "unexpected argument \"stray\""},
    };
    for (const auto& c : cases) {
        auto cl = parseCommandLine(c.args);
        ASSERT_FALSE(cl) << c.err;
        EXPECT_EQ(cl.error().text(), c.err);
    }
    // --help succeeds without credentials and only sets help.
    auto help = parseCommandLine({"--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(CommandLine, HelpNamesEveryFlagTheParserTakes) {
    std::string help = helpText();
    // Every "--flag" line of the help is accepted by the parser.
    std::size_t pos = 0;
    int flags = 0;
    // pos lands on the newline; adding 3 skips it and the two-space indent to reach the dashes,
    // and the flag runs up to the next space or newline.
    while ((pos = help.find("\n  --", pos)) != std::string::npos) {
        pos += 3;
        std::string flag = help.substr(pos, help.find_first_of(" \n", pos) - pos);
        // Every flag gets the value "1"; any error but unknown flag is fine, since a flag may
        // refuse that value or take none.
        auto cl = parseCommandLine({"--authtoken", "t", flag, "1"});
        if (!cl) {
            EXPECT_EQ(cl.error().text().find("unknown flag"), std::string::npos) << flag;
        }
        ++flags;
    }
    // The lower bound guards against the scan matching nothing if the help layout changes.
    EXPECT_GE(flags, 40);
}

TEST(DurationText, Forms) {
    EXPECT_EQ(parseDurationText("90s").value(), 90s);
    EXPECT_EQ(parseDurationText("1h30m").value(), 90min);
    EXPECT_EQ(parseDurationText("250ms").value(), 250ms);
    // Zero, a bare number and a day unit are all refused.
    EXPECT_FALSE(parseDurationText("0s"));
    EXPECT_FALSE(parseDurationText("5"));
    EXPECT_FALSE(parseDurationText("5d"));
}

}  // namespace
}  // namespace halvarin::server
