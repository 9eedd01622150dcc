#pragma once
// Where the next session connects and with which credential: the broker
// exchange, the resume credential and the API-key safety rules.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tunnel.h"
#include "base/duration.h"
#include "base/error.h"
#include "proto/messages.h"

namespace halvarin::wsock {
class TlsState;
}

namespace halvarin::agent {

/// Label of the keying material that binds a resume proof to its TLS connection.
inline constexpr std::string_view kResumeExporterLabel = "EXPORTER-halvarin-resume-v1";
/// Largest broker answer that is accepted.
inline constexpr std::size_t kMaxBrokerAnswer = 64 * 1024;

/// What the next session dials.
struct dialTarget {
    std::string url;
    std::string token;      ///< The ticket, the resume credential or the agent's own credential.
    bool resume = false;    ///< token is a resume credential and needs a proof.
    std::string audience;   ///< Server ID the ticket or credential is meant for; empty for direct.
    serverInfo server;
    std::shared_ptr<const proto::AccountInfo> account;  ///< From the broker; null for direct.
    std::string mode;       ///< "broker", "resume" or "direct".
};

/// The resume credential of the last broker answer (the agent's resume field).
struct resumeCred {
    std::string token;
    std::string serverID;
    std::string url;
    std::chrono::system_clock::time_point expires;
    serverInfo server;
    proto::AccountInfo account;
};

/// The broker could not be used right now (network failure, unreadable
/// answer, status 500 or higher). Its text is the wrapped error's.
struct brokerUnavailable final : base::ErrorRep {
    base::Error err;
    base::Duration retryAfter{0};
    brokerUnavailable(base::Error e, base::Duration ra) : err(std::move(e)), retryAfter(ra) {}
    std::string text() const override { return err.text(); }
    base::Error cause() const override { return err; }
};

/// The control server has no broker endpoint.
struct legacyServer final : base::ErrorRep {
    std::string status;  ///< "404 Not Found"
    explicit legacyServer(std::string s) : status(std::move(s)) {}
    std::string text() const override { return "the server has no broker (HTTP " + status + ")"; }
};

/// The facts the API-key rules look at.
struct keySafetyInput {
    bool platformKey = false;
    std::string serverURL;
    std::string brokerURL;
    std::string keyHost;
    bool trustServer = false;
    bool insecureSkipVerify = false;
};

/// The API-key rules: none for an authtoken or a key that may be sent, else a
/// FatalError "api_key_not_allowed" with the user sentence.
base::Error checkKeySafety(const keySafetyInput& in);

/// Host name of a URL: no brackets or port, lower-cased, one trailing dot removed; empty when it does not parse.
std::string urlHost(std::string_view url);
/// The host an API key is bound to: keyHost normalised, or the default server's host.
std::string boundKeyHost(std::string_view keyHost);
/// "http://" or "https://" and the URL's host and port (for the add-api-key hint).
std::string dashboardOrigin(std::string_view url);

/// Checks a tunnel server URL from a broker answer and returns it rendered again.
base::Result<std::string> checkNodeURL(std::string_view text, bool plainHTTPAllowed);
/// Checks a ticket or resume credential against its prefix and character rules.
base::Error checkCredential(std::string_view value, std::string_view prefix);
/// A server text made safe to show: control and bidi-formatting characters
/// become spaces, white space is trimmed, and it is cut to limit bytes of valid UTF-8.
std::string cleanServerText(std::string_view text, std::size_t limit);
/// The wait a Retry-After header asks for (seconds or an HTTP date), clamped
/// to [1 s, 300 s]; zero when there is none or it is unusable.
base::Duration parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now);

/// 32 bytes of TLS keying material for the resume proof; empty without TLS.
base::Result<std::vector<std::uint8_t>> tlsExporter(const wsock::TlsState* tls);

}  // namespace halvarin::agent
