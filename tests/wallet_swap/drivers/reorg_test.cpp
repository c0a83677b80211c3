// The reorganisation watch: which escrow lost its confirmation, a re-confirmation elsewhere, and
// the exact lines.
#include <gtest/gtest.h>

#include "support/fake_chain.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/reorg.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet_drivers_test::reorg_test {
namespace {

using quorvane::testing::FakeChain;
using wallet::reorg::observe;
using wallet::reorg::ReorgSignal;
using wallet::store::SwapPhase;
using wallet::store::SwapRecord;

// Confirmations from which a kept exit is settled deep.
constexpr uint32_t kDeep = 6;

tx::OutPoint op(uint8_t tag) {
  tx::OutPoint o;
  o.txid.fill(tag);
  return o;
}

SwapRecord live_record(SwapPhase phase = SwapPhase::Released) {
  SwapRecord r;
  r.phase = phase;
  r.params = wallet::manifest::baseline_params();
  r.sweep_escrow_height = 1002;
  r.our_escrow = op(1);
  r.their_escrow = op(2);
  return r;
}

TEST(Reorg, ObserveTable) {
  struct Case {
    const char* name;
    std::optional<uint32_t> ours, theirs;
    std::optional<ReorgSignal> want;
  };
  const Case cases[] = {
      {"both as recorded", 1000, 1002, std::nullopt},
      {"ours gone", std::nullopt, 1002, ReorgSignal::unconfirmed(ReorgSignal::Escrow::Ours)},
      {"both gone: ours first", std::nullopt, std::nullopt,
       ReorgSignal::unconfirmed(ReorgSignal::Escrow::Ours)},
      {"swept gone", 1000, std::nullopt, ReorgSignal::unconfirmed(ReorgSignal::Escrow::Swept)},
      {"swept one block higher", 1000, 1003, ReorgSignal::reconfirmed(1002, 1003)},
      {"swept lower", 1000, 990, ReorgSignal::reconfirmed(1002, 990)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    // The pinned reading would still say 1000/1002; only the live height counts.
    chain.confirm(op(1), 1000);
    chain.confirm(op(2), 1002);
    chain.set_authoritative(op(1), c.ours);
    chain.set_authoritative(op(2), c.theirs);
    EXPECT_EQ(observe(live_record(), chain, kDeep), c.want);
  }
}

TEST(Reorg, SettledOrUnsweptRecordsNeverAskTheChain) {
  FakeChain chain;  // nothing confirmed: any question would give a signal
  SwapRecord unswept = live_record();
  unswept.sweep_escrow_height = 0;
  EXPECT_EQ(observe(unswept, chain, kDeep), std::nullopt);
  EXPECT_EQ(observe(live_record(SwapPhase::Completed), chain, kDeep), std::nullopt);
  EXPECT_EQ(observe(live_record(SwapPhase::Refunded), chain, kDeep), std::nullopt);
  EXPECT_EQ(observe(nullptr, chain, kDeep), std::nullopt);
  EXPECT_EQ(chain.total_calls(), 0u);
  // A record without escrows has nothing to watch.
  SwapRecord bare = live_record();
  bare.our_escrow.reset();
  bare.their_escrow.reset();
  EXPECT_EQ(observe(bare, chain, kDeep), std::nullopt);
}

// A finished swap's kept exit: its block is asked for while the exit is shallow, and its leaving
// the chain is said, below the tip or above it; a deep one is the start-up check's. A finished
// record without a kept exit was recorded before its exit confirmed: nothing can show that exit
// gone.
TEST(Reorg, AKeptExitIsWatchedUntilSettledDeep) {
  FakeChain chain;
  chain.set_tip(1003);
  SwapRecord done = live_record(SwapPhase::Completed);
  done.settled_exit = wallet::store::SettledExit{op(2), {}, 1001, chain.block_hash_at(1001)};
  EXPECT_EQ(observe(done, chain, kDeep), std::nullopt);
  chain.reorganise_from(1001);
  EXPECT_EQ(observe(done, chain, kDeep), ReorgSignal::exit_left(ReorgSignal::Exit::Completion));
  SwapRecord refunded = live_record(SwapPhase::Refunded);
  refunded.settled_exit =
      wallet::store::SettledExit{op(1), {}, 1001, done.settled_exit->block_hash};
  EXPECT_EQ(observe(refunded, chain, kDeep), ReorgSignal::exit_left(ReorgSignal::Exit::Refund));
  // Settled deep: nothing is asked but the tip.
  chain.set_tip(1001 + kDeep - 1);
  const size_t before = chain.calls(FakeChain::kBlockHash);
  EXPECT_EQ(observe(done, chain, kDeep), std::nullopt);
  EXPECT_EQ(chain.calls(FakeChain::kBlockHash), before);
  // A silent node proves nothing.
  chain.set_tip(1003);
  chain.set_unreachable(true);
  EXPECT_EQ(observe(done, chain, kDeep), std::nullopt);
  chain.set_unreachable(false);
  // Its tip below the exit's block: a block the node does not know yet shows nothing gone; one
  // it knows outside its best chain (a shorter branch) is a reorganisation whatever the heights.
  SwapRecord ahead = done;
  ahead.settled_exit->height = 1005;
  ahead.settled_exit->block_hash = chain::BlockHash{0x0C};
  EXPECT_EQ(observe(ahead, chain, kDeep), std::nullopt);
  chain.set_tip(1000);
  EXPECT_EQ(observe(done, chain, kDeep), ReorgSignal::exit_left(ReorgSignal::Exit::Completion));
}

TEST(Reorg, DescribeLines) {
  std::array<uint8_t, 32> id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(ReorgSignal::unconfirmed(ReorgSignal::Escrow::Ours).describe(id),
            "reorg detected: our escrow funding for " + hex +
                " un-confirmed; HOLDING until it re-confirms (a reorg can only delay an exit, "
                "never fire one early)");
  EXPECT_EQ(ReorgSignal::unconfirmed(ReorgSignal::Escrow::Swept).describe(id),
            "reorg detected: the swept escrow funding for " + hex +
                " un-confirmed; HOLDING until it re-confirms (a reorg can only delay an exit, "
                "never fire one early)");
  EXPECT_EQ(ReorgSignal::reconfirmed(1002, 1003).describe(id),
            "reorg detected: swept-escrow funding for " + hex +
                " re-confirmed at height 1003 (was 1002); refund maturity re-derives from the "
                "current chain");
  EXPECT_EQ(ReorgSignal::exit_left(ReorgSignal::Exit::Completion).describe(id),
            "ALARM: reorg detected: our completion for " + hex +
                " is no longer confirmed on the chain — run `recover` to send it again (a running "
                "swap, serve or watch process of this wallet does so by itself)");
}

}  // namespace
}  // namespace quorvane::wallet_drivers_test::reorg_test
