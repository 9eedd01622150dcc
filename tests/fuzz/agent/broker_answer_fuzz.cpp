// libFuzzer target: the agent reading the broker's answer. Either the input
// is the whole HTTP answer, sent by a raw server on 127.0.0.1 to the broker
// client's POST in pieces of a size the input chooses, or it is the body of
// an answer alone. A body of an answer with status 200 then goes through the
// checks the agent makes before it dials (the answer's record, the server
// address, the ticket and the resume credential, the server's names); any
// other answer through the refusal reading (error record, message text,
// Retry-After). Checks that the exchange ends by itself, that no body larger
// than the limit is handed out, and the promises of the checks: shown texts
// are valid UTF-8 within their limit without control characters, waits lie
// within [1 s, 300 s] or are zero, and an accepted server address is accepted
// again as it was rendered.
//
// Input: byte 0 = mode and piece size; the rest is the answer or the body.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/broker.h"
#include "agent/broker_http.h"
#include "base/text.h"
#include "net_fixture.h"
#include "proto/messages.h"
#include "version/build_info.h"

namespace asio = boost::asio;
using namespace halvarin;
using fuzznet::tcp;

namespace {

void checkShown(std::string_view in, std::size_t limit) {
    std::string s = agent::cleanServerText(in, limit);
    if (s.size() > limit || !base::validUTF8(s)) std::abort();
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
}

void checkWait(std::string_view header) {
    auto now = std::chrono::system_clock::now();
    auto d = agent::parseRetryAfter(header, now);
    if (d != base::Duration::zero() && (d < std::chrono::seconds(1) || d > std::chrono::seconds(300))) std::abort();
}

void checkAccepted(std::string_view body) {
    auto ans = proto::decodeJSON<proto::BrokerResponse>(body);
    if (!ans) return;
    for (bool plain : {false, true}) {
        auto url = agent::checkNodeURL(ans->URL, plain);
        if (!url) continue;
        auto again = agent::checkNodeURL(*url, plain);
        if (!again || *again != *url) {
            std::fprintf(stderr, "fuzz: server address %s rendered as %s is not accepted the same way\n",
                         ans->URL.c_str(), url->c_str());
            std::abort();
        }
    }
    (void)agent::checkCredential(ans->Ticket, version::kTicketPrefix);
    (void)agent::checkCredential(ans->Resume, version::kResumePrefix);
    checkShown(ans->ServerID, 64);
    checkShown(ans->ServerName, 64);
    checkShown(ans->Region, 64);
}

void checkRefusal(std::string_view body, std::string_view retryAfter) {
    if (auto be = proto::decodeJSON<proto::BrokerError>(body)) checkShown(be->Error.Message, 500);
    checkWait(retryAfter);
}

constexpr std::size_t kLimit = 4096;  // a small limit, so that inputs can pass it

using Reply = std::expected<agent::httpReply, agent::httpFailure>;

// A raw server that answers the first connection's request with `answer`.
asio::awaitable<void> rawBroker(std::shared_ptr<tcp::acceptor> acc, std::string_view answer, std::size_t split) {
    auto [ec, s] = co_await acc->async_accept(fuzznet::kAwait);
    if (ec) co_return;
    co_await fuzznet::readHead(s);
    co_await fuzznet::writeInPieces(s, answer, split);
    fuzznet::error_code ig;
    s.shutdown(tcp::socket::shutdown_send, ig);
    co_await fuzznet::drain(s);
}

asio::awaitable<void> ask(unsigned short port, std::optional<Reply>& got) {
    agent::brokerHTTPSettings hs;  // no proxy: the settings' own is empty
    agent::brokerHTTPClient client(hs);
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Content-Type", "application/json");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/broker";
    got = co_await client.post(base::Context(), std::move(url), std::move(headers), std::string("{}"), kLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        checkAccepted(in);
        checkRefusal(in, in);
        return 0;
    }
    const std::size_t split = 1 + (data[0] >> 1) * 4;

    asio::io_context io;
    std::optional<Reply> got;
    {
        auto acc = std::make_shared<tcp::acceptor>(fuzznet::loopbackListener(io));
        const auto port = acc->local_endpoint().port();
        asio::co_spawn(io, rawBroker(acc, in, split), asio::detached);
        asio::co_spawn(io, ask(port, got), asio::detached);
        fuzznet::runToEnd(io);
    }
    if (!got) std::abort();
    if (!*got) return 0;
    const agent::httpReply& r = **got;
    if (r.body.size() > kLimit) std::abort();
    if (r.status == 200) checkAccepted(r.body);
    else checkRefusal(r.body, r.header("Retry-After"));
    return 0;
}
