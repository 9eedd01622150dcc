/*
 * Tests the resume proof. The signed payload is a constant first line, followed one per line by
 * the audience, the decimal time and the unpadded URL-safe base64 of the key material. The proof
 * is an Ed25519 signature over that payload, base64URL-encoded. Proofs are checked both with raw
 * OpenSSL calls and with VerifyResumeProof, and a vector table pins the base64URL encoder and its
 * strict decoder.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "proto/resume_proof.h"

namespace halvarin::proto {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Views a string's bytes as unsigned, so test strings serve as key material or encoder input
// without a copy.
std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(ResumeProof, PayloadLayout) {
    std::array<unsigned char, 32> zeros{};
    std::string p = ResumeProofPayload("srv-1", 1700000000, zeros);
    // 32 zero bytes give 43 'A' characters with no padding; 25 + 6 + 11 + 43 = 85 bytes in all.
    EXPECT_EQ(p, "halvarin-resume-proof-v1\nsrv-1\n1700000000\n" + std::string(43, 'A'));
    EXPECT_EQ(p.size(), 85u);

    // An empty audience leaves an empty line, a negative time keeps its sign, and empty material
    // leaves nothing after the last newline.
    EXPECT_EQ(ResumeProofPayload("", -42, {}), "halvarin-resume-proof-v1\n\n-42\n");
    // These two bytes encode to '-' and '_', the characters the URL alphabet uses in place of '+'
    // and '/'.
    EXPECT_EQ(ResumeProofPayload("s", 0, bytes("\xfb\xff")), "halvarin-resume-proof-v1\ns\n0\n-_8");
}

TEST(ResumeProof, SignatureVerifiesWithPublicKey) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key);
    std::array<unsigned char, 32> material{};
    material[0] = 7;

    auto proof = SignResumeProof(key.get(), "srv-1", 1700000000, material);
    ASSERT_TRUE(proof) << proof.error().text();
    // The 64 signature bytes encode to 86 characters without padding, using only the URL-safe
    // alphabet checked next.
    EXPECT_EQ(proof->size(), 86u);
    EXPECT_EQ(proof->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto again = SignResumeProof(key.get(), "srv-1", 1700000000, material);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *proof);  // Ed25519 is deterministic

    // Verify with OpenSSL directly against the raw public key.
    std::array<unsigned char, 32> pub{};
    std::size_t pubLen = pub.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen), 1);
    Key pubKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    ASSERT_TRUE(pubKey);
    auto sig = decodeBase64URL(*proof);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    std::string payload = ResumeProofPayload("srv-1", 1700000000, material);
    auto verify = [&](const std::string& msg) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pubKey.get());
        int rc = EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size());
        EVP_MD_CTX_free(ctx);
        return rc;
    };
    EXPECT_EQ(verify(payload), 1);
    // Changing only the audience breaks the signature, which binds a proof to one server.
    EXPECT_EQ(verify(ResumeProofPayload("srv-2", 1700000000, material)), 0);

    EXPECT_TRUE(VerifyResumeProof(pub, *proof, "srv-1", 1700000000, material));
    EXPECT_FALSE(VerifyResumeProof(pub, *proof, "srv-1", 1700000001, material));
    material[31] = 1;
    EXPECT_FALSE(VerifyResumeProof(pub, *proof, "srv-1", 1700000000, material));
    // One character short of 86 fails, as do a changed time and a changed byte of the material.
    EXPECT_FALSE(VerifyResumeProof(pub, proof->substr(0, 85), "srv-1", 1700000000, {}));
}

TEST(ResumeProof, RejectsNonEd25519Key) {
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(rsa);
    // A P-256 EC key is refused with its own message; a null key only has to fail.
    auto proof = SignResumeProof(rsa.get(), "srv-1", 1, {});
    ASSERT_FALSE(proof);
    EXPECT_EQ(proof.error().text(), "proto: sign resume proof: not an Ed25519 key");
    EXPECT_FALSE(SignResumeProof(nullptr, "srv-1", 1, {}));
}

TEST(Base64URL, Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [raw, enc] : cases) {
        EXPECT_EQ(base64URL(bytes(raw)), enc);
        auto dec = decodeBase64URL(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), raw);
    }
    // Rejected in turn: padding, a lone character, a final character with nonzero leftover bits,
    // the standard alphabet's '+' and '/', and a stray symbol.
    for (std::string bad : {"Zg==", "Z", "Zh", "a+b/", "Zm9v!"}) EXPECT_FALSE(decodeBase64URL(bad)) << bad;
}

}  // namespace
}  // namespace halvarin::proto
