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

std::unexpected<Error> refuse(const char* message) { return fail(Error::validation(message)); }

Bytes32 tagged(std::string_view tag, std::span<const uint8_t> data) {
  crypto::Sha256 h;
  h.update(tag);
  h.update(data);
  return h.finish();
}

Status check_ticket(std::string_view ticket) {
  if (ticket.size() < MIN_TICKET_LEN || ticket.size() > MAX_TICKET_LEN)
    return refuse("discovery: reply ticket length is out of bounds");
  for (unsigned char c : ticket)
    if (c < 0x21 || c > 0x7E) return refuse("discovery: reply ticket is not printable ASCII");
  return {};
}

Bytes32 copy32(std::span<const uint8_t> s) {
  Bytes32 out;
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

uint64_t read_u64le(std::span<const uint8_t> s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | s[static_cast<size_t>(i)];
  return v;
}

}  // namespace

Bytes32 sig_message(std::span<const uint8_t> body) { return tagged(SIG_TAG, body); }

Bytes32 reference(std::span<const uint8_t> signed_payload) {
  return tagged(REF_TAG, signed_payload);
}

Result<std::vector<uint8_t>> sign_body(std::span<const uint8_t> body,
                                       const secp256k1_keypair& keypair,
                                       std::span<const uint8_t, 32> carried_key) {
  const secp256k1_context* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey xonly;
  Bytes32 signer{};
  if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(ctx, signer.data(), &xonly) ||
      std::memcmp(signer.data(), carried_key.data(), signer.size()) != 0) {
    return refuse("discovery: the payload's carried key is not the signing key");
  }
  if (body.size() > MAX_BODY_LEN) return refuse("discovery: inner payload exceeds the 512-byte cap");
  const Bytes32 msg = sig_message(body);
  crypto::SecretArray<32> aux;
  QV_CHECK(platform::fill_random(aux.span()));
  std::array<uint8_t, SIG_LEN> sig{};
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
  w.u8(VERSION);
  w.u8(KIND_OFFER);
  w.u8(network);
  w.u8(tier);
  w.bytes(context_digest);
  w.bytes(reply_key);
  w.u64le(expiry);
  return sign_body(w.data(), reply_keypair, reply_key);
}

Result<std::vector<uint8_t>> Take::encode_signed(const secp256k1_keypair& reply_keypair) const {
  encoding::Writer w;
  w.u8(VERSION);
  w.u8(KIND_TAKE);
  w.u8(network);
  w.u8(tier);
  w.bytes(context_digest);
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
  w.u16le(static_cast<uint16_t>(ticket.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()});
  return sign_body(w.data(), maker_keypair, maker_reply_key);
}

Result<InnerPayload> parse(std::span<const uint8_t> b) {
  if (b.empty() || b.size() > MAX_PAYLOAD_LEN)
    return refuse("discovery: inner payload is empty or over the cap");
  if (b[0] != VERSION) return refuse("discovery: unknown inner payload version");
  if (b.size() == 1) return refuse("discovery: inner payload has no kind");

  InnerPayload out;
  std::span<const uint8_t> carried;
  switch (b[1]) {
    case KIND_OFFER: {
      if (b.size() != OFFER_LEN) return refuse("discovery: offer payload has the wrong length");
      Offer o;
      o.network = b[2];
      o.tier = b[3];
      o.context_digest = copy32(b.subspan(4, 32));
      o.reply_key = copy32(b.subspan(36, 32));
      o.expiry = read_u64le(b.subspan(68, 8));
      carried = b.subspan(36, 32);
      out = o;
      break;
    }
    case KIND_TAKE: {
      if (b.size() != TAKE_LEN) return refuse("discovery: take payload has the wrong length");
      Take t;
      t.network = b[2];
      t.tier = b[3];
      t.context_digest = copy32(b.subspan(4, 32));
      t.offer_ref = copy32(b.subspan(36, 32));
      t.reply_key = copy32(b.subspan(68, 32));
      t.expiry = read_u64le(b.subspan(100, 8));
      carried = b.subspan(68, 32);
      out = t;
      break;
    }
    case KIND_REPLY: {
      if (b.size() <= REPLY_FIXED_BODY_LEN + SIG_LEN)
        return refuse("discovery: reply payload is truncated");
      const size_t len = size_t{b[106]} | (size_t{b[107]} << 8);
      if (len < MIN_TICKET_LEN || len > MAX_TICKET_LEN)
        return refuse("discovery: reply ticket length is out of bounds");
      if (b.size() != REPLY_FIXED_BODY_LEN + len + SIG_LEN)
        return refuse("discovery: reply payload length does not match its declared ticket length");
      Reply r;
      r.offer_ref = copy32(b.subspan(2, 32));
      r.take_ref = copy32(b.subspan(34, 32));
      r.maker_reply_key = copy32(b.subspan(66, 32));
      r.expiry = read_u64le(b.subspan(98, 8));
      const auto ticket = b.subspan(REPLY_FIXED_BODY_LEN, len);
      r.ticket.assign(ticket.begin(), ticket.end());
      QV_CHECK(check_ticket(r.ticket));
      carried = b.subspan(66, 32);
      out = std::move(r);
      break;
    }
    default:
      return refuse("discovery: unknown inner message kind");
  }

  const secp256k1_context* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey key;
  if (!secp256k1_xonly_pubkey_parse(ctx, &key, carried.data()))
    return refuse("discovery: inner payload key is not a valid point");
  const auto body = b.first(b.size() - SIG_LEN);
  const Bytes32 msg = sig_message(body);
  if (!secp256k1_schnorrsig_verify(ctx, b.data() + body.size(), msg.data(), msg.size(), &key))
    return refuse("discovery: inner payload signature does not verify");
  return out;
}

}  // namespace quorvane::net::discovery::payload
