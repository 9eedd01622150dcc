/*
 * Builds and checks resume proofs. SignResumeProof lays out the payload with ResumeProofPayload,
 * signs it with pure Ed25519 through OpenSSL, and returns the signature in unpadded URL-safe
 * Base64. VerifyResumeProof decodes such a signature, rebuilds the same payload from the same
 * inputs, and checks it against a raw public key. The Base64 encoder and decoder are implemented
 * here over kAlphabet and its inverse alphabetIndex, and the decoder accepts only the canonical
 * form. OpenSSL's error queue is cleared on failure paths and after every verification, so a later
 * error message never comes from an earlier call.
 */
#include "proto/resume_proof.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace halvarin::proto {

namespace {

// The label starts every signed payload, so a signature made for this purpose cannot be mistaken
// for one over some other message.
constexpr std::string_view kProofLabel = "halvarin-resume-proof-v1\n";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reports the oldest queued OpenSSL error and then empties the queue. An empty queue yields
// "unknown error".
std::string opensslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

// Maps a character back to its position in kAlphabet, or -1 for anything outside it, including '='
// padding.
int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64URL(std::span<const unsigned char> data) {
    std::string out;
    // Output length is ceil(4n/3). One byte gives 2 characters, two bytes give 3, and three bytes
    // give 4.
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte yields 2 characters and two yield 3. No '=' padding is written.
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<unsigned char>> decodeBase64URL(std::string_view text) {
    // A single character beyond a full group carries only 6 bits, which is less than a byte, so
    // that length can never be valid.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = alphabetIndex(c);
        if (v < 0) return std::nullopt;
        // Bits collect in acc six at a time. Whenever 8 or more are held, the top byte is emitted
        // and only the remaining low bits are kept, so acc never holds more than 12 bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Only the canonical encoding is accepted: the unused low bits are zero.
    if (acc != 0) return std::nullopt;
    return out;
}

std::string ResumeProofPayload(std::string_view audience, std::int64_t proofTime,
                               std::span<const unsigned char> keyingMaterial) {
    std::string p;
    // The 24 bytes cover the two line feeds and the longest decimal int64, which is 20 characters
    // with its sign.
    p.reserve(kProofLabel.size() + audience.size() + 24 + (keyingMaterial.size() * 4 + 2) / 3);
    p += kProofLabel;
    p += audience;
    p += '\n';
    p += std::to_string(proofTime);
    p += '\n';
    p += base64URL(keyingMaterial);
    return p;
}

base::Result<std::string> SignResumeProof(EVP_PKEY* privateKey, std::string_view audience, std::int64_t proofTime,
                                          std::span<const unsigned char> keyingMaterial) {
    // Only Ed25519 keys are accepted. A null key gets the same refusal.
    if (privateKey == nullptr || EVP_PKEY_get_id(privateKey) != EVP_PKEY_ED25519) {
        return base::fail("proto: sign resume proof: not an Ed25519 key");
    }
    std::string payload = ResumeProofPayload(audience, proofTime, keyingMaterial);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<unsigned char, 64> sig{};
    // sigLen starts at the buffer size, and any other length afterwards is treated as a failure.
    std::size_t sigLen = sig.size();
    // Pure Ed25519: no digest, one-shot sign over the whole payload.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, privateKey) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sigLen, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) != 1 ||
        sigLen != sig.size()) {
        return base::fail("proto: sign resume proof: " + opensslError());
    }
    return base64URL(sig);
}

bool VerifyResumeProof(std::span<const unsigned char> publicKey, std::string_view proof, std::string_view audience,
                       std::int64_t proofTime, std::span<const unsigned char> keyingMaterial) {
    auto sig = decodeBase64URL(proof);
    // Wrong lengths are rejected before OpenSSL is touched: 64 bytes for the signature and 32 for
    // the public key. An invalid Base64 proof is rejected the same way.
    if (!sig || sig->size() != 64 || publicKey.size() != 32) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        // Failures return false and leave no queued OpenSSL errors behind.
        ERR_clear_error();
        return false;
    }
    std::string payload = ResumeProofPayload(audience, proofTime, keyingMaterial);
    bool ok = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(payload.data()),
                               payload.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace halvarin::proto
