// The three inner messages of discovery: the maker's offer, the taker's take and the maker's
// reply. Each is a small byte string signed (BIP-340) by the reply key it carries, then sealed
// into a wrap for one recipient. Later messages name earlier ones by their reference, a hash of
// the whole signed payload.
//
// Layouts (integers little-endian; every payload starts with version 1 and its kind and ends
// with a 64-byte signature over everything before it, the body):
//   offer (kind 1, 140 bytes): version, kind, network, tier, context digest (32), reply key (32),
//     expiry (8), signature (64)
//   take (kind 2, 172 bytes): version, kind, network, tier, context digest (32), offer
//     reference (32), reply key (32), expiry (8), signature (64)
//   reply (kind 3, 172 + L bytes): version, kind, offer reference (32), take reference (32),
//     maker reply key (32), expiry (8), ticket length L (2, 1..256), ticket (L bytes of
//     0x21..0x7E), signature (64)
//
// Every failure is Error::Validation with a fixed "discovery: " text. Parsing judges only the
// form and the signature; whether network, tier, digest, references and expiry are acceptable is
// for the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <secp256k1_extrakeys.h>

#include "error.h"

namespace quorvane::net::discovery::payload {

using Bytes32 = std::array<uint8_t, 32>;

inline constexpr uint8_t VERSION = 1;
inline constexpr uint8_t KIND_OFFER = 1;
inline constexpr uint8_t KIND_TAKE = 2;
inline constexpr uint8_t KIND_REPLY = 3;
inline constexpr size_t SIG_LEN = 64;
inline constexpr size_t OFFER_BODY_LEN = 76;
inline constexpr size_t TAKE_BODY_LEN = 108;
inline constexpr size_t REPLY_FIXED_BODY_LEN = 108;            // reply body without its ticket
inline constexpr size_t OFFER_LEN = OFFER_BODY_LEN + SIG_LEN;  // 140
inline constexpr size_t TAKE_LEN = TAKE_BODY_LEN + SIG_LEN;    // 172
inline constexpr size_t MAX_PAYLOAD_LEN = 512;
inline constexpr size_t MAX_BODY_LEN = MAX_PAYLOAD_LEN - SIG_LEN;  // 448
inline constexpr size_t MIN_TICKET_LEN = 1;
inline constexpr size_t MAX_TICKET_LEN = 256;

// Domain tags of the two hashes (ASCII, prefixed directly to the hashed bytes).
inline constexpr std::string_view SIG_TAG = "morvel-discovery-sig-v1";
inline constexpr std::string_view REF_TAG = "morvel-discovery-ref-v1";

struct Offer {
  uint8_t network = 0;
  uint8_t tier = 0;
  Bytes32 context_digest{};
  Bytes32 reply_key{};  // the maker's reply key, x-only; carried and signing
  uint64_t expiry = 0;

  // The signed offer: the body, then sign_body with `reply_keypair`, whose x-only key must be
  // `reply_key`.
  Result<std::vector<uint8_t>> encode_signed(const secp256k1_keypair& reply_keypair) const;
  bool operator==(const Offer&) const = default;
};

struct Take {
  uint8_t network = 0;
  uint8_t tier = 0;
  Bytes32 context_digest{};
  Bytes32 offer_ref{};
  Bytes32 reply_key{};  // the taker's reply key, x-only; carried and signing
  uint64_t expiry = 0;

  Result<std::vector<uint8_t>> encode_signed(const secp256k1_keypair& reply_keypair) const;
  bool operator==(const Take&) const = default;
};

struct Reply {
  Bytes32 offer_ref{};
  Bytes32 take_ref{};
  Bytes32 maker_reply_key{};  // carried and signing
  uint64_t expiry = 0;        // end of the rendezvous window
  std::string ticket;         // 1..256 bytes, each 0x21..0x7E

  // Tests the ticket first: "discovery: reply ticket length is out of bounds", then
  // "discovery: reply ticket is not printable ASCII"; then signs as sign_body.
  Result<std::vector<uint8_t>> encode_signed(const secp256k1_keypair& maker_keypair) const;
  bool operator==(const Reply&) const = default;
};

using InnerPayload = std::variant<Offer, Take, Reply>;

// SHA-256(SIG_TAG ‖ body): what the payload's signature signs.
Bytes32 sig_message(std::span<const uint8_t> body);
// SHA-256(REF_TAG ‖ signed payload), signature included: how later messages name this one.
Bytes32 reference(std::span<const uint8_t> signed_payload);

// body ‖ BIP-340 signature of sig_message(body) by `keypair` (fresh 32-byte auxiliary
// randomness). The keypair's x-only key must be `carried_key`: "discovery: the payload's carried
// key is not the signing key"; a body over 448 bytes: "discovery: inner payload exceeds the
// 512-byte cap". A failed random source is returned as it is.
Result<std::vector<uint8_t>> sign_body(std::span<const uint8_t> body,
                                       const secp256k1_keypair& keypair,
                                       std::span<const uint8_t, 32> carried_key);

// The total parse of a payload opened from a wrap: every byte accounted for, the carried key a
// valid x-only key ("discovery: inner payload key is not a valid point") and the signature valid
// under it ("discovery: inner payload signature does not verify"). Form errors are checked
// first, in a fixed order: size, version, kind, then the kind's own length and ticket rules.
Result<InnerPayload> parse(std::span<const uint8_t> bytes);

}  // namespace quorvane::net::discovery::payload
