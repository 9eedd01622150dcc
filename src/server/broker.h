#pragma once
// The broker endpoint (POST /api/v1/agent/connect) as a function from the
// request to the answer, without I/O.

#include <optional>
#include <string>
#include <string_view>

#include "proto/messages.h"
#include "proto/paths.h"
#include "server/credentials.h"
#include "server/server.h"

namespace halvarin::server {

/// The path of the broker endpoint.
inline constexpr std::string_view kBrokerPath = "/api/v1/agent/connect";
/// The path of the tunnel endpoint, shared with the agent.
using proto::kTunnelPath;
/// Largest broker request body read.
inline constexpr std::size_t kMaxBrokerBody = 64 * 1024;

/// One broker request.
struct BrokerCall {
    std::string method;
    std::string authorization;  ///< the Authorization field
    std::string body;
    std::string tunnelURL;      ///< this server's tunnel endpoint as the agent reaches it
};

/// One broker answer.
struct BrokerAnswerOut {
    int status = 200;
    std::string body;          ///< JSON
    std::string retryAfter;    ///< empty: no Retry-After
    bool brokerHeader = true;  ///< send X-Halvarin-Broker
    bool allow = false;        ///< send "Allow: POST" (405)
    /// The decoded request and its bearer credential, when they decoded.
    std::optional<proto::BrokerRequest> request;
    std::string bearer;
    std::string bearerKind;    ///< "authtoken" or "api_key" when accepted
};

/// Answers one broker request: checks the method, the bearer credential and
/// the body, then issues a ticket (and a resume credential when the request
/// carries a client key and `script.resume` is set). A scripted status replaces
/// the whole answer.
BrokerAnswerOut answerBroker(const BrokerCall& call, const BrokerReply& script, const Options& opts,
                             Credentials& creds);

/// The body of a broker error answer: {"error":{"code":...,"message":...}}.
std::string brokerErrorBody(std::string_view code, std::string_view message);

}  // namespace halvarin::server
