/*
 * Turns one broker call into an HTTP status and JSON body without doing any I/O. The bearer
 * credential and decoded request are recorded first, so the caller sees them whatever the outcome.
 * Then either a scripted answer is returned as is, or the method, credential, body, protocol
 * version and client key are checked in that order, each failure going through brokerErrorBody.
 * Only a call that passes every check reaches Credentials::issue, which supplies the ticket and
 * the optional resume credential placed in the response.
 */
#include "server/broker.h"

#include "base/text.h"
#include "proto/resume_proof.h"

namespace halvarin::server {

std::string brokerErrorBody(std::string_view code, std::string_view message) {
    proto::BrokerError e;
    e.Error.Code = std::string(code);
    e.Error.Message = std::string(message);
    return proto::encodeJSON(e);
}

BrokerAnswerOut answerBroker(const BrokerCall& call, const BrokerReply& script, const Options& opts,
                             Credentials& creds) {
    BrokerAnswerOut out;
    // Each refusal keeps whatever was already set on out, such as bearer, request and
    // brokerHeader, and replaces only the status and body.
    auto refuse = [&](int status, std::string_view code, std::string_view message) {
        out.status = status;
        out.body = brokerErrorBody(code, message);
        return out;
    };

    // What was asked is recorded even when the answer is scripted.
    std::string_view auth = base::trimSpace(call.authorization);
    // The length test needs at least one character after "bearer ", and the scheme is matched
    // ignoring case. So "Bearer abc" yields "abc", while a bare "Bearer" leaves the bearer empty.
    if (auth.size() > 7 && base::equalFold(auth.substr(0, 7), "bearer ")) {
        out.bearer = std::string(base::trimSpace(auth.substr(7)));
    }
    auto req = proto::decodeJSON<proto::BrokerRequest>(call.body);
    if (req) out.request = *req;

    // Any nonzero scripted status skips every check, so no credential is consulted and no ticket
    // is issued.
    if (script.status != 0) {
        out.status = script.status;
        out.body = script.body;
        out.retryAfter = script.retryAfter;
        out.brokerHeader = script.brokerHeader;
        return out;
    }
    out.brokerHeader = script.brokerHeader;
    if (call.method != "POST") {
        out.allow = true;
        return refuse(405, "method_not_allowed", "use POST");
    }

    // The credential is checked before the body, so a caller with a bad credential gets 401 even
    // if its body is malformed.
    BearerKind kind = creds.bearer(out.bearer);
    if (kind == BearerKind::None) return refuse(401, "auth_failed", "");
    out.bearerKind = kind == BearerKind::APIKey ? "api_key" : "authtoken";

    if (!req) return refuse(400, "invalid_request", "the request body is not a valid connection request");
    if (req->ProtocolVersion != proto::kProtocolVersion) return refuse(426, "protocol_version", "");

    std::optional<std::vector<std::uint8_t>> clientKey;
    // A client key is optional, but if given it must decode from base64url to exactly 32 bytes.
    if (!req->ClientKey.empty()) {
        clientKey = proto::decodeBase64URL(req->ClientKey);
        if (!clientKey || clientKey->size() != 32) {
            return refuse(400, "invalid_request", "client_key must be a 32-byte Ed25519 public key");
        }
    }
    // The key is validated even when resume is off, and is then dropped, so issue is asked for no
    // resume credential.
    if (!script.resume) clientKey.reset();

    Issued issued = creds.issue(clientKey);
    proto::BrokerResponse r;
    r.URL = script.url.value_or(call.tunnelURL);
    r.Ticket = issued.ticket;
    r.ExpiresAt = issued.ticketExpires;
    // Resume fields stay unset unless issue returned a resume credential.
    if (!issued.resume.empty()) {
        r.Resume = issued.resume;
        r.ResumeExpiresAt = issued.resumeExpires;
    }
    r.ServerID = opts.serverID;
    r.ServerName = opts.serverName;
    r.Region = opts.region;
    r.TunnelDomain = opts.baseDomain;
    r.Account = opts.account;
    out.status = 200;
    out.body = proto::encodeJSON(r);
    return out;
}

}  // namespace halvarin::server
