/*
 * Builds and holds a single-use secp256k1 signing key. `from_secret_bytes` turns 32 secret bytes
 * into a libsecp256k1 key pair and its serialized x-only public key. `generate` draws random bytes
 * until one is a valid scalar, then hands it to `from_secret_bytes`. Moves carry the secret, key
 * pair, public key and consumed flag across and wipe the source's key pair; the destructor wipes
 * its own. The debug text shows only the public key and the flag.
 */
#include "net/nostr/key.h"

#include "crypto/secp.h"
#include "net/nostr/event.h"
#include "platform/random.h"

namespace quorvane::net::nostr::key {

namespace {
// A 32-byte draw is refused only when it is zero or not below the group order, so eight invalid
// draws in a row are practically impossible.
constexpr int kDraws = 8;
}  // namespace

Result<EphemeralNostrKey> EphemeralNostrKey::from_secret_bytes(
    std::span<const uint8_t, 32> secret) {
  const secp256k1_context* ctx = crypto::secp_context();
  EphemeralNostrKey key;
  key.secret_ = crypto::SecretArray<32>(secret);
  secp256k1_xonly_pubkey xonly;
  // A failure at any of the three steps is reported with the same invalid-scalar refusal.
  if (!secp256k1_keypair_create(ctx, &key.keypair_, key.secret_.data()) ||
      !secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &key.keypair_) ||
      !secp256k1_xonly_pubkey_serialize(ctx, key.xonly_.data(), &xonly)) {
    return fail(Error::validation("nostr: not a valid secp256k1 scalar"));
  }
  return key;
}

Result<EphemeralNostrKey> EphemeralNostrKey::generate() {
  crypto::SecretArray<32> draw;
  for (int i = 0; i < kDraws; ++i) {
    QV_CHECK(platform::fill_random(draw.span()));
    // Checking the scalar here lets an invalid draw be retried, where `from_secret_bytes` would
    // end the attempt with a refusal.
    if (secp256k1_ec_seckey_verify(crypto::secp_context(), draw.data())) {
      return from_secret_bytes(draw.span());
    }
  }
  return fail(Error::abort("nostr: could not draw a valid ephemeral key"));
}

EphemeralNostrKey::EphemeralNostrKey(EphemeralNostrKey&& o) noexcept
    : secret_(std::move(o.secret_)),
      keypair_(o.keypair_),
      xonly_(o.xonly_),
      consumed_(o.consumed_) {
  // The source's key pair bytes are wiped, so the moved-from key no longer holds usable signing
  // material.
  crypto::wipe(&o.keypair_, sizeof(o.keypair_));
}

EphemeralNostrKey& EphemeralNostrKey::operator=(EphemeralNostrKey&& o) noexcept {
  if (this != &o) {
    secret_ = std::move(o.secret_);
    keypair_ = o.keypair_;
    xonly_ = o.xonly_;
    consumed_ = o.consumed_;
    crypto::wipe(&o.keypair_, sizeof(o.keypair_));
  }
  return *this;
}

EphemeralNostrKey::~EphemeralNostrKey() {
  crypto::wipe(&keypair_, sizeof(keypair_));
}

std::string EphemeralNostrKey::debug() const {
  return "EphemeralNostrKey { xonly: " + event::hex(xonly_) +
         ", secret: <redacted>, consumed: " + (consumed_ ? "true" : "false") + " }";
}

std::ostream& operator<<(std::ostream& os, const EphemeralNostrKey& key) {
  return os << key.debug();
}

}  // namespace quorvane::net::nostr::key
