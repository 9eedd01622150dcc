/*
 * Checks and issues the server's credentials. Configured authtokens and API keys are matched in
 * constant time. Tickets and resume credentials sit in two maps keyed by their text, each with an
 * expiry. Each call that reads those maps first sweeps expired entries using the injected clock.
 * issue adds a ticket, plus a resume credential when a 32-byte client key is given; checkAuth uses
 * up tickets and verifies resume proofs against the bound key.
 */
#include "server/credentials.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "proto/resume_proof.h"

namespace halvarin::server {

namespace {

std::vector<std::uint8_t> randomBytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
        // Without a working random source no credential may be issued at all.
        throw std::runtime_error("server: the random source failed");
    }
    return b;
}

// The prefix must be non-empty and shorter than s: with prefix "tk", "tk" alone fails and "tk_x"
// passes. An empty prefix never matches.
bool hasPrefix(std::string_view s, std::string_view p) { return !p.empty() && s.size() > p.size() && s.starts_with(p); }

}  // namespace

std::string randomToken(std::size_t bytes) {
    auto b = randomBytes(bytes);
    return proto::base64URL(b);
}

std::string randomHex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto b = randomBytes(bytes);
    std::string out;
    out.reserve(bytes * 2);
    for (auto c : b) {
        // High nibble first, then low: byte 0xa5 gives 'a' then '5'.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

bool secretEqual(std::string_view a, std::string_view b) {
    // Only the lengths are compared openly; two empty strings are equal without calling
    // CRYPTO_memcmp.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Credentials::Credentials(CredentialSettings s, WallClock now) : s_(std::move(s)), now_(std::move(now)) {}

bool Credentials::isAuthtoken(std::string_view token) const {
    bool found = false;
    // Every token is compared with no early exit, and an empty configured token never matches.
    for (const auto& t : s_.authtokens) found |= !t.empty() && secretEqual(t, token);
    return found;
}

BearerKind Credentials::bearer(std::string_view token) const {
    if (token.empty()) return BearerKind::None;
    if (isAuthtoken(token)) return BearerKind::Authtoken;
    bool key = false;
    for (const auto& k : s_.apiKeys) key |= !k.empty() && secretEqual(k, token);
    return key ? BearerKind::APIKey : BearerKind::None;
}

void Credentials::sweep(proto::Time now) {
    // An entry whose expiry equals now already counts as expired.
    std::erase_if(tickets_, [&](const auto& e) { return e.second <= now; });
    std::erase_if(resumes_, [&](const auto& e) { return e.second.expires <= now; });
}

Issued Credentials::issue(const std::optional<std::vector<std::uint8_t>>& clientKey) {
    auto now = now_();
    sweep(now);
    Issued out;
    // The prefix and underscore let hasPrefix in checkAuth route the token back to the ticket map;
    // 24 bytes become 32 Base64 characters.
    out.ticket = s_.ticketPrefix + "_" + randomToken(24);
    out.ticketExpires = now + std::chrono::duration_cast<proto::Time::duration>(s_.ticketTTL);
    tickets_[out.ticket] = out.ticketExpires;
    // A key of any other length yields a ticket only, and resume stays empty.
    if (clientKey && clientKey->size() == 32) {
        out.resume = s_.resumePrefix + "_" + randomToken(32);
        out.resumeExpires = now + std::chrono::duration_cast<proto::Time::duration>(s_.resumeTTL);
        resumes_[out.resume] = ResumeRec{out.resumeExpires, *clientKey};
    }
    return out;
}

AuthCheck Credentials::checkAuth(const proto::Auth& a, std::span<const std::uint8_t> keyingMaterial) {
    auto now = now_();
    sweep(now);
    auto refuse = [](std::string code, std::string text) { return AuthCheck{false, std::move(code), std::move(text), {}}; };

    if (a.ProtocolVersion != proto::kProtocolVersion) return refuse("protocol_version", "");
    const std::string& tok = a.Token;

    // Authtokens are checked before the prefixes, so a configured authtoken that starts with a
    // ticket prefix still passes as an authtoken.
    if (isAuthtoken(tok)) return AuthCheck{true, {}, {}, "authtoken"};
    if (hasPrefix(tok, s_.ticketPrefix)) {
        auto it = tickets_.find(tok);
        if (it == tickets_.end()) return refuse("ticket_invalid", "the connection ticket is invalid or has expired");
        // Erased before returning, so a second auth with the same ticket is refused.
        tickets_.erase(it);  // a ticket opens one session
        return AuthCheck{true, {}, {}, "ticket"};
    }
    if (hasPrefix(tok, s_.resumePrefix)) {
        auto it = resumes_.find(tok);
        if (it == resumes_.end()) return refuse("ticket_invalid", "the resume credential is invalid or has expired");
        if (a.Proof.empty()) return refuse("ticket_invalid", "the resume credential needs a proof");
        auto proofAt = proto::Time(std::chrono::seconds(a.ProofTime));
        // Absolute distance in either direction: with a 30s window, a proof 40s behind now is
        // refused.
        auto skew = proofAt > now ? proofAt - now : now - proofAt;
        if (skew > s_.proofWindow) return refuse("ticket_invalid", "the resume proof is too old or from the future");
        if (!proto::VerifyResumeProof(it->second.clientKey, a.Proof, s_.serverID, a.ProofTime, keyingMaterial)) {
            return refuse("ticket_invalid", "the resume proof does not verify");
        }
        // Unlike a ticket, the resume credential stays in the map and can be used again until it
        // expires.
        return AuthCheck{true, {}, {}, "resume"};
    }
    // API keys are recognised here only to give a more helpful refusal.
    if (bearer(tok) == BearerKind::APIKey) {
        return refuse("auth_failed", "API keys are accepted only by the broker; use an authtoken or the control server URL");
    }
    return refuse("auth_failed", "");
}

std::size_t Credentials::outstanding() {
    sweep(now_());
    return tickets_.size() + resumes_.size();
}

}  // namespace halvarin::server
