// BIP-39 mnemonics over the English word list: entropy <-> words with the checksum, and the
// seed by PBKDF2-HMAC-SHA512. Mnemonic texts and seeds are secrets and stay in Secret* holders.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::crypto::bip39 {

// The standard English list, embedded at build time (its SHA-256 is checked at configure time).
// Sorted in byte order, as the standard publishes it.
extern const std::array<std::string_view, 2048> kEnglishWords;

// Encodes 16, 20, 24, 28 or 32 bytes of entropy as 12-24 words separated by single spaces.
// Any other length: Error::Validation "bip39: entropy length must be 16-32 bytes in steps of 4".
Result<SecretBytes> entropy_to_mnemonic(std::span<const uint8_t> entropy);

// Parses a mnemonic: words separated by any ASCII whitespace (leading/trailing allowed), each
// exactly a word of the English list, 12/15/18/21/24 words, checksum verified. Returns the
// entropy. Refusals are Error::Validation "bip39: unknown word", "bip39: wrong word count" or
// "bip39: checksum mismatch", each followed by its cause: the first word not on the list with
// its position (shown escaped, at most 32 bytes), the number of words and the counts allowed, or
// the checksum that the valid words fail. Timing depends on word positions only through the
// list lookup.
Result<SecretBytes> mnemonic_to_entropy(std::string_view mnemonic);

// Parses like mnemonic_to_entropy and returns the words again joined by single spaces: the
// canonical sentence whose seed the standard defines.
Result<SecretBytes> canonical_mnemonic(std::string_view mnemonic);

// The 64-byte seed: PBKDF2-HMAC-SHA512(mnemonic, "mnemonic" || passphrase, 2048). Both texts are
// used byte for byte (callers pass them already NFKD-normalized; the English list is ASCII).
// No validation of the mnemonic happens here.
SecretArray<64> mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace quorvane::crypto::bip39
