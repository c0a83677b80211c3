/*
 * Builds the escrow Taproot output and the wallet-signed transactions that fund it or split a
 * deposit. Escrow::create puts one CSV refund leaf under the internal key and records the tweaked
 * output key and merkle root. It also keeps the spend info for control blocks, and
 * taproot_tweaked_keyagg checks that a MuSig2 context tweaked with that root yields the same key.
 * build_setup and build_onboarding_split spend a key-path-only Taproot output of the wallet key.
 * They rebuild its script from the key, sign the key-spend sighash, and place the signature as the
 * witness of input 0. Finally they confirm the bytes re-decode identically.
 */
#include "tx/escrow.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <algorithm>

#include "crypto/secp.h"
#include "tx/sighash.h"

namespace quorvane::tx {

namespace {

Error bad_crossing() {
  return Error::validation("invalid x-only key bytes crossing to bitcoin");
}

// __builtin_add_overflow stores the wrapped sum and returns true on overflow, so callers test the
// flag before trusting sum.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

// Signed bytes must read back as exactly the transaction we built.
bool redecodes(const Bytes& bytes) {
  auto back = Transaction::decode(bytes);
  // Decoding alone is not enough: the re-encoding must match byte for byte, so a serialization
  // that decodes but encodes differently is rejected.
  return back && back->encode() == bytes;
}

Result<XOnly> wallet_xonly(std::span<const uint8_t, 32> secret) {
  auto pub = xonly_public_key(secret);
  if (!pub) return fail(Error::validation("invalid pre-encumbrance secret key"));
  return *pub;
}

}  // namespace

// Leaf script: <csv> OP_CHECKSEQUENCEVERIFY OP_DROP <refund_key> OP_CHECKSIG, so the refund key
// can spend only once the input has aged csv blocks.
Bytes refund_leaf_script(uint16_t csv, const XOnly& refund_key) {
  Bytes s;
  push_int(s, csv);
  s.push_back(OP_CHECKSEQUENCEVERIFY);
  s.push_back(OP_DROP);
  push_data(s, refund_key);
  s.push_back(OP_CHECKSIG);
  return s;
}

Result<Escrow> Escrow::create(const XOnly& internal_key, const XOnly& refund_key, uint32_t csv) {
  // BIP68 relative heights occupy 16 bits, so 65535 is the largest accepted value, and larger
  // values are refused before the cast to uint16_t.
  if (csv >= 65536)
    return fail(Error::deadline("CSV exceeds the 16-bit BIP68 relative-height field"));
  if (!is_valid_xonly(internal_key) || !is_valid_xonly(refund_key)) return fail(bad_crossing());

  Escrow e;
  e.csv = static_cast<uint16_t>(csv);
  e.refund_leaf = refund_leaf_script(e.csv, refund_key);
  TaprootBuilder builder;
  // The tree is a single leaf at depth 0, so its merkle root is that leaf's hash and the refund
  // control block carries no sibling path.
  if (!builder.add_leaf(0, e.refund_leaf, kTapscriptLeafVersion))
    return fail(Error::validation("add_leaf"));
  auto info = builder.finalize(internal_key);
  if (!info) return fail(Error::validation("taproot finalize"));
  if (!info->merkle_root) return fail(Error::validation("missing merkle root"));
  e.merkle_root = *info->merkle_root;
  e.output_key = info->output.key;
  e.script_pubkey = p2tr_script(e.output_key);
  e.spend_info = std::move(*info);
  return e;
}

Result<Bytes> Escrow::refund_control_block() const {
  auto cb = spend_info.control_block(refund_leaf, kTapscriptLeafVersion);
  if (!cb) return fail(Error::validation("refund leaf not in tree"));
  return *cb;
}

Hash32 Escrow::refund_leaf_hash() const {
  return tap_leaf_hash(refund_leaf, kTapscriptLeafVersion);
}

Result<XOnly> xonly_from_point(std::span<const uint8_t> point) {
  const auto* ctx = crypto::secp_context();
  XOnly out;
  // Accepts a 32-byte x-only key or a 33-byte compressed point; the point's parity is dropped, so
  // both encodings of one point give the same XOnly.
  if (point.size() == 32) {
    std::copy(point.begin(), point.end(), out.begin());
    if (!is_valid_xonly(out)) return fail(bad_crossing());
    return out;
  }
  secp256k1_pubkey pk;
  if (point.size() != 33 || !secp256k1_ec_pubkey_parse(ctx, &pk, point.data(), point.size()))
    return fail(bad_crossing());
  secp256k1_xonly_pubkey x;
  if (!secp256k1_xonly_pubkey_from_pubkey(ctx, &x, nullptr, &pk)) return fail(bad_crossing());
  secp256k1_xonly_pubkey_serialize(ctx, out.data(), &x);
  return out;
}

XOnly xonly_from_point(const crypto::Point& point) {
  return point.x_bytes();
}

Result<crypto::musig2::KeyAggContext> taproot_tweaked_keyagg(
    const crypto::musig2::KeyAggContext& ctx, const Escrow& escrow) {
  auto tweaked = ctx.with_taproot_tweak(escrow.merkle_root);
  if (!tweaked) return fail(Error::validation("with_taproot_tweak"));
  // The tweaked aggregate key must equal the funded output key; otherwise signatures made under
  // this context would not spend the escrow.
  if (tweaked->xonly() != escrow.output_key)
    return fail(Error::verification("taproot tweak mismatch: funded key != signed key"));
  return std::move(*tweaked);
}

Result<Bytes> pre_encumbrance_spk(std::span<const uint8_t, 32> xonly_key) {
  XOnly key;
  std::copy(xonly_key.begin(), xonly_key.end(), key.begin());
  // No script tree is committed, and sign_key_path_tweaked passes the same nullopt, so the
  // signature matches the key in this script.
  auto out = taproot_output_key(key, std::nullopt);
  if (!out) return fail(Error::validation("invalid pre-encumbrance key"));
  return p2tr_script(out->key);
}

Result<Sig64> sign_key_path_tweaked(std::span<const uint8_t, 32> secret,
                                    std::span<const uint8_t, 32> sighash) {
  auto sig = sign_taproot_key_path(secret, std::nullopt, sighash);
  // Only the invalid-key failure is remapped, recognized by its message text; every other error
  // passes through unchanged.
  if (!sig && sig.error().message() == "invalid secret key")
    return fail(Error::validation("invalid pre-encumbrance secret key"));
  return sig;
}

Result<Bytes> finalize_key_spend(Transaction tx, std::span<const uint8_t, 64> sig) {
  if (tx.inputs.empty()) return fail(Error::validation("finalize: transaction has no input"));
  // The witness of input 0 is replaced by the single 64-byte signature, the BIP341 key-path form
  // for the default sighash type.
  tx.inputs[0].witness = {Bytes(sig.begin(), sig.end())};
  return tx.encode();
}

Result<SetupTx> build_setup(const OutPoint& coin, uint64_t coin_value, uint64_t escrow_amount,
                            uint64_t anchor_amount, std::span<const uint8_t> escrow_spk,
                            std::span<const uint8_t, 32> wallet_secret) {
  uint64_t spent = 0;
  // Escrow plus anchor must stay strictly below the coin value, so the fee is at least 1. For
  // example, 100000 in with 99000 escrow and a 330 anchor leaves a 670 fee.
  if (add_overflows(escrow_amount, anchor_amount, spent) || spent >= coin_value)
    return fail(Error::validation("setup: escrow + anchor must leave a positive fee"));
  XOnly key = QV_TRY(wallet_xonly(wallet_secret));
  Bytes coin_spk = QV_TRY(pre_encumbrance_spk(key));

  Transaction tx;
  tx.version = kSwapTxVersion;
  tx.lock_time = 0;
  tx.inputs.push_back(TxIn{coin, {}, kSequenceRbf, {}});
  tx.outputs.push_back(TxOut{escrow_amount, Bytes(escrow_spk.begin(), escrow_spk.end())});
  tx.outputs.push_back(
      TxOut{anchor_amount, Bytes(kPayToAnchorScript.begin(), kPayToAnchorScript.end())});

  // The sighash commits to the spent output's value and script, which are rebuilt here from the
  // wallet key.
  const TxOut prevout{coin_value, coin_spk};
  auto sighash = key_spend_sighash(tx, 0, std::span(&prevout, 1));
  if (!sighash) return fail(Error::abort("setup key-spend sighash"));
  Sig64 sig = QV_TRY(sign_key_path_tweaked(wallet_secret, *sighash));
  Bytes bytes = QV_TRY(finalize_key_spend(tx, sig));
  if (!redecodes(bytes)) return fail(Error::abort("setup re-decode"));
  SetupTx out;
  // The txid excludes witness data, so the unsigned transaction's id equals that of the signed
  // bytes.
  out.txid = tx.txid();
  out.bytes = std::move(bytes);
  return out;
}

Result<SpendTx> unsigned_onboarding_split(const OutPoint& deposit, uint64_t deposit_value,
                                          std::span<const uint8_t, 32> deposit_xonly,
                                          std::span<const TxOut> outputs, uint64_t fee) {
  if (outputs.empty()) return fail(Error::validation("split: no outputs"));
  if (fee == 0) return fail(Error::validation("split: fee must be positive"));
  uint64_t total = 0;
  for (const auto& o : outputs)
    if (add_overflows(total, o.value, total))
      return fail(Error::validation("split: output total overflows"));
  uint64_t with_fee = 0;
  // Outputs plus fee must equal the deposit exactly, and no change output is added. For example, a
  // 50000 deposit with outputs of 30000 and 19500 needs a fee of 500.
  if (add_overflows(total, fee, with_fee) || with_fee != deposit_value)
    return fail(Error::validation("split: outputs + fee must equal the deposit exactly"));
  Bytes deposit_spk = QV_TRY(pre_encumbrance_spk(deposit_xonly));

  SpendTx out;
  out.tx.version = kSplitTxVersion;
  out.tx.lock_time = 0;
  out.tx.inputs.push_back(TxIn{deposit, {}, kSequenceRbf, {}});
  out.tx.outputs.assign(outputs.begin(), outputs.end());
  const TxOut prevout{deposit_value, std::move(deposit_spk)};
  auto sighash = key_spend_sighash(out.tx, 0, std::span(&prevout, 1));
  if (!sighash) return fail(Error::abort("split key-spend sighash"));
  // Returned unsigned, together with its sighash; build_onboarding_split signs it with a local
  // secret.
  out.sighash = *sighash;
  return out;
}

Result<SignedTx> build_onboarding_split(const OutPoint& deposit, uint64_t deposit_value,
                                        std::span<const uint8_t, 32> deposit_secret,
                                        std::span<const TxOut> outputs, uint64_t fee) {
  // The key is derived from the secret itself, so the prevout script committed in the sighash is
  // the one that this secret can spend.
  XOnly key = QV_TRY(wallet_xonly(deposit_secret));
  SpendTx split = QV_TRY(unsigned_onboarding_split(deposit, deposit_value, key, outputs, fee));
  Sig64 sig = QV_TRY(sign_key_path_tweaked(deposit_secret, split.sighash));
  Bytes bytes = QV_TRY(finalize_key_spend(split.tx, sig));
  if (!redecodes(bytes)) return fail(Error::abort("split re-decode"));
  return SignedTx{std::move(bytes), split.tx.txid()};
}

}  // namespace quorvane::tx
