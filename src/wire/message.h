// Settlement peer messages and the envelope that carries them.
//
// A message is a one-byte tag and a fixed-length body. The envelope frames one message for one
// swap: version 1, the tag, a big-endian length L = 32 + body length, the 32-byte swap session
// id, the body. It is framing only: nothing in it is encrypted or authenticated; the session id
// merely keeps a frame of one swap out of another. Parsers refuse anything malformed with a
// fixed Error::Validation text before a value reaches the protocol, and never allocate beyond the
// frame they were given.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "crypto/adaptor.h"
#include "crypto/validated.h"
#include "error.h"

namespace quorvane::wire {

using SessionId = std::array<uint8_t, 32>;

inline constexpr uint8_t kWireVersion = 1;
// Size of the envelope header: version, tag, length.
inline constexpr size_t kEnvelopeHeader = 6;
// Largest L the reader accepts (session id + body).
inline constexpr uint32_t kMaxEnvelopeLength = 0x100000;

enum class MessageTag : uint8_t {
  NonceCommitment = 0,
  Nonces = 1,
  AdaptorPoint = 2,
  ShPartials = 3,
  SlEnablingPartial = 4,
  BarePoint = 5,
};

// Tag 0: the sender's commitment to its two public nonces (32 bytes, taken unchecked).
struct NonceCommitment {
  std::array<uint8_t, 32> commitment{};
  bool operator==(const NonceCommitment&) const = default;
};
// Tag 1: the sender's public nonces, first session's then second session's (2 x 66 bytes).
struct Nonces {
  crypto::ValidatedPubNonce first;
  crypto::ValidatedPubNonce second;
  bool operator==(const Nonces&) const = default;
};
// Tag 2: the adaptor point T (33 bytes).
struct AdaptorPoint {
  crypto::AdaptorPoint point;
  bool operator==(const AdaptorPoint&) const = default;
};
// Tag 3: two partial signature scalars, first then second (2 x 32 bytes; zero allowed).
struct ShPartials {
  crypto::ValidatedPartial first;
  crypto::ValidatedPartial second;
  bool operator==(const ShPartials&) const = default;
};
// Tag 4: one partial signature scalar (32 bytes).
struct SlEnablingPartial {
  crypto::ValidatedPartial partial;
  bool operator==(const SlEnablingPartial&) const = default;
};
// Tag 5: one point (33 bytes). The settlement exchange never sends it.
struct BarePoint {
  crypto::ValidatedPoint point;
  bool operator==(const BarePoint&) const = default;
};

// The alternative's index is its tag.
using Message =
    std::variant<NonceCommitment, Nonces, AdaptorPoint, ShPartials, SlEnablingPartial, BarePoint>;

MessageTag tag_of(const Message& m);
// "NonceCommitment", "Nonces", ...
const char* tag_name(MessageTag tag);

struct EncodedBody {
  uint8_t tag = 0;
  std::vector<uint8_t> body;
};

// The tag and the body bytes of a message.
EncodedBody encode_body(const Message& m);

// Parses a body for a tag: reads the fixed fields from the front, validating each as it is read,
// then refuses leftovers. Errors (Validation): "truncated message" for a short body (whatever its
// content); a field's own text ("malformed MuSig2 public nonce", "not a valid compressed
// secp256k1 point", "partial signature scalar >= n"); "trailing bytes after message";
// "unknown message tag" for tags 6 and above.
Result<Message> parse_body(uint8_t tag, std::span<const uint8_t> body);

// The envelope of a message for a session.
std::vector<uint8_t> seal_message(const SessionId& session_id, const Message& m);

// Opens an envelope expected for `session_id`. Checks, in order (all Validation): "empty
// envelope"; byte 0 not 1, "unsupported wire version"; 1 byte, "truncated envelope"; 2 to 5
// bytes, "truncated message"; L above 1048576, "absurd envelope length"; total - 6 != L,
// "envelope length mismatch"; L below 32, "truncated message"; another session id, "wire message
// for a different session"; then parse_body's result.
Result<Message> open_message(const SessionId& session_id, std::span<const uint8_t> envelope);

// The bare form, tag byte then body, and its reader (empty input: "empty message"). Offered for
// tools; the settlement flow always uses envelopes.
std::vector<uint8_t> serialize_message(const Message& m);
Result<Message> parse_message(std::span<const uint8_t> bytes);

}  // namespace quorvane::wire
