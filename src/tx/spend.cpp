/*
 * Builds the unsigned spends of an escrow (a script-path refund after the delay, a key-path
 * completion) and the CPFP children that spend a parent's anchor together with wallet coins. Each
 * builder checks amounts, assembles the transaction and hashes every input the caller must sign.
 * The caller signs and passes the transaction and signatures to the matching finalize function,
 * which writes the witnesses and encodes. Refund and completion share one shape: one escrow input,
 * the destination at output 0 and the anchor at output 1.
 */
#include "tx/spend.h"

#include "tx/sighash.h"

namespace quorvane::tx {

namespace {

bool spend_add_overflows(uint64_t a, uint64_t b, uint64_t& sum) {
  // True when a + b wraps past 2^64 - 1; sum then holds the wrapped value.
  return __builtin_add_overflow(a, b, &sum);
}

// The shape shared by refund and completion: one escrow input, destination then anchor.
Transaction escrow_spend(const OutPoint& escrow_outpoint, uint32_t sequence,
                         std::span<const uint8_t> dest_spk, uint64_t dest_value,
                         uint64_t anchor_value) {
  Transaction tx;
  tx.version = kSwapTxVersion;
  tx.lock_time = 0;
  // Script sig and witness start empty; the finalize functions fill the witness after signing.
  tx.inputs.push_back(TxIn{escrow_outpoint, {}, sequence, {}});
  tx.outputs.push_back(TxOut{dest_value, Bytes(dest_spk.begin(), dest_spk.end())});
  tx.outputs.push_back(anchor_output(anchor_value));
  return tx;
}

}  // namespace

TxOut anchor_output(uint64_t value) {
  return TxOut{value, Bytes(kPayToAnchorScript.begin(), kPayToAnchorScript.end())};
}

Result<SpendTx> build_refund(const Escrow& escrow, const OutPoint& escrow_outpoint,
                             uint64_t escrow_value, std::span<const uint8_t> refund_spk,
                             uint64_t refund_value, uint64_t anchor_value) {
  uint64_t spent = 0;
  // The fee is escrow_value minus both outputs and must be at least 1: escrow 100000, refund 99000
  // and anchor 240 leave 760, while outputs summing to 100000 are refused.
  if (spend_add_overflows(refund_value, anchor_value, spent) || spent >= escrow_value)
    return fail(Error::validation("refund output + anchor must leave a positive fee"));
  SpendTx out;
  // BIP-68: a sequence below 2^16 without the disable or type flags is a relative lock of that
  // many blocks, which the leaf's CHECKSEQUENCEVERIFY requires.
  out.tx = escrow_spend(escrow_outpoint, escrow.csv, refund_spk, refund_value, anchor_value);
  // The single prevout is the escrow output, since BIP-341 hashes commit to the amount and script
  // of every spent output.
  const TxOut prevout{escrow_value, escrow.script_pubkey};
  // For the script path the hash also commits to the refund leaf's hash, so the signature is valid
  // only with that leaf.
  auto sighash = script_spend_sighash(out.tx, 0, std::span(&prevout, 1), escrow.refund_leaf_hash());
  if (!sighash) return fail(Error::abort("refund script-spend sighash"));
  out.sighash = *sighash;
  return out;
}

Result<Sig64> sign_schnorr_single(std::span<const uint8_t, 32> secret,
                                  std::span<const uint8_t, 32> hash) {
  auto sig = bip340_sign(secret, hash);
  // Only the invalid-key refusal is renamed to name the refund key; any other failure passes
  // through unchanged.
  if (!sig && sig.error().message() == "invalid secret key")
    return fail(Error::validation("invalid refund secret key"));
  return sig;
}

Result<Bytes> finalize_refund(Transaction refund, const Escrow& escrow,
                              std::span<const uint8_t, 64> sig) {
  // The control block is fetched before the input check, so an escrow without its leaf fails
  // first.
  Bytes cb = QV_TRY(escrow.refund_control_block());
  if (refund.inputs.empty()) return fail(Error::validation("finalize: transaction has no input"));
  // Script-path witness order: the signature, then the leaf script, then the control block last.
  refund.inputs[0].witness = {Bytes(sig.begin(), sig.end()), escrow.refund_leaf, std::move(cb)};
  return refund.encode();
}

Result<SpendTx> build_completion(const Escrow& escrow, const OutPoint& escrow_outpoint,
                                 uint64_t escrow_value, std::span<const uint8_t> destination_spk,
                                 uint64_t destination_value, uint64_t anchor_value) {
  uint64_t spent = 0;
  if (spend_add_overflows(destination_value, anchor_value, spent) || spent >= escrow_value)
    return fail(Error::validation("completion output + anchor must leave a positive fee"));
  SpendTx out;
  // The completion spends by the key path, so its sequence carries no relative lock.
  out.tx =
      escrow_spend(escrow_outpoint, kSequenceRbf, destination_spk, destination_value, anchor_value);
  const TxOut prevout{escrow_value, escrow.script_pubkey};
  auto sighash = key_spend_sighash(out.tx, 0, std::span(&prevout, 1));
  if (!sighash) return fail(Error::abort("completion key-spend sighash"));
  out.sighash = *sighash;
  return out;
}

Status verify_taproot_key_spend(std::span<const uint8_t, 32> output_key,
                                std::span<const uint8_t, 32> hash,
                                std::span<const uint8_t, 64> sig) {
  // Checked on its own so that a bad key gets its own message, distinct from a signature that
  // fails.
  if (!is_valid_xonly(output_key)) return fail(Error::verification("invalid output key"));
  if (!bip340_verify(output_key, hash, sig))
    return fail(Error::verification("taproot key-spend signature does not verify"));
  return {};
}

Result<SpendTx> build_cpfp_bump(const OutPoint& parent_anchor, uint64_t anchor_value,
                                const OutPoint& reserve, uint64_t reserve_value,
                                std::span<const uint8_t, 32> reserve_xonly, uint64_t fee,
                                std::span<const uint8_t> change_spk) {
  if (parent_anchor.vout != kAnchorVout)
    return fail(Error::validation("cpfp: parent anchor must be the last (anchor) output"));
  if (fee == 0) return fail(Error::validation("bump fee must be positive"));
  if (fee > kMaxBumpFeeSats)
    return fail(Error::validation("bump fee exceeds the absurd-fee ceiling"));
  uint64_t total = 0;
  if (spend_add_overflows(reserve_value, anchor_value, total))
    return fail(Error::validation("cpfp: input total overflow"));
  if (total < fee) return fail(Error::validation("bump fee exceeds the reserve amount"));
  // Change is the only output, so it must stay at or above kMinBumpChangeSats: reserve 10000,
  // anchor 0 and fee 2000 leave 8000.
  if (total - fee < kMinBumpChangeSats)
    return fail(Error::validation("bump would leave a dust/empty change output"));
  // The reserve key becomes its key-path-only P2TR script only after all amount checks, so amount
  // refusals come first.
  Bytes reserve_spk = QV_TRY(pre_encumbrance_spk(reserve_xonly));

  SpendTx out;
  out.tx.version = kSwapTxVersion;
  out.tx.lock_time = 0;
  // Input 0 is the anchor and takes no signature; input 1 is the reserve coin.
  out.tx.inputs.push_back(TxIn{parent_anchor, {}, kSequenceRbf, {}});
  out.tx.inputs.push_back(TxIn{reserve, {}, kSequenceRbf, {}});
  out.tx.outputs.push_back(TxOut{total - fee, Bytes(change_spk.begin(), change_spk.end())});
  // prevouts follows input order, anchor first, because every input's amount and script enter the
  // hash.
  const TxOut prevouts[2] = {anchor_output(anchor_value),
                             TxOut{reserve_value, std::move(reserve_spk)}};
  // Only input 1 is hashed; the anchor input stays unsigned.
  auto sighash = key_spend_sighash(out.tx, 1, prevouts);
  if (!sighash) return fail(Error::abort("cpfp reserve key-spend sighash"));
  out.sighash = *sighash;
  return out;
}

Result<Bytes> finalize_cpfp_bump(Transaction child, std::span<const uint8_t, 64> sig) {
  if (child.inputs.size() != 2)
    return fail(Error::validation("finalize: bump must have two inputs"));
  // Input 0 spends the Pay-to-Anchor output, which takes an empty witness.
  child.inputs[0].witness.clear();
  child.inputs[1].witness = {Bytes(sig.begin(), sig.end())};
  return child.encode();
}

Result<MultiSpendTx> build_cpfp_bump_coins(const OutPoint& parent_anchor, uint64_t anchor_value,
                                           std::span<const BumpCoin> coins, uint64_t fee,
                                           std::span<const uint8_t> change_spk, uint64_t max_fee) {
  if (parent_anchor.vout != kAnchorVout)
    return fail(Error::validation("cpfp: parent anchor must be the last (anchor) output"));
  if (coins.empty()) return fail(Error::validation("cpfp: no coin to pay the child"));
  if (fee == 0) return fail(Error::validation("bump fee must be positive"));
  if (fee > max_fee) return fail(Error::validation("bump fee exceeds the absurd-fee ceiling"));
  // The running total starts at the anchor value and prevouts at the anchor output, so index i of
  // prevouts matches input i.
  uint64_t total = anchor_value;
  std::vector<TxOut> prevouts{anchor_output(anchor_value)};
  for (const auto& c : coins) {
    if (spend_add_overflows(total, c.value, total))
      return fail(Error::validation("cpfp: input total overflow"));
    // A coin whose key is not an x-only key ends the build with pre_encumbrance_spk's error.
    prevouts.push_back(TxOut{c.value, QV_TRY(pre_encumbrance_spk(c.xonly))});
  }
  if (total < fee) return fail(Error::validation("bump fee exceeds the reserve amount"));
  if (total - fee < kMinBumpChangeSats)
    return fail(Error::validation("bump would leave a dust/empty change output"));
  MultiSpendTx out;
  out.tx.version = kSwapTxVersion;
  out.tx.lock_time = 0;
  out.tx.inputs.push_back(TxIn{parent_anchor, {}, kSequenceRbf, {}});
  for (const auto& c : coins) out.tx.inputs.push_back(TxIn{c.outpoint, {}, kSequenceRbf, {}});
  out.tx.outputs.push_back(TxOut{total - fee, Bytes(change_spk.begin(), change_spk.end())});
  // There is one hash per coin, starting at input 1, so sighashes[k] belongs to coins[k].
  for (size_t i = 1; i < out.tx.inputs.size(); ++i) {
    auto sighash = key_spend_sighash(out.tx, i, prevouts);
    if (!sighash) return fail(Error::abort("cpfp reserve key-spend sighash"));
    out.sighashes.push_back(*sighash);
  }
  return out;
}

Result<Bytes> finalize_cpfp_bump_coins(Transaction child,
                                       std::span<const std::array<uint8_t, 64>> sigs) {
  // There must be exactly one signature per coin input, with none for the anchor; sigs[i] goes to
  // input i + 1.
  if (child.inputs.size() != sigs.size() + 1)
    return fail(Error::validation("finalize: one signature per coin"));
  child.inputs[0].witness.clear();
  for (size_t i = 0; i < sigs.size(); ++i)
    child.inputs[i + 1].witness = {Bytes(sigs[i].begin(), sigs[i].end())};
  return child.encode();
}

}  // namespace quorvane::tx
