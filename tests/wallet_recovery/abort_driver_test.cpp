// The abort decision table over a scripted chain, and the record's refund txid.
#include <gtest/gtest.h>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "wallet/swap/orchestrator.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::wallet_recovery_test {
namespace {

using chain::SpendStatus;
using settlement::refund::PreArmedRefund;
using testing::FakeChain;
using wallet::orchestrator::AbortAction;
using wallet::orchestrator::AbortDriver;

// The refund's maturity height; the rows below use tips on either side of it.
constexpr uint32_t kMaturity = 844;

TEST(AbortDriver, DecisionTable) {
  const OutPoint escrow = outpoint(0xE1);
  const auto refund = PreArmedRefund::from_signed_tx({0x01}, kMaturity).value();
  const Txid ours = outpoint(0xAA).txid, other = outpoint(0xBB).txid;
  // kNone means the fake chain names no spending transaction.
  enum Spender { kNone, kOurs, kOther };
  struct Case {
    const char* name;
    std::optional<SpendStatus> spend;  // nothing: unspent
    uint32_t tip;
    Spender spender;
    bool refund_known;
    AbortAction want;
  };
  // The rows give these rules: an unspent escrow waits below maturity and refunds at or above it,
  // even when the refund cannot be decoded. In the mempool, only our own refund means Wait, and
  // anything else is CompletionRacing. In a block, our refund is RefundConfirmed and another
  // transaction is CompletionWon. An unnamed spender is Wait while our refund's txid is known, and
  // CompletionWon when it is not.
  const Case cases[] = {
      {"unspent one block before maturity", {}, kMaturity - 1, kNone, true, AbortAction::Wait},
      {"unspent at maturity", {}, kMaturity, kNone, true, AbortAction::RefundNow},
      {"unspent, refund undecodable", {}, kMaturity + 5, kNone, false, AbortAction::RefundNow},
      {"mempool: our refund", SpendStatus::in_mempool(), 900, kOurs, true, AbortAction::Wait},
      {"mempool: another tx", SpendStatus::in_mempool(), 900, kOther, true,
       AbortAction::CompletionRacing},
      {"mempool: spender unnamed", SpendStatus::in_mempool(), 900, kNone, true,
       AbortAction::CompletionRacing},
      {"mempool: refund undecodable", SpendStatus::in_mempool(), 900, kOurs, false,
       AbortAction::CompletionRacing},
      {"block: our refund", SpendStatus::confirmed(850), 900, kOurs, true,
       AbortAction::RefundConfirmed},
      {"block: another tx", SpendStatus::confirmed(850), 900, kOther, true,
       AbortAction::CompletionWon},
      {"block: spender unnamed", SpendStatus::confirmed(850), 900, kNone, true, AbortAction::Wait},
      {"block: refund undecodable", SpendStatus::confirmed(850), 900, kNone, false,
       AbortAction::CompletionWon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    chain.set_tip(c.tip);
    if (c.spend) {
      std::optional<Txid> who;
      if (c.spender == kOurs) who = ours;
      if (c.spender == kOther) who = other;
      chain.set_spend(escrow, *c.spend, who);
    }
    // A missing txid stands for a refund that could not be decoded.
    const auto t = c.refund_known ? std::optional<Txid>(ours) : std::nullopt;
    EXPECT_EQ(AbortDriver::next_abort_action(chain, escrow, refund, t), c.want);
  }
}

TEST(AbortDriver, RefundTxidNeedsExactlyOneTransaction) {
  SwapRecord r = bare_record(1);
  // A bare record has no refund, so there is no txid.
  EXPECT_EQ(wallet::recovery_driver::refund_txid(r), std::nullopt);
  const tx::Transaction t = completion_template(outpoint(0xE1), Bytes(34, 0x51), 1000);
  Bytes bytes = t.encode();
  r.refund = PreArmedRefund::from_signed_tx(bytes, kMaturity).value();
  EXPECT_EQ(wallet::recovery_driver::refund_txid(r), t.txid());
  // One trailing byte after a complete transaction makes the refund no longer exactly one
  // transaction, so the txid is gone.
  bytes.push_back(0x00);
  r.refund = PreArmedRefund::from_signed_tx(bytes, kMaturity).value();
  EXPECT_EQ(wallet::recovery_driver::refund_txid(r), std::nullopt);
}

TEST(AbortDriver, ActionNamesForTheFrontEnd) {
  EXPECT_EQ(wallet::orchestrator::to_string(AbortAction::CompletionRacing), "CompletionRacing");
  EXPECT_EQ(wallet::orchestrator::to_string(AbortAction::RefundConfirmed), "RefundConfirmed");
  // Pins the numeric value of CompletionWon at 4.
  EXPECT_EQ(static_cast<int>(AbortAction::CompletionWon), 4);
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test
