// The pre-armed refund of an escrow (signed before anything of value is exchanged), the 32-byte
// receipt by which a watchtower acknowledges holding exactly that refund, and a minimal
// watchtower that broadcasts the refund once it matures while the escrow is unspent.
//
// Guard G2: a funded escrow always has its pre-armed refund, and no completion is broadcast
// unless a receipt covers it. A receipt covers a refund when it equals the refund's fingerprint,
// the plain SHA-256 of the signed refund's serialized bytes (witness included).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/escrow.h"
#include "tx/outpoint.h"

namespace quorvane::settlement::refund {

using Fingerprint = std::array<uint8_t, 32>;

class PreArmedRefund {
 public:
  // Builds, signs and finalizes the refund of `escrow`: build_refund (escrow input with
  // nSequence = the escrow's CSV; refund output then the anchor), sign_schnorr_single with the
  // refund secret, finalize_refund. Maturity = escrow_height + CSV. Errors, first one returned:
  // those of build_refund / sign_schnorr_single / finalize_refund unchanged; a refund secret whose
  // signature does not verify under the key in the escrow's refund leaf, Error::Verification
  // "refund key does not match the escrow's refund leaf" (such a refund could never be mined);
  // maturity above 2^32 - 1, Error::Deadline "refund CSV maturity overflows the height field";
  // empty bytes, Error::Validation "refund tx must not be empty". The secret is only borrowed.
  static Result<PreArmedRefund> arm(const tx::Escrow& escrow, const tx::OutPoint& escrow_outpoint,
                                    uint64_t escrow_value,
                                    std::span<const uint8_t, 32> refund_secret,
                                    std::span<const uint8_t> refund_script, uint64_t refund_value,
                                    uint64_t anchor_value, uint32_t escrow_height);

  // Wraps refund bytes signed elsewhere, unchanged and unparsed. Error::Validation "refund tx
  // must not be empty" for empty bytes.
  static Result<PreArmedRefund> from_signed_tx(std::vector<uint8_t> signed_tx, uint32_t maturity);

  // SHA-256 of the signed bytes.
  Fingerprint fingerprint() const;

  // The consensus serialization of the fully witnessed refund; never empty.
  const std::vector<uint8_t>& signed_tx() const { return signed_tx_; }
  // Height at which the refund becomes spendable (escrow height + CSV).
  uint32_t maturity() const { return maturity_; }
  // The relative block delay its escrow input carries (BIP-68: the input's sequence with the
  // disable and time-type flags clear); nothing when the bytes do not decode or carry none.
  std::optional<uint16_t> relative_delay() const;
  // The same refund, due at `maturity`.
  PreArmedRefund with_maturity(uint32_t maturity) const { return {signed_tx_, maturity}; }

  bool operator==(const PreArmedRefund&) const = default;

 private:
  PreArmedRefund(std::vector<uint8_t> bytes, uint32_t maturity)
      : signed_tx_(std::move(bytes)), maturity_(maturity) {}
  std::vector<uint8_t> signed_tx_;
  uint32_t maturity_ = 0;
};

// A watchtower's 32-byte acknowledgement of one refund.
struct WatchtowerReceipt {
  Fingerprint bytes{};

  // True when the receipt equals the refund's fingerprint.
  bool matches(const PreArmedRefund& refund) const;
  bool operator==(const WatchtowerReceipt&) const = default;
};

// Turns a watchtower's acknowledgement into a receipt when it equals the refund's fingerprint;
// otherwise Error::Deadline "watchtower ack does not match the pre-armed refund; G2 not
// satisfied".
Result<WatchtowerReceipt> confirm_watchtower_handoff(const PreArmedRefund& refund,
                                                     std::span<const uint8_t, 32> ack);

// An armed guard of one escrow: holds the refund and broadcasts it once it matures.
class Watchtower {
 public:
  // Arms the guard when the receipt covers the refund; otherwise Error::Deadline "watchtower
  // receipt does not cover this refund" (the refund is dropped).
  static Result<Watchtower> arm(PreArmedRefund refund, const tx::OutPoint& escrow_outpoint,
                                const WatchtowerReceipt& receipt);

  // One watch step: false while the escrow is spent (in the mempool or in a block, by anyone) or
  // the tip is below the maturity; otherwise broadcasts the refund and answers true (a node that
  // already knows it reports success). A broadcast error is returned unchanged.
  Result<bool> poll(const chain::ChainView& chain) const;

  const PreArmedRefund& refund() const { return refund_; }
  const tx::OutPoint& escrow_outpoint() const { return escrow_outpoint_; }

 private:
  Watchtower(PreArmedRefund refund, const tx::OutPoint& op)
      : refund_(std::move(refund)), escrow_outpoint_(op) {}
  PreArmedRefund refund_;
  tx::OutPoint escrow_outpoint_;
};

}  // namespace quorvane::settlement::refund
