// A funded escrow with its signed pre-armed refund on the simulated chain, and small helpers for
// the driver tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "chain/sim_chain.h"
#include "settlement/refund.h"
#include "tx/escrow.h"
#include "tx/schnorr.h"
#include "tx/spend.h"
#include "tx/transaction.h"

namespace quorvane::wallet_drivers_test {

using Bytes = std::vector<uint8_t>;
using chain::SimChain;
using chain::SpendStatus;
using settlement::refund::PreArmedRefund;
using settlement::refund::WatchtowerReceipt;
using tx::OutPoint;
using tx::Txid;

// The baseline amounts: settlement fee = 5000 - 1200 - 2 * 240 = 3320.
inline constexpr uint64_t kTier = 1'000'000;
inline constexpr uint64_t kDeltaFee = 5'000;
inline constexpr uint64_t kAnchor = 240;
inline constexpr uint64_t kSetupFee = 1'200;
inline constexpr uint64_t kCoinValue = kTier + kDeltaFee;
inline constexpr uint64_t kEscrowValue = kCoinValue - (kAnchor + kSetupFee);
inline constexpr uint64_t kRefundFee = kEscrowValue - kTier - kAnchor;

inline std::array<uint8_t, 32> secret(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}
inline tx::XOnly xonly(uint8_t fill) {
  return tx::xonly_public_key(secret(fill)).value();
}
inline Bytes key_path_spk(uint8_t fill) {
  return tx::pre_encumbrance_spk(xonly(fill)).value();
}
inline OutPoint op(uint8_t tag, uint32_t vout = 0) {
  OutPoint o;
  o.txid.fill(tag);
  o.vout = vout;
  return o;
}
inline Txid txid_of_raw(const Bytes& raw) {
  return tx::Transaction::decode(raw).value().txid();
}
inline WatchtowerReceipt receipt_for(const PreArmedRefund& r) {
  return WatchtowerReceipt{r.fingerprint()};
}

inline constexpr uint8_t kWalletKey = 0x21, kRefundKey = 0x22, kAggregateKey = 0x23;

// Our escrow, confirmed through a real setup transaction mined at `funded_at`, and its refund.
struct FundedEscrow {
  tx::Escrow escrow;
  OutPoint escrow_op;
  uint32_t funded_at = 0;
  PreArmedRefund refund;
};

// The refund pays `destination` (by default the wallet key's key-path script) `tier` sats; the
// escrow holds the baseline amounts around that tier.
inline FundedEscrow fund_escrow(const SimChain& c, uint32_t csv, Bytes destination = {},
                                uint64_t tier = kTier) {
  if (destination.empty()) destination = key_path_spk(kWalletKey);
  const OutPoint coin = op(0xC0);
  const uint64_t coin_value = tier + kDeltaFee;
  const uint64_t escrow_value = coin_value - (kAnchor + kSetupFee);
  EXPECT_TRUE(c.fund_with_spk(coin, c.tip_height(), coin_value, key_path_spk(kWalletKey)));
  auto escrow = tx::Escrow::create(xonly(kAggregateKey), xonly(kRefundKey), csv).value();
  auto setup = tx::build_setup(coin, coin_value, escrow_value, kAnchor, escrow.script_pubkey,
                               secret(kWalletKey))
                   .value();
  EXPECT_TRUE(c.broadcast(setup.bytes).has_value());
  c.mine();
  const OutPoint escrow_op = setup.escrow_outpoint();
  const uint32_t h = c.tip_height();
  const auto rs = secret(kRefundKey);
  auto refund =
      PreArmedRefund::arm(escrow, escrow_op, escrow_value, rs, destination, tier, kAnchor, h)
          .value();
  return FundedEscrow{std::move(escrow), escrow_op, h, std::move(refund)};
}

}  // namespace quorvane::wallet_drivers_test
