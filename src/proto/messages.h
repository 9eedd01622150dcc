#pragma once
// Records of the control protocol, the data-stream header and the broker
// exchange, with their JSON form: keys in a fixed order, optional keys left
// out when empty or zero, unknown keys ignored, absent keys left at zero.

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/errors.h"

namespace halvarin::proto {

/// Name of a control message type ("auth", "tunnel_req", ...).
using MsgType = std::string;

inline constexpr std::string_view kMsgAuth = "auth";
inline constexpr std::string_view kMsgAuthResp = "auth_resp";
inline constexpr std::string_view kMsgTunnelReq = "tunnel_req";
inline constexpr std::string_view kMsgTunnelResp = "tunnel_resp";
inline constexpr std::string_view kMsgTunnelClosed = "tunnel_closed";
inline constexpr std::string_view kMsgNotice = "notice";

/// The protocol version this agent speaks.
inline constexpr int kProtocolVersion = 1;

/// A point in time as carried in JSON (RFC 3339 text). Decoded times lie
/// within about 146 years of 1970 (further ones are clamped), so the
/// difference of two of them never overflows.
using Time = std::chrono::system_clock::time_point;

/// "auth": the first message of a session, agent to server.
struct Auth {
    std::string Token;
    std::string ClientVersion;
    int ProtocolVersion = 0;
    std::string OS;
    std::string Arch;
    std::string Proof;           ///< omitted when empty
    std::int64_t ProofTime = 0;  ///< omitted when zero
    bool operator==(const Auth&) const = default;
};

/// Limits of the account's plan.
struct PlanLimits {
    int MaxTunnels = 0;
    int MaxTCPTunnels = 0;
    int MaxReservedSubdomains = 0;
    int MaxCustomDomains = 0;
    std::int64_t BandwidthMonthlyBytes = 0;
    std::int64_t BandwidthRateBps = 0;
    int RequestsPerMinute = 0;
    bool operator==(const PlanLimits&) const = default;
};

/// The account that owns a credential; every key is always written.
struct AccountInfo {
    std::string Email;
    std::string Name;
    std::string Plan;
    std::string PlanSlug;
    PlanLimits Limits;
    bool operator==(const AccountInfo&) const = default;
};

/// "auth_resp": the server's answer to "auth".
struct AuthResp {
    bool OK = false;
    std::string Error;      ///< omitted when empty
    std::string ErrorCode;  ///< omitted when empty
    std::string SessionID;  ///< omitted when empty
    AccountInfo Account;
    std::string ServerVersion;
    bool operator==(const AuthResp&) const = default;
};

/// "tunnel_req": asks the server for one tunnel.
struct TunnelReq {
    std::string ReqID;
    std::string Name;
    std::string Proto;
    std::string LocalAddr;
    std::string Subdomain;               ///< omitted when empty
    std::string Hostname;                ///< omitted when empty
    int RemotePort = 0;                  ///< omitted when zero
    std::string ReclaimHostname;         ///< omitted when empty
    int ReclaimPort = 0;                 ///< omitted when zero
    std::vector<std::string> BasicAuth;  ///< "user:password" pairs; omitted when empty
    bool operator==(const TunnelReq&) const = default;
};

/// "tunnel_resp": answers one "tunnel_req", matched by ReqID.
struct TunnelResp {
    std::string ReqID;
    std::string TunnelID;   ///< omitted when empty
    std::string PublicURL;  ///< omitted when empty
    std::string Hostname;   ///< omitted when empty
    int RemotePort = 0;     ///< omitted when zero
    std::string Error;      ///< omitted when empty
    std::string ErrorCode;  ///< omitted when empty
    bool operator==(const TunnelResp&) const = default;
};

/// "tunnel_closed": the server ended a live tunnel.
struct TunnelClosed {
    std::string TunnelID;
    std::string Reason;
    bool operator==(const TunnelClosed&) const = default;
};

/// "notice": a text for the user; Level is "warn", "error" or anything else for information.
struct Notice {
    std::string Level;
    std::string Code;
    std::string Message;
    bool operator==(const Notice&) const = default;
};

/// The first frame of every data stream (not wrapped in an envelope).
struct StreamHeader {
    std::string TunnelID;
    std::string Proto;
    std::string RemoteAddr;
    bool operator==(const StreamHeader&) const = default;
};

/// One tunnel listed in a broker request.
struct BrokerTunnel {
    std::string Name;
    std::string Proto;
    std::string Subdomain;        ///< omitted when empty
    std::string Hostname;         ///< omitted when empty
    int RemotePort = 0;           ///< omitted when zero
    std::string ReclaimHostname;  ///< omitted when empty
    int ReclaimPort = 0;          ///< omitted when zero
    bool operator==(const BrokerTunnel&) const = default;
};

/// Body of the broker request (POST /api/v1/agent/connect).
struct BrokerRequest {
    int ProtocolVersion = 0;
    std::string ClientVersion;
    std::string OS;
    std::string Arch;
    std::vector<BrokerTunnel> Tunnels;  ///< always written, [] when empty
    std::string LastServerID;           ///< omitted when empty
    std::string ClientKey;              ///< omitted when empty
    bool operator==(const BrokerRequest&) const = default;
};

/// The broker's answer on success.
struct BrokerResponse {
    std::string URL;
    std::string Ticket;
    std::optional<Time> ExpiresAt;  ///< omitted when absent
    std::string Resume;             ///< omitted when empty
    std::optional<Time> ResumeExpiresAt;  ///< omitted when absent
    std::string ServerID;
    std::string ServerName;
    std::string Region;
    std::string TunnelDomain;
    AccountInfo Account;
    bool operator==(const BrokerResponse&) const = default;
};

/// The broker's error answer: {"error": {"code": ..., "message": ...}}.
struct BrokerError {
    struct Detail {
        std::string Code;
        std::string Message;
        bool operator==(const Detail&) const = default;
    };
    Detail Error;
    bool operator==(const BrokerError&) const = default;
};

/// Encodes a record as compact JSON. Strings that are not valid UTF-8 have
/// each bad byte replaced by U+FFFD so that the output is always valid JSON.
/// Defined for every record type of this header.
template <class T>
std::string encodeJSON(const T& rec);

/// Decodes a record from JSON text: null gives the zero record, unknown keys
/// are ignored, absent or null keys stay zero, a key of the wrong type fails.
/// Defined for every record type of this header.
template <class T>
base::Result<T> decodeJSON(std::string_view text);

namespace detail {
/// Decodes a parsed JSON value (nullptr counts as null) into a record.
template <class T>
base::Result<T> decodeValue(const boost::json::value* v);
base::Error decodePayloadError(const MsgType& type, base::Error cause);
}  // namespace detail

/// The payload of a control frame: a type and an undecoded payload.
/// Cheap to copy; the payload is shared and never changed.
struct Envelope {
    MsgType Type;
    /// The payload as read, kept undecoded; null when the message had none.
    std::shared_ptr<const boost::json::value> Payload;

    /// Decodes the payload into out (a message without payload leaves out
    /// zero). On failure out is left as it was.
    template <class T>
    base::Result<void> Decode(T& out) const {
        auto rec = detail::decodeValue<T>(Payload.get());
        if (!rec) return base::fail(detail::decodePayloadError(Type, rec.error()));
        out = std::move(*rec);
        return {};
    }

    /// The payload as compact JSON text, or "" when there is none (for logs).
    std::string payloadText() const;
};

/// The error of decoding through a missing envelope.
base::Error nilEnvelopeError();

/// Decode through a pointer that may be null ("proto: invalid message: nil envelope").
template <class T>
base::Result<void> Decode(const Envelope* env, T& out) {
    if (env == nullptr) return base::fail(nilEnvelopeError());
    return env->Decode(out);
}

}  // namespace halvarin::proto
