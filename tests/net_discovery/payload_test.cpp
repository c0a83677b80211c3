// Offer, take and reply payloads: exact sizes, the signature and reference hashes, and the total
// parse refusing every malformed, oversized, mis-signed or mis-keyed payload with its own text.
#include "net/discovery/payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/hash.h"
#include "net/nostr/key.h"
#include "tx/schnorr.h"

namespace quorvane::net::discovery::payload {
namespace {

using nostr::key::EphemeralNostrKey;
using Bytes = std::vector<uint8_t>;

// Builds a repeatable key whose 32 secret bytes all equal seed, so each seed names the same key in
// every test; value() requires those bytes to form a valid secret.
EphemeralNostrKey key_of(uint8_t seed) {
  std::array<uint8_t, 32> secret{};
  secret.fill(seed);
  return std::move(EphemeralNostrKey::from_secret_bytes(secret).value());
}

// Returns 32 bytes all set to b, for digests and references whose content the payload only
// carries.
Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// The carried reply key is k's own x-only key, so k.keypair() is the only key pair encode_signed
// accepts for this offer.
Offer offer_for(const EphemeralNostrKey& k) {
  return Offer{.network = 1,
               .tier = 1,
               .context_digest = filled(0xD1),
               .reply_key = k.xonly_bytes(),
               .expiry = 1765000000};
}

// The expiry has every bit set, so the round trip also covers the largest uint64 value.
Take take_for(const EphemeralNostrKey& k) {
  return Take{.network = 1,
              .tier = 1,
              .context_digest = filled(0xD1),
              .offer_ref = filled(0xAA),
              .reply_key = k.xonly_bytes(),
              .expiry = 0xFFFFFFFFFFFFFFFFull};
}

// References and expiry are fixed, so two calls with the same ticket give equal replies.
Reply reply_for(const EphemeralNostrKey& k, std::string ticket) {
  return Reply{.offer_ref = filled(0xAA),
               .take_ref = filled(0xBB),
               .maker_reply_key = k.xonly_bytes(),
               .expiry = 1765000600,
               .ticket = std::move(ticket)};
}

// Returns the error text, or the word parsed when parsing succeeds, so a case that wrongly parses
// shows up as a text mismatch; every refusal must also be of the Validation kind.
std::string parse_error(const Bytes& b) {
  auto r = parse(b);
  if (r) return "parsed";
  EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
  return r.error().message();
}

// The first x coordinate (counting up from 1) that is on no curve point.
Bytes32 off_curve_x() {
  Bytes32 x{};
  // Only the last byte changes, so x runs 1, 2, 3 ... as a big-endian number until is_valid_xonly
  // first refuses one.
  for (uint8_t i = 1;; ++i) {
    x[31] = i;
    if (!tx::is_valid_xonly(x)) return x;
  }
}

// Each size is the body plus a 64-byte signature: an offer body is 76 bytes and a take body 108. A
// reply body is 108 bytes plus its ticket, so a one-character ticket gives 108 + 1 + 64 = 173, a
// 256-character ticket 428 and the nine-character "!qvt1abc~" 181. That last ticket starts with
// '!' and ends with '~', the two ends of the accepted character range.
TEST(InnerPayload, EachKindRoundTripsAtItsExactSize) {
  const auto k = key_of(3);
  const auto offer = offer_for(k);
  const auto take = take_for(k);
  struct Case {
    // Encoding runs lazily; the parsed result must be the same variant alternative with equal
    // fields.
    std::function<Result<Bytes>()> encode;
    InnerPayload expect;
    size_t size;
  } cases[] = {
      {[&] { return offer.encode_signed(k.keypair()); }, offer, 140},
      {[&] { return take.encode_signed(k.keypair()); }, take, 172},
      {[&] { return reply_for(k, "x").encode_signed(k.keypair()); }, reply_for(k, "x"), 173},
      {[&] { return reply_for(k, std::string(256, '~')).encode_signed(k.keypair()); },
       reply_for(k, std::string(256, '~')), 428},
      {[&] { return reply_for(k, "!qvt1abc~").encode_signed(k.keypair()); },
       reply_for(k, "!qvt1abc~"), 181},
  };
  for (const auto& c : cases) {
    auto bytes = c.encode();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(bytes->size(), c.size);
    auto back = parse(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.expect);
  }
}

// Take layout: byte 0 is version 1 and byte 1 is kind 2, followed by network and tier. The digest
// sits at 4, the offer reference at 36, the reply key at 68 and the expiry at 100, and the 64-byte
// signature follows from 108.
TEST(InnerPayload, LayoutIsLittleEndianAtTheGivenOffsets) {
  const auto k = key_of(4);
  auto take = take_for(k);
  // Each expiry byte is distinct, so little-endian order shows plainly: 0x0102030405060708 must
  // appear as 8, 7, ..., 1.
  take.expiry = 0x0102030405060708ull;
  take.network = 0x77;
  take.tier = 0x05;
  auto b = take.encode_signed(k.keypair()).value();
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[2], 0x77);
  EXPECT_EQ(b[3], 0x05);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 36), Bytes(32, 0xD1));
  EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 68), Bytes(32, 0xAA));
  EXPECT_EQ(Bytes(b.begin() + 68, b.begin() + 100),
            Bytes(k.xonly_bytes().begin(), k.xonly_bytes().end()));
  EXPECT_EQ(Bytes(b.begin() + 100, b.begin() + 108), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // The signature signs SHA-256 of the tag text followed directly by the body.
  const Bytes body(b.begin(), b.begin() + 108);
  std::string tagged = "morvel-discovery-sig-v1";
  tagged.append(body.begin(), body.end());
  EXPECT_EQ(sig_message(body), crypto::sha256(tagged));
  // Verifying with the carried key at bytes 108 to 171 shows that the signature comes right after
  // the 108-byte body.
  EXPECT_TRUE(tx::bip340_verify(k.xonly_bytes(), crypto::sha256(tagged),
                                std::span<const uint8_t, 64>(b.data() + 108, 64)));

  // In a reply, bytes 106 and 107 hold the ticket length little-endian, here 2 and 0 for "ab", and
  // the ticket text starts at byte 108.
  auto r = reply_for(k, "ab").encode_signed(k.keypair()).value();
  EXPECT_EQ(r[106], 2);
  EXPECT_EQ(r[107], 0);
  EXPECT_EQ(r[108], 'a');
}

TEST(InnerPayload, ReferenceCoversTheSignatureAndChangesWithEachSigning) {
  const auto k = key_of(5);
  const auto a = offer_for(k).encode_signed(k.keypair()).value();
  const auto b = offer_for(k).encode_signed(k.keypair()).value();
  // An offer body is its first 76 bytes; the reference must differ from that body's plain hash and
  // from its signature message.
  const Bytes body(a.begin(), a.begin() + 76);
  std::string tagged = "morvel-discovery-ref-v1";
  // The reference hashes its own tag followed by the whole signed payload, signature included, so
  // it names one particular signing.
  tagged.append(a.begin(), a.end());
  EXPECT_EQ(reference(a), crypto::sha256(tagged));
  EXPECT_NE(reference(a), crypto::sha256(body));
  EXPECT_NE(reference(a), sig_message(body));
  // Fresh auxiliary randomness: the same body signs differently, so it is named differently.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 76), Bytes(b.begin(), b.begin() + 76));
  EXPECT_NE(a, b);
  EXPECT_NE(reference(a), reference(b));
}

// Each case is one altered copy of a valid payload, and the expected text shows which check
// refuses it.
TEST(InnerPayload, ParseRefusesEveryMalformedPayloadWithItsText) {
  const auto k = key_of(6);
  const Bytes offer = offer_for(k).encode_signed(k.keypair()).value();
  const Bytes take = take_for(k).encode_signed(k.keypair()).value();
  const Bytes reply = reply_for(k, "abcde").encode_signed(k.keypair()).value();  // 177 bytes
  // Returns a copy of b with the byte at `at` replaced by v.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // Truncates to n bytes or pads with 0x41, so the kept bytes stay as they were and only the
  // length changes.
  auto resized = [](Bytes b, size_t n) {
    b.resize(n, 0x41);
    return b;
  };
  // Builds a reply of `total` bytes whose length field declares len. For the valid five-character
  // ticket the matching total is 108 + 5 + 64 = 177, so 176 and 178 are each one byte off.
  auto declared = [&](uint16_t len, size_t total) {
    Bytes b = resized(reply, total);
    b[106] = static_cast<uint8_t>(len);
    b[107] = static_cast<uint8_t>(len >> 8);
    return b;
  };
  // A take relabelled as kind 1 has 172 bytes, not an offer's 140, so it fails the offer length
  // check, and the reverse holds too. A 172-byte reply is one byte short of the 173-byte minimum
  // and is reported as truncated rather than as a length mismatch. Flipping a signature byte, or
  // replacing a ticket byte with another printable one, passes every form check and fails only at
  // verification.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"empty", {}, "discovery: inner payload is empty or over the cap"},
      {"513 bytes", resized(reply, 513), "discovery: inner payload is empty or over the cap"},
      {"version 2", with(offer, 0, 2), "discovery: unknown inner payload version"},
      {"version 0", with(offer, 0, 0), "discovery: unknown inner payload version"},
      {"version only", {1}, "discovery: inner payload has no kind"},
      {"kind 0", with(offer, 1, 0), "discovery: unknown inner message kind"},
      {"kind 4", with(offer, 1, 4), "discovery: unknown inner message kind"},
      {"kind 255", with(offer, 1, 255), "discovery: unknown inner message kind"},
      {"offer 139", resized(offer, 139), "discovery: offer payload has the wrong length"},
      {"offer 141", resized(offer, 141), "discovery: offer payload has the wrong length"},
      {"offer as long as a take", with(take, 1, 1),
       "discovery: offer payload has the wrong length"},
      {"take 171", resized(take, 171), "discovery: take payload has the wrong length"},
      {"take 173", resized(take, 173), "discovery: take payload has the wrong length"},
      {"take as long as an offer", with(offer, 1, 2),
       "discovery: take payload has the wrong length"},
      {"reply 172", resized(reply, 172), "discovery: reply payload is truncated"},
      {"reply 2", {1, 3}, "discovery: reply payload is truncated"},
      {"reply L=0", declared(0, 177), "discovery: reply ticket length is out of bounds"},
      {"reply L=257", declared(257, 500), "discovery: reply ticket length is out of bounds"},
      {"reply L=5 in 176", declared(5, 176),
       "discovery: reply payload length does not match its declared ticket length"},
      {"reply L=5 in 178", declared(5, 178),
       "discovery: reply payload length does not match its declared ticket length"},
      {"ticket with space", with(reply, 110, ' '),
       "discovery: reply ticket is not printable ASCII"},
      {"ticket with 0x7F", with(reply, 112, 0x7F),
       "discovery: reply ticket is not printable ASCII"},
      {"ticket with 0x00", with(reply, 108, 0), "discovery: reply ticket is not printable ASCII"},
      {"ticket with 0x80", with(reply, 108, 0x80),
       "discovery: reply ticket is not printable ASCII"},
      {"offer signature", with(offer, 139, offer[139] ^ 1),
       "discovery: inner payload signature does not verify"},
      {"take signature", with(take, 108, take[108] ^ 0x80),
       "discovery: inner payload signature does not verify"},
      {"reply ticket byte", with(reply, 109, '~'),
       "discovery: inner payload signature does not verify"},
  };
  // The case name is printed with any mismatch so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.name;
}

// For every body byte after version and kind, the lowest bit is flipped and parsing must fail,
// through the signature or, inside the carried key, possibly through the point check.
TEST(InnerPayload, EveryBodyByteIsCoveredBySignatureOrKeyCheck) {
  const auto k = key_of(7);
  const Bytes signed_payloads[] = {offer_for(k).encode_signed(k.keypair()).value(),
                                   take_for(k).encode_signed(k.keypair()).value(),
                                   reply_for(k, "ticket").encode_signed(k.keypair()).value()};
  for (const auto& p : signed_payloads) {
    const size_t body_len = p.size() - 64;
    // Carried-key offset by kind byte: 36 in an offer (kind 1), 68 in a take (kind 2), and 66
    // otherwise, which is the reply's maker key.
    const size_t key_at = p[1] == 1 ? 36 : p[1] == 2 ? 68 : 66;
    // Version and kind bytes fail the form checks; the reply's length field and ticket have
    // their own; everything else may only be caught by the signature (or the key check).
    for (size_t i = 2; i < body_len; ++i) {
      // Reply bytes from 106 onward are the length field and the ticket, which the length and
      // character checks may refuse first.
      if (p[1] == 3 && i >= 106) continue;
      Bytes b = p;
      b[i] ^= 0x01;
      const std::string err = parse_error(b);
      // A flipped key byte can leave x on the curve, and then only the signature fails, or push it
      // off, and then the point check refuses it. Both texts are accepted there.
      if (i >= key_at && i < key_at + 32 &&
          err != "discovery: inner payload signature does not verify")
        EXPECT_EQ(err, "discovery: inner payload key is not a valid point") << "byte " << i;
      else
        EXPECT_EQ(err, "discovery: inner payload signature does not verify") << "byte " << i;
    }
  }
}

TEST(InnerPayload, CarriedKeyMustBeAPointAndTheSigner) {
  const auto k = key_of(8), other = key_of(9);
  // A key that is no curve x coordinate is refused before the signature is looked at.
  Bytes offer = offer_for(k).encode_signed(k.keypair()).value();
  // An off-curve x is written over the offer's carried key at offset 36, and the payload is not
  // re-signed.
  const auto bad = off_curve_x();
  std::copy(bad.begin(), bad.end(), offer.begin() + 36);
  EXPECT_EQ(parse_error(offer), "discovery: inner payload key is not a valid point");

  // A valid signature by another key than the carried one does not verify.
  Bytes take = take_for(other).encode_signed(other.keypair()).value();
  // The take stays validly signed by other, but its carried key at 68 now names k, so verification
  // against the carried key fails.
  std::copy(k.xonly_bytes().begin(), k.xonly_bytes().end(), take.begin() + 68);
  EXPECT_EQ(parse_error(take), "discovery: inner payload signature does not verify");

  // Signing refuses a key pair that is not the carried key.
  auto wrong = offer_for(k).encode_signed(other.keypair());
  // encode_signed returns a Validation error when the key pair does not match the carried key, for
  // an offer and a reply alike.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            Error::validation("discovery: the payload's carried key is not the signing key"));
  auto wrong_reply = reply_for(k, "t").encode_signed(other.keypair());
  ASSERT_FALSE(wrong_reply.has_value());
  EXPECT_EQ(wrong_reply.error().message(),
            "discovery: the payload's carried key is not the signing key");
}

TEST(InnerPayload, SignBodyCapAndReplyTicketBounds) {
  const auto k = key_of(10);
  // sign_body gets k's own key as the carried one, so only the size can make it fail here.
  const auto carried = std::span<const uint8_t, 32>(k.xonly_bytes());
  // 448 body bytes plus the 64-byte signature reach exactly the 512-byte cap; 449 would make 513.
  auto at_cap = sign_body(Bytes(448, 1), k.keypair(), carried);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), 512u);
  auto over = sign_body(Bytes(449, 1), k.keypair(), carried);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::validation("discovery: inner payload exceeds the 512-byte cap"));

  // A ticket must be 1 to 256 characters, each from '!' to '~'. encode_signed refuses outside
  // these bounds with the same texts that parse uses, including for a newline and a two-byte UTF-8
  // character.
  struct Case {
    std::string ticket;
    const char* message;
  } cases[] = {
      {"", "discovery: reply ticket length is out of bounds"},
      {std::string(257, 'a'), "discovery: reply ticket length is out of bounds"},
      // Length is judged before the characters.
      {std::string(300, ' '), "discovery: reply ticket length is out of bounds"},
      {"qvt1 abc", "discovery: reply ticket is not printable ASCII"},
      {"qvt1\x7f", "discovery: reply ticket is not printable ASCII"},
      {"qvt1\n", "discovery: reply ticket is not printable ASCII"},
      {"qvt1\xc3\xa9", "discovery: reply ticket is not printable ASCII"},
  };
  for (const auto& c : cases) {
    auto r = reply_for(k, c.ticket).encode_signed(k.keypair());
    ASSERT_FALSE(r.has_value()) << c.ticket;
    EXPECT_EQ(r.error(), Error::validation(c.message)) << c.ticket;
  }
}

// Network, tier, digest, references and expiry are carried, not judged, here: the payload of
// another network or other signed parameters parses with exactly those values for the scan
// check to refuse.
TEST(InnerPayload, ForeignNetworkAndDigestAreCarriedForTheCallerToJudge) {
  const auto k = key_of(11);
  auto offer = offer_for(k);
  offer.network = 0;
  offer.tier = 9;
  offer.context_digest = filled(0xEE);
  offer.expiry = 0;
  auto back = parse(offer.encode_signed(k.keypair()).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Offer>(*back), offer);
}

}  // namespace
}  // namespace quorvane::net::discovery::payload
