// Pieces of a session that need no server: the account shown once online,
// how transport errors are worded and classified, and a stop during the
// handshake whose close fails.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/session.h"
#include "mux/errors.h"
#include "proto/errors.h"
#include "session_peer.h"
#include "support/log.h"
#include "support/run.h"
#include "version/build_info.h"

namespace halvarin::agent {
namespace {

using P = SessionTestPeer;
using base::Error;

/// An agent with one HTTP tunnel; its events go to events (when given), its log to log.
std::unique_ptr<Agent> makeAgent(std::vector<Event>* events, std::mutex* mu, base::Logger log = {}) {
    Options o;
    o.AuthToken = std::string(version::kAuthtokenPrefix) + "_x";
    TunnelSpec t;
    t.Proto = "http";
    t.LocalAddr = "3000";
    o.Tunnels = {t};
    if (events) {
        o.OnEvent = [events, mu](const Event& ev) {
            std::lock_guard lk(*mu);
            events->push_back(ev);
        };
    }
    o.Logger = std::move(log);
    auto a = New(std::move(o));
    EXPECT_TRUE(a);
    return std::move(*a);
}

TEST(SetOnline, AccountChoice) {
    proto::AuthResp resp;
    resp.ServerVersion = "9.9";
    resp.Account = {"auth@x", "Auth", "Team", "team", {5, 1, 2, 3, 4, 5, 6}};

    dialTarget withPlan;
    withPlan.server = {"srv-1", "one", "eu"};
    withPlan.account = std::make_shared<const proto::AccountInfo>(
        proto::AccountInfo{"broker@x", "", "Pro", "", {}});
    dialTarget noPlan = withPlan;
    noPlan.account = std::make_shared<const proto::AccountInfo>(proto::AccountInfo{"broker@x", "", "", "", {}});
    dialTarget anonymous = withPlan;
    anonymous.account = std::make_shared<const proto::AccountInfo>(proto::AccountInfo{"", "", "Pro", "pro", {}});

    std::vector<Event> events;
    std::mutex mu;
    auto a = makeAgent(&events, &mu);
    P::openBus(*a);

    P::setOnline(*a, resp, &withPlan);
    Status st = a->Status();
    EXPECT_EQ(st.State, State::Online);
    EXPECT_EQ(st.Account.Email, "broker@x");
    EXPECT_EQ(st.Account.Plan, "Pro");
    EXPECT_EQ(st.Account.PlanSlug, "");
    EXPECT_EQ(st.ServerID, "srv-1");
    EXPECT_EQ(st.ServerRegion, "eu");
    EXPECT_EQ(st.ServerVersion, "9.9");

    // A broker account without any plan takes the plan, its id and limits from the auth answer.
    P::setOnline(*a, resp, &noPlan);
    st = a->Status();
    EXPECT_EQ(st.Account.Email, "broker@x");
    EXPECT_EQ(st.Account.Plan, "Team");
    EXPECT_EQ(st.Account.PlanSlug, "team");
    EXPECT_EQ(st.Account.Limits.MaxTunnels, 5);

    // Without an e-mail or name the broker's record is not used.
    P::setOnline(*a, resp, &anonymous);
    EXPECT_EQ(a->Status().Account, resp.Account);
    P::setOnline(*a, resp, nullptr);
    EXPECT_EQ(a->Status().ServerID, "");

    P::closeBus(*a);
    std::lock_guard lk(mu);
    ASSERT_EQ(events.size(), 1u);  // "online" is announced once, not again for the same state
    EXPECT_EQ(events[0].State, State::Online);
}

TEST(SessionErrors, Wording) {
    namespace asio = boost::asio;
    auto io = [](boost::system::error_code ec) { return Error::wrapPrefix("ctx", proto::ioError(ec)); };
    for (const Error& lost :
         {mux::ErrSessionShutdown, mux::ErrStreamClosed, mux::ErrConnectionReset, proto::ErrEOF,
          proto::ErrUnexpectedEOF, io(mux::make_error_code(mux::Errc::session_shutdown)),
          io(mux::make_error_code(mux::Errc::connection_reset)), io(asio::error::eof)}) {
        EXPECT_EQ(friendlyNetErr(lost), errConnectionLost) << lost.text();
    }
    Error other = io(asio::error::connection_refused);
    EXPECT_EQ(friendlyNetErr(other), other);
    EXPECT_EQ(friendlyNetErr(Error()), Error());

    EXPECT_TRUE(isTimeout(io(mux::make_error_code(mux::Errc::timeout))));
    EXPECT_TRUE(isTimeout(Error::wrapPrefix("x", mux::ErrConnectionWriteTimeout)));
    EXPECT_TRUE(isTimeout(Error::wrapPrefix("x", base::ErrDeadlineExceeded)));
    EXPECT_TRUE(isTimeout(io(asio::error::timed_out)));
    EXPECT_FALSE(isTimeout(io(mux::make_error_code(mux::Errc::keepalive_timeout))));
    EXPECT_FALSE(isTimeout(errConnectionLost));
}

// A stop during the handshake closes the transport on a task of its own; the
// teardown then waits for that close. A close that fails is logged and must
// still let the teardown go on.
TEST(HandshakeStop, AFailedCloseIsLoggedAndReleasesTheTeardown) {
    namespace asio = boost::asio;
    testsupport::CapturedLog log;
    auto a = makeAgent(nullptr, nullptr, log.logger());
    ASSERT_TRUE(a);
    asio::io_context io;
    auto s = P::makeSession(*a, io.get_executor(), base::Context());
    auto failingClose = [](std::shared_ptr<session> s) -> asio::awaitable<void> {
        P::beginClose(*s);
        throw std::runtime_error("close broke half-way");
        co_return;
    };
    P::closeOnStop(*s, failingClose(s));
    testsupport::runCo(io, P::closeTransport(*s), std::chrono::seconds(10));
    auto lines = log.withMsg("session task failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("close broke half-way"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace halvarin::agent
