// The run's inspector start-up: the next free port of up to ten, the log
// record, and the warning when every candidate is taken.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli/run.h"
#include "support/log.h"

namespace halvarin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Holds count consecutive loopback ports; the first of them.
unsigned short holdPorts(asio::io_context& io, std::vector<std::unique_ptr<tcp::acceptor>>& held, int count) {
    std::minstd_rand rng(std::random_device{}());
    for (int attempt = 0; attempt < 50; ++attempt) {
        held.clear();
        // Below the ephemeral range: there, ports that outgoing connections
        // left in TIME_WAIT stay unbindable for a minute on a busy machine.
        auto first = static_cast<int>(20000 + rng() % 12000);
        bool ok = true;
        for (int k = 0; k < count && ok; ++k) {
            auto a = std::make_unique<tcp::acceptor>(io);
            boost::system::error_code ec;
            a->open(tcp::v4(), ec);
            // Like the inspector's own listener, so ports left in TIME_WAIT by
            // other tests count as free.
            if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) a->bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(first + k)), ec);
            if (!ec) a->listen(16, ec);
            ok = !ec;
            held.push_back(std::move(a));
        }
        if (ok) return static_cast<unsigned short>(first);
    }
    ADD_FAILURE() << "no run of free ports";
    return 0;
}

TEST(StartInspector, MovesToTheNextFreePortAndLogsIt) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    auto first = holdPorts(io, held, 1);
    testsupport::CapturedLog log;
    base::Context ctx;
    std::string requested = "127.0.0.1:" + std::to_string(first);
    auto ins = cli::startInspector(ctx, requested, log.logger(base::Level::Debug, base::LogFormat::Text), {});
    ASSERT_TRUE(ins) << ins.error().text();
    EXPECT_NE((*ins)->Addr(), requested);
    EXPECT_TRUE(log.has("msg=\"request inspector port busy; using the next free port\" requested=" + requested +
                        " addr=" + (*ins)->Addr()));
    ctx.cancel();
    (*ins)->Done().wait();
}

TEST(StartInspector, EveryCandidateTakenGivesTheFirstErrorAndTheWarning) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    auto first = holdPorts(io, held, 10);
    base::Context ctx;
    std::string requested = "127.0.0.1:" + std::to_string(first);
    auto ins = cli::startInspector(ctx, requested, {}, {});
    ASSERT_FALSE(ins);
    EXPECT_EQ(ins.error().text(),
              "inspect: cannot listen on " + requested + ": listen tcp " + requested + ": bind: address already in use");
    EXPECT_EQ(cli::inspectorWarning(requested, ins.error()),
              "Request inspector disabled: could not listen on 127.0.0.1 ports " + std::to_string(first) + "-" +
                  std::to_string(first + 9) + " (cannot listen on " + requested + ": listen tcp " + requested +
                  ": bind: address already in use). Tunnels still work.");
}

TEST(StartInspector, TunnelListAsServed) {
    EXPECT_TRUE(cli::tunnelsJSON({}).is_null());
    agent::TunnelStatus t{"web", "http", "https://web.example", "http://localhost:3000", true, "", "s1", "one"};
    auto v = cli::tunnelsJSON({t});
    auto& o = v.as_array().at(0).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Proto", "PublicURL", "LocalAddr", "Up", "Err", "ServerID", "ServerName"}));
    EXPECT_EQ(o.at("PublicURL").as_string(), "https://web.example");
    EXPECT_TRUE(o.at("Up").as_bool());
}

}  // namespace
}  // namespace halvarin
