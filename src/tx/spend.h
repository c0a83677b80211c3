// Transactions that spend an escrow, and the child that pays for a stuck parent: the refund
// (script path, after the escrow's relative timelock), the completion (2-of-2 key path) and the
// CPFP bump (Pay-to-Anchor output plus a wallet reserve coin). Builders return the unsigned
// transaction with the signature hash to sign; finalizers put the signature in and serialize.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "tx/escrow.h"

namespace quorvane::tx {

// Index of the Pay-to-Anchor output in the setup, refund and completion transactions.
inline constexpr uint32_t kAnchorVout = 1;
// Highest CPFP fee a bump may pay, and the smallest change it may leave.
inline constexpr uint64_t kMaxBumpFeeSats = 200000;
inline constexpr uint64_t kMinBumpChangeSats = 330;

// The Pay-to-Anchor output (51 02 4e 73) with the given value.
TxOut anchor_output(uint64_t value);

// The unsigned refund (version 3, lock time 0): input 0 the escrow outpoint with sequence = the
// escrow's CSV, output 0 the refund destination, output 1 the anchor; and the BIP-341
// script-path signature hash of the refund leaf over the one previous output (escrow value,
// escrow scriptPubKey). Refusals: refund + anchor overflows or is not strictly below the escrow
// value, Error::Validation "refund output + anchor must leave a positive fee"; a failed hash,
// Error::Abort "refund script-spend sighash".
Result<SpendTx> build_refund(const Escrow& escrow, const OutPoint& escrow_outpoint,
                             uint64_t escrow_value, std::span<const uint8_t> refund_spk,
                             uint64_t refund_value, uint64_t anchor_value);

// BIP-340 signature by the untweaked key (the refund key), without auxiliary randomness: a key
// and a hash always give the same signature. Error::Validation "invalid refund secret key".
Result<Sig64> sign_schnorr_single(std::span<const uint8_t, 32> secret,
                                  std::span<const uint8_t, 32> hash);

// The serialized signed refund: the witness of input 0 is the signature, the refund leaf script
// and the control block, in that order. The control block error of the escrow passes through;
// a transaction without inputs is Error::Validation "finalize: transaction has no input".
Result<Bytes> finalize_refund(Transaction refund, const Escrow& escrow,
                              std::span<const uint8_t, 64> sig);

// The unsigned completion (version 3, lock time 0): input 0 the escrow outpoint (sequence
// 0xFFFFFFFD), output 0 the destination, output 1 the anchor; and the key-spend signature hash
// over the one previous output. Refusals: destination + anchor overflows or is not strictly
// below the escrow value, Error::Validation "completion output + anchor must leave a positive
// fee"; a failed hash, Error::Abort "completion key-spend sighash". Finalize with
// finalize_key_spend.
Result<SpendTx> build_completion(const Escrow& escrow, const OutPoint& escrow_outpoint,
                                 uint64_t escrow_value, std::span<const uint8_t> destination_spk,
                                 uint64_t destination_value, uint64_t anchor_value);

// Checks a BIP-340 key-path signature against a Taproot output key. Error::Verification
// "invalid output key" when the key bytes are no x-only key, "taproot key-spend signature does
// not verify" when the signature fails.
Status verify_taproot_key_spend(std::span<const uint8_t, 32> output_key,
                                std::span<const uint8_t, 32> hash,
                                std::span<const uint8_t, 64> sig);

// The unsigned CPFP child (version 3, lock time 0): input 0 the parent's anchor (index 1,
// sequence 0xFFFFFFFD, empty witness), input 1 the reserve coin (sequence 0xFFFFFFFD), output 0
// the change = reserve + anchor - fee; and the key-spend hash of input 1 over both previous
// outputs in input order. Refusals, Error::Validation, in this order: anchor index not 1 "cpfp:
// parent anchor must be the last (anchor) output"; fee 0 "bump fee must be positive"; fee above
// 200000 "bump fee exceeds the absurd-fee ceiling"; reserve + anchor overflows "cpfp: input
// total overflow"; total below the fee "bump fee exceeds the reserve amount"; change below 330
// "bump would leave a dust/empty change output"; then pre_encumbrance_spk's error for a bad
// reserve key; a failed hash is Error::Abort "cpfp reserve key-spend sighash".
Result<SpendTx> build_cpfp_bump(const OutPoint& parent_anchor, uint64_t anchor_value,
                                const OutPoint& reserve, uint64_t reserve_value,
                                std::span<const uint8_t, 32> reserve_xonly, uint64_t fee,
                                std::span<const uint8_t> change_spk);

// One wallet coin a CPFP child spends by the key path of its x-only key.
struct BumpCoin {
  OutPoint outpoint;
  uint64_t value = 0;
  std::array<uint8_t, 32> xonly{};
};

// A child spending several coins: one key-spend hash per coin, in coin order (input i + 1).
struct MultiSpendTx {
  Transaction tx;
  std::vector<Hash32> sighashes;
};

// The same child as build_cpfp_bump over the anchor and every coin of `coins` (inputs 1..n in
// that order, at least one, sequence 0xFFFFFFFD), change = coins + anchor - fee; the refusals are
// build_cpfp_bump's, with "cpfp: no coin to pay the child" for an empty list. `max_fee` is the
// absurd-fee ceiling (kMaxBumpFeeSats unless the caller protects more than time: a push that
// keeps an escrow from a rival spend may pay up to what that escrow is worth).
Result<MultiSpendTx> build_cpfp_bump_coins(const OutPoint& parent_anchor, uint64_t anchor_value,
                                           std::span<const BumpCoin> coins, uint64_t fee,
                                           std::span<const uint8_t> change_spk,
                                           uint64_t max_fee = kMaxBumpFeeSats);

// Puts signature i as the only witness item of input i + 1 and serializes. Error::Validation
// "finalize: one signature per coin" when the counts differ.
Result<Bytes> finalize_cpfp_bump_coins(Transaction child,
                                       std::span<const std::array<uint8_t, 64>> sigs);

// Puts the signature as the only witness item of input 1, leaves input 0's witness empty and
// serializes. Error::Validation "finalize: bump must have two inputs" for another shape.
Result<Bytes> finalize_cpfp_bump(Transaction child, std::span<const uint8_t, 64> sig);

}  // namespace quorvane::tx
