// What a swap must get mined — a pre-armed refund, the holder's completion, the learner's claim —
// while blocks pass it by, on a real regtest node restarted once both escrows are in with a block
// floor above what these pay (regtest gives no fee estimate), through the commands a user runs:
// the `swap` loop, `recover` once a block, `watch` and `serve`. A stranger hangs a child of its
// own on the transaction's anchor (anyone can spend an anchor), paying for it less than blocks
// take: a push already paying, which ours replaces once our schedule reaches what that costs, so
// the transaction is mined before its deadline. A refund the node took at its own rate is pushed
// from the first block that passes it by. (What such a child can cost us at most, and a child past
// our ceiling, are in at_stake_test.cpp.) Every wallet's ledger is checked against the node at the
// end.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "push_moves.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest::out_of_blocks_test {
namespace {

namespace rb = wallet::refund_bump;

// ---- refunds ---------------------------------------------------------------------------------

struct RefundCase {
  const char* name;
  Loop loop;
  // The node also relays nothing below 30 sat/vB: the holder's completion (22 sat/vB) is refused,
  // so both sides refund, and each refund enters the mempool only with a child of ours. Else the
  // chain-assigned role refunds the swap and the node takes each refund at its own rate.
  bool relay_floor;
  // The stranger's child on the first refund's anchor, hung as soon as it enters: what it pays,
  // or what it pays over our child there. 0: no stranger (the refund is passed by).
  uint64_t stranger_fee;
  bool second_too;  // the second refund (72 blocks later), without a stranger, followed as well
};

void PrintTo(const RefundCase& c, std::ostream* os) {
  *os << c.name;
}

class RegtestOutOfBlocksRefund : public ::testing::TestWithParam<RefundCase> {};

TEST_P(RegtestOutOfBlocksRefund, IsPushedUntilABlockTakesIt) {
  const RefundCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  Stranger stranger(*node, 2);
  const std::vector<std::string> floors =
      c.relay_floor ? std::vector<std::string>{"-minrelaytxfee=0.0003", "-blockmintxfee=0.0006"}
                    : std::vector<std::string>{"-blockmintxfee=0.0006"};

  TicketSwap s = start_ticket_swap(maker, taker);
  CliSession* sessions[] = {s.maker.get(), s.taker.get()};
  SwapMiner miner(*node, c.relay_floor ? 1 : 0);
  miner.before_role_block = [&] {
    for (auto* x : sessions) x->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    std::string why;
    EXPECT_TRUE(node->restart(floors, &why)) << why;
    for (auto* x : sessions) x->signal(SIGCONT);
  };
  // Both sides know the swap ends by its refunds: the refund exit, or the holder's completion
  // refused (the learner then waits for a reveal that never comes).
  const auto routed = [&] {
    if (!miner.escrows_in()) return false;
    if (c.relay_floor) return times(s.maker->err() + s.taker->err(), "refused our completion ") > 0;
    return times(s.maker->err(), "swap routed to the refund exit") > 0 &&
           times(s.taker->err(), "swap routed to the refund exit") > 0;
  };
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()}, routed, std::chrono::seconds(300)))
      << s.maker->err() << s.taker->err();
  const auto setups = miner.setups();
  ASSERT_EQ(setups.size(), 2u);

  Loops loops(c.loop, {&maker, &taker});
  if (c.loop == Loop::Swap) {
    loops.adopt(s);
  } else {
    s.maker->kill();
    s.taker->kill();
  }
  // Where each refund matures: its escrow's block and the refund's delay (144 for one escrow,
  // 216 for the other).
  const auto params = wallet::manifest::baseline_params();
  uint32_t lowest = UINT32_MAX;
  for (const auto& id : setups) lowest = std::min(lowest, block_height_of(*node, id));
  if (c.loop != Loop::Swap) loops.start();

  std::vector<Followed> followed;
  std::set<std::string> seen;
  for (int which = 0; which < (c.second_too ? 2 : 1); ++which) {
    const uint32_t matures =
        lowest + (which == 0 ? params.delta_early : params.delta_early + params.margin);
    advance_to(*node, loops, matures - 1);
    // A block at a time until one of our refunds waits in the mempool.
    Followed f;
    f.what = which == 0 ? "first refund" : "second refund";
    for (int i = 0; i < 30 && f.tx.empty(); ++i) {
      node->mine(1);
      loops.pass();
      for (const auto& id : setups)
        if (auto spender = mempool_spender(*node, id, 0);
            !spender.empty() && !seen.contains(spender))
          f.tx = spender;
    }
    ASSERT_FALSE(f.tx.empty()) << loops.all();
    seen.insert(f.tx);
    const auto e = entry_of(*node, f.tx);
    ASSERT_TRUE(e.has_value());
    f.entered = e->height;
    if (which == 0 && c.stranger_fee > 0) {
      // The stranger's child: over ours when one is there (it evicts it), at a higher rate.
      f.theirs_fee = e->child.empty() ? c.stranger_fee : e->child_fee + c.stranger_fee;
      f.theirs = stranger.hang(*node, f.tx, 0, f.theirs_fee);
      ASSERT_FALSE(f.theirs.empty());
      const auto after = entry_of(*node, f.tx);
      std::cerr << "[ refund ] the stranger's child " << f.theirs << " pays " << f.theirs_fee
                << " sats (package "
                << (after->fee + f.theirs_fee) * 1.0 /
                       double(after->vsize + entry_of(*node, f.theirs)->vsize)
                << " sat/vB)" << (e->child.empty() ? "" : ", evicting ours") << "\n";
    }
    // Twelve blocks at most: a push rises past what blocks take (60 sat/vB) well within them.
    until_mined(*node, loops, f, f.entered + 12);
    std::cerr << "[ refund ] " << c.name << ": " << f.print() << "\n";
    followed.push_back(f);
  }
  // The loops end (the live ones by themselves once their refund confirmed).
  if (c.loop == Loop::Swap) {
    for (int i = 0; i < 20 && !loops.all_ended(); ++i) {
      node->mine(1);
      loops.pump(2'000);
    }
  }
  loops.stop();
  const std::string logs = loops.all();
  show("loops", logs);
  // Each wallet follows the chain once more, as its owner would.
  for (const RegtestWallet* w : {&maker, &taker}) {
    const CliResult r = w->run("recover");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (const Followed& f : followed) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(f.capped) << "no push got it into a block\n" << logs;
    ASSERT_FALSE(f.child.txid.empty()) << logs;
    EXPECT_NE(f.child.txid, f.theirs) << "the stranger's child held it\n" << logs;
    EXPECT_LE(f.mined_at, f.entered + 9) << logs;
    EXPECT_GT(f.first_ours, 0u) << logs;
    // Without a stranger: pushed from the first block that passed it by.
    if (f.theirs.empty()) {
      EXPECT_LE(f.first_ours, f.entered + 1) << logs;
    } else {
      EXPECT_EQ(times(logs, ", " + std::to_string(f.theirs_fee) +
                                " sats) holds our refund's anchor — ours replaces it"),
                1u)
          << logs;
    }
  }
  EXPECT_EQ(logs.find("driving recovery tick"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("watch step failed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SWAP COMPLETED"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, RegtestOutOfBlocksRefund,
    ::testing::Values(
        // The learner's refund, refused at its rate and pushed by our child, which the stranger
        // replaces with its own; the holder's refund after it, pushed by our child alone.
        RefundCase{"SwapLoopStrangerReplacesOurChild", Loop::Swap, true, 1'000, true},
        RefundCase{"RecoverStrangerOnTheRefund", Loop::Recover, false, 6'000, false},
        RefundCase{"WatchStrangerOnTheRefund", Loop::Watch, false, 6'000, false},
        RefundCase{"ServeRefundPassedBy", Loop::Serve, false, 0, false}),
    [](const ::testing::TestParamInfo<RefundCase>& info) { return std::string(info.param.name); });

struct CompletionCase {
  const char* name;
  Loop loop;
  // The holder's ledger refuses every write for one pass: the one in which our push would first
  // replace the stranger's child on its completion (a directory planted at the ledger's
  // temporary path). The push goes out a block later.
  bool ledger_refused_once = false;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
  *os << c.name;
}

// A directory where a wallet writes its file through a temporary one: every such write is refused
// until it is removed. The wallet's loop may be writing at this moment (its temporary file is there
// for as long as the write takes): planted once that write is done, within 10 s.
bool plant_directory(const std::filesystem::path& at) {
  for (int tries = 0; tries < 1'000; ++tries) {
    std::error_code ec;
    if (std::filesystem::create_directory(at, ec) || std::filesystem::is_directory(at, ec))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class RegtestOutOfBlocksCompletion : public ::testing::TestWithParam<CompletionCase> {};

// Blocks take 60 sat/vB and more; the holder's completion and the learner's claim pay 22. The
// stranger hangs a 6,000-sat child on each anchor at once (each package about 33 sat/vB). Each is
// pushed from the first block of the room before its deadline, replaces the stranger's child once
// the schedule reaches what that costs, and is mined before the deadline. A ledger write refused
// during the holder's push is said as what it is: nothing aborts to a refund there.
TEST_P(RegtestOutOfBlocksCompletion, AStrangersChildIsReplacedOnScheduleAndEachIsMinedInTime) {
  const CompletionCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  Stranger stranger(*node, 2);
  Revealed r;
  ASSERT_NO_FATAL_FAILURE(reveal(*node, maker, taker, {"-blockmintxfee=0.0006"}, r));
  Followed fc, fl;
  fc.what = "the holder's completion";
  fc.tx = r.completion;
  fc.deadline = r.completion_deadline;
  fl.what = "the learner's claim";
  fl.tx = r.claim;
  fl.deadline = r.claim_deadline;
  for (Followed* f : {&fc, &fl}) {
    f->entered = entry_of(*node, f->tx)->height;
    f->theirs_fee = 6'000;
    f->theirs = stranger.hang(*node, f->tx, f == &fc ? 0 : 1, f->theirs_fee);
    ASSERT_FALSE(f->theirs.empty());
  }
  // Holder first, then learner.
  Loops loops(c.loop, {r.holder, r.learner});
  if (c.loop == Loop::Swap) {
    // The sessions in the same order as the wallets.
    if (r.holder == &taker) std::swap(r.s.maker, r.s.taker);
    loops.adopt(r.s);
  } else {
    r.s.maker->kill();
    r.s.taker->kill();
    loops.start();
  }
  const uint32_t room = wallet::manifest::baseline_params().delta_buffer;
  const auto planted = r.holder->data_dir() / std::string(wallet::ledger::kLedgerTmpFile);
  uint32_t refused_at = 0;
  for (Followed* f : {&fc, &fl}) {
    // To the last block before its push begins, then a block at a time until it is mined, at
    // the latest in the block before its deadline.
    advance_to(*node, loops, f->deadline - room - 1);
    const Schedule ours(*node, f->tx, {f->deadline - room, f->deadline});
    until_mined(
        *node, loops, *f, f->deadline - 1,
        [&](bool before) {
          if (f != &fc || !c.ledger_refused_once) return;
          if (before && !refused_at && ours.reaches(f->theirs_fee)) {
            EXPECT_TRUE(plant_directory(planted)) << planted;
            refused_at = node->height();
          } else if (!before) {
            std::filesystem::remove(planted);
          }
        },
        // Our push replaces the stranger's child from the block our schedule reaches what that
        // costs, but for the pass whose ledger writes are refused.
        [&] {
          const auto e = entry_of(*node, f->tx);
          return e && e->child == f->theirs && ours.reaches(f->theirs_fee) &&
                 !(f == &fc && refused_at == node->height());
        });
    std::cerr << "[ completion ] " << c.name << ": " << f->print() << "\n";
  }
  if (c.ledger_refused_once)
    std::cerr << "[ completion ] the holder's ledger refused every write in its pass at block "
              << refused_at << "\n";
  // The loops end (a `watch` once the exits are six blocks deep).
  if (c.loop != Loop::Recover) {
    for (int i = 0; i < 12 && !loops.all_ended(); ++i) {
      node->mine(1);
      loops.pump(2'000);
    }
  }
  loops.stop();
  std::string logs = loops.all();
  for (const RegtestWallet* w : {r.holder, r.learner})
    recover_until_completed(*node, *w, r.sid, logs);
  show("loops", logs);
  for (const Followed* f : {&fc, &fl}) {
    SCOPED_TRACE(f->what);
    EXPECT_FALSE(f->capped) << logs;
    ASSERT_FALSE(f->child.txid.empty()) << logs;
    EXPECT_NE(f->child.txid, f->theirs) << "the stranger's child held it\n" << logs;
    EXPECT_LT(f->mined_at, f->deadline) << logs;
  }
  for (size_t side = 0; side < 2; ++side)
    EXPECT_EQ(times(loops.log(side), " holds our completion's anchor — ours replaces it"), 1u)
        << loops.log(side);
  EXPECT_EQ(logs.find("ALARM — a child of another's"), std::string::npos) << logs;
  if (c.ledger_refused_once) {
    EXPECT_GT(refused_at, 0u);
    EXPECT_EQ(times(loops.log(0),
                    "completion babysit failed (retrying each pass, said again once "
                    "it gets through): ledger tmp create failed\n"),
              1u)
        << loops.log(0);
    EXPECT_EQ(logs.find("abort to refund"), std::string::npos) << logs;
    EXPECT_NE(loops.log(0).find("completion babysit gets through again"), std::string::npos)
        << loops.log(0);
  }
  for (const RegtestWallet* w : {r.holder, r.learner}) {
    EXPECT_NE(w->run("status").out.find(r.sid + "  Completed"), std::string::npos) << logs;
    EXPECT_EQ(swapped(*w), 1'000'000u) << logs;
  }
  if (c.loop != Loop::Recover) {
    for (const int status : loops.statuses()) EXPECT_EQ(status, 0) << logs;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, RegtestOutOfBlocksCompletion,
                         ::testing::Values(CompletionCase{"SwapLoop", Loop::Swap, true},
                                           CompletionCase{"Recover", Loop::Recover}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvane::cli_regtest::out_of_blocks_test
