/*
 * Tests SimChain, an in-memory chain with a tip height, funded outputs, a mempool and mining,
 * through its public calls: funding, broadcast of raw bytes, package submission, mining, rewinds
 * and reorg operations on single outputs. Each test builds a chain at a start height, funds
 * outpoints, broadcasts encoded transactions through bc and reads back spend status, the spender's
 * txid and funding records. Refusals come back as Error values whose kind (validation, deadline or
 * abort) and text are pinned, and most refusals are checked to leave the chain as it was. The last
 * test shows that copies of a SimChain share one chain and can be used from several threads.
 */
#include "chain/sim_chain.h"

#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"
#include "support/vsize_pad.h"

namespace quorvane::chain_sim_test {
namespace {

using chain::SimChain;
using chain::SpendStatus;
using chain::policy::PolicyViolation;

// broadcast and submit_package take encoded bytes, so every transaction goes through encode first.
Bytes raw(const Transaction& t) {
  return t.encode();
}

// Spends `prev` (worth `value`) to one P2TR output, paying `fee`.
Transaction spend(uint32_t version, const OutPoint& prev, uint64_t value, uint64_t fee,
                  uint32_t sequence = kNoLock, uint8_t fill = 0x11) {
  // The single output holds value - fee, so the fee is whatever the input is worth beyond it.
  // Varying fill gives spends of the same input different txids, which the replacement tests need.
  return make_tx(version, {in(prev, sequence)}, {out(value - fee, p2tr(fill))});
}

Result<Txid> bc(const SimChain& c, const Transaction& t) {
  return c.broadcast(raw(t));
}

// Three ways to fund an outpoint record different fields: fund sets only the height and reads back
// UINT64_MAX as the amount, fund_with_amount adds the amount, and fund_with_spk also records the
// script. Funding at an index above 0 leaves the lower indexes of that txid unfunded.
TEST(SimChainFunding, ReadsAfterEachFundingOperation) {
  SimChain c(100);
  c.fund(op(1), 90);
  EXPECT_EQ(c.funding_height(op(1)), 90u);
  EXPECT_EQ(c.funding_amount(op(1)), UINT64_MAX);
  EXPECT_EQ(c.funding_spk(op(1)), std::nullopt);

  c.fund_with_amount(op(2), 95, 5000);
  EXPECT_EQ(c.funding_amount(op(2)), 5000u);
  EXPECT_EQ(c.funding_spk(op(2)), std::nullopt);
  // verified_funding_reading pairs the funding height with the amount.
  EXPECT_EQ(c.verified_funding_reading(op(2)), (chain::FundingReading{95, 5000}));

  ASSERT_TRUE(c.fund_with_spk(op(3, 2), 99, 7000, p2wsh(0x77)).has_value());
  EXPECT_EQ(c.funding_spk(op(3, 2)), p2wsh(0x77));
  EXPECT_EQ(c.funding_amount(op(3, 2)), 7000u);
  EXPECT_EQ(c.funding_spk(op(3, 0)), std::nullopt);  // a placeholder, never funded
  EXPECT_EQ(c.funding_spk(op(3, 3)), std::nullopt);

  // Funding never moves the tip; unknown outputs read as absent and unspent.
  EXPECT_EQ(c.tip_height(), 100u);
  EXPECT_EQ(c.funding_height(op(4)), std::nullopt);
  EXPECT_EQ(c.verified_funding_reading(op(4)), std::nullopt);
  EXPECT_EQ(c.authoritative_funding_height(op(2)), 95u);
  EXPECT_EQ(c.spend_status(op(4)), SpendStatus::unspent());
  EXPECT_EQ(c.spend_txid(op(4)), std::nullopt);
  EXPECT_EQ(c.spending_witness_sig(op(4)), std::nullopt);
  // With nothing broadcast or mined yet, no feerate estimate is available.
  EXPECT_EQ(c.estimated_feerate_sat_vb(), std::nullopt);

  // Refunding replaces the entry.
  c.fund(op(2), 97);
  // fund takes no amount, so refunding op(2) also resets its amount to UINT64_MAX.
  EXPECT_EQ(c.verified_funding_reading(op(2)), (chain::FundingReading{97, UINT64_MAX}));

  // An index no transaction can have is refused instead of building that many placeholders.
  auto huge = c.fund_with_spk(op(5, 0xFFFFFFFF), 99, 1000, p2tr());
  ASSERT_FALSE(huge.has_value());
  // The refusal is a Validation error, and nothing is recorded for that outpoint.
  EXPECT_EQ(huge.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(c.funding_height(op(5, 0xFFFFFFFF)), std::nullopt);
}

// Funded at 100 with a 10-block relative lock, the spend is refused at tip 109 and accepted at tip
// 110, so tip - funding height must reach the lock. This holds for version 1 as well as 2 and 3.
TEST(SimChainLocks, CsvRefusedOneBlockEarlyAcceptedAtMaturity) {
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    SimChain c(109);
    c.fund_with_amount(op(1), 100, 10000);
    const Transaction t = spend(version, op(1), 10000, 500, /*sequence=*/10);
    // A timelock refusal is a deadline error and leaves the output unspent, so the same bytes can
    // be sent again later.
    EXPECT_EQ(error_of(bc(c, t)), Error::deadline("broadcast: relative timelock not matured"));
    EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());
    c.advance(1);
    EXPECT_EQ(bc(c, t), t.txid());
    EXPECT_EQ(c.spend_status(op(1)), SpendStatus::in_mempool());
  }
}

// An output of a mempool parent has no funding height, so even a 0-block lock is refused, while a
// disabled lock lets the child in. After mining, the lock counts from the block that confirmed the
// parent.
TEST(SimChainLocks, UnconfirmedParentAndTimeLocks) {
  SimChain c(200);
  c.fund_with_amount(op(1), 100, 10000);
  const Transaction parent = spend(3, op(1), 10000, 500);
  ASSERT_TRUE(bc(c, parent));
  const OutPoint p0{parent.txid(), 0};

  // Any height lock, even 0, needs a confirmed parent.
  EXPECT_EQ(error_of(bc(c, spend(3, p0, 9500, 500, 0))),
            Error::deadline("broadcast: relative timelock not matured"));
  // Setting bit 22 asks for a time-based lock, which is refused as a validation error rather than
  // as a deadline.
  EXPECT_EQ(error_of(bc(c, spend(3, p0, 9500, 500, 0x00400000 | 5))),
            Error::validation("broadcast: time-based locks unsupported in sim"));
  // Bit 31 disables the lock whatever the other bits say.
  const Transaction child = spend(3, p0, 9500, 500, 0x80400000 | 5);
  EXPECT_EQ(bc(c, child), child.txid());

  // Once the parent is mined its output is as deep as the blocks on top of it.
  c.mine();
  const OutPoint c0{child.txid(), 0};
  // The tip was 200, so mining puts parent and child in block 201. A 1-block lock on the child's
  // output then fails (201 - 201 = 0) and a 0-block lock passes.
  EXPECT_EQ(c.funding_height(c0), 201u);
  const Transaction grandchild = spend(3, c0, 9000, 500, 1);
  EXPECT_EQ(error_of(bc(c, grandchild)),
            Error::deadline("broadcast: relative timelock not matured"));
  EXPECT_EQ(bc(c, spend(3, c0, 9000, 500, 0)), spend(3, c0, 9000, 500, 0).txid());
}

// Sending the same transaction again returns its txid without error, both while it is in the
// mempool and after it is confirmed.
TEST(SimChainMempool, RebroadcastIsIdempotentAlsoAfterMining) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 10000);
  const Transaction t = spend(3, op(1), 10000, 300);
  EXPECT_EQ(bc(c, t), t.txid());
  EXPECT_EQ(bc(c, t), t.txid());
  c.mine();
  EXPECT_EQ(bc(c, t), t.txid());
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(101));
  EXPECT_EQ(c.spend_txid(op(1)), t.txid());
}

// A replacement must pay strictly more than the spend it displaces: 1000 against 1000 is refused
// and 1001 wins. Replacing a drops a's child too, so the outputs of both stop existing. A
// confirmed spend cannot be replaced at any fee.
TEST(SimChainMempool, ReplacementNeedsStrictlyHigherFeeAndTakesDescendants) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 20000);
  const Transaction a = spend(3, op(1), 20000, 1000, kNoLock, 0x01);
  ASSERT_TRUE(bc(c, a));
  const OutPoint a0{a.txid(), 0};
  const Transaction a_child = spend(3, a0, 19000, 500);
  ASSERT_TRUE(bc(c, a_child));
  const OutPoint child_out{a_child.txid(), 0};
  // Built only to show that an input on the evicted child's output becomes unfunded; it is never
  // accepted.
  const Transaction grandchild_attempt = spend(3, child_out, 18500, 500);

  const Transaction equal = spend(3, op(1), 20000, 1000, kNoLock, 0x02);
  EXPECT_EQ(error_of(bc(c, equal)),
            Error::abort("broadcast: output already in mempool (fee too low to replace)"));
  EXPECT_EQ(c.spend_txid(op(1)), a.txid());
  EXPECT_EQ(c.spend_txid(a0), a_child.txid());

  const Transaction higher = spend(3, op(1), 20000, 1001, kNoLock, 0x03);
  EXPECT_EQ(bc(c, higher), higher.txid());
  EXPECT_EQ(c.spend_txid(op(1)), higher.txid());
  // The old spender and its child are gone: their outputs exist nowhere.
  EXPECT_EQ(c.spend_status(a0), SpendStatus::unspent());
  EXPECT_EQ(c.spend_txid(a0), std::nullopt);
  EXPECT_EQ(error_of(bc(c, a_child)),
            Error::validation("broadcast: input spends an unfunded output"));
  EXPECT_EQ(error_of(bc(c, grandchild_attempt)),
            Error::validation("broadcast: input spends an unfunded output"));
  // Bringing the original back needs more than the replacement's fee.
  EXPECT_EQ(error_of(bc(c, a)),
            Error::abort("broadcast: output already in mempool (fee too low to replace)"));

  // Nothing replaces a confirmed spend.
  c.mine();
  // The new fee of 5000 is the highest yet, yet a confirmed spend still wins.
  EXPECT_EQ(error_of(bc(c, spend(3, op(1), 20000, 5000, kNoLock, 0x04))),
            Error::abort("broadcast: output already spent (confirmed)"));
}

// The congestion value acts as a floor on the fee in sats: 999 is refused as a deadline error,
// leaving the output unspent, and 1000 is accepted.
TEST(SimChainMempool, CongestionFloor) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 20000);
  c.set_congestion(1000);
  EXPECT_EQ(error_of(bc(c, spend(3, op(1), 20000, 999))),
            Error::deadline("broadcast: fee below the current relay threshold"));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());
  EXPECT_TRUE(bc(c, spend(3, op(1), 20000, 1000)));
  // The floor holds nothing back at mining time.
  c.set_congestion(50000);
  c.mine();
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(101));
}

// Broadcast maps TRUC violations to fixed texts without numbers. Mixing v2 and v3 is refused in
// both directions over an unconfirmed parent.
TEST(SimChainMempool, TrucRulesThroughBroadcast) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 100000);
  c.fund_with_amount(op(2), 50, 100000);

  const Transaction v2_parent = spend(2, op(2), 100000, 1000);
  ASSERT_TRUE(bc(c, v2_parent));
  EXPECT_EQ(error_of(bc(c, spend(3, OutPoint{v2_parent.txid(), 0}, 99000, 1000))),
            Error::validation("policy: v3/non-v3 unconfirmed spend mix"));

  const Transaction parent =
      make_tx(3, {in(op(1))}, {out(40000, p2tr(0x01)), out(40000, p2tr(0x02))});
  ASSERT_TRUE(bc(c, parent));
  const OutPoint p0{parent.txid(), 0}, p1{parent.txid(), 1};
  EXPECT_EQ(error_of(bc(c, spend(2, p0, 40000, 1000))),
            Error::validation("policy: v3/non-v3 unconfirmed spend mix"));
  const Transaction child = spend(3, p0, 40000, 1000);
  ASSERT_TRUE(bc(c, child));
  // A second child on another output breaks 1-parent-1-child; replacing the first does not.
  EXPECT_EQ(error_of(bc(c, spend(3, p1, 40000, 1000))),
            Error::validation("policy: TRUC 1-parent-1-child violated"));
  // both conflicts with child on p0 and pays 80000 - 70000 = 10000 against child's 1000, so it
  // replaces child and the parent still has one child.
  const Transaction both = make_tx(3, {in(p0), in(p1)}, {out(70000)});
  EXPECT_EQ(bc(c, both), both.txid());
  EXPECT_EQ(c.spend_txid(p0), both.txid());
  // A grandchild would have two unconfirmed ancestors.
  EXPECT_EQ(error_of(bc(c, spend(3, OutPoint{both.txid(), 0}, 70000, 1000))),
            Error::validation("policy: TRUC 1-parent-1-child violated"));
}

// Mempool view of the TRUC size limits: a child of a mempool v3 parent may be 1000 vB but not
// 1001, and a v3 transaction without unconfirmed parents may be 10000 but not 10001.
TEST(SimChainMempool, TrucSizeBoundariesThroughBroadcast) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 100000);
  c.fund_with_amount(op(2), 50, 100000);
  c.fund_with_amount(op(3), 50, 100000);
  const Transaction parent = spend(3, op(1), 100000, 1000);
  ASSERT_TRUE(bc(c, parent));
  const OutPoint p0{parent.txid(), 0};

  // Different fill values keep the refused and the accepted child distinct transactions.
  auto child_of = [&](uint64_t vsize, uint8_t fill) {
    auto t = testing::pad_to_vsize(spend(3, p0, 99000, 2000, kNoLock, fill), vsize);
    EXPECT_TRUE(t && t->vsize() == vsize);
    return *t;
  };
  EXPECT_EQ(error_of(bc(c, child_of(1001, 1))), Error::validation("policy: TRUC child too large"));
  EXPECT_TRUE(bc(c, child_of(1000, 2)));

  // Each lone transaction spends its own funded outpoint, so the accepted one does not conflict
  // with the refused one.
  auto lone = [&](const OutPoint& prev, uint64_t vsize) {
    auto t = testing::pad_to_vsize(spend(3, prev, 100000, 20000), vsize);
    EXPECT_TRUE(t && t->vsize() == vsize);
    return *t;
  };
  EXPECT_EQ(error_of(bc(c, lone(op(2), 10001))), Error::validation("policy: TRUC tx too large"));
  EXPECT_TRUE(bc(c, lone(op(3), 10000)));
}

TEST(SimChainMempool, FeeEqualToVsizeBoundary) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 20000);
  // vs comes from the zero-fee build of the same spend; the two boundary rows rely on a change of
  // fee leaving the vsize unchanged.
  const uint64_t vs = spend(3, op(1), 20000, 0).vsize();
  // One sat short of the vsize is a deadline error, unlike the validation errors of other policy
  // failures.
  EXPECT_EQ(error_of(bc(c, spend(3, op(1), 20000, vs - 1))),
            Error::deadline("policy: min relay fee not met"));
  EXPECT_TRUE(bc(c, spend(3, op(1), 20000, vs)));
}

// Each row is refused with its own error, and after each one op(1) is still unspent.
TEST(SimChainMempool, RefusalsAndTheirErrors) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 20000);
  c.fund_with_amount(op(2), 50, 20000);
  const Transaction parent = spend(3, op(2), 20000, 1000);
  ASSERT_TRUE(bc(c, parent));

  // A valid encoding followed by one extra byte must be refused whole.
  Bytes trailing = raw(spend(3, op(1), 20000, 500));
  trailing.push_back(0x00);
  // Spends op(1) twice, so its inputs would add up to 40000 if duplicates were not refused.
  const Transaction dup = make_tx(3, {in(op(1)), in(op(1))}, {out(30000)});
  struct Case {
    const char* name;
    Bytes bytes;
    Error expect;
  };
  const std::vector<Case> cases = {
      {"garbage", {0x01, 0x02, 0x03}, Error::validation("broadcast: undecodable transaction")},
      {"trailing byte", trailing, Error::validation("broadcast: undecodable transaction")},
      {"unfunded", raw(spend(3, op(9), 20000, 500)),
       Error::validation("broadcast: input spends an unfunded output")},
      {"missing output of a mempool parent", raw(spend(3, OutPoint{parent.txid(), 7}, 1000, 500)),
       Error::validation("broadcast: input references a missing output")},
      {"duplicate input", raw(dup), Error::validation("broadcast: duplicate input")},
      {"outputs exceed inputs", raw(make_tx(3, {in(op(1))}, {out(20001)})),
       Error::validation("broadcast: outputs exceed inputs")},
      {"version 4", raw(spend(4, op(1), 20000, 500)),
       Error::validation("policy: non-standard tx version")},
      {"non-standard output", raw(make_tx(3, {in(op(1))}, {out(10000, {0x51})})),
       Error::validation("policy: non-standard scriptPubKey")},
      {"dust with a fee", raw(make_tx(3, {in(op(1))}, {out(10000), out(239, p2a())})),
       Error::validation("policy: dust output")},
      {"zero-fee ephemeral dust alone", raw(make_tx(3, {in(op(1))}, {out(20000), out(0, p2a())})),
       Error::validation("policy: ephemeral-dust conditions violated")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of(c.broadcast(k.bytes)), k.expect);
    EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());
  }
}

// Only the fee violation maps to a deadline error; every other violation is a validation error,
// and the mapped texts drop the numbers the violation carries.
TEST(SimChainMempool, EveryViolationHasItsError) {
  using V = PolicyViolation;
  const std::pair<V, Error> table[] = {
      {V::dust(0, 1, 2), Error::validation("policy: dust output")},
      {V::below_min_relay_fee(1, 2), Error::deadline("policy: min relay fee not met")},
      {V::non_standard_script(0), Error::validation("policy: non-standard scriptPubKey")},
      {V::non_standard_version(0), Error::validation("policy: non-standard tx version")},
      {V::truc_too_large(10001), Error::validation("policy: TRUC tx too large")},
      {V::truc_child_too_large(1001), Error::validation("policy: TRUC child too large")},
      {V::truc_mix(), Error::validation("policy: v3/non-v3 unconfirmed spend mix")},
      {V::truc_topology(), Error::validation("policy: TRUC 1-parent-1-child violated")},
      {V::ephemeral_dust(V::kMoreThanOneDust),
       Error::validation("policy: ephemeral-dust conditions violated")},
      {V::package_shape(V::kChildDoesNotSpendParent),
       Error::validation("policy: package shape invalid")},
  };
  for (const auto& [v, e] : table) EXPECT_EQ(chain::sim_chain::violation_error(v), e);
}

// The third argument of in gives the input a witness whose first element is 64 bytes of 0x7e,
// which spending_witness_sig returns. Outputs of a mempool transaction have no funding height and
// no block lists them; mining funds each output with its height, amount and script.
TEST(SimChainBlocks, MineConfirmsEverythingAndFundsOutputs) {
  SimChain c(100);
  c.fund_with_amount(op(1), 50, 20000);
  const Transaction t =
      make_tx(3, {in(op(1), kNoLock, 0x7e)}, {out(15000, p2wsh(0x09)), out(4000, p2tr(0x0a))});
  ASSERT_TRUE(bc(c, t));
  std::array<uint8_t, 64> sig;
  sig.fill(0x7e);
  EXPECT_EQ(c.spending_witness_sig(op(1)), sig);
  EXPECT_EQ(c.funding_height(OutPoint{t.txid(), 1}), std::nullopt);

  EXPECT_EQ(c.spending_tx(op(1)), raw(t));
  EXPECT_TRUE(c.block_outputs_paying(101, p2tr(0x0a)).empty());

  c.mine();
  EXPECT_EQ(c.tip_height(), 101u);
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(101));
  EXPECT_EQ(c.spending_witness_sig(op(1)), sig);
  EXPECT_EQ(c.spending_tx(op(1)), raw(t));
  // Output 0 of t has no spender, so there is no spending transaction to return.
  EXPECT_EQ(c.spending_tx(OutPoint{t.txid(), 0}), std::nullopt);
  // The mined block's outputs are found by their script at its height only.
  EXPECT_EQ(c.block_outputs_paying(101, p2tr(0x0a)),
            (std::vector<OutPoint>{OutPoint{t.txid(), 1}}));
  EXPECT_TRUE(c.block_outputs_paying(100, p2tr(0x0a)).empty());
  EXPECT_TRUE(c.block_outputs_paying(101, p2tr(0x0b)).empty());
  EXPECT_EQ(c.verified_funding_reading(OutPoint{t.txid(), 0}), (chain::FundingReading{101, 15000}));
  EXPECT_EQ(c.funding_spk(OutPoint{t.txid(), 1}), p2tr(0x0a));
  EXPECT_EQ(c.funding_amount(OutPoint{t.txid(), 1}), 4000u);

  // A spender whose first witness element is shorter than a signature yields none.
  Transaction short_sig = spend(3, OutPoint{t.txid(), 1}, 4000, 500);
  // The first witness element is 63 bytes, one short of a signature, so no signature is read even
  // though the second element is 64 bytes.
  short_sig.inputs[0].witness = {Bytes(63, 0x01), Bytes(64, 0x02)};
  ASSERT_TRUE(bc(c, short_sig));
  EXPECT_EQ(c.spend_status(OutPoint{t.txid(), 1}), SpendStatus::in_mempool());
  EXPECT_EQ(c.spending_witness_sig(OutPoint{t.txid(), 1}), std::nullopt);

  // advance moves the tip without mining, so the spend stays in the mempool.
  c.advance(5);
  EXPECT_EQ(c.tip_height(), 106u);
  EXPECT_EQ(c.spend_status(OutPoint{t.txid(), 1}), SpendStatus::in_mempool());
}

// rewind takes blocks off the top: a and b return to the mempool with their spend links kept, and
// their outputs lose every funding field. The next mine puts both in one block at 101. b's output
// is 20000 - 1000 - 1000 = 18000, and op(1), funded at 90, is below the rewind and untouched.
TEST(SimChainReorg, RewindReturnsConfirmedSpendsAndNextMineReconfirms) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  const Transaction a = spend(3, op(1), 20000, 1000);
  ASSERT_TRUE(bc(c, a));
  c.mine();  // a at 101
  const OutPoint a0{a.txid(), 0};
  const Transaction b = spend(3, a0, 19000, 1000, 0);
  ASSERT_TRUE(bc(c, b));
  c.mine();  // b at 102
  const OutPoint b0{b.txid(), 0};
  ASSERT_EQ(c.funding_height(b0), 102u);

  // rewind_to only acts on a height below the tip.
  c.rewind_to(102);  // not below the tip: nothing
  EXPECT_EQ(c.tip_height(), 102u);

  c.rewind(2);
  EXPECT_EQ(c.tip_height(), 100u);
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::in_mempool());
  EXPECT_EQ(c.spend_status(a0), SpendStatus::in_mempool());
  EXPECT_EQ(c.spend_txid(a0), b.txid());
  for (const OutPoint& o : {a0, b0}) {
    EXPECT_EQ(c.funding_height(o), std::nullopt);
    EXPECT_EQ(c.funding_amount(o), std::nullopt);
    EXPECT_EQ(c.funding_spk(o), std::nullopt);
  }
  EXPECT_EQ(c.funding_height(op(1)), 90u);  // below the rewind: untouched
  EXPECT_EQ(bc(c, b), b.txid());            // still known

  c.mine();
  EXPECT_EQ(c.tip_height(), 101u);
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(101));
  EXPECT_EQ(c.spend_status(a0), SpendStatus::confirmed(101));
  EXPECT_EQ(c.verified_funding_reading(b0), (chain::FundingReading{101, 18000}));
  EXPECT_EQ(c.funding_spk(a0), p2tr());

  // Rewinding past height 0 stops at 0, and funded outputs above it come off the chain.
  c.rewind(1000);
  EXPECT_EQ(c.tip_height(), 0u);
  EXPECT_EQ(c.funding_height(op(1)), std::nullopt);
}

// advance saturates at UINT32_MAX instead of wrapping, and mining at that height keeps the tip
// there and confirms at UINT32_MAX.
TEST(SimChainBlocks, TipSaturatesAtTheLargestHeight) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  c.advance(UINT32_MAX);
  EXPECT_EQ(c.tip_height(), UINT32_MAX);
  ASSERT_TRUE(bc(c, spend(3, op(1), 20000, 1000)));
  c.mine();
  EXPECT_EQ(c.tip_height(), UINT32_MAX);
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(UINT32_MAX));
}

TEST(SimChainReorg, SingleOutputAndSpendOperations) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  const Transaction a = spend(3, op(1), 20000, 1000);
  ASSERT_TRUE(bc(c, a));
  c.mine();

  // unconfirm_spend moves a confirmed spend back to the mempool and keeps its spender; the next
  // mine confirms it at 102, since the tip is then 101.
  c.unconfirm_spend(op(1));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::in_mempool());
  EXPECT_EQ(c.spend_txid(op(1)), a.txid());
  c.unconfirm_spend(op(7));  // unknown: nothing
  c.mine();
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(102));

  // unconfirm_funding keeps the amount: reconfirming later reads back 20000. reconfirm_funding_at
  // raises the tip to the new height when it is higher, never lowers it, and ignores outpoints
  // that were never funded.
  c.unconfirm_funding(op(1));
  EXPECT_EQ(c.funding_height(op(1)), std::nullopt);
  c.reconfirm_funding_at(op(1), 120);
  EXPECT_EQ(c.verified_funding_reading(op(1)), (chain::FundingReading{120, 20000}));
  EXPECT_EQ(c.tip_height(), 120u);
  c.reconfirm_funding_at(op(1), 110);  // a funded output moves; the tip never goes down
  EXPECT_EQ(c.funding_height(op(1)), 110u);
  EXPECT_EQ(c.tip_height(), 120u);
  c.reconfirm_funding_at(op(8), 130);  // never funded: nothing
  EXPECT_EQ(c.funding_height(op(8)), std::nullopt);
  EXPECT_EQ(c.tip_height(), 120u);
}

// evict removes the mempool spender of op(1) together with its child, and leaves unrelated spends
// alone. An evicted transaction can be broadcast again, but eviction does nothing to a confirmed
// spend.
TEST(SimChainReorg, EvictTakesDescendantsAndLeavesConfirmedSpends) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  c.fund_with_amount(op(2), 90, 20000);
  const Transaction a = spend(3, op(1), 20000, 1000);
  const Transaction a_child = spend(3, OutPoint{a.txid(), 0}, 19000, 1000);
  const Transaction other = spend(3, op(2), 20000, 1000);
  ASSERT_TRUE(bc(c, a));
  ASSERT_TRUE(bc(c, a_child));
  ASSERT_TRUE(bc(c, other));

  c.evict(op(1));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());
  EXPECT_EQ(c.spend_status(OutPoint{a.txid(), 0}), SpendStatus::unspent());
  EXPECT_EQ(c.spend_status(op(2)), SpendStatus::in_mempool());
  // Evicted means forgotten: it can come back.
  EXPECT_EQ(bc(c, a), a.txid());

  c.mine();
  c.evict(op(1));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(101));
}

// A zero-fee v3 parent carrying a zero-value anchor, and a child that spends the anchor.
struct EphemeralPackage {
  Transaction parent, child;
};
// The parent spends 20000 into 20000 and pays no fee. The child spends the zero-value anchor at
// index 1 plus op(2), worth 5000 once funded, so its fee is exactly child_fee.
EphemeralPackage ephemeral_package(uint64_t child_fee) {
  EphemeralPackage p;
  p.parent = make_tx(3, {in(op(1))}, {out(20000), out(0, p2a())});
  p.child = make_tx(3, {in(OutPoint{p.parent.txid(), 1}), in(op(2))}, {out(5000 - child_fee)});
  return p;
}

// Alone, the zero-fee parent fails the ephemeral-dust rule. In a package the fees must cover 1 sat
// per vB of parent plus child, so size - 1 is refused as a deadline error and size is accepted.
TEST(SimChainPackage, ZeroFeeParentOnlyWithItsChild) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  c.fund_with_amount(op(2), 90, 5000);
  // size comes from the zero-fee build; the child's vsize is assumed not to change with its fee.
  const uint64_t size = ephemeral_package(0).parent.vsize() + ephemeral_package(0).child.vsize();
  const auto pkg = ephemeral_package(size);

  EXPECT_EQ(error_of(bc(c, pkg.parent)),
            Error::validation("policy: ephemeral-dust conditions violated"));
  auto short_fee = ephemeral_package(size - 1);
  EXPECT_EQ(error_of(c.submit_package(raw(short_fee.parent), raw(short_fee.child))),
            Error::deadline("package: below min relay feerate"));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());

  auto ids = c.submit_package(raw(pkg.parent), raw(pkg.child));
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, std::make_pair(pkg.parent.txid(), pkg.child.txid()));
  EXPECT_EQ(c.spend_txid(op(1)), pkg.parent.txid());
  EXPECT_EQ(c.spend_txid(OutPoint{pkg.parent.txid(), 1}), pkg.child.txid());
  // Submitting again is a no-op success, before and after mining.
  EXPECT_EQ(c.submit_package(raw(pkg.parent), raw(pkg.child)), ids);
  c.mine();
  EXPECT_EQ(c.submit_package(raw(pkg.parent), raw(pkg.child)), ids);
  EXPECT_EQ(c.spend_status(OutPoint{pkg.parent.txid(), 1}), SpendStatus::confirmed(101));
}

// Each refused package leaves both funded inputs unspent. The good package pays 0 for the parent
// and 1000 for the child.
TEST(SimChainPackage, RefusedPackagesChangeNothing) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  c.fund_with_amount(op(2), 90, 5000);
  const auto good = ephemeral_package(1000);
  const Transaction parent = good.parent;
  const OutPoint anchor{parent.txid(), 1};

  struct Case {
    const char* name;
    Bytes parent, child;
    Error expect;
  };
  const std::vector<Case> cases = {
      {"undecodable parent",
       {0x00},
       raw(good.child),
       Error::validation("package: undecodable parent")},
      {"undecodable child", raw(parent), {0x00}, Error::validation("package: undecodable child")},
      {"child spends no parent output", raw(parent), raw(spend(3, op(2), 5000, 1000)),
       Error::validation("policy: package shape invalid")},
      {"child leaves the dust unspent", raw(parent),
       raw(make_tx(3, {in(OutPoint{parent.txid(), 0}), in(op(2))}, {out(24000)})),
       Error::validation("policy: ephemeral-dust conditions violated")},
      {"child refused by policy", raw(parent),
       raw(make_tx(3, {in(anchor), in(op(2))}, {out(4000, {0x51})})),
       Error::validation("policy: non-standard scriptPubKey")},
      {"child with a time lock", raw(parent),
       raw(make_tx(3, {in(anchor, 0x00400001), in(op(2))}, {out(4000)})),
       Error::validation("broadcast: time-based locks unsupported in sim")},
      {"child with an unfunded input", raw(parent),
       raw(make_tx(3, {in(anchor), in(op(9))}, {out(4000)})),
       Error::validation("broadcast: input spends an unfunded output")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of(c.submit_package(k.parent, k.child)), k.expect);
    EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());
    EXPECT_EQ(c.spend_status(op(2)), SpendStatus::unspent());
  }

  // The congestion floor applies to the package's total fee.
  const uint64_t total = 1000;
  c.set_congestion(total + 1);
  EXPECT_EQ(error_of(c.submit_package(raw(good.parent), raw(good.child))),
            Error::deadline("package: fee below the current relay threshold"));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::unspent());
  c.set_congestion(total);
  EXPECT_TRUE(c.submit_package(raw(good.parent), raw(good.child)));
}

// The parent pays 20000 - 17760 - 240 = 2000, more than old_spend's 1000, so it would replace
// old_spend. When its child is refused, the whole package is refused and old_spend stays the
// spender of op(1).
TEST(SimChainPackage, RefusedChildUndoesTheParentsReplacement) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  c.fund_with_amount(op(2), 90, 5000);
  const Transaction old_spend = spend(3, op(1), 20000, 1000);
  ASSERT_TRUE(bc(c, old_spend));

  const Transaction parent = make_tx(3, {in(op(1))}, {out(17760), out(240, p2a())});
  const OutPoint anchor{parent.txid(), 1};
  const Transaction bad_child = make_tx(3, {in(anchor), in(op(2))}, {out(4000, {0x51})});
  EXPECT_EQ(error_of(c.submit_package(raw(parent), raw(bad_child))),
            Error::validation("policy: non-standard scriptPubKey"));
  EXPECT_EQ(c.spend_txid(op(1)), old_spend.txid());
  EXPECT_EQ(bc(c, old_spend), old_spend.txid());  // still held

  const Transaction child = make_tx(3, {in(anchor), in(op(2))}, {out(4000)});
  ASSERT_TRUE(c.submit_package(raw(parent), raw(child)));
  EXPECT_EQ(c.spend_txid(op(1)), parent.txid());
}

// The parent is already in the mempool, so the package only adds a child. That child pays 330 +
// 5000 - 4330 = 1000. A second child spending the same anchor must pay more: 1000 again is
// refused, and 1001 replaces it and frees op(2).
TEST(SimChainPackage, BumpsAParentAlreadyInTheMempool) {
  SimChain c(100);
  c.fund_with_amount(op(1), 90, 20000);
  c.fund_with_amount(op(2), 90, 5000);
  c.fund_with_amount(op(3), 90, 5000);
  const Transaction parent = make_tx(3, {in(op(1))}, {out(19000), out(330, p2a())});
  ASSERT_TRUE(bc(c, parent));
  const OutPoint anchor{parent.txid(), 1};
  const Transaction child = make_tx(3, {in(anchor), in(op(2))}, {out(4330)});
  auto ids = c.submit_package(raw(parent), raw(child));
  ASSERT_TRUE(ids) << ids.error();
  // A second bump replaces the first only by paying more.
  const Transaction same_fee = make_tx(3, {in(anchor), in(op(3))}, {out(4330)});
  EXPECT_EQ(error_of(c.submit_package(raw(parent), raw(same_fee))),
            Error::abort("broadcast: output already in mempool (fee too low to replace)"));
  const Transaction higher = make_tx(3, {in(anchor), in(op(3))}, {out(4329)});
  ASSERT_TRUE(c.submit_package(raw(parent), raw(higher)));
  EXPECT_EQ(c.spend_txid(anchor), higher.txid());
  EXPECT_EQ(c.spend_status(op(2)), SpendStatus::unspent());

  // A package whose parent is already confirmed leaves the parent where it is.
  c.mine();
  // After mining, the package's parent is confirmed and stays at 101; only the child, spending
  // output 0, enters the mempool.
  const Transaction late_child = spend(3, OutPoint{parent.txid(), 0}, 19000, 1000);
  ASSERT_TRUE(c.submit_package(raw(parent), raw(late_child)));
  EXPECT_EQ(c.spend_status(op(1)), SpendStatus::confirmed(101));
  EXPECT_EQ(c.spend_status(OutPoint{parent.txid(), 0}), SpendStatus::in_mempool());
}

// advance on a const copy moves the original's tip, so copies share one chain. Each thread owns a
// copy and funds and spends its own outpoints 1 to 32, so no two threads touch the same output.
// One mine after the joins confirms all 32 at 106.
TEST(SimChainHandle, CopiesShareOneChainAcrossThreads) {
  SimChain c(100);
  const SimChain other = c;
  other.advance(5);
  EXPECT_EQ(c.tip_height(), 105u);

  constexpr int kThreads = 4, kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([c, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const OutPoint o = op(static_cast<uint8_t>(t * kPerThread + i + 1));
        c.fund_with_amount(o, 100, 10000);
        EXPECT_TRUE(bc(c, spend(3, o, 10000, 500)));
        (void)c.spend_status(o);
      }
    });
  }
  for (auto& th : threads) th.join();
  c.mine();
  for (int k = 1; k <= kThreads * kPerThread; ++k) {
    EXPECT_EQ(c.spend_status(op(static_cast<uint8_t>(k))), SpendStatus::confirmed(106));
  }
}

}  // namespace
}  // namespace quorvane::chain_sim_test
