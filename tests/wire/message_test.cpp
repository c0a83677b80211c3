// Message bodies and envelopes: every refusal in the reader's check order, and round trips.
#include "wire/message.h"

#include <gtest/gtest.h>

#include "crypto/point.h"
#include "crypto/scalar.h"

namespace quorvane::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes the compressed point for a scalar whose only nonzero byte is the last one, set to k, so
// each k gives a distinct valid 33-byte point.
Bytes point_bytes(uint8_t k) {
  std::array<uint8_t, 32> b{};
  b[31] = k;
  auto p = crypto::MaybePoint::base_mul(*crypto::Scalar::from_bytes(b)).point().compressed();
  return Bytes(p.begin(), p.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two consecutive points, k and k+1, make 66 bytes, the size of one public nonce; two of these
// make the 132-byte tag-1 body.
Bytes nonce_bytes(uint8_t k) {
  return cat({point_bytes(k), point_bytes(k + 1)});
}
// The curve order n as 32 bytes: the smallest value that a partial-signature scalar check must
// refuse.
Bytes order_bytes() {
  return Bytes(crypto::kCurveOrder.begin(), crypto::kCurveOrder.end());
}

// One valid message of every tag.
std::vector<Message> every_message() {
  // Messages are pushed in tag order 0 to 5, so the index equals the tag; the tests take
  // every_message()[4] as the tag-4 message with its 32-byte body.
  std::vector<Message> out;
  NonceCommitment c;
  c.commitment.fill(0xab);
  out.push_back(c);
  out.push_back(parse_body(1, cat({nonce_bytes(3), nonce_bytes(7)})).value());
  out.push_back(parse_body(2, point_bytes(11)).value());
  Bytes partials(64, 0);
  partials[31] = 5;  // first 5, second zero: zero is a valid partial
  out.push_back(parse_body(3, partials).value());
  out.push_back(parse_body(4, Bytes(32, 0x11)).value());
  out.push_back(parse_body(5, point_bytes(13)).value());
  return out;
}

SessionId sid(uint8_t v) {
  SessionId s;
  s.fill(v);
  return s;
}

// An envelope with an arbitrary tag, declared length and body.
Bytes raw_envelope(uint8_t version, uint8_t tag, uint32_t declared, const SessionId& id,
                   const Bytes& body) {
  // The declared length is written big-endian and is never checked against the session id and body
  // that follow, so callers can build frames whose lengths disagree.
  Bytes out{version,
            tag,
            uint8_t(declared >> 24),
            uint8_t(declared >> 16),
            uint8_t(declared >> 8),
            uint8_t(declared)};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Envelope, RoundTripEveryTag) {
  for (const auto& m : every_message()) {
    auto env = seal_message(sid(1), m);
    auto body = encode_body(m);
    // 38 is the 6-byte header (version, tag, 4-byte length) plus the 32-byte session id; the body
    // follows.
    EXPECT_EQ(env.size(), 38 + body.body.size());
    EXPECT_EQ(env[0], 1);
    EXPECT_EQ(env[1], body.tag);
    auto back = open_message(sid(1), env);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m) << tag_name(tag_of(m));

    // The bare form has no envelope, and parse_message refuses empty input with its own message.
    auto bare = serialize_message(m);
    EXPECT_EQ(parse_message(bare).value(), m);
  }
  EXPECT_EQ(parse_message(Bytes{}).error().message(), "empty message");
}

TEST(Envelope, RefusalsInCheckOrder) {
  const SessionId id = sid(1);
  const Bytes good = seal_message(id, every_message()[4]);  // SlEnablingPartial, 70 bytes
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes wrong_version = good;
  wrong_version[0] = 2;
  // Here L is 0x100001, one past the cap, and the frame really is that long (32-byte id plus
  // body), so only the cap check can refuse it; at_cap uses exactly 0x100000 with unknown tag 7 to
  // show the cap itself is allowed.
  Bytes absurd = raw_envelope(1, 0, 0x100001, id, Bytes(0x100001 - 32, 0));
  Bytes at_cap = raw_envelope(1, 7, 0x100000, id, Bytes(0x100000 - 32, 0));
  // Pairs a bad body (scalar equal to n) with the wrong session, to show the session is checked
  // before the body.
  Bytes bad_scalar_other_session = raw_envelope(1, 4, 64, sid(2), order_bytes());

  struct Case {
    const char* name;
    Bytes env;
    const char* want;
  };
  // Listed in the reader's check order: empty, version, header length, cap, length mismatch, then
  // tag and session, and the body last. The six-byte frame with L = 0x100001 shows the cap is
  // checked before the length mismatch.
  const std::vector<Case> cases = {
      {"empty", {}, "empty envelope"},
      {"version 0", {0}, "unsupported wire version"},
      {"version 2 before length checks", wrong_version, "unsupported wire version"},
      {"one byte", {1}, "truncated envelope"},
      {"two bytes", {1, 0}, "truncated message"},
      {"five bytes", {1, 0, 0, 0, 0}, "truncated message"},
      {"L above the cap, frame that long", absurd, "absurd envelope length"},
      {"L above the cap, short frame", {1, 0, 0, 0x10, 0, 1}, "absurd envelope length"},
      {"one byte after the body", longer, "envelope length mismatch"},
      {"one byte short", shorter, "envelope length mismatch"},
      {"header only, L = 0", {1, 0, 0, 0, 0, 0}, "truncated message"},
      {"L = 32, tag 0, empty body", raw_envelope(1, 0, 32, id, {}), "truncated message"},
      {"L = 32, tag 9", raw_envelope(1, 9, 32, id, {}), "unknown message tag"},
      {"L at the cap, unknown tag", at_cap, "unknown message tag"},
      {"other session", seal_message(sid(2), every_message()[4]),
       "wire message for a different session"},
      {"other session beats a bad body", bad_scalar_other_session,
       "wire message for a different session"},
      {"body checked last", raw_envelope(1, 4, 64, id, order_bytes()),
       "partial signature scalar >= n"},
  };
  // Every refusal must be a Validation error with exactly the expected message, so a change to the
  // check order shows up here.
  for (const auto& c : cases) {
    auto r = open_message(id, c.env);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // L = 31 with a 37-byte frame: the lengths agree, but the frame cannot hold a session id.
  Bytes l31 = raw_envelope(1, 0, 31, id, {});
  // raw_envelope gives 6 + 32 = 38 bytes; dropping one leaves 37, which equals 6 + 31, so the
  // length check passes and the session-id read fails instead.
  l31.pop_back();
  EXPECT_EQ(open_message(id, l31).error().message(), "truncated message");
}

TEST(MessageBody, FieldsThenLength) {
  const Bytes nonces = cat({nonce_bytes(3), nonce_bytes(7)});
  Bytes bad_nonce = nonces;
  // Bytes 0 to 65 are the first nonce, so offset 66 is the prefix byte of the second nonce's first
  // point.
  bad_nonce[66] = 0x04;  // second nonce's first point: uncompressed prefix
  Bytes bad_point = point_bytes(2);
  bad_point[0] = 0x05;
  Bytes zero_point(33, 0);

  struct Case {
    const char* name;
    uint8_t tag;
    Bytes body;
    const char* want;  // nullptr: accepted
  };
  // Within each body the fields are parsed before leftover bytes are checked: a 133-byte body with
  // a bad nonce reports the nonce, while a valid one reports trailing bytes.
  const std::vector<Case> cases = {
      {"commitment short", 0, Bytes(31, 1), "truncated message"},
      {"commitment long", 0, Bytes(33, 1), "trailing bytes after message"},
      {"nonces 131", 1, Bytes(nonces.begin(), nonces.end() - 1), "truncated message"},
      {"nonces 133 valid", 1, cat({nonces, {0}}), "trailing bytes after message"},
      {"nonces 133 invalid value", 1, cat({bad_nonce, {0}}), "malformed MuSig2 public nonce"},
      {"short garbage is truncated", 1, Bytes(10, 0xff), "truncated message"},
      {"point invalid", 2, bad_point, "not a valid compressed secp256k1 point"},
      {"point at infinity", 2, zero_point, "not a valid compressed secp256k1 point"},
      {"bare point invalid", 5, bad_point, "not a valid compressed secp256k1 point"},
      {"second partial = n", 3, cat({Bytes(32, 0), order_bytes()}),
       "partial signature scalar >= n"},
      {"partials zero", 3, Bytes(64, 0), nullptr},
      {"enabling partial = n", 4, order_bytes(), "partial signature scalar >= n"},
      {"enabling partial long", 4, Bytes(33, 0), "trailing bytes after message"},
      {"tag 6", 6, Bytes(32, 0), "unknown message tag"},
      {"tag 255", 255, {}, "unknown message tag"},
  };
  for (const auto& c : cases) {
    auto r = parse_body(c.tag, c.body);
    // A null want marks a body that must be accepted, such as an all-zero pair of partials.
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::wire
