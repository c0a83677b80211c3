/*
 * Builds, signs and parses the three inner discovery payloads. Each encode_signed writes its
 * fields with encoding::Writer and passes the body to sign_body. sign_body checks that the keypair
 * matches the carried key, signs sig_message(body) with fresh auxiliary randomness and appends the
 * signature. parse reverses this. It first fixes the exact length from the kind, so the reads that
 * follow can dereference without checks. It then verifies the trailing signature under the key the
 * payload carries.
 */
#include "net/discovery/payload.h"

#include <cstring>

#include <secp256k1_schnorrsig.h>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "crypto/secret.h"
#include "encoding/bytes.h"
#include "platform/random.h"

namespace quorvane::net::discovery::payload {

namespace {

std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

Bytes32 tagged(std::string_view tag, std::span<const uint8_t> data) {
  crypto::Sha256 h;
  h.update(tag);
  h.update(data);
  return h.finish();
}

Status check_ticket(std::string_view ticket) {
  // Both encoding and parsing run this check. In parse the length part always passes already, and
  // the printable-byte test is the part that matters.
  if (ticket.size() < MIN_TICKET_LEN || ticket.size() > MAX_TICKET_LEN)
    return refuse("discovery: reply ticket length is out of bounds");
  for (unsigned char c : ticket)
    if (c < 0x21 || c > 0x7E) return refuse("discovery: reply ticket is not printable ASCII");
  return {};
}

// The head offers and takes share: version, kind, network, tier, context digest.
template <class T>
void write_head(encoding::Writer& w, uint8_t kind, const T& x) {
  w.u8(VERSION);
  w.u8(kind);
  w.u8(x.network);
  w.u8(x.tier);
  w.bytes(x.context_digest);
}

// Reads fields whose room the caller has already measured.
template <class T>
void read_head(encoding::Reader& r, T& x) {
  // No optional is checked here. This holds only because parse compares the whole payload length
  // against the kind's fixed size before calling.
  x.network = *r.u8();
  x.tier = *r.u8();
  x.context_digest = *r.array<32>();
}

}  // namespace

Bytes32 sig_message(std::span<const uint8_t> body) {
  return tagged(SIG_TAG, body);
}

Bytes32 reference(std::span<const uint8_t> signed_payload) {
  return tagged(REF_TAG, signed_payload);
}

Result<std::vector<uint8_t>> sign_body(std::span<const uint8_t> body,
                                       const secp256k1_keypair& keypair,
                                       std::span<const uint8_t, 32> carried_key) {
  const secp256k1_context* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey xonly;
  Bytes32 signer{};
  // Comparing the serialized x-only key with the carried bytes binds the signature to the key the
  // payload will show, which is what parse verifies against.
  if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(ctx, signer.data(), &xonly) ||
      std::memcmp(signer.data(), carried_key.data(), signer.size()) != 0) {
    return refuse("discovery: the payload's carried key is not the signing key");
  }
  // The cap is checked on the body alone: at most 448 bytes of body plus a 64-byte signature stays
  // within 512.
  if (body.size() > MAX_BODY_LEN)
    return refuse("discovery: inner payload exceeds the 512-byte cap");
  const Bytes32 msg = sig_message(body);
  crypto::SecretArray<32> aux;
  QV_CHECK(platform::fill_random(aux.span()));
  std::array<uint8_t, SIG_LEN> sig{};
  // Verifying right after signing means a signature that would not pass parse is never returned.
  if (!secp256k1_schnorrsig_sign32(ctx, sig.data(), msg.data(), &keypair, aux.data()) ||
      !secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &xonly)) {
    return refuse("discovery: inner payload signature does not verify");
  }
  std::vector<uint8_t> out(body.begin(), body.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Result<std::vector<uint8_t>> Offer::encode_signed(const secp256k1_keypair& reply_keypair) const {
  encoding::Writer w;
  write_head(w, KIND_OFFER, *this);
  w.bytes(reply_key);
  w.u64le(expiry);
  return sign_body(w.data(), reply_keypair, reply_key);
}

Result<std::vector<uint8_t>> Take::encode_signed(const secp256k1_keypair& reply_keypair) const {
  encoding::Writer w;
  write_head(w, KIND_TAKE, *this);
  w.bytes(offer_ref);
  w.bytes(reply_key);
  w.u64le(expiry);
  return sign_body(w.data(), reply_keypair, reply_key);
}

Result<std::vector<uint8_t>> Reply::encode_signed(const secp256k1_keypair& maker_keypair) const {
  QV_CHECK(check_ticket(ticket));
  encoding::Writer w;
  w.u8(VERSION);
  w.u8(KIND_REPLY);
  w.bytes(offer_ref);
  w.bytes(take_ref);
  w.bytes(maker_reply_key);
  w.u64le(expiry);
  // The cast cannot truncate, because check_ticket above has limited the size to 256.
  w.u16le(static_cast<uint16_t>(ticket.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()});
  return sign_body(w.data(), maker_keypair, maker_reply_key);
}

Result<InnerPayload> parse(std::span<const uint8_t> b) {
  if (b.empty() || b.size() > MAX_PAYLOAD_LEN)
    return refuse("discovery: inner payload is empty or over the cap");
  if (b[0] != VERSION) return refuse("discovery: unknown inner payload version");
  // The kind byte must exist before b[1] is read, and the reader then starts at offset 2, past
  // version and kind.
  if (b.size() == 1) return refuse("discovery: inner payload has no kind");

  InnerPayload out;
  Bytes32 carried{};
  encoding::Reader r(b.subspan(2));
  switch (b[1]) {
    case KIND_OFFER: {
      // 140 bytes: 2 for version and kind, 34 of head, 32 of key, 8 of expiry and 64 of signature.
      // The signature bytes are never read through r.
      if (b.size() != OFFER_LEN) return refuse("discovery: offer payload has the wrong length");
      Offer o;
      read_head(r, o);
      carried = o.reply_key = *r.array<32>();
      o.expiry = *r.u64le();
      out = o;
      break;
    }
    case KIND_TAKE: {
      if (b.size() != TAKE_LEN) return refuse("discovery: take payload has the wrong length");
      Take t;
      read_head(r, t);
      t.offer_ref = *r.array<32>();
      carried = t.reply_key = *r.array<32>();
      t.expiry = *r.u64le();
      out = t;
      break;
    }
    case KIND_REPLY: {
      // 108 fixed body bytes plus 64 of signature. Anything not larger than 172 has no room for
      // even a one-byte ticket.
      if (b.size() <= REPLY_FIXED_BODY_LEN + SIG_LEN)
        return refuse("discovery: reply payload is truncated");
      Reply rep;
      rep.offer_ref = *r.array<32>();
      rep.take_ref = *r.array<32>();
      carried = rep.maker_reply_key = *r.array<32>();
      rep.expiry = *r.u64le();
      const size_t len = *r.u16le();
      if (len < MIN_TICKET_LEN || len > MAX_TICKET_LEN)
        return refuse("discovery: reply ticket length is out of bounds");
      // Example: a declared ticket of 10 bytes requires exactly 108 + 10 + 64 = 182 bytes. This
      // exact match also guarantees room for the r.bytes(len) read.
      if (b.size() != REPLY_FIXED_BODY_LEN + len + SIG_LEN)
        return refuse("discovery: reply payload length does not match its declared ticket length");
      const auto ticket = *r.bytes(len);
      rep.ticket.assign(ticket.begin(), ticket.end());
      QV_CHECK(check_ticket(rep.ticket));
      out = std::move(rep);
      break;
    }
    default:
      return refuse("discovery: unknown inner message kind");
  }

  const secp256k1_context* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey key;
  // The key is parsed only after the form checks, so every form error is reported before any point
  // or signature error.
  if (!secp256k1_xonly_pubkey_parse(ctx, &key, carried.data()))
    return refuse("discovery: inner payload key is not a valid point");
  // The body is everything except the last 64 bytes, the same span that sign_body signed.
  const auto body = b.first(b.size() - SIG_LEN);
  const Bytes32 msg = sig_message(body);
  if (!secp256k1_schnorrsig_verify(ctx, b.data() + body.size(), msg.data(), msg.size(), &key))
    return refuse("discovery: inner payload signature does not verify");
  return out;
}

}  // namespace quorvane::net::discovery::payload
