/*
 * Builds an escrow's refund, checks its signature against the key read from the escrow's refund
 * leaf, and wraps the signed bytes with their maturity height. A watchtower receipt is the SHA-256
 * of those bytes alone, so matching a receipt means recomputing that fingerprint, and
 * Watchtower::arm refuses a refund its receipt does not cover. Watchtower::poll reads the chain on
 * each call and broadcasts only once the escrow is unspent and the tip has reached maturity.
 */
#include "settlement/refund.h"

#include <algorithm>

#include "crypto/hash.h"
#include "tx/spend.h"

namespace quorvane::settlement::refund {

namespace {

// The refund leaf ends with a 32-byte key push and OP_CHECKSIG.
bool leaf_key(const tx::Bytes& leaf, tx::XOnly& key) {
  // Needs at least 34 bytes: the push-32 opcode, the key and OP_CHECKSIG. For example, the 34-byte
  // leaf 0x20 k0..k31 OP_CHECKSIG passes and yields its bytes 1 to 32.
  if (leaf.size() < 34 || leaf[leaf.size() - 34] != 0x20 || leaf.back() != tx::OP_CHECKSIG)
    return false;
  std::copy(leaf.end() - 33, leaf.end() - 1, key.begin());
  return true;
}

}  // namespace

Result<PreArmedRefund> PreArmedRefund::arm(
    const tx::Escrow& escrow, const tx::OutPoint& escrow_outpoint, uint64_t escrow_value,
    std::span<const uint8_t, 32> refund_secret, std::span<const uint8_t> refund_script,
    uint64_t refund_value, uint64_t anchor_value, uint32_t escrow_height) {
  tx::SpendTx unsigned_refund = QV_TRY(tx::build_refund(escrow, escrow_outpoint, escrow_value,
                                                        refund_script, refund_value, anchor_value));
  tx::Sig64 sig = QV_TRY(tx::sign_schnorr_single(refund_secret, unsigned_refund.sighash));
  // A refund signed by another key than the leaf's can never be mined; it must not pass as armed.
  tx::XOnly key;
  // An unreadable leaf gives the same mismatch error, and because the check runs before
  // finalizing, a mismatched key never produces armed bytes.
  if (!leaf_key(escrow.refund_leaf, key) || !tx::bip340_verify(key, unsigned_refund.sighash, sig))
    return fail(Error::verification("refund key does not match the escrow's refund leaf"));
  tx::Bytes bytes = QV_TRY(tx::finalize_refund(std::move(unsigned_refund.tx), escrow, sig));
  uint32_t maturity = 0;
  // Wrapping is refused: height 4294967290 plus a CSV of 10 would wrap to 4 and make the refund
  // look mature at once.
  if (__builtin_add_overflow(escrow_height, uint32_t{escrow.csv}, &maturity))
    return fail(Error::deadline("refund CSV maturity overflows the height field"));
  if (bytes.empty()) return fail(Error::validation("refund tx must not be empty"));
  return PreArmedRefund(std::move(bytes), maturity);
}

Result<PreArmedRefund> PreArmedRefund::from_signed_tx(std::vector<uint8_t> signed_tx,
                                                      uint32_t maturity) {
  if (signed_tx.empty()) return fail(Error::validation("refund tx must not be empty"));
  return PreArmedRefund(std::move(signed_tx), maturity);
}

std::optional<uint16_t> PreArmedRefund::relative_delay() const {
  constexpr uint32_t kNoHeightLock = 0x80400000;  // BIP-68 disable flag | time-type flag
  const auto decoded = tx::Transaction::decode(signed_tx_);
  if (!decoded || decoded->inputs.empty()) return std::nullopt;
  const uint32_t seq = decoded->inputs[0].sequence;
  // If either flag is set, the input carries no block delay. Otherwise the low 16 bits are the
  // count, so sequence 144 gives 144 and the other high bits are ignored.
  if ((seq & kNoHeightLock) != 0) return std::nullopt;
  return static_cast<uint16_t>(seq & 0xFFFF);
}

Fingerprint PreArmedRefund::fingerprint() const {
  return crypto::sha256(signed_tx_);
}

// Maturity is not hashed, so a receipt still matches a with_maturity copy of the same bytes.
bool WatchtowerReceipt::matches(const PreArmedRefund& refund) const {
  return bytes == refund.fingerprint();
}

Result<WatchtowerReceipt> confirm_watchtower_handoff(const PreArmedRefund& refund,
                                                     std::span<const uint8_t, 32> ack) {
  WatchtowerReceipt receipt;
  std::copy(ack.begin(), ack.end(), receipt.bytes.begin());
  if (!receipt.matches(refund))
    return fail(
        Error::deadline("watchtower ack does not match the pre-armed refund; G2 not satisfied"));
  return receipt;
}

Result<Watchtower> Watchtower::arm(PreArmedRefund refund, const tx::OutPoint& escrow_outpoint,
                                   const WatchtowerReceipt& receipt) {
  if (!receipt.matches(refund))
    return fail(Error::deadline("watchtower receipt does not cover this refund"));
  return Watchtower(std::move(refund), escrow_outpoint);
}

Result<bool> Watchtower::poll(const chain::ChainView& chain) const {
  if (chain.spend_status(escrow_outpoint_).tag != chain::SpendStatus::Tag::Unspent) return false;
  // Maturity is inclusive: with maturity 800144, tip 800143 answers false and tip 800144
  // broadcasts.
  if (chain.tip_height() < refund_.maturity()) return false;
  QV_TRY(chain.broadcast(refund_.signed_tx()));
  return true;
}

}  // namespace quorvane::settlement::refund
