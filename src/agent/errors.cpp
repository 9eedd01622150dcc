/*
 * Builds the agent's error values and turns server error codes into user messages. fatalError and
 * withRetryHint wrap their arguments in FatalError and retryHint representations inside a
 * base::Error. FatalError::text uses codeMessage only when it carries no message of its own.
 */
#include "agent/errors.h"

#include <map>

namespace halvarin::agent {

// A message wins over the code. ("tcp_limit", "") gives the plan-limit sentence, ("x", "hi") gives
// "hi", and ("", "") gives "fatal error".
std::string FatalError::text() const {
    if (!Message.empty()) return Message;
    if (Code.empty()) return "fatal error";
    return codeMessage(Code);
}

base::Error fatalError(std::string code, std::string message) {
    return base::Error::make<FatalError>(std::move(code), std::move(message));
}

base::Error withRetryHint(base::Error err, base::Duration delay, base::Duration min, base::Duration cap) {
    return base::Error::make<retryHint>(std::move(err), delay, min, cap);
}

std::string codeMessage(const std::string& code) {
    // Built once, on the first call. The "" entry is reached only by direct calls, since
    // FatalError::text handles an empty code itself.
    static const std::map<std::string, std::string> kMessages = {
        {"", "unknown error"},
        {"internal", "internal server error"},
        {"tcp_limit", "your plan's TCP tunnel limit has been reached"},
        {"auth_failed", "authentication failed: the authtoken is invalid or has been revoked"},
        {"tunnel_limit", "your plan's tunnel limit has been reached"},
        {"quota_exceeded", "your monthly bandwidth quota is used up"},
        {"invalid_request", "the server rejected the tunnel request as invalid"},
        {"subdomain_taken", "this hostname is already in use by another tunnel"},
        {"tcp_not_allowed", "your plan does not include TCP tunnels"},
        {"port_unavailable", "the requested TCP port is not available"},
        {"protocol_version", "this halvarin version is no longer supported by the server; please upgrade"},
        {"account_suspended", "your Halvarin account is suspended"},
        {"domain_not_allowed", "your plan does not include custom domains"},
        {"domain_not_verified", "this custom domain is not verified for your account"},
        {"subdomain_not_reserved", "this subdomain is not reserved by your account"},
    };
    auto it = kMessages.find(code);
    if (it != kMessages.end()) return it->second;
    // Unknown codes stay visible: "rate_limited" yields "server error (rate_limited)".
    return "server error (" + code + ")";
}

}  // namespace halvarin::agent
