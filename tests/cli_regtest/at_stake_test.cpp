// What a push of ours may pay and does pay, on a real regtest node whose blocks take only high
// rates (the node restarted with a block floor, `-blockmintxfee`, once both escrows are in;
// regtest gives no fee estimate), through the commands a user runs, every wallet's ledger checked
// against the node at the end.
// - A partner acting against us (its wallet away, coins of its own beside it) pins our completion
//   or our claim with a version-3 child of 988 vB paying 231,999 sats, more than 200,000 and less
//   per vbyte than blocks take, and at its refund's maturity sends that refund with a child that
//   outbids the pinned package: its refund takes the escrow our transaction sweeps, and its own
//   exit takes ours. Our push may pay what our transaction brings back less dust, so it replaces
//   the pin before the partner's refund can enter a block.
// - The holder comes back past its completion's deadline: its push starts at what the block asks
//   and rises from there (under a spike of 30 sat/vB, and after a restart that lost the mempool
//   while blocks take anything), never the ceiling at once.
// - What a pin can cost us at most: a stranger re-posts a child of 1,000 vB above our schedule but
//   never at a rate blocks take; ours replaces it at about what 1,000 vB pay at that rate, at 30
//   and at 300 sat/vB. A pin that costs more than a small unit's ceiling is one ALARM.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "push_moves.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest::at_stake_test {
namespace {

namespace rb = wallet::refund_bump;
namespace manifest = wallet::manifest;

constexpr uint64_t kBaselineTier = 1'000'000;

// Both wallets onboarded under a unit of `tier` sats: the baseline's, or the signed parameters of
// a smaller one (reserve coins of `reserve`).
void onboard_both(testing::RegtestNode& node, const RegtestWallet& maker,
                  const RegtestWallet& taker, uint64_t tier, uint64_t reserve) {
  for (const RegtestWallet* w : {&maker, &taker}) {
    if (tier != kBaselineTier) {
      ASSERT_NO_FATAL_FAILURE(take_small_manifest(*w, tier, reserve));
    }
    w->fund_and_onboard(node);
  }
}

// Whether a test of a unit other than the baseline can run: its manifest is signed by the public
// test operator, which a build pinning another key refuses.
bool small_units_signable() {
  return manifest::PINNED_OPERATOR_XONLY == manifest::ModeledTrustRoot().operator_xonly();
}

// The block that holds `txid`, 0 when none does (a transaction the node never mined and forgot).
uint32_t mined_height(testing::RegtestNode& node, const std::string& txid) {
  return mined(node, txid) ? block_height_of(node, txid) : 0;
}

// What a side put in and what its completion brought back, and whether its record says Completed.
std::string side_text(const char* who, const RegtestWallet& w, const std::string& sid,
                      uint64_t in) {
  const std::string status = w.run("status").out;
  const bool completed = status.find(sid + "  Completed") != std::string::npos;
  return std::string(who) + ": in " + std::to_string(in) + ", back by its completion " +
         std::to_string(swapped(w)) + (completed ? " (Completed)" : " (not Completed)");
}

// ---- a pin past 200,000 sats, and the partner's refund at maturity ----------------------------

struct PinCase {
  const char* name;
  // The learner's claim is pinned (the holder acts against it, once its own completion took the
  // learner's escrow); else the holder's completion (the learner acts against it).
  bool claim;
  uint64_t tier;  // the unit less its fees: the baseline's, or a smaller signed one
};

void PrintTo(const PinCase& c, std::ostream* os) {
  *os << c.name;
}

class RegtestColludingPin : public ::testing::TestWithParam<PinCase> {};

// Blocks take 300 sat/vB and more. The partner's pin: 231,999 sats on 988 vB (its package about
// 211 sat/vB). The honest side runs `recover` once a block. At the block before the partner's
// refund matures, the partner sends it with a child of 234,999 sats, which outbids the pinned
// package; then its own exit (its claim) with a child that gets it mined.
TEST_P(RegtestColludingPin, APinPastTwoHundredThousandIsReplacedBeforeThePartnersRefund) {
  const PinCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  if (c.tier != kBaselineTier && !small_units_signable())
    GTEST_SKIP() << "this build pins a non-test operator key";
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  ASSERT_NO_FATAL_FAILURE(onboard_both(*node, maker, taker, c.tier, 25'000));
  const auto params = manifest::baseline_params();
  const uint64_t unit = c.tier + params.delta_fee_sats;
  Stranger partner_coins(*node, 4);
  Revealed r;
  ASSERT_NO_FATAL_FAILURE(reveal(*node, maker, taker, {"-blockmintxfee=0.003"}, r));
  r.s.maker->kill();
  r.s.taker->kill();
  const RegtestWallet& honest = c.claim ? *r.learner : *r.holder;
  const RegtestWallet& partner = c.claim ? *r.holder : *r.learner;
  const std::string pinned = c.claim ? r.claim : r.completion;
  const uint32_t deadline = c.claim ? r.claim_deadline : r.completion_deadline;
  if (c.claim) {
    // The holder's completion takes the learner's escrow at once: the partner pays for it.
    ASSERT_FALSE(partner_coins.hang(*node, r.completion, 0, 100'000).empty());
    node->mine(1);
    ASSERT_TRUE(mined(*node, r.completion));
  }
  constexpr uint64_t kPinFee = 231'999, kPinSize = 988;
  Followed f;
  f.what = c.claim ? "the learner's claim" : "the holder's completion";
  f.tx = pinned;
  f.deadline = deadline;
  f.entered = entry_of(*node, pinned)->height;
  f.theirs_fee = kPinFee;
  f.theirs = partner_coins.hang(*node, pinned, 1, kPinFee, kPinSize);
  ASSERT_FALSE(f.theirs.empty());
  {
    const auto p = entry_of(*node, pinned);
    const auto pin = entry_of(*node, f.theirs);
    std::cerr << "[ pin ] " << c.name << ": the partner's child " << f.theirs << " pays " << kPinFee
              << " sats for " << pin->vsize << " vB (package "
              << (p->fee + kPinFee) / (p->vsize + pin->vsize) << " sat/vB)\n";
  }

  Loops loops(Loop::Recover, {&honest});
  advance_to(*node, loops, deadline - params.delta_buffer - 1);
  // A pass a block until a block takes it, at the latest the last block before the partner's
  // refund can enter one.
  while (!mined(*node, pinned) && node->height() < deadline - 1) {
    node->mine(1);
    loops.pass();
    if (const auto e = entry_of(*node, pinned);
        e && !f.first_ours && !e->child.empty() && e->child != f.theirs)
      f.first_ours = node->height();
  }
  // The partner's refund, mature in the next block, with a child outbidding what is there.
  std::string refused;
  const std::string refund_child =
      partner_coins.send_with_child(*node, refund_raw_of(partner, r.sid), 2, 234'999, &refused);
  node->mine(1);
  // Its own exit, the claim on our escrow, with a child that gets it mined.
  if (!c.claim && !mined(*node, r.claim) && node->in_mempool(r.claim))
    (void)partner_coins.hang(*node, r.claim, 3, 100'000, 0, &refused);
  node->mine(1);
  for (int i = 0; i < 3; ++i) {
    loops.pass();
    node->mine(1);
  }
  f.mined_at = mined_height(*node, pinned);
  if (f.mined_at) f.child = anchor_spender_mined(*node, pinned);
  loops.stop();
  std::string logs = loops.all();
  // The chain settles: blocks take anything again, and each side follows it.
  std::string why;
  ASSERT_TRUE(node->restart({}, &why)) << why;
  node->mine(1);
  for (const RegtestWallet* w : {&honest, &partner})
    recover_until_completed(*node, *w, r.sid, logs);
  show("loops", logs);
  const auto paid = child_fees(loops.log(0), "completion");
  std::cerr << "[ pin ] " << c.name << ": " << f.print() << "; the partner's refund with its "
            << "234999-sat child: "
            << (refund_child.empty() ? "refused (" + refused + ")" : "taken, " + refund_child)
            << "\n[ pin ] our children:";
  for (const uint64_t fee : paid) std::cerr << " " << fee;
  std::cerr << " sats; " << side_text("honest", honest, r.sid, unit) << "; "
            << side_text("partner", partner, r.sid, unit) << "\n";

  EXPECT_TRUE(mined(*node, pinned)) << logs;
  EXPECT_LT(f.mined_at, deadline) << logs;
  ASSERT_FALSE(f.child.txid.empty()) << logs;
  EXPECT_NE(f.child.txid, f.theirs) << "the partner's pin was mined with it\n" << logs;
  // What our child paid: what replacing the pin took, and no more than the pin plus what blocks
  // take for our child's own size on top.
  EXPECT_GT(f.child.fee, kPinFee) << logs;
  EXPECT_LT(f.child.fee, kPinFee + 300 * f.child.vsize) << logs;
  EXPECT_LE(f.child.fee, c.tier - 330) << logs;
  EXPECT_TRUE(refund_child.empty()) << "the partner's refund took the escrow\n" << logs;
  EXPECT_EQ(times(loops.log(0), " holds our completion's anchor — ours replaces it"), 1u) << logs;
  EXPECT_EQ(logs.find("SWAP LOST"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("ALARM — a child of another's"), std::string::npos) << logs;
  for (const RegtestWallet* w : {&honest, &partner}) {
    EXPECT_NE(w->run("status").out.find(r.sid + "  Completed"), std::string::npos) << logs;
    EXPECT_EQ(swapped(*w), c.tier) << logs;
  }
}

INSTANTIATE_TEST_SUITE_P(Attacks, RegtestColludingPin,
                         ::testing::Values(PinCase{"HoldersCompletion", false, kBaselineTier},
                                           PinCase{"LearnersClaim", true, kBaselineTier},
                                           PinCase{"HoldersCompletionSmallUnit", false, 250'000},
                                           PinCase{"LearnersClaimSmallUnit", true, 250'000}),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- back past the deadline ------------------------------------------------------------------

struct LateCase {
  const char* name;
  // The node restarts without its mempool (and without the spike) while the holder is away: its
  // completion is gone, and blocks take anything.
  bool mempool_lost;
  // The learner, acting against the holder, sends its refund (mature) with a child that evicts
  // the holder's completion, its package paying less than blocks take: a rival spend of the escrow
  // the completion sweeps, waiting in the mempool when the holder comes back.
  uint64_t rival_child = 0;
};

void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.name;
}

class RegtestPastTheDeadline : public ::testing::TestWithParam<LateCase> {};

// Blocks take 30 sat/vB; the holder's completion (26 sat/vB) and the learner's claim wait in the
// mempool. Both wallets are away from before the holder's push would begin (its deadline less
// 34 blocks) until six blocks past its completion's deadline (the learner's refund can take the
// escrow it sweeps from then on; the learner, honest, does not send it). Back, the holder runs
// `recover` once a block: its first child pays about what the block asks, and each block its
// completion stays out the rate doubles, never the whole ceiling at once.
TEST_P(RegtestPastTheDeadline, APushStartsAtWhatTheBlockAsksNotAtTheCeiling) {
  const LateCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  std::optional<Stranger> partner_coins;
  if (c.rival_child) partner_coins.emplace(*node, 1);
  Revealed r;
  ASSERT_NO_FATAL_FAILURE(reveal(*node, maker, taker, {"-blockmintxfee=0.0003"}, r));
  r.s.maker->kill();
  r.s.taker->kill();
  node->mine(r.completion_deadline + 6 - node->height());
  ASSERT_TRUE(node->in_mempool(r.completion));
  const auto before = entry_of(*node, r.completion);
  std::string why;
  if (c.mempool_lost) {
    ASSERT_TRUE(node->restart({"-persistmempool=0"}, &why)) << why;
    ASSERT_FALSE(node->in_mempool(r.completion));
  }
  std::string rival;
  if (c.rival_child) {
    const std::string refund = refund_raw_of(*r.learner, r.sid);
    const std::string child = partner_coins->send_with_child(*node, refund, 0, c.rival_child, &why);
    ASSERT_FALSE(child.empty()) << why;
    rival = partner_coins->hung[child];
    const auto e = entry_of(*node, rival);
    std::cerr << "[ late ] the learner's refund " << rival << " with its " << c.rival_child
              << "-sat child (package " << (e->fee + c.rival_child) / (e->vsize + 153)
              << " sat/vB) evicts the holder's completion\n";
    ASSERT_FALSE(node->in_mempool(r.completion));
  }
  const uint64_t blocks_take = c.mempool_lost ? 1 : 30;
  const uint32_t back = node->height();
  Loops loops(Loop::Recover, {r.holder});
  // What hung on the completion after each pass: block, child fee, package rate.
  struct Seen {
    uint32_t height;
    uint64_t fee, rate;
  };
  std::vector<Seen> seen;
  for (int i = 0; i < 8 && !mined(*node, r.completion); ++i) {
    loops.pass();
    if (const auto e = entry_of(*node, r.completion); e && !e->child.empty()) {
      const auto child = entry_of(*node, e->child);
      seen.push_back({node->height(), e->child_fee,
                      (e->fee + e->child_fee) / (e->vsize + (child ? child->vsize : 0))});
    }
    node->mine(1);
  }
  const uint32_t mined_at = mined_height(*node, r.completion);
  const Spent child = mined_at ? anchor_spender_mined(*node, r.completion) : Spent{};
  loops.stop();
  std::string logs = loops.all();
  // The chain settles: blocks take anything, and each side follows it.
  ASSERT_TRUE(node->restart({}, &why)) << why;
  node->mine(1);
  for (const RegtestWallet* w : {r.holder, r.learner})
    recover_until_completed(*node, *w, r.sid, logs);
  show("loops", logs);
  std::cerr << "[ late ] " << c.name << ": deadline block " << r.completion_deadline << ", back at "
            << back << "; the completion paid " << before->fee << " sats for " << before->vsize
            << " vB; blocks take " << blocks_take << " sat/vB; children:";
  for (const Seen& s : seen)
    std::cerr << " at " << s.height << ": " << s.fee << " sats (package " << s.rate << " sat/vB)";
  std::cerr << "; mined at " << mined_at << " with child " << child.txid << " (" << child.fee
            << " sats); " << side_text("holder", *r.holder, r.sid, 1'005'000) << "; "
            << side_text("learner", *r.learner, r.sid, 1'005'000) << "\n";

  ASSERT_GT(mined_at, 0u) << logs;
  EXPECT_LE(mined_at, back + 3) << logs;
  ASSERT_FALSE(seen.empty()) << logs;
  if (!rival.empty()) {
    EXPECT_FALSE(mined(*node, rival)) << logs;
  }
  // What the block asks: the rate blocks take, never less than what the completion pays plus the
  // node's increment (a child below that would not raise its package at all), nor than what
  // outbidding the rival's package takes. The first child pays about that, each block after at
  // most doubles it, and the child mined pays at most twice what the block asked.
  const uint64_t package = before->vsize + rb::child_vbytes(1);
  uint64_t asks = std::max<uint64_t>(blocks_take, before->fee / before->vsize + 1);
  if (c.rival_child)
    asks = std::max<uint64_t>(asks, (3'320 + c.rival_child + package) / package + 1);
  EXPECT_LE(seen.front().rate, asks + 1) << logs;
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_LE(seen[i].rate, 2 * seen[i - 1].rate + 1) << logs;
  EXPECT_LE(child.fee, 2 * asks * package) << logs;
  // Said in each `recover` run while it holds (each run is a process of its own).
  const size_t said = times(loops.log(0), "its deadline has passed (block " +
                                              std::to_string(r.completion_deadline) + ")");
  EXPECT_GE(said, 1u) << logs;
  EXPECT_LE(said, loops.runs().size()) << logs;
  for (const RegtestWallet* w : {r.holder, r.learner}) {
    EXPECT_NE(w->run("status").out.find(r.sid + "  Completed"), std::string::npos) << logs;
    EXPECT_EQ(swapped(*w), kBaselineTier) << logs;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Late, RegtestPastTheDeadline,
    ::testing::Values(LateCase{"BackUnderASpike", false},
                      LateCase{"BackAfterARestartLostTheMempool", true},
                      LateCase{"BackWithTheLearnersRefundWaiting", false, 5'300}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// ---- what a pin costs at most ----------------------------------------------------------------

struct BoundCase {
  const char* name;
  uint64_t blocks_take;  // sat/vB, the node's block floor
  uint64_t tier;
  uint64_t reserve;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}

class RegtestPinBound : public ::testing::TestWithParam<BoundCase> {};

// The holder runs `watch` (the learner is away). A stranger hangs a 20,000-sat child of 1,000 vB
// on the holder's completion, and each block our schedule would reach what replacing it costs,
// re-posts it above that, but never with its package at the rate blocks take: a version-3 child
// is at most 1,000 vB, so the most a pin can cost us is what 1,000 vB pay at that rate. Under the
// baseline unit, ours replaces the largest such pin before the deadline, paying about that bound.
// Under a unit of 20,000 sats that bound is more than the unit less its dust: one ALARM says no
// push of ours can replace it (the child, what replacing it costs, our ceiling, the deadline at
// risk), and one more once the deadline passed; a miner then takes the stranger's package.
TEST_P(RegtestPinBound, OurPushReplacesThePinWithinWhatItsSizePaysAtTheBlocksRate) {
  const BoundCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  if (c.tier != kBaselineTier && !small_units_signable())
    GTEST_SKIP() << "this build pins a non-test operator key";
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  ASSERT_NO_FATAL_FAILURE(onboard_both(*node, maker, taker, c.tier, c.reserve));
  Stranger stranger(*node, 1);
  Revealed r;
  const std::string floor = "-blockmintxfee=" + std::to_string(double(c.blocks_take) / 1e5);
  ASSERT_NO_FATAL_FAILURE(reveal(*node, maker, taker, {floor}, r));
  r.s.maker->kill();
  r.s.taker->kill();
  constexpr uint64_t kPinSize = 1'000;
  Followed f;
  f.what = "the holder's completion";
  f.tx = r.completion;
  f.deadline = r.completion_deadline;
  const auto parent = *entry_of(*node, f.tx);
  f.entered = parent.height;
  f.theirs_fee = 20'000;
  f.theirs = stranger.hang(*node, f.tx, 0, f.theirs_fee, kPinSize);
  ASSERT_FALSE(f.theirs.empty());
  // The largest pin that stays out of blocks: its package one sat/vB below what they take.
  const uint64_t pin_vsize = entry_of(*node, f.theirs)->vsize;
  const uint64_t largest = (c.blocks_take - 1) * (parent.vsize + pin_vsize) - parent.fee;

  const uint32_t room = manifest::baseline_params().delta_buffer;
  const Schedule ours(*node, f.tx, {f.deadline - room, f.deadline});
  const uint64_t ceiling = ours.ceiling();
  Loops loops(Loop::Watch, {r.holder});
  node->mine(f.deadline - room - 1 - node->height());
  loops.start();
  std::vector<std::pair<uint32_t, uint64_t>> posts{{node->height(), f.theirs_fee}};
  bool at_largest = false;
  while (node->height() <= f.deadline && !mined(*node, f.tx)) {
    // Our `watch` sees each block only once the stranger has answered it.
    loops.signal(SIGSTOP);
    node->mine(1);
    const auto e = entry_of(*node, f.tx);
    if (!at_largest && e && e->child == f.theirs && ours.reaches(f.theirs_fee)) {
      uint64_t fee = std::max(ours.most() + 1'000, f.theirs_fee + kPinSize + 1);
      if (fee >= largest) {
        fee = largest;
        at_largest = true;
      }
      f.theirs_fee = fee;
      f.theirs = stranger.hang(*node, f.tx, 0, fee, kPinSize);
      ASSERT_FALSE(f.theirs.empty());
      posts.emplace_back(node->height(), fee);
    }
    loops.signal(SIGCONT);
    // Where our schedule reaches the stranger's child, our push must replace it this block.
    if (const auto held = entry_of(*node, f.tx);
        held && held->child == f.theirs && ours.reaches(f.theirs_fee))
      loops.pass_until([&] {
        const auto now = entry_of(*node, f.tx);
        return !now || now->child != f.theirs;
      });
    else
      loops.pass();
    if (const auto after = entry_of(*node, f.tx);
        after && !f.first_ours && !after->child.empty() && after->child != f.theirs)
      f.first_ours = node->height();
  }
  const std::string log = loops.log(0);
  const uint32_t passed_at = node->height();
  std::string why;
  if (!mined(*node, f.tx)) {
    // A miner takes the package as it stands once blocks take less (the node restarted with its
    // mempool, without the floor).
    ASSERT_TRUE(node->restart({}, &why)) << why;
    node->mine(1);
  }
  f.mined_at = block_height_of(*node, f.tx);
  f.child = anchor_spender_mined(*node, f.tx);
  loops.stop();
  std::string logs = loops.all();
  ASSERT_TRUE(node->restart({}, &why)) << why;
  node->mine(1);
  for (const RegtestWallet* w : {r.holder, r.learner})
    recover_until_completed(*node, *w, r.sid, logs);
  show("loops", logs);
  const uint64_t bound = c.blocks_take * (kPinSize + rb::child_vbytes(1));
  std::cerr << "[ bound ] " << c.name << ": the stranger's children (block: fee):";
  for (const auto& [h, fee] : posts) std::cerr << " " << h << ": " << fee;
  std::cerr << "; the largest that stays out " << largest << "; " << f.print() << "; the bound "
            << bound << " (" << kPinSize << " + " << rb::child_vbytes(1) << " vB at "
            << c.blocks_take << " sat/vB); our ceiling " << ceiling << "\n";

  for (const RegtestWallet* w : {r.holder, r.learner})
    EXPECT_NE(w->run("status").out.find(r.sid + "  Completed"), std::string::npos) << logs;
  if (largest + rb::child_vbytes(1) + 1 <= ceiling) {
    // Replaced before its deadline: our child paid what replacing the largest pin takes, within
    // what its size pays at the rate blocks take.
    EXPECT_TRUE(at_largest) << log;
    EXPECT_LT(f.mined_at, f.deadline) << log;
    ASSERT_FALSE(f.child.txid.empty()) << log;
    EXPECT_NE(f.child.txid, f.theirs) << log;
    EXPECT_LE(f.child.fee, bound) << log;
    EXPECT_EQ(log.find("ALARM — a child of another's"), std::string::npos) << log;
    return;
  }
  // Past our ceiling: held past its deadline, mined only once the floor fell, with the
  // stranger's last child (the stranger paid for it, we paid nothing).
  EXPECT_GT(f.mined_at, passed_at) << log;
  EXPECT_GT(passed_at, f.deadline) << log;
  const std::string alarm = r.sid + ": ALARM — a child of another's (" + f.theirs + ", " +
                            std::to_string(f.theirs_fee) + " sats) holds our completion's anchor";
  EXPECT_EQ(times(log, "ALARM — a child of another's ("), 1u) << log;
  const size_t at = log.find(alarm);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("replacing it costs " +
                      std::to_string(f.theirs_fee + rb::child_vbytes(1) + 1) + " sats"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("more than the " + std::to_string(ceiling) + "-sat ceiling"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("before block " + std::to_string(f.deadline)), std::string::npos) << line;
  EXPECT_EQ(times(log, "its deadline has passed (block " + std::to_string(f.deadline) + ")"), 1u)
      << log;
  EXPECT_EQ(f.child.txid, f.theirs) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Pins, RegtestPinBound,
    ::testing::Values(BoundCase{"At30SatPerVbyte", 30, kBaselineTier, 25'000},
                      BoundCase{"At300SatPerVbyte", 300, kBaselineTier, 25'000},
                      BoundCase{"PastASmallUnitsCeiling", 60, 20'000, 15'000}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::cli_regtest::at_stake_test
