#pragma once
// The credentials the server accepts: configured authtokens and API keys, and
// the tickets and resume credentials its broker issues. No I/O; the clock is
// injected. Used on the server's I/O thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/messages.h"

namespace halvarin::server {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// Random bytes as unpadded URL-safe Base64 (cryptographic source).
std::string randomToken(std::size_t bytes);
/// Random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);

/// What a bearer credential at the broker is.
enum class BearerKind { None, Authtoken, APIKey };

/// A credential issued by the broker.
struct Issued {
    std::string ticket;
    proto::Time ticketExpires;
    std::string resume;  ///< empty when none was issued
    proto::Time resumeExpires;
};

/// The outcome of checking an "auth".
struct AuthCheck {
    bool ok = false;
    std::string code;  ///< error_code on refusal
    std::string text;  ///< error on refusal
    std::string mode;  ///< "authtoken", "ticket" or "resume" on success
};

/// Settings of the credential store.
struct CredentialSettings {
    std::vector<std::string> authtokens;
    std::vector<std::string> apiKeys;
    std::string ticketPrefix;
    std::string resumePrefix;
    std::string serverID;  ///< the audience of resume proofs
    std::chrono::nanoseconds ticketTTL{};
    std::chrono::nanoseconds resumeTTL{};
    std::chrono::nanoseconds proofWindow{};
};

/// Checks and issues credentials.
class Credentials {
public:
    Credentials(CredentialSettings s, WallClock now);

    /// The kind of a broker's bearer credential (compared in constant time).
    BearerKind bearer(std::string_view token) const;

    /// Issues a ticket and, when `clientKey` holds a 32-byte Ed25519 public key,
    /// a resume credential bound to it.
    Issued issue(const std::optional<std::vector<std::uint8_t>>& clientKey);

    /// Checks the credential of an "auth". A ticket is used up by the check;
    /// a resume credential needs a proof over `keyingMaterial` (empty without TLS).
    AuthCheck checkAuth(const proto::Auth& a, std::span<const std::uint8_t> keyingMaterial);

    /// Live tickets and resume credentials (after dropping expired ones).
    std::size_t outstanding();

private:
    struct ResumeRec {
        proto::Time expires;
        std::vector<std::uint8_t> clientKey;
    };
    void sweep(proto::Time now);
    bool isAuthtoken(std::string_view token) const;

    CredentialSettings s_;
    WallClock now_;
    std::unordered_map<std::string, proto::Time> tickets_;
    std::unordered_map<std::string, ResumeRec> resumes_;
};

/// Constant-time comparison of two secrets.
bool secretEqual(std::string_view a, std::string_view b);

}  // namespace halvarin::server
