// The outputs and transactions that put a coin at stake: the escrow output (2-of-2 aggregate key
// on the key path, the owner's relative-timelocked refund as the one script leaf), the setup
// transaction that funds it, the onboarding split, and key-path signing of single-key wallet
// coins (key-path-only P2TR outputs).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/musig2.h"
#include "crypto/point.h"
#include "error.h"
#include "tx/outpoint.h"
#include "tx/schnorr.h"
#include "tx/script.h"
#include "tx/taproot.h"
#include "tx/transaction.h"

namespace quorvane::tx {

// Sequence of every input that is not a relative-timelocked refund: final for BIP-68 purposes
// and signalling replaceability.
inline constexpr uint32_t kSequenceRbf = 0xFFFFFFFD;
// Swap transactions (setup, refund, completion, CPFP bump) are version 3; the split is version 2.
inline constexpr uint32_t kSwapTxVersion = 3;
inline constexpr uint32_t kSplitTxVersion = 2;

// One escrow output.
struct Escrow {
  Bytes script_pubkey;          // OP_1 <output key>
  Bytes refund_leaf;            // <csv> OP_CSV OP_DROP <refund key> OP_CHECKSIG
  TaprootSpendInfo spend_info;  // internal key, the one leaf, merkle root, output key and parity
  Hash32 merkle_root{};         // the refund leaf's hash (leaf version 0xc0)
  XOnly output_key{};           // the tweaked output key
  uint16_t csv = 0;             // refund delay in blocks (BIP-68 relative height)

  // Builds the escrow for an internal key (the MuSig2 aggregate of both session keys, x-only) and
  // the owner's refund key. Refusals, in this order: csv >= 65536, Error::Deadline "CSV exceeds
  // the 16-bit BIP68 relative-height field" (checked before any key); either key is no x-only key,
  // Error::Validation "invalid x-only key bytes crossing to bitcoin".
  static Result<Escrow> create(const XOnly& internal_key, const XOnly& refund_key, uint32_t csv);

  // The control block of the refund leaf (33 bytes: one leaf, empty path). Error::Validation
  // "refund leaf not in tree" when the spend information lacks the leaf.
  Result<Bytes> refund_control_block() const;
  // TapLeaf hash of the refund leaf (what its script-path signature hash commits to).
  Hash32 refund_leaf_hash() const;
};

// The refund leaf script for a delay and a refund key: the delay as a minimal script number,
// OP_CHECKSEQUENCEVERIFY, OP_DROP, the 32-byte key push, OP_CHECKSIG.
Bytes refund_leaf_script(uint16_t csv, const XOnly& refund_key);

// The x-only key of a curve point given as 33 compressed bytes (or 32 x-only bytes). Refuses
// anything else, and bytes that are no point: Error::Validation "invalid x-only key bytes
// crossing to bitcoin".
Result<XOnly> xonly_from_point(std::span<const uint8_t> point);
// The x-only key of a finite curve point of the crypto layer (cannot fail).
XOnly xonly_from_point(const crypto::Point& point);

// A copy of the key-aggregation context with the escrow's Taproot tweak applied (merkle root of
// the refund leaf), checked against the escrow's output key: what a MuSig2 session must sign
// with so that its signature spends the escrow by the key path. Refusals: the tweak fails,
// Error::Validation "with_taproot_tweak"; the tweaked aggregate key is not the escrow's output
// key, Error::Verification "taproot tweak mismatch: funded key != signed key".
Result<crypto::musig2::KeyAggContext> taproot_tweaked_keyagg(
    const crypto::musig2::KeyAggContext& ctx, const Escrow& escrow);

// The key-path-only P2TR scriptPubKey of a wallet key (BIP-341 tweak with an empty merkle root).
// Error::Validation "invalid pre-encumbrance key" when the bytes are no x-only key.
Result<Bytes> pre_encumbrance_spk(std::span<const uint8_t, 32> xonly_key);

// BIP-340 signature of `sighash` by the wallet key tweaked for a key-path-only output, made
// without auxiliary randomness (same key and hash, same signature). Error::Validation "invalid
// pre-encumbrance secret key" for a secret that is zero or not below the group order. The
// secret is only borrowed; the tweaked key pair is wiped.
Result<Sig64> sign_key_path_tweaked(std::span<const uint8_t, 32> secret,
                                    std::span<const uint8_t, 32> sighash);

// A built, unsigned spend: the transaction and the BIP-341 signature hash of the input that must
// be signed. Copies are deep.
struct SpendTx {
  Transaction tx;
  Hash32 sighash{};
};

// A signed transaction ready to broadcast.
struct SignedTx {
  Bytes bytes;
  Txid txid{};
};

// Puts the 64-byte signature as the only witness item of input 0 and serializes. Used for the
// completion, the setup and the onboarding split. Error::Validation "finalize: transaction has
// no input" for a transaction without inputs.
Result<Bytes> finalize_key_spend(Transaction tx, std::span<const uint8_t, 64> sig);

// The signed setup transaction (version 3, lock time 0): input 0 the pre-encumbrance coin
// (sequence 0xFFFFFFFD, key-path witness), output 0 the escrow, output 1 the Pay-to-Anchor
// output. Refusals: escrow + anchor overflows or is not strictly below the coin value,
// Error::Validation "setup: escrow + anchor must leave a positive fee"; a bad secret key, as
// pre_encumbrance_spk / sign_key_path_tweaked report; a failed hash, Error::Abort "setup
// key-spend sighash"; bytes that do not decode back exactly, Error::Abort "setup re-decode".
// The escrow outpoint is (txid, kSetupEscrowVout).
inline constexpr uint32_t kSetupEscrowVout = 0;
struct SetupTx {
  Bytes bytes;
  Txid txid{};
  uint32_t escrow_vout = kSetupEscrowVout;
  OutPoint escrow_outpoint() const { return {txid, escrow_vout}; }
};
Result<SetupTx> build_setup(const OutPoint& coin, uint64_t coin_value, uint64_t escrow_amount,
                            uint64_t anchor_amount, std::span<const uint8_t> escrow_spk,
                            std::span<const uint8_t, 32> wallet_secret);

// The unsigned onboarding split (version 2, lock time 0): input 0 the deposit (sequence
// 0xFFFFFFFD), then the caller's outputs in the caller's order, and the key-spend signature hash
// of input 0. Refusals, Error::Validation, in this order: "split: no outputs", "split: fee must
// be positive", "split: output total overflows", "split: outputs + fee must equal the deposit
// exactly"; then pre_encumbrance_spk's error for a bad deposit key; a failed hash is
// Error::Abort "split key-spend sighash".
Result<SpendTx> unsigned_onboarding_split(const OutPoint& deposit, uint64_t deposit_value,
                                          std::span<const uint8_t, 32> deposit_xonly,
                                          std::span<const TxOut> outputs, uint64_t fee);

// The same, signed with the deposit's secret key (tools; the wallet signs through its key
// source). Adds Error::Abort "split re-decode" when the bytes do not decode back exactly.
Result<SignedTx> build_onboarding_split(const OutPoint& deposit, uint64_t deposit_value,
                                        std::span<const uint8_t, 32> deposit_secret,
                                        std::span<const TxOut> outputs, uint64_t fee);

}  // namespace quorvane::tx
