// The broker exchange, the resume credential and the API-key safety rules.

#include "agent/broker.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <ctime>

#include "agent/agent.h"
#include "agent/broker_http.h"
#include "agent/errors.h"
#include "agent/server_url.h"
#include "agent/url_parse.h"
#include "base/hostport.h"
#include "base/text.h"
#include "httpd/http_date.h"
#include "proto/resume_proof.h"
#include "version/build_info.h"
#include "version/version.h"
#include "wsock/tls.h"

namespace halvarin::agent {

using base::Error;
using base::fail;
using base::quote;
using namespace std::chrono_literals;

namespace {

// The code of every key-safety refusal, so callers can tell these apart from other fatal errors.
constexpr std::string_view kKeyNotAllowed = "api_key_not_allowed";
// Tunnels beyond this count are left out of the broker request.
constexpr std::size_t kMaxBrokerTunnels = 50;

std::string openSSLError() {
    // Takes the oldest queued code and clears the rest, so old errors do not show up in a later
    // message.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // Key generation can fail without queuing any code; this text covers that case.
    if (code == 0) return "no secure random source";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

std::string stripDot(std::string s) {
    // A trailing dot is dropped so "host." and "host" compare equal.
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// C0 controls, DEL and the C1 range.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Line and paragraph separators, bidi embeddings and overrides, and bidi isolates, which could
// reorder or split text shown to the user.
bool isBidiOrSeparator(char32_t c) { return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

// ---------------------------------------------------------------------------
// URL and host helpers.

std::string urlHost(std::string_view url) {
    auto u = parseURL(url);
    if (!u || !u->has_authority()) return {};
    // For IPv6 the bare address is used, without brackets, so it matches the form boundKeyHost
    // produces.
    std::string host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                                       : std::string(u->host());
    // Empty when the URL does not parse or has no authority; otherwise lowercased with no trailing
    // dot.
    return stripDot(base::toLower(host));
}

std::string boundKeyHost(std::string_view keyHost) {
    std::string h = stripDot(base::toLower(base::trimSpace(keyHost)));
    // A key bound to no host is taken as bound to the default server's host.
    if (h.empty()) h = urlHost(version::kDefaultServerURL);
    if (h.starts_with("[")) h.erase(0, 1);
    if (h.ends_with("]")) h.pop_back();
    return h;
}

std::string dashboardOrigin(std::string_view url) {
    auto u = parseURL(url);
    if (!u) return {};
    std::string scheme = base::toLower(u->scheme());
    std::string out = (scheme == "ws" || scheme == "http") ? "http" : "https";
    return out + "://" + std::string(u->encoded_host_and_port());
}

// ---------------------------------------------------------------------------
// API-key safety.

Error checkKeySafety(const keySafetyInput& in) {
    // Authtokens pass untouched; only API keys meet these rules.
    if (!in.platformKey) return {};
    auto refuse = [](std::string msg) { return fatalError(std::string(kKeyNotAllowed), std::move(msg)); };
    auto u = parseURL(in.serverURL);
    if (!u || !u->has_authority()) return refuse("the server URL is invalid");
    std::string host = urlHost(in.serverURL);
    // Only "localhost" itself and loopback addresses count: a name under
    // .localhost may resolve anywhere, and the key must not go there unchecked.
    bool local = base::isLoopbackHost(host, base::LocalhostNames::exact);
    std::string scheme = base::toLower(u->scheme());
    // Plain ws or http is allowed for a key only on a loopback host.
    if ((scheme == "ws" || scheme == "http") && !local) {
        return refuse(fmt::format("Your Halvarin API key is only sent over HTTPS, but the server URL {} uses plain "
                                  "{}. Use a wss:// or https:// server URL.",
                                  in.serverURL, scheme));
    }
    if (in.insecureSkipVerify && !local) {
        return refuse(
            "Your Halvarin API key is never sent with --insecure (certificate verification disabled), except to "
            "localhost. Remove --insecure.");
    }
    std::string bound = boundKeyHost(in.keyHost);
    // Loopback hosts and --trust-server skip the host binding; otherwise the key goes only to the
    // host it is bound to.
    if (!local && !in.trustServer && host != bound) {
        return refuse(fmt::format("Your Halvarin API key is only sent to {}. To use it with {}, run `halvarin config "
                                  "add-api-key --server {}` or pass --trust-server.",
                                  bound, host, dashboardOrigin(in.serverURL)));
    }
    // This holds even for localhost: with no broker URL the key would go straight to a tunnel
    // server.
    if (in.brokerURL.empty()) {
        return refuse(fmt::format(
            "A Halvarin API key is only sent to the Halvarin control server's broker, never directly to a tunnel "
            "server, and the server URL {} does not end in {}. Use the control server URL, or an authtoken for this "
            "server (halvarin config add-authtoken).",
            in.serverURL, kTunnelPath));
    }
    return {};
}

Error CheckKeySafety(const Options& opts) {
    std::string token(base::trimSpace(opts.AuthToken));
    // An empty or all-space credential passes; the agent's own checks deal with it.
    if (token.empty()) return {};
    auto serverURL = checkServerURL(opts.ServerURL);
    if (!serverURL) return serverURL.error();
    keySafetyInput in;
    // Anything without the authtoken prefix counts as an API key, as does any token shorter than
    // four characters.
    in.platformKey = token.size() < 4 || !token.starts_with(version::kAuthtokenPrefix);
    in.serverURL = *serverURL;
    // With the broker disabled the broker URL stays empty, so an API key is refused by the last
    // rule.
    if (!opts.DisableBroker) in.brokerURL = brokerURLFor(*serverURL).url;
    in.keyHost = opts.KeyHost;
    in.trustServer = opts.TrustServer;
    in.insecureSkipVerify = opts.InsecureSkipVerify;
    return checkKeySafety(in);
}

Error Agent::checkKeySafety() const {
    keySafetyInput in;
    in.platformKey = platformKey_;
    in.serverURL = serverURL_;
    in.brokerURL = brokerURL_;
    in.keyHost = opts_.KeyHost;
    in.trustServer = opts_.TrustServer;
    in.insecureSkipVerify = opts_.InsecureSkipVerify;
    // The same rules as CheckKeySafety, from the fields New stored.
    return agent::checkKeySafety(in);
}

// ---------------------------------------------------------------------------
// Checks of what the broker sends.

base::Result<std::string> checkNodeURL(std::string_view raw, bool plainHTTPAllowed) {
    std::string text(base::trimSpace(raw));
    auto u = parseURL(text);
    if (!u) return fail("the address does not parse");
    // A reference without a scheme parses; its empty scheme is refused below.
    std::string scheme = base::toLower(u->scheme());
    if (scheme == "ws" && !plainHTTPAllowed) return fail("refusing to downgrade from https to ws://");
    if (scheme != "ws" && scheme != "wss") return fail(fmt::format("unsupported scheme {}", quote(scheme)));
    if (u->has_userinfo()) return fail("credentials in the address are not allowed");
    if (!u->has_authority() || u->host().empty()) return fail("the address has no host");
    // The path must equal the tunnel path exactly, as encoded.
    if (u->encoded_path() != kTunnelPath) return fail(fmt::format("the path must be {}", kTunnelPath));
    if (u->has_query() || u->has_fragment()) return fail("query strings and fragments are not allowed");
    if (u->has_port() && !base::validPort(u->port())) return fail("the port is invalid");
    // Rebuilt with the lowercased scheme, so the address used afterwards is the normalised one.
    boost::urls::url out(*u);
    out.set_scheme(scheme);
    return std::string(out.buffer());
}

Error checkCredential(std::string_view value, std::string_view prefix) {
    // The prefix alone, with nothing after it, is refused too.
    if (!value.starts_with(prefix) || value.size() <= prefix.size()) {
        return Error::msg(fmt::format("missing the {} prefix", quote(prefix)));
    }
    if (value.size() > 4096) return Error::msg("too long");
    // Only printable ASCII without space is accepted, so the value can go into a header as is.
    for (unsigned char c : value) {
        if (c < 0x21 || c > 0x7E) return Error::msg("contains whitespace or invalid characters");
    }
    return {};
}

std::string cleanServerText(std::string_view text, std::size_t limit) {
    std::string mapped;
    mapped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        base::Rune r = base::decodeRune(text, i);
        if (!r.valid) {
            // Each invalid byte becomes U+FFFD on its own and decoding moves on by one byte.
            base::appendRune(mapped, 0xFFFD);
            i += 1;
            continue;
        }
        if (isControl(r.cp) || isBidiOrSeparator(r.cp)) {
            // Controls and bidi characters become spaces rather than being removed, so words on
            // either side stay apart.
            mapped += ' ';
        } else {
            mapped.append(text.substr(i, static_cast<std::size_t>(r.len)));
        }
        i += static_cast<std::size_t>(r.len);
    }
    // Trimmed first, then cut by cutUTF8 to limit.
    return std::string(base::cutUTF8(base::trimSpace(mapped), limit));
}

base::Duration parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
    std::string_view h = base::trimSpace(header);
    // Zero means no hint; a non-empty value always gives at least 1s because of the clamp.
    if (h.empty()) return base::Duration::zero();
    auto clamp = [](base::Duration d) { return std::clamp<base::Duration>(d, 1s, 300s); };

    // A decimal integer, with an optional sign.
    std::string_view digits = h;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    bool numeric = !digits.empty();
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || v > (std::uint64_t{1} << 62)) {
            numeric = false;  // not a number, or beyond any 64-bit count
            break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (numeric) {
        // A negative count gives no hint, but "-0" counts as zero and is clamped to 1s.
        if (negative && v != 0) return base::Duration::zero();
        // Counts are clamped to 1s to 300s: "0" gives 1s, "120" gives 120s, "900" gives 300s.
        return clamp(std::chrono::seconds(std::min<std::uint64_t>(v, 1'000'000)));
    }
    // Anything not numeric is tried as an HTTP date; a date already past clamps to 1s.
    if (auto t = httpd::parseHTTPDate(h)) return clamp(std::chrono::duration_cast<base::Duration>(*t - now));
    // A value that is neither number nor date gives no hint.
    return base::Duration::zero();
}

base::Result<std::vector<std::uint8_t>> tlsExporter(const wsock::TlsState* tls) {
    // Plain connections have no TLS state and get an empty exporter value.
    if (tls == nullptr) return std::vector<std::uint8_t>{};
    return tls->exportKeyingMaterial(kResumeExporterLabel, 32);
}

// ---------------------------------------------------------------------------
// The run's key, client and resume credential.

Error Agent::startRun() {
    // Each run gets a fresh Ed25519 key; its public half goes in the broker request.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) return Error::msg("agent: generate client key: " + openSSLError());
    clientKey_.reset(key, EVP_PKEY_free);

    brokerHTTPSettings hs;
    hs.insecureSkipVerify = opts_.InsecureSkipVerify;
    hs.rootCAsPEM = tuning_.rootCAsPEM;
    // The proxy comes from the environment when the run starts.
    hs.proxy = wsock::ProxyEnv::fromEnvironment();
    httpc_ = std::make_shared<brokerHTTPClient>(std::move(hs));

    std::lock_guard lk(mu_);
    // A credential from an earlier run is never used in this one.
    resume_.reset();
    return {};
}

void Agent::endRun() {
    // Idle connections are closed before the client is released.
    if (httpc_) httpc_->closeIdleConnections();
    httpc_.reset();
    {
        std::lock_guard lk(mu_);
        resume_.reset();
    }
    clientKey_.reset();
}

void Agent::dropResume() {
    std::lock_guard lk(mu_);
    resume_.reset();
}

std::optional<dialTarget> Agent::resumeTarget() {
    // The clock is read before taking mu_, so tuning_.clock() never runs under the lock.
    auto now = tuning_.clock();
    std::lock_guard lk(mu_);
    // The credential serves only the server the broker picked last; a later answer naming another
    // server makes it unusable.
    if (!resume_ || resume_->serverID.empty() || resume_->serverID != lastServerID_) return std::nullopt;
    // At least 60 seconds must remain: one expiring in 45s is not used, so a nearly expired
    // credential never starts a dial.
    if (resume_->expires - now < 60s) return std::nullopt;
    dialTarget t;
    t.url = resume_->url;
    t.token = resume_->token;
    t.resume = true;
    t.audience = resume_->serverID;
    t.server = resume_->server;
    // The account is copied, so the target does not share resume_'s data.
    t.account = std::make_shared<const proto::AccountInfo>(resume_->account);
    t.mode = "resume";
    return t;
}

proto::BrokerRequest Agent::brokerRequest() {
    proto::BrokerRequest req;
    req.ProtocolVersion = proto::kProtocolVersion;
    req.ClientVersion = std::string(version::kVersion);
    req.OS = std::string(version::goos());
    req.Arch = std::string(version::goarch());
    {
        std::lock_guard lk(mu_);
        req.LastServerID = lastServerID_;
        for (const auto& t : tunnels_) {
            // Tunnels that failed for good are not asked for again.
            if (t.permanent) continue;
            if (req.Tunnels.size() == kMaxBrokerTunnels) break;
            proto::BrokerTunnel bt;
            bt.Name = t.spec.Name;
            bt.Proto = t.spec.Proto;
            bt.Subdomain = t.spec.Subdomain;
            bt.Hostname = t.spec.Hostname;
            bt.RemotePort = t.spec.RemotePort;
            if (t.spec.Proto == "http" && t.spec.Subdomain.empty() && t.spec.Hostname.empty()) {
                // The last hostname is offered back only for http tunnels that name neither a
                // subdomain nor a hostname.
                bt.ReclaimHostname = t.reclaimHost;
            }
            // Likewise the last port only for tcp tunnels asking for any port.
            if (t.spec.Proto == "tcp" && t.spec.RemotePort == 0) bt.ReclaimPort = t.reclaimPort;
            req.Tunnels.push_back(std::move(bt));
        }
    }
    if (clientKey_) {
        std::array<unsigned char, 32> pub{};
        std::size_t n = pub.size();
        // The raw public key must be exactly 32 bytes; otherwise ClientKey stays empty.
        if (EVP_PKEY_get_raw_public_key(clientKey_.get(), pub.data(), &n) == 1 && n == pub.size()) {
            req.ClientKey = proto::base64URL(pub);
        }
    }
    return req;
}

// ---------------------------------------------------------------------------
// The exchange.

boost::asio::awaitable<base::Result<dialTarget>> Agent::resolve(base::Context ctx) {
    // Checked before every resolve, ahead of any network traffic.
    if (Error e = checkKeySafety()) co_return fail(e);
    if (!brokerURL_.empty()) {
        auto r = co_await callBroker(ctx);
        if (r) co_return r;
        const Error& err = r.error();
        // Cancellation is reported as the context's error, not as a broker failure.
        if (ctx.done()) co_return fail(ctx.err());
        if (const auto* legacy = err.as<legacyServer>()) {
            // Without a broker an API key cannot be used; the error carries a five-minute retry
            // hint. An authtoken instead falls through to the direct dial below.
            if (platformKey_) {
                co_return fail(withRetryHint(Error::msg("This Halvarin server does not support Halvarin API keys "
                                                        "yet; use an authtoken or update the server."),
                                             {}, {}, std::chrono::minutes(5)));
            }
            logger_.debug("the server has no broker; connecting directly", {{"status", legacy->status}});
        } else if (const auto* down = err.as<brokerUnavailable>()) {
            // A broker outage falls back to the last server when the resume credential is still
            // good for it.
            if (auto t = resumeTarget()) {
                logger_.info("broker unavailable; reconnecting to the last server with the resume credential",
                             {{"server_id", t->audience}, {"err", err.text()}});
                co_return std::move(*t);
            }
            // The broker's Retry-After becomes the retry hint when it gave one.
            if (down->retryAfter > base::Duration::zero()) co_return fail(withRetryHint(err, down->retryAfter, {}, {}));
            co_return fail(err);
        } else {
            co_return fail(err);
        }
    }
    dialTarget t;
    // No broker URL, or a server without a broker under an authtoken: dial the server URL with the
    // configured token.
    t.url = serverURL_;
    t.token = token_;
    t.mode = "direct";
    co_return t;
}

boost::asio::awaitable<base::Result<dialTarget>> Agent::callBroker(base::Context ctx) {
    std::string host = urlHost(brokerURL_);
    // The body is built before the client check; brokerRequest takes mu_ briefly.
    std::string body = proto::encodeJSON(brokerRequest());
    if (!httpc_) co_return fail("broker request: the run has not started");
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + token_},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"User-Agent", "halvarin/" + std::string(version::kVersion)},
    };
    // A local copy keeps the client alive across the await even if httpc_ is reset meanwhile.
    auto client = httpc_;
    auto res = co_await client->post(ctx, brokerURL_, std::move(headers), std::move(body), kMaxBrokerAnswer);
    if (!res) {
        if (ctx.done()) co_return fail(ctx.err());
        co_return fail(brokerSendFailure(res.error(), host));
    }
    if (res->status == 200) co_return acceptBrokerAnswer(res->body, host);
    co_return fail(brokerRefusal(*res, host));
}

Error Agent::brokerSendFailure(const httpFailure& f, const std::string& host) const {
    if (f.stage == httpFailure::Stage::Oversized) {
        // An oversized answer is a plain error rather than brokerUnavailable, so it never leads to
        // the resume fallback.
        return Error::msg(fmt::format("the Halvarin server {} sent an oversized broker answer", host));
    }
    std::string what = f.stage == httpFailure::Stage::Send ? fmt::format("contact the Halvarin server {}", host)
                                                           : fmt::format("read the answer of {}", host);
    // Failures to send or read count as the broker being unavailable, with no retry delay, which
    // lets resolve try the resume credential.
    return Error::make<brokerUnavailable>(Error::wrapPrefix(what, f.err), base::Duration{});
}

Error Agent::brokerRefusal(const httpReply& reply, const std::string& host) const {
    unsigned status = reply.status;
    // Redirects are not followed; they are reported so the user can fix the URL.
    if (status >= 300 && status <= 399) {
        return Error::msg(fmt::format(
            "the Halvarin server {} redirected the connection request (HTTP {}); check the server URL", host,
            reply.statusText));
    }
    // Without the broker's header, 404 or 405, and 401 or 403 under an authtoken, mean a server
    // with no broker, and resolve dials it directly.
    if (reply.header("X-Halvarin-Broker").empty()) {
        if (status == 404 || status == 405) return Error::make<legacyServer>(reply.statusText);
        if ((status == 401 || status == 403) && !platformKey_) return Error::make<legacyServer>(reply.statusText);
    }
    proto::BrokerError be;
    // A body that does not decode leaves code and message empty, so the fallback texts are used.
    if (auto d = proto::decodeJSON<proto::BrokerError>(reply.body)) be = std::move(*d);
    std::string code(base::trimSpace(be.Error.Code));
    std::string message = cleanServerText(be.Error.Message, 500);
    base::Duration retryAfter = parseRetryAfter(reply.header("Retry-After"), tuning_.clock());
    auto fatal = [&](std::string_view fcode, std::string_view fallback) {
        // The server's own message, cleaned, is preferred over the fallback text.
        return fatalError(std::string(fcode), message.empty() ? std::string(fallback) : message);
    };
    auto authFailed = [&] {
        return fatal("auth_failed", platformKey_
                                        ? "authentication failed: your Halvarin API key is invalid, revoked or expired"
                                        : "authentication failed: the authtoken is invalid or has been revoked");
    };
    auto refused = [&] {
        return Error::msg(fmt::format("the Halvarin server {} refused the connection request (HTTP {}){}", host,
                                      reply.statusText, message.empty() ? "" : ": " + message));
    };

    // Every 5xx counts as the broker being unavailable and carries Retry-After.
    if (status >= 500) {
        return Error::make<brokerUnavailable>(
            Error::msg(fmt::format("the Halvarin server {} is unavailable (HTTP {}): {}", host, reply.statusText,
                                   message.empty() ? "please wait" : message)),
            retryAfter);
    }
    switch (status) {
        case 400:
            return fatal("invalid_request", "the Halvarin server rejected the connection request as invalid");
        case 401:
            return authFailed();
        case 403:
            // A 403 code the agent does not know is a plain refusal, not a fatal error.
            if (code == "auth_failed") return authFailed();
            if (code == "https_required") {
                return fatal("https_required", "the Halvarin server requires HTTPS: use a wss:// or https:// server URL");
            }
            if (code == "account_suspended") return fatal("account_suspended", "your Halvarin account is suspended");
            return refused();
        case 409:
            if (code == "conflict") {
                return fatal("conflict",
                             "these tunnels are on different Halvarin servers; run them in separate halvarin processes");
            }
            if (code == "wrong_server") {
                // An edge server answered instead of the control server; the error carries a
                // 30-second retry hint.
                return withRetryHint(
                    Error::msg("the server URL points at an edge server; check DNS or the --server setting"), {}, 30s,
                    {});
            }
            return refused();
        case 426:
            return fatal("protocol_version", "this halvarin version is no longer supported by the server; please upgrade");
        case 429: {
            Error e = Error::msg(fmt::format("the Halvarin server {} is rate limiting connection requests: {}", host,
                                             message.empty() ? "too many requests" : message));
            // A hint is attached only when Retry-After gave a positive wait.
            return retryAfter > base::Duration::zero() ? withRetryHint(e, retryAfter, {}, {}) : e;
        }
        default:
            return refused();
    }
}

base::Result<dialTarget> Agent::acceptBrokerAnswer(std::string_view body, const std::string& host) {
    auto ans = proto::decodeJSON<proto::BrokerResponse>(body);
    if (!ans) return fail(fmt::format("the Halvarin server {} sent an invalid broker answer", host));
    std::string url = serverURL_;
    // An empty URL in the answer means the session dials the configured server URL.
    if (!base::trimSpace(ans->URL).empty()) {
        auto checked = checkNodeURL(ans->URL, brokerHTTP_);
        if (!checked) {
            return fail(Error::wrapPrefix(fmt::format("the Halvarin server {} sent an unusable server address", host),
                                          checked.error()));
        }
        url = std::move(*checked);
    }
    if (Error e = checkCredential(ans->Ticket, version::kTicketPrefix)) {
        return fail(Error::wrapPrefix(fmt::format("the Halvarin server {} sent an invalid connection ticket", host), e));
    }
    // A resume credential is optional, but one that is present must be valid or the whole answer
    // is refused.
    if (!ans->Resume.empty()) {
        if (Error e = checkCredential(ans->Resume, version::kResumePrefix)) {
            return fail(
                Error::wrapPrefix(fmt::format("the Halvarin server {} sent an invalid resume credential", host), e));
        }
    }
    serverInfo server{cleanServerText(ans->ServerID, 64), cleanServerText(ans->ServerName, 64),
                      cleanServerText(ans->Region, 64)};
    {
        std::lock_guard lk(mu_);
        // The last server is set even when the ID is empty, and any previous credential is dropped
        // either way.
        lastServerID_ = server.ID;
        resume_.reset();
        // A new credential is stored only with an expiry and a server ID, both of which
        // resumeTarget needs.
        if (!ans->Resume.empty() && ans->ResumeExpiresAt && !server.ID.empty()) {
            resume_ = std::make_shared<resumeCred>(
                resumeCred{ans->Resume, server.ID, url, *ans->ResumeExpiresAt, server, ans->Account});
        }
    }
    logger_.info("Halvarin server selected", {{"server_id", server.ID},
                                              {"server", server.Name},
                                              {"region", server.Region},
                                              {"url", url},
                                              {"resume", !ans->Resume.empty()}});
    dialTarget t;
    t.url = std::move(url);
    // The session authenticates with the ticket, not with the configured token, and the server ID
    // is the audience.
    t.token = ans->Ticket;
    t.audience = server.ID;
    t.server = std::move(server);
    t.account = std::make_shared<const proto::AccountInfo>(ans->Account);
    t.mode = "broker";
    return t;
}

}  // namespace halvarin::agent
