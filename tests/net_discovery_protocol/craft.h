// Builders for incoming discovery traffic: signed inner payloads with any field values, and
// wraps around them that are good, or wrong in exactly one way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/discovery/payload.h"
#include "net/discovery/pow.h"
#include "net/discovery/protocol/offer_take.h"
#include "net/discovery/protocol/scan.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/wrap.h"
#include "support/test_params.h"

namespace quorvane::net::discovery::protocol::craft {

using Bytes = std::vector<uint8_t>;
using nostr::event::Tag;

inline EphemeralNostrKey key_of(uint8_t seed) {
  std::array<uint8_t, 32> secret{};
  secret.fill(seed);
  secret[0] = 0x01;  // keeps every seed below the group order
  return std::move(EphemeralNostrKey::from_secret_bytes(secret).value());
}

inline EphemeralNostrKey fresh_key() {
  return std::move(EphemeralNostrKey::generate().value());
}

inline const EphemeralNostrKey& notice() {
  static const EphemeralNostrKey k = std::move(notice_key().value());
  return k;
}

// An offer as `ctx` would compose it, signed by `reply`; the test changes what it is about.
inline payload::Offer offer_fields(const ScanContext& ctx, const EphemeralNostrKey& reply,
                                   uint64_t expiry) {
  return {.network = ctx.network,
          .tier = 1,
          .context_digest = ctx.digest,
          .reply_key = reply.xonly_bytes(),
          .expiry = expiry};
}

inline payload::Take take_fields(const ScanContext& ctx, const EphemeralNostrKey& reply,
                                 const Bytes32& offer_ref, uint64_t expiry) {
  return {.network = ctx.network,
          .tier = 1,
          .context_digest = ctx.digest,
          .offer_ref = offer_ref,
          .reply_key = reply.xonly_bytes(),
          .expiry = expiry};
}

template <class P>
Bytes sign(const P& fields, const EphemeralNostrKey& by) {
  auto out = fields.encode_signed(by.keypair());
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out.value_or(Bytes{});
}

// How a wrap is built around a signed payload; the defaults make a good one.
struct WrapRecipe {
  Bytes32 recipient{};  // p tag and sealing key
  uint64_t created_at = 0;
  uint64_t expiry = 0;               // what the expiration tag is rounded from
  bool mined = true;                 // false: an id with fewer than 20 leading zero bits
  const Bytes32* seal_to = nullptr;  // seal to another key than the p tag names
  std::function<void(std::vector<Tag>&)> edit_tags;  // applied before mining and signing
};

// A good wrap to `recipient`.
inline WrapRecipe to(const Bytes32& recipient, uint64_t created_at, uint64_t expiry) {
  WrapRecipe s;
  s.recipient = recipient;
  s.created_at = created_at;
  s.expiry = expiry;
  return s;
}

inline Event make_wrap(const Bytes& signed_payload, const WrapRecipe& s) {
  for (;;) {
    auto k = fresh_key();
    const Bytes32& seal = s.seal_to ? *s.seal_to : s.recipient;
    Event draft;
    draft.pubkey = k.xonly_bytes();
    draft.created_at = s.created_at;
    draft.kind = nostr::wrap::KIND;
    draft.content = nostr::wrap::seal_content(k, seal, signed_payload).value();
    draft.tags = nostr::wrap::wrap_tags(s.recipient, s.expiry, "0", 20);
    if (s.edit_tags) s.edit_tags(draft.tags);
    if (s.mined) {
      auto nonce = pow::mine(draft, 20);
      EXPECT_TRUE(nonce.has_value()) << nonce.error().display();
      EXPECT_TRUE(pow::set_nonce_value(draft.tags, nonce.value_or("0")).has_value());
    }
    auto ev = Event::sign(k.keypair(), draft.kind, draft.created_at, std::move(draft.tags),
                          std::move(draft.content));
    EXPECT_TRUE(ev.has_value()) << ev.error().display();
    if (!ev) return Event{};
    if (s.mined || ev->pow_bits() < 20) return std::move(*ev);
  }
}

}  // namespace quorvane::net::discovery::protocol::craft
