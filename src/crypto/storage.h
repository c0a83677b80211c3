// Sealed files: AES-256-GCM under a per-file key derived with HKDF-SHA256 from a 32-byte key and a
// 32-byte salt (info "morvel-txn-enc"). Blob = 12-byte random nonce || ciphertext || 16-byte tag;
// no version, no length, no associated data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::crypto::storage {

using FileKey = SecretArray<32>;

// Deterministic; cannot fail.
FileKey derive_tek(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> salt);

// Error::Abort "AES-256-GCM seal failed" (or the random source's Abort).
Result<std::vector<uint8_t>> seal(const FileKey& key, std::span<const uint8_t> plaintext);

// Error::Validation "sealed record too short" under 12 bytes; otherwise any failure is
// Error::Validation "sealed record failed authentication (tampered or wrong key)".
Result<SecretBytes> open(const FileKey& key, std::span<const uint8_t> blob);

}  // namespace quorvane::crypto::storage
