#pragma once
// The resume proof: an Ed25519 signature over a payload that names the
// server, the time and the TLS connection's exported keying material.

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvarin::proto {

/// Unpadded URL-safe Base64 (RFC 4648 section 5, "-" and "_", no "=").
std::string base64URL(std::span<const unsigned char> data);

/// Decodes unpadded URL-safe Base64; nullopt for any other text.
std::optional<std::vector<unsigned char>> decodeBase64URL(std::string_view text);

/// The bytes a resume proof signs: "halvarin-resume-proof-v1\n", audience,
/// "\n", the decimal proof time, "\n", the Base64 keying material; no final line feed.
std::string ResumeProofPayload(std::string_view audience, std::int64_t proofTime,
                               std::span<const unsigned char> keyingMaterial);

/// Signs the proof payload with an Ed25519 private key; returns the 64-byte
/// signature as unpadded URL-safe Base64 (86 characters).
base::Result<std::string> SignResumeProof(EVP_PKEY* privateKey, std::string_view audience, std::int64_t proofTime,
                                          std::span<const unsigned char> keyingMaterial);

/// Checks a proof against the raw 32-byte Ed25519 public key (the server's side).
bool VerifyResumeProof(std::span<const unsigned char> publicKey, std::string_view proof, std::string_view audience,
                       std::int64_t proofTime, std::span<const unsigned char> keyingMaterial);

}  // namespace halvarin::proto
