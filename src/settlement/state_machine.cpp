/*
 * Implements the session-key helpers, the peer session's sealed messaging, the role draw and the
 * two Funding transitions. Every key helper first orders the two compressed keys through
 * canonical_pair, so both parties derive the same session id and aggregate key whatever the
 * argument order. await_funded reads both funding heights, checks them, and feeds the later height
 * and both txids to role_hash. The low bit of that hash, together with the key order, picks SH or
 * SL.
 */
#include "settlement/state_machine.h"

#include <algorithm>

#include "crypto/hash.h"
#include "encoding/bytes.h"

namespace quorvane::settlement::state_machine {

const char* role_name(Role r) {
  return r == Role::SH ? "SH" : "SL";
}

// ---- Session keys -------------------------------------------------------------------------------

Result<std::pair<crypto::ValidatedPoint, crypto::ValidatedPoint>> canonical_pair(
    const crypto::ValidatedPoint& a, const crypto::ValidatedPoint& b) {
  const auto ab = a.to_bytes();
  const auto bb = b.to_bytes();
  // Equal keys have no lower and higher, so every helper built on this refuses them with this
  // error.
  if (ab == bb) return fail(Error::validation("both parties presented the same pubkey"));
  if (ab < bb) return std::pair{a, b};
  return std::pair{b, a};
}

Result<SessionId> swap_session_id(const crypto::ValidatedPoint& a,
                                  const crypto::ValidatedPoint& b) {
  // Hashes the 66 bytes of the lower key then the higher key, so swapping the arguments gives the
  // same id.
  auto [lo, hi] = QV_TRY(canonical_pair(a, b));
  crypto::Sha256 h;
  h.update(lo.to_bytes());
  h.update(hi.to_bytes());
  return h.finish();
}

Result<KeyAggContext> canonical_key_agg(const crypto::ValidatedPoint& a,
                                        const crypto::ValidatedPoint& b) {
  auto [lo, hi] = QV_TRY(canonical_pair(a, b));
  // KeyAgg depends on key order; the canonical order makes both sides reach the same aggregate
  // key.
  const crypto::musig2::PubKey keys[2] = {lo.to_bytes(), hi.to_bytes()};
  auto ctx = KeyAggContext::aggregate(keys);
  if (!ctx) return fail(Error::validation("key aggregation failed"));
  return std::move(*ctx);
}

Result<crypto::Point> canonical_internal_key(const crypto::ValidatedPoint& a,
                                             const crypto::ValidatedPoint& b) {
  auto ctx = QV_TRY(canonical_key_agg(a, b));
  return ctx.aggregate_key();
}

Result<KeyAggContext> tweak_ctx(const KeyAggContext& ctx, const std::optional<Hash32>& merkle_root,
                                const std::optional<Hash32>& expected_output_key) {
  // Without a root, the expected output key is not checked at all.
  if (!merkle_root) return KeyAggContext(ctx);
  auto tweaked = ctx.with_taproot_tweak(*merkle_root);
  if (!tweaked) return fail(Error::validation("taproot tweak (exchange)"));
  if (expected_output_key && tweaked->xonly() != *expected_output_key)
    return fail(
        Error::verification("taproot tweak: signing key does not match the funded output key"));
  return std::move(*tweaked);
}

// ---- Peer session ---------------------------------------------------------------------------

Status PeerSession::send_msg(const wire::Message& m) {
  // A moved-from session has no transport; this returns an error instead of dereferencing null.
  if (!transport_) return fail(Error::abort("transport: link closed"));
  auto env = wire::seal_message(session_id_, m);
  return transport_->send(env);
}

Result<wire::Message> PeerSession::recv_msg() {
  if (!transport_) return fail(Error::abort("transport: link closed"));
  auto frame = QV_TRY(transport_->recv());
  return wire::open_message(session_id_, frame);
}

// ---- Funding --------------------------------------------------------------------------------

Hash32 role_hash(const tx::Txid& a, const tx::Txid& b, uint32_t s) {
  const tx::Txid& lo = std::min(a, b);
  const tx::Txid& hi = std::max(a, b);
  encoding::Writer w;
  // This is the 11-byte tag without its terminator, so the whole preimage is 11 + 32 + 32 + 4 = 79
  // bytes.
  w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("morvel-role"), 11));
  w.bytes(lo);
  w.bytes(hi);
  w.u32be(s);
  return crypto::sha256(w.data());
}

Role role_from_hash(const Hash32& hash, bool ours_is_lower) {
  // For example, last byte 0x06 gives b_zero true, so the lower key is SH and the higher key is
  // SL; last byte 0x07 gives the reverse.
  const bool b_zero = (hash[31] & 1) == 0;
  return b_zero != ours_is_lower ? Role::SL : Role::SH;
}

Role role_from_hash(const Hash32& hash, const crypto::ValidatedPoint& our_key,
                    const crypto::ValidatedPoint& their_key) {
  return role_from_hash(hash, our_key.to_bytes() < their_key.to_bytes());
}

Result<Funded> Funding::await_funded(const chain::ChainView& chain, const tx::OutPoint& our_escrow,
                                     const tx::OutPoint& their_escrow,
                                     const crypto::ValidatedPoint& our_key,
                                     const crypto::ValidatedPoint& their_key) && {
  // Taken out first: whatever happens below, this state is left behind empty.
  Funding self = std::move(*this);
  QV_CHECK(self.params_.validate());
  auto ours = chain.funding_height(our_escrow);
  if (!ours) return fail(Error::deadline("our escrow not yet confirmed"));
  auto theirs = chain.funding_height(their_escrow);
  if (!theirs) return fail(Error::deadline("counterparty escrow not yet confirmed"));
  // Takes the absolute difference without unsigned underflow. With ours at 100 and theirs at 103,
  // the skew is 3, which passes a window of 3 and fails a window of 2; S is then 103.
  const uint32_t skew = *ours > *theirs ? *ours - *theirs : *theirs - *ours;
  if (skew > self.params_.cofunding_window)
    return fail(Error::deadline("co-funding window exceeded; abandon and refund"));
  const uint32_t s = std::max(*ours, *theirs);
  // These refusals come after the window check, so a late escrow is reported before a shared txid
  // or equal keys.
  if (our_escrow.txid == their_escrow.txid)
    return fail(Error::validation("both escrows share a funding txid"));
  if (our_key.to_bytes() == their_key.to_bytes())
    return fail(Error::validation("both parties presented the same session pubkey"));
  const Role role =
      role_from_hash(role_hash(our_escrow.txid, their_escrow.txid, s), our_key, their_key);
  // The counterparty's height becomes the sweep escrow height, 103 in the example above.
  return Funded(std::move(self.peer_), self.params_, s, *theirs, role);
}

Result<Funded> Funding::funded_manual(Role role, uint32_t height) && {
  Funding self = std::move(*this);
  QV_CHECK(self.params_.validate());
  // Both the baseline and sweep heights are the given height; there is no chain reading and no
  // role derivation.
  return Funded(std::move(self.peer_), self.params_, height, height, role);
}

// ---- Possessing accessors -------------------------------------------------------------------

const crypto::CompletePreSig* Possessing::sl_presig() const {
  // Only SL's variant holds the heap pre-signature; the pointer is owned by this state and is
  // valid only while it lives.
  if (auto* p = std::get_if<std::unique_ptr<crypto::CompletePreSig>>(&secret_)) return p->get();
  return nullptr;
}

}  // namespace quorvane::settlement::state_machine
