// Standalone watch mode on the simulated chain and on a scripted chain: arming, the refund fired
// at maturity, the silent refund CPFP and its alarms, and standing down once the escrow's exit
// is confirmed.
#include <gtest/gtest.h>

#include <map>

#include "recovery_fixture.h"
#include "support/fake_chain.h"
#include "tx/transaction.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/recovery/watch.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet_swap/drivers/drivers_fixture.h"

namespace quorvane::wallet_recovery_test::watch_test {
namespace {

using chain::SimChain;
using chain::SpendStatus;
using testing::FakeChain;
using wallet::ledger::CoinClass;
using wallet::ledger::CoinRecord;
using wallet::ledger::CoinState;
using wallet::store::Role;
using wallet::watch::WatchGuard;

const uint64_t kChild = wallet::refund_bump::child_vbytes(1);
using wallet::watch::WatchOptions;
namespace d = wallet_drivers_test;
namespace watch = wallet::watch;
using KeyPurpose = wallet::keys::KeyPurpose;

constexpr uint8_t kSeed = 7;

// A reserve coin of this wallet's keys (index `index`), funded on `chain` when given.
CoinRecord reserve(uint8_t tag, uint32_t index, uint64_t value, const SimChain* chain = nullptr) {
  CoinRecord c;
  c.txid = outpoint(tag).txid;
  c.vout = 0;
  c.value_sats = value;
  c.coin_class = CoinClass::Reserve;
  c.state = CoinState::Unspent;
  c.purpose = KeyPurpose::Reserve;
  c.key_index = index;
  c.confirm_height = 900;
  c.marker = true;
  if (chain) {
    auto keys = testing::modeled_keys(kSeed);
    auto spk = tx::pre_encumbrance_spk(keys->derive_xonly(KeyPurpose::Reserve, index).value());
    EXPECT_TRUE(chain->fund_with_spk(c.outpoint(), 900, value, spk.value()).has_value());
  }
  return c;
}

// Our record of `phase` over the funded escrow.
SwapRecord guarded(uint8_t tag, SwapPhase phase, const d::FundedEscrow& f) {
  return guarded_record(tag, phase, f.escrow_op, f.refund);
}

std::string sid_hex(uint8_t tag) {
  return wallet::store::hex32(sid(tag));
}

// Our swap destination: this wallet's own key, which its sidecars name and its refunds pay.
constexpr uint32_t kDestIndex = 3;
Bytes our_destination() {
  return wallet::runner::derived_spk(*testing::modeled_keys(kSeed), KeyPurpose::SwapDestination,
                                     kDestIndex)
      .value();
}

// A sidecar naming our destination, so that a refund paying it gets registered.
void sidecar(const WalletDir& w, uint8_t tag) {
  wallet::runner::SwapArtifacts a;
  a.session_id = sid(tag);
  a.sh_completion.tx = completion_template(outpoint(0xA1), Bytes(34, 0x51), 1000);
  a.sl_completion.tx = a.sh_completion.tx;
  a.destination_spk = our_destination();
  a.destination_key_index = kDestIndex;
  ASSERT_TRUE(wallet::runner::persist_artifacts(w.path(), a).has_value());
}

TEST(Watch, RefundFiresAtMaturityAndItsConfirmationWritesRefunded) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144, our_destination());
  WalletDir w({}, kSeed);
  put_along(w.store(), guarded(1, SwapPhase::AbortRefund, f));
  sidecar(w, 1);
  auto armed = watch::arm_guards(*w.engine);
  ASSERT_TRUE(armed) << armed.error();
  ASSERT_EQ(armed->guards.size(), 1u);
  const WatchGuard& g = armed->guards[0];
  const Txid refund_id = d::txid_of_raw(f.refund.signed_tx());
  EXPECT_EQ(g.escrow, f.escrow_op);
  EXPECT_EQ(g.phase, SwapPhase::AbortRefund);
  EXPECT_EQ(g.escrow_value, d::kEscrowValue);
  EXPECT_EQ(g.anchor_value, d::kAnchor);
  EXPECT_EQ(g.refund_txid, refund_id);
  EXPECT_EQ(g.refund_bytes, f.refund.signed_tx());

  Lines out;
  auto guards = std::move(armed->guards);
  c.advance(143);
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  EXPECT_TRUE(out.lines.empty());
  c.advance(1);
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            sid_hex(1) + ": dead-device refund FIRED — the pre-armed refund is on the wire");
  // In the mempool and nothing congested: the guard waits quietly.
  out.lines.clear();
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  EXPECT_TRUE(out.lines.empty());

  // Confirmed: the record ends and the refund's output counts; the guard stays (said once) until
  // that exit is settled deep, as a reorganisation until then could take it out.
  c.mine();
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], sid_hex(1) + ": settlement output " + tx::txid_hex(refund_id) +
                              ":0 registered (" + std::to_string(d::kTier) + " sats)");
  EXPECT_EQ(out.lines[1], sid_hex(1) + ": pre-armed refund CONFIRMED — escrow reclaimed");
  EXPECT_EQ(out.lines[2], sid_hex(1) +
                              ": own pre-armed refund confirmed — guarding until its exit is 6 "
                              "blocks deep (now 1)");
  EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Refunded);
  out.lines.clear();
  c.advance(4);
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  EXPECT_TRUE(out.lines.empty());
  c.advance(1);
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 0u);
  const std::string resolved = sid_hex(1) + ": guard resolved — own pre-armed refund confirmed";
  EXPECT_EQ(out.lines, std::vector<std::string>{resolved});
  EXPECT_TRUE(guards.empty());
  ASSERT_NE(w.engine->ledger().find({refund_id, 0}), nullptr);
  EXPECT_EQ(w.engine->ledger().find({refund_id, 0})->key_index, 3u);
}

// The holder whose completion the node accepted once owes its escrow while the learner's escrow
// can still go to that completion: the watchtower neither fires nor pushes its refund at maturity,
// and says why. Once the learner's refund took the learner's escrow in a block, it fires.
TEST(Watch, AnEscrowWeOweIsRefundedOnlyOnceTheirsWentToTheirRefund) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144, our_destination());
  const OutPoint theirs = outpoint(0xE2);
  c.fund_with_amount(theirs, 999, 100'000);
  WalletDir w({}, kSeed);
  SwapRecord r = guarded(1, SwapPhase::AbortRefund, f);
  r.completion_accepted = true;
  put_along(w.store(), r);
  sidecar(w, 1);
  auto armed = watch::arm_guards(*w.engine);
  ASSERT_TRUE(armed) << armed.error();
  auto guards = std::move(armed->guards);
  Lines out;
  c.advance(144);
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  EXPECT_EQ(c.spend_status(f.escrow_op).tag, SpendStatus::Tag::Unspent);
  EXPECT_EQ(out.lines,
            std::vector<std::string>{
                sid_hex(1) +
                ": our escrow is owed to the counterparty (the node accepted our completion: the "
                "secret may be out): no refund of ours goes out until their escrow went to their "
                "refund or can never confirm; our completion is our only way back — guarding it"});

  // The learner's refund takes the learner's escrow in a block: our completion can no longer
  // take it, and our own refund goes out.
  const tx::Transaction their_refund(completion_template(theirs, our_destination(), 1000));
  const auto sent = c.broadcast(their_refund.encode());
  ASSERT_TRUE(sent) << sent.error();
  c.mine();
  out.lines.clear();
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), {}, out.sink()), 1u);
  EXPECT_EQ(out.lines,
            std::vector<std::string>{sid_hex(1) + ": dead-device refund FIRED — the pre-armed "
                                                  "refund is on the wire"});
}

TEST(Watch, StalledRefundIsBumpedFromAReserveThenWaitsForItsChild) {
  SimChain c(999);
  const auto f = d::fund_escrow(c, 144);
  WalletDir w({reserve(0xD0, 7, 25'000, &c), reserve(0xD1, 8, 25'000, &c)}, kSeed);
  put_along(w.store(), guarded(1, SwapPhase::AbortRefund, f));
  auto guards = watch::arm_guards(*w.engine).value().guards;
  c.advance(144);
  c.set_congestion(d::kRefundFee + 3'000);
  Lines out;
  WatchOptions opts;
  opts.feerate_override = 30;
  // The node refuses the refund alone, for its fee (said once): the child carries it as a
  // package.
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink()), 1u);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_TRUE(out.lines[0].starts_with(sid_hex(1) +
                                       ": ALARM — the node refused our pre-armed "
                                       "refund " +
                                       tx::txid_hex(d::txid_of_raw(f.refund.signed_tx())) +
                                       " for its fee: it pays "))
      << out.lines[0];
  const std::string prefix = sid_hex(1) + ": silent refund CPFP executed: Submitted { child_txid: ";
  EXPECT_EQ(out.lines[1].substr(0, prefix.size()), prefix);
  EXPECT_NE(out.lines[1].find(" } [feerate 30 sat/vB, override; child fee "), std::string::npos)
      << out.lines[1];
  EXPECT_EQ(c.spend_txid(f.escrow_op), d::txid_of_raw(f.refund.signed_tx()));
  auto spent_reserves = [&] {
    int n = 0;
    for (uint8_t t : {0xD0, 0xD1})
      n += w.engine->ledger().find(outpoint(t))->state == CoinState::Spent;
    return n;
  };
  EXPECT_EQ(spent_reserves(), 1);

  // The package sits in the mempool: the next congested sweep sees the anchor taken.
  out.lines.clear();
  opts.assume_congested = true;
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink()), 1u);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            sid_hex(1) + ": refund bump child already in flight on the anchor — waiting for it");
  EXPECT_EQ(spent_reserves(), 1);

  c.mine();
  c.advance(5);
  out.lines.clear();
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, c, w.path(), opts, out.sink()), 0u);
  EXPECT_EQ(w.get(sid(1))->phase, SwapPhase::Refunded);
  // The child's change counts as a reserve again without a `recover`.
  int unspent_reserves = 0;
  for (const auto& coin : w.engine->ledger().coins())
    unspent_reserves += coin.coin_class == CoinClass::Reserve && coin.state == CoinState::Unspent;
  EXPECT_EQ(unspent_reserves, 2) << "the untouched reserve and the child's change";
}

// A node that keeps in its mempool the packages it takes: each child's inputs (the parent's
// anchor, our coins) read spent there by that child, which it serves; it describes the last
// child with the fee the test says it pays.
class HoldingChain final : public FakeChain {
 public:
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override {
    auto ids = FakeChain::submit_package(parent, child);
    if (!ids) return ids;
    const auto tx = tx::Transaction::decode(child).value();
    auto& self = const_cast<HoldingChain&>(*this);
    for (const auto& in : tx.inputs)
      self.set_spend(in.prevout, SpendStatus::in_mempool(), ids->second);
    self.child_.assign(child.begin(), child.end());
    self.child_txid_ = ids->second;
    self.child_vsize_ = tx.vsize();
    self.anchor_ = tx.inputs.front().prevout;
    return ids;
  }
  // What the last child pays, as the node would describe it.
  void set_child_fee(uint64_t fee) { child_fee_ = fee; }
  std::optional<chain::MempoolPackage> mempool_package(const Txid& txid) const override {
    if (!child_fee_ || txid != child_txid_) return std::nullopt;
    return chain::MempoolPackage{*child_fee_, child_vsize_, *child_fee_, child_vsize_, 1};
  }
  std::optional<std::vector<uint8_t>> spending_tx(const OutPoint& op) const override {
    if (child_.empty() || op != anchor_) return std::nullopt;
    return child_;
  }

 private:
  std::vector<uint8_t> child_;
  Txid child_txid_{};
  uint64_t child_vsize_ = 0;
  OutPoint anchor_;
  std::optional<uint64_t> child_fee_;
};

// The stalled outcome on a scripted chain: our refund is the escrow's mempool spender and the
// sweep is told the mempool is congested.
struct Stalled {
  SimChain sim{999};
  d::FundedEscrow f;
  HoldingChain chain;
  std::optional<WalletDir> w;
  std::vector<WatchGuard> guards;
  Lines out;
  Txid refund_id = d::txid_of_raw(f.refund.signed_tx());

  // The refund pays `tier` sats; `reserves` are the values of this wallet's reserve coins.
  explicit Stalled(bool with_reserve, uint64_t tier = d::kTier,
                   std::vector<uint64_t> reserves = {500'000})
      : f(d::fund_escrow(sim, 144, {}, tier)) {
    std::vector<CoinRecord> coins;
    if (with_reserve)
      for (size_t i = 0; i < reserves.size(); ++i)
        coins.push_back(reserve(uint8_t(0xD0 + i), uint32_t(7 + i), reserves[i]));
    w.emplace(coins, kSeed);
    put_along(w->store(), guarded(1, SwapPhase::AbortRefund, f));
    guards = watch::arm_guards(*w->engine).value().guards;
    guards[0].escrow_value = tier + d::kDeltaFee - d::kAnchor - d::kSetupFee;
    chain.set_tip(1200);
    chain.set_spend(f.escrow_op, SpendStatus::in_mempool(), refund_id);
  }
  // The fee of the last child sent, from what its coins (`coins`, the anchor aside) held.
  uint64_t last_child_fee(uint64_t coins) const {
    const auto child = tx::Transaction::decode(chain.packages().back().second).value();
    return coins + d::kAnchor - child.outputs[0].value;
  }
  // Congested by the flag unless `by_estimate`: then the node's estimate must show it.
  std::vector<std::string> pass(WatchOptions opts, bool by_estimate = false) {
    opts.assume_congested = !by_estimate;
    out.lines.clear();
    EXPECT_EQ(watch::watch_pass(guards, *w->engine, chain, w->path(), opts, out.sink()), 1u);
    return out.lines;
  }
};

// The push's words for a refund no coin of this wallet can carry.
std::string no_coin_line(const std::string& id, uint64_t least, uint64_t least_rate, uint64_t asks,
                         const std::string& schedule, uint64_t reserve_coin) {
  return id +
         ": ALARM — RefundStalledBelowFeeFloor: our refund must be mined and no coin of this "
         "wallet can pay its CPFP child: it needs at least " +
         std::to_string(least) + " sats (" + std::to_string(least_rate) +
         " sat/vB, what the refund pays plus the node's incremental rate), this block's push "
         "asks " +
         std::to_string(asks) + " (" + schedule +
         "), and the 0 coin(s) it may spend carry 0 sats (a reserve coin holds " +
         std::to_string(reserve_coin) +
         " sats; onboard a deposit on this device); it is sent again each pass";
}

// Our refund went out with our child and blocks leave the package out: with no congestion said
// (no estimate, no flag) the watch still puts it to each block's rate, holding while our child
// pays that and replacing it with a higher one once the rate rises past it.
TEST(Watch, OurRefundsPushRisesEachBlockOurChildHoldsItOut) {
  const std::string id = sid_hex(1);
  Stalled s(true);
  const auto [fee, vsize] =
      wallet::watchtower_driver::refund_parent_meta(s.f.refund.signed_tx(), d::kEscrowValue)
          .value();
  const uint64_t first_rate = fee / vsize + 1;
  auto lines = s.pass({});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(s.chain.packages().size(), 1u);
  s.chain.set_child_fee(first_rate * (vsize + kChild) - fee);

  // The same block: our child pays this block's rate; said once, nothing sent.
  for (int pass = 0; pass < 2; ++pass) {
    lines = s.pass({}, true);
    if (pass == 0) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(id + ": our refund is pushed by our child ")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  EXPECT_EQ(s.chain.packages().size(), 1u);

  // Ten blocks on, still out: a higher child replaces ours, with the same reserve coin.
  s.chain.set_tip(1210);
  lines = s.pass({}, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(id + ": silent refund CPFP executed: Submitted {")) << lines[0];
  EXPECT_NE(lines[0].find("since block 1200"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("from 1 coin(s)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("at block 1210, replacing our child "), std::string::npos) << lines[0];
  const auto at = lines[0].find("package ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoull(lines[0].substr(at + 8)), first_rate) << lines[0];
  ASSERT_EQ(s.chain.packages().size(), 2u);
}

// A swap whose refund brings back 20,000 sats (a tier of 20,000 under signed parameters): its
// push rises block by block from what the refund pays plus the incremental rate to the rate at
// which its child pays what the refund brings back less that output's dust, reached six blocks
// before the end of its window, and holds there; no child ever pays more.
TEST(Watch, ASmallRefundsPushRisesToWhatItBringsBackAndHoldsThere) {
  constexpr uint64_t kSmallTier = 20'000;
  const uint64_t ceiling = kSmallTier - 330;
  Stalled s(true, kSmallTier);
  const auto [fee, vsize] = wallet::watchtower_driver::refund_parent_meta(s.f.refund.signed_tx(),
                                                                          s.guards[0].escrow_value)
                                .value();
  std::map<uint32_t, uint64_t> child_fees;  // by the block of each child sent
  std::vector<std::string> said;
  for (uint32_t tip = 1200; tip <= 1230; ++tip) {
    SCOPED_TRACE(tip);
    s.chain.set_tip(tip);
    const size_t sent = s.chain.packages().size();
    const auto lines = s.pass({}, tip > 1200);
    said.insert(said.end(), lines.begin(), lines.end());
    if (s.chain.packages().size() == sent) continue;
    child_fees[tip] = s.last_child_fee(500'000);
    s.chain.set_child_fee(child_fees[tip]);
  }
  std::string seen;
  for (const auto& [tip, paid] : child_fees)
    seen += " " + std::to_string(tip) + ":" + std::to_string(paid);
  SCOPED_TRACE("children by block:" + seen);
  ASSERT_FALSE(child_fees.empty());
  EXPECT_EQ(child_fees.begin()->first, 1200u);
  EXPECT_EQ(child_fees.begin()->second, (fee / vsize + 1) * (vsize + kChild) - fee);
  uint64_t before = 0;
  for (const auto& [tip, paid] : child_fees) {
    EXPECT_GT(paid, before) << tip;
    EXPECT_LE(paid, ceiling) << tip;
    before = paid;
  }
  // The last child, six blocks before the window's end, pays within one sat/vB of the ceiling;
  // none follows it.
  EXPECT_EQ(child_fees.rbegin()->first, 1218u);
  EXPECT_GT(child_fees.rbegin()->second + vsize + kChild, ceiling);
  EXPECT_TRUE(any_line(said,
                       "to the 19670-sat ceiling (what the refund brings back, 20000 "
                       "sats, less its 330-sat dust) before block 1224"))
      << ::testing::PrintToString(said);
}

// A child that already pays the ceiling stays, however much more this block's rate asks: no
// replacement could pay more. Said once.
TEST(Watch, AChildPayingTheCeilingStaysWhateverTheRateAsks) {
  const std::string id = sid_hex(1);
  constexpr uint64_t kSmallTier = 20'000;
  Stalled s(true, kSmallTier, {12'000, 12'000});
  WatchOptions high;
  high.feerate_override = 300;
  auto lines = s.pass(high);
  ASSERT_EQ(s.chain.packages().size(), 1u) << ::testing::PrintToString(lines);
  const uint64_t paid = s.last_child_fee(24'000);
  EXPECT_EQ(paid, kSmallTier - 330);
  s.chain.set_child_fee(paid);
  for (uint32_t tip : {1201u, 1202u, 1210u}) {
    s.chain.set_tip(tip);
    lines = s.pass(high, true);
    if (tip == 1201) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(id + ": our refund is pushed by our child ")) << lines[0];
      EXPECT_NE(lines[0].find("(19670 sats, package "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(": it pays the 19670-sat ceiling (what the refund brings back, "
                              "20000 sats, less its 330-sat dust), so it stays"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
  EXPECT_EQ(s.chain.packages().size(), 1u);
}

TEST(Watch, StalledRefundLines) {
  const std::string id = sid_hex(1);
  const auto [fee, vsize] = wallet::watchtower_driver::refund_parent_meta(
                                Stalled(false).f.refund.signed_tx(), d::kEscrowValue)
                                .value();
  ASSERT_EQ(fee, d::kRefundFee);
  const uint64_t paid_rate = fee / vsize;
  {
    SCOPED_TRACE(
        "no estimate, no override: the child pays what the refund pays plus the "
        "incremental rate, never a child fee of 0");
    Stalled s(true);
    const auto lines = s.pass({});
    ASSERT_EQ(lines.size(), 1u);
    const uint64_t rate = paid_rate + 1;
    const uint64_t child = rate * (vsize + kChild) - fee;
    EXPECT_TRUE(lines[0].starts_with(id + ": silent refund CPFP executed: Submitted {"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        " [feerate " + std::to_string(rate) +
        " sat/vB, rising from 2 sat/vB (fallback) since block 1200 to the 200000-sat ceiling "
        "before block 1224; child fee " +
        std::to_string(child) + " sats from 1 coin(s), package " + std::to_string(rate) +
        " sat/vB at block 1200]; spends " + outpoint(0xD0).to_string() + " (Reserve, 500000 sats)"))
        << lines[0];
  }
  {
    SCOPED_TRACE("the node's estimate shows the congestion; no coin on this device");
    Stalled s(false);
    s.chain.set_fee_rate(50);
    const uint64_t reserve_coin = s.w->engine->params().cpfp_reserve_sats;
    EXPECT_EQ(s.pass({}, true),
              std::vector<std::string>{no_coin_line(id, (paid_rate + 1) * (vsize + kChild) - fee,
                                                    paid_rate + 1, 50 * (vsize + kChild) - fee,
                                                    "feerate 50 sat/vB, estimate", reserve_coin)});
  }
  {
    SCOPED_TRACE("an estimate the refund already pays: not congested, nothing to say");
    Stalled s(true);
    s.chain.set_fee_rate(1);
    EXPECT_TRUE(s.pass({}, true).empty());
  }
  // At 1000 sat/vB, an escrow value that leaves the refund a fee of exactly target - 200,000.
  const uint64_t at_cap = d::kTier + d::kAnchor + 1000 * (vsize + kChild) - 200'000;
  WatchOptions gated;
  gated.feerate_override = 1000;
  gated.reserve_bumps_allowed = false;
  {
    SCOPED_TRACE("a child fee of exactly 200,000 is attempted");
    Stalled s(true);
    s.guards[0].escrow_value = at_cap;
    EXPECT_EQ(s.pass(gated), std::vector<std::string>{
                                 id + ": ALARM — RefundStalledBelowFeeFloor: reserve bumps are "
                                      "gated off (the startup chain reconcile failed); the "
                                      "refund fires unbumped once congestion clears"});
  }
  {
    SCOPED_TRACE("200,001 asked: the child pays the 200,000 ceiling, never more");
    Stalled s(true);
    s.guards[0].escrow_value = at_cap - 1;
    WatchOptions ungated = gated;
    ungated.reserve_bumps_allowed = true;
    const auto lines = s.pass(ungated);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        " [feerate 1000 sat/vB, override; child fee 200000 sats from 1 coin(s), package 999 "
        "sat/vB at block 1200]; spends " +
        outpoint(0xD0).to_string() + " (Reserve, 500000 sats)"))
        << lines[0];
  }
  WatchOptions thirty;
  thirty.feerate_override = 30;
  {
    SCOPED_TRACE("refund bytes that do not decode");
    Stalled s(true);
    s.guards[0].refund_txid.reset();
    EXPECT_EQ(s.pass(thirty),
              std::vector<std::string>{id + ": ALARM — the pre-armed refund bytes do not decode; "
                                            "cannot CPFP (the record is damaged — restore from a "
                                            "fresh backup bundle)"});
  }
  {
    SCOPED_TRACE("anchor already spent");
    Stalled s(true);
    s.chain.set_spend({s.refund_id, 1}, SpendStatus::in_mempool(), outpoint(0x99).txid);
    EXPECT_EQ(s.pass(thirty),
              std::vector<std::string>{
                  id + ": refund bump child already in flight on the anchor — waiting for it"});
    EXPECT_EQ(s.chain.calls(FakeChain::kSubmitPackage), 0u);
    EXPECT_EQ(s.w->engine->ledger().find(outpoint(0xD0))->state, CoinState::Unspent);
  }
}

// Each stalled-refund alarm is said once per swap and refund, however many passes find the same;
// with no coin to pay the child it names the least the child needs (what the refund pays plus
// the incremental rate) and what this block's push asks, the ceiling at most.
TEST(Watch, StalledRefundAlarmsAreSaidOnceAndNameWhatTheyWaitFor) {
  const std::string id = sid_hex(1);
  const auto [fee, vsize] = wallet::watchtower_driver::refund_parent_meta(
                                Stalled(false).f.refund.signed_tx(), d::kEscrowValue)
                                .value();
  const uint64_t reserve_coin = Stalled(false).w->engine->params().cpfp_reserve_sats;
  const auto child_at = [&](uint64_t rate) { return rate * (vsize + kChild) - fee; };
  const uint64_t least_rate = fee / vsize + 1;
  // The lowest rate whose child no reserve coin holds, and one whose child it holds.
  uint64_t beyond = least_rate;
  while (child_at(beyond) <= reserve_coin) ++beyond;
  const uint64_t within = beyond - 1;
  WatchOptions thousand;
  thousand.feerate_override = 1000;
  struct Case {
    std::string name;
    uint64_t floor;
    WatchOptions opts;
    std::string line;
  };
  const auto line = [&](uint64_t asks, const std::string& schedule) {
    return no_coin_line(id, child_at(least_rate), least_rate, asks, schedule, reserve_coin);
  };
  const std::vector<Case> cases = {
      {"a child a reserve coin would hold",
       within,
       {},
       line(child_at(within), "feerate " + std::to_string(within) + " sat/vB, node floor")},
      {"a floor whose child no reserve coin holds",
       beyond,
       {},
       line(child_at(beyond), "feerate " + std::to_string(beyond) + " sat/vB, node floor")},
      {"a child above the ceiling asks the ceiling", beyond, thousand,
       line(200'000, "feerate 1000 sat/vB, override")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stalled s(false);
    s.chain.set_fee_floor(c.floor);
    EXPECT_EQ(s.pass(c.opts), std::vector<std::string>{c.line});
    EXPECT_TRUE(s.pass(c.opts).empty());
    EXPECT_TRUE(s.pass(c.opts).empty());
  }
}

TEST(Watch, ConfirmedExitStandsTheGuardDown) {
  struct Case {
    const char* name;
    SwapPhase phase;
    enum { kOurRefund, kForeign, kUnnamed } spender;
    SwapPhase after;
    std::vector<std::string> tail;  // lines after the swap id
    bool holds_completion = true;   // the record holds our completion signature
    size_t left = 0;                // guards left after the pass
  };
  const Case cases[] = {
      {"AbortRefund, our refund",
       SwapPhase::AbortRefund,
       Case::kOurRefund,
       SwapPhase::Refunded,
       {": pre-armed refund CONFIRMED — escrow reclaimed",
        ": guard resolved — own pre-armed refund confirmed"}},
      {"Released, our refund",
       SwapPhase::Released,
       Case::kOurRefund,
       SwapPhase::Refunded,
       {": pre-armed refund CONFIRMED — escrow reclaimed",
        ": guard resolved — own pre-armed refund confirmed"}},
      {"Funding, our refund",
       SwapPhase::Funding,
       Case::kOurRefund,
       SwapPhase::Refunded,
       {": pre-armed refund CONFIRMED — escrow reclaimed",
        ": guard resolved — own pre-armed refund confirmed"}},
      // Written Completed when our completion was signed, which never took their escrow.
      {"Completed, our refund",
       SwapPhase::Completed,
       Case::kOurRefund,
       SwapPhase::Refunded,
       {": pre-armed refund CONFIRMED — escrow reclaimed",
        ": guard resolved — own pre-armed refund confirmed"}},
      {"AbortRefund without a completion of ours, a completion",
       SwapPhase::AbortRefund,
       Case::kForeign,
       SwapPhase::AbortRefund,
       {": a completion confirmed against the escrow (completion-supersedes, never fought); run "
        "`recover` on the owning wallet to reconcile",
        ": guard resolved — a completion won — never fought"},
       false},
      // Their escrow is ours to take with our completion: the guard stays until it confirms.
      {"AbortRefund SH holding its completion, a completion",
       SwapPhase::AbortRefund,
       Case::kForeign,
       SwapPhase::Completed,
       {": a completion confirmed against our escrow — swap resolved",
        ": the counterparty's completion took our escrow and ours is not in the best chain — "
        "not sent this pass (Abort(CompletionWon)); guarding until it confirms"},
       true,
       1},
      {"Completing, spender unnamed",
       SwapPhase::Completing,
       Case::kUnnamed,
       SwapPhase::Completing,
       {": the escrow is confirmed-spent by an unattributable tx; run `recover` on the owning "
        "wallet to reconcile",
        ": guard resolved — escrow confirmed-spent (spender unattributable)"}},
  };
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalletDir w({}, kSeed);
    SwapRecord r = guarded(1, c.phase, f);
    if (!c.holds_completion) r.completion.reset();
    if (c.phase == SwapPhase::Released) {
      // A possession record that authenticates, as the store demands of Released.
      r.role = wallet::store::Role::SL;
      r.possession_path = (w.path() / "p.possession").string();
      auto blob = crypto::storage::seal(
          crypto::storage::derive_tek(w.key.platform_key().span(), r.swap_session_id),
          Bytes(600, 4));
      ASSERT_TRUE(platform::write_durable(w.path() / "p.possession", blob.value()).has_value());
    }
    put_along(w.store(), r);
    auto guards = watch::arm_guards(*w.engine).value().guards;
    ASSERT_EQ(guards.size(), 1u);
    FakeChain chain;
    std::optional<Txid> who;
    if (c.spender == Case::kOurRefund) who = d::txid_of_raw(f.refund.signed_tx());
    if (c.spender == Case::kForeign) who = outpoint(0x77).txid;
    chain.set_spend(f.escrow_op, SpendStatus::confirmed(1100), who);
    // One block deep: what ended the swap is said once, and the guard stays while a
    // reorganisation could still take it out; settled deep, it goes.
    chain.set_tip(1100);
    Lines out;
    EXPECT_EQ(watch::watch_pass(guards, *w.engine, chain, w.path(), {}, out.sink()), 1u);
    std::vector<std::string> want;
    // Without a sidecar the refund's output cannot be registered, and the line says so.
    if (c.spender == Case::kOurRefund)
      want.push_back(sid_hex(1) +
                     ": no artifacts sidecar — received output NOT registered in "
                     "the ledger (recover it by SwapDestination key derivation)");
    for (const auto& t : c.tail) {
      const std::string resolved = ": guard resolved — ";
      want.push_back(sid_hex(1) + (t.starts_with(resolved)
                                       ? ": " + t.substr(resolved.size()) +
                                             " — guarding until its exit is 6 blocks deep (now 1)"
                                       : t));
    }
    EXPECT_EQ(out.lines, want);
    out.lines.clear();
    chain.set_tip(1105);
    EXPECT_EQ(watch::watch_pass(guards, *w.engine, chain, w.path(), {}, out.sink()), c.left);
    if (c.left == 0) {
      EXPECT_EQ(out.lines, std::vector<std::string>{sid_hex(1) + c.tail.back()});
    }
    SwapRecord after = r;
    after.phase = c.after;
    EXPECT_EQ(*w.get(sid(1)), after);
  }
}

// A guard whose swap ended with both completions, then a reorganisation that took them out: the
// counterparty's completion came back and stands deep while ours is not in the chain. That spend
// of our escrow is their exit, not ours: the guard takes the swap up again (and sends ours)
// instead of standing down while their refund could still take their escrow back.
TEST(Watch, TheirCompletionDeepWhileOursIsOutIsNoExitOfOurs) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  const SwapRecord r = guarded(1, SwapPhase::Completing, f);
  put_along(w.store(), r);
  auto guards = watch::arm_guards(*w.engine).value().guards;
  ASSERT_EQ(guards.size(), 1u);
  guards[0].settled = "both completions confirmed";
  FakeChain chain;
  chain.set_tip(1110);
  chain.confirm(*r.their_escrow, 1000);
  chain.set_spend(f.escrow_op, SpendStatus::confirmed(1100), outpoint(0x77).txid);
  Lines out;
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, chain, w.path(), {}, out.sink()), 1u);
  EXPECT_FALSE(any_line(out.lines, "guard resolved")) << out.lines.front();
  EXPECT_TRUE(any_line(out.lines, ": its exit is no longer in the best chain (a reorganisation) "
                                  "— guarding it again"))
      << out.lines.front();
  EXPECT_FALSE(guards[0].settled.has_value());
}

// A Refunded record has nothing left to guard and passes without a reason; a Completed one (its
// exit kept or not) still has our escrow and its refund to guard.
TEST(Watch, ArmingGuardsUnfinishedSwapsAndSkipsWhatCannotBeGuarded) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), guarded(1, SwapPhase::AbortRefund, f));
  put_along(w.store(), guarded(2, SwapPhase::Refunded, f));
  put_along(w.store(), bare_record(3));
  put_along(w.store(), guarded(5, SwapPhase::Completed, f));
  SwapRecord settled = guarded(6, SwapPhase::Completed, f);
  put_along(w.store(), settled);
  settled.settled_exit = wallet::store::SettledExit{*settled.our_escrow, {}, 1000, {}};
  ASSERT_TRUE(w.store().put(settled).has_value());
  const auto garbage = w.path() / (sid_hex(4) + ".swap");
  ASSERT_TRUE(platform::write_durable(garbage, Bytes{1, 2, 3}).has_value());
  auto armed = watch::arm_guards(*w.engine);
  ASSERT_TRUE(armed) << armed.error();
  ASSERT_EQ(armed->guards.size(), 3u);
  EXPECT_EQ(armed->guards[0].swap_session_id, sid(1));
  EXPECT_EQ(armed->guards[0].phase, SwapPhase::AbortRefund);
  EXPECT_EQ(armed->guards[1].swap_session_id, sid(5));
  EXPECT_EQ(armed->guards[1].phase, SwapPhase::Completed);
  EXPECT_EQ(armed->guards[2].swap_session_id, sid(6));
  ASSERT_EQ(armed->skipped.size(), 1u);
  EXPECT_EQ(armed->skipped[0].first, sid(3));
  EXPECT_EQ(armed->skipped[0].second, "record has no escrow outpoint to guard");
  EXPECT_EQ(armed->unreadable, std::vector<std::filesystem::path>{garbage});
}

TEST(Watch, ASwapWhoseKeptExitIsSettledDeepIsLeftToTheStartUpCheck) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  constexpr uint32_t kExitAt = 1000;
  constexpr uint32_t kDeep = wallet::recovery_driver::kSettledExitDepth;
  struct Case {
    const char* what;
    bool block_kept;                 // the exit's block hash is kept
    std::optional<uint32_t> tip;     // handed to the arming
    bool guarded;
  };
  const Case cases[] = {
      {"settled deep", true, kExitAt + kDeep - 1, false},
      {"far deeper", true, kExitAt + 500, false},
      {"one block short of deep", true, kExitAt + kDeep - 2, true},
      {"a tip below the exit (a node behind)", true, kExitAt - 1, true},
      {"no tip (the node did not answer)", true, std::nullopt, true},
      {"an exit kept without its block", false, kExitAt + 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WalletDir w({}, kSeed);
    SwapRecord settled = guarded(6, SwapPhase::Completed, f);
    put_along(w.store(), settled);
    settled.settled_exit = wallet::store::SettledExit{
        *settled.their_escrow, {}, kExitAt,
        c.block_kept ? std::optional(chain::BlockHash{0x0B}) : std::nullopt};
    ASSERT_TRUE(w.store().put(settled).has_value());
    put_along(w.store(), guarded(1, SwapPhase::AbortRefund, f));
    auto armed = watch::arm_guards(*w.engine, c.tip);
    ASSERT_TRUE(armed) << armed.error();
    EXPECT_TRUE(armed->skipped.empty());
    std::vector<wallet::store::SwapId> ids;
    for (const auto& g : armed->guards) ids.push_back(g.swap_session_id);
    const std::vector<wallet::store::SwapId> want =
        c.guarded ? std::vector{sid(1), sid(6)} : std::vector{sid(1)};
    EXPECT_EQ(ids, want);
  }
}

// A node behind the block that settled the swap (our completion confirmed at 1100, its tip at
// 1090): the guard sends nothing and says it waits for the node, never that it is sending.
TEST(Watch, ANodeBehindTheSettledExitSendsNothingAndSaysSo) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  SwapRecord r = guarded(1, SwapPhase::Completed, f);
  put_along(w.store(), r);
  r.settled_exit = wallet::store::SettledExit{*r.their_escrow, outpoint(0xC1).txid, 1100,
                                              chain::BlockHash{0x0B}};
  ASSERT_TRUE(w.store().put(r).has_value());
  auto guards = watch::arm_guards(*w.engine, 1090).value().guards;
  ASSERT_EQ(guards.size(), 1u);
  FakeChain chain;
  chain.set_tip(1090);
  // The learner's claim took our escrow (the node shows that much).
  chain.set_spend(f.escrow_op, SpendStatus::confirmed(1088), outpoint(0x77).txid);
  Lines out;
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_EQ(watch::watch_pass(guards, *w.engine, chain, w.path(), {}, out.sink()), 1u);
  EXPECT_EQ(chain.calls(FakeChain::kBroadcast) + chain.calls(FakeChain::kSubmitPackage), 0u);
  EXPECT_FALSE(any_line(out.lines, "sending")) << out.lines.front();
  EXPECT_TRUE(any_line(out.lines,
                       ": our completion is kept as confirmed, but the node does not "
                       "know the block that settled this swap (height 1100) yet: its "
                       "tip 1090 is behind it; waiting for the node to catch up"))
      << out.lines.front();
}

TEST(Watch, AStepErrorKeepsTheGuardAndSaysSo) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  put_along(w.store(), guarded(1, SwapPhase::AbortRefund, f));
  auto guards = watch::arm_guards(*w.engine).value().guards;
  // The refund relays but its stored escrow value is below its outputs: the bump cannot price it.
  guards[0].escrow_value = 1;
  FakeChain chain;
  chain.set_spend(f.escrow_op, SpendStatus::in_mempool(), d::txid_of_raw(f.refund.signed_tx()));
  Lines out;
  WatchOptions opts;
  opts.assume_congested = true;
  EXPECT_EQ(watch::watch_pass(guards, *w.engine, chain, w.path(), opts, out.sink()), 1u);
  EXPECT_EQ(out.lines, std::vector<std::string>{
                           sid_hex(1) + ": watch step failed (retrying next pass): " +
                           Error::validation("refund outputs exceed the escrow amount").display()});
}

TEST(Watch, RefundTerminalFollowsThePhaseTable) {
  SimChain sim(999);
  const auto f = d::fund_escrow(sim, 144);
  WalletDir w({}, kSeed);
  const std::pair<SwapPhase, SwapPhase> cases[] = {
      {SwapPhase::Funding, SwapPhase::Refunded},    {SwapPhase::Signing, SwapPhase::Refunded},
      {SwapPhase::Completing, SwapPhase::Refunded}, {SwapPhase::AbortRefund, SwapPhase::Refunded},
      {SwapPhase::Completed, SwapPhase::Completed}, {SwapPhase::Refunded, SwapPhase::Refunded},
  };
  uint8_t tag = 0x20;
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(std::string(wallet::store::to_string(from)));
    const SwapRecord r = guarded(++tag, from, f);
    put_along(w.store(), r);
    ASSERT_TRUE(watch::advance_refund_terminal(w.store(), r.swap_session_id).has_value());
    EXPECT_EQ(w.get(r.swap_session_id)->phase, to);
  }
  EXPECT_TRUE(watch::advance_refund_terminal(w.store(), sid(0x99)).has_value());
  EXPECT_FALSE(w.get(sid(0x99)));
}

}  // namespace
}  // namespace quorvane::wallet_recovery_test::watch_test
