// A swap whose unit's split leaves the chain mid-swap, on a real regtest node: a reorganisation
// from the block of the taker's onboarding split (about 450 blocks deep) takes out the split that
// made the taker's unit, and both Setups with it. The running swap loops end (each says why), and
// the taker's `recover` says what stands with a non-zero exit, never a failure it only logs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include "chain_moves.h"
#include "regtest_wallets.h"
#include "split_copies.h"
#include "support/cli_wallet.h"

namespace quorvane::cli_regtest::split_left_test {
namespace {

// The last line of `log` that holds `needle` (empty when none).
std::string line_with(const std::string& log, const std::string& needle) {
  const size_t at = log.rfind(needle);
  if (at == std::string::npos) return {};
  const size_t from = log.rfind('\n', at);
  const size_t to = log.find('\n', at);
  return log.substr(
      from == std::string::npos ? 0 : from + 1,
      (to == std::string::npos ? log.size() : to) - (from == std::string::npos ? 0 : from + 1));
}

// The taker's units all come from one deposit's split, mined and past every unit's maturity; the
// maker is onboarded as usual.
struct OneSplit {
  std::string deposit, split;  // the deposit's outpoint; the split's txid
  uint32_t split_at = 0;       // the split's block
};
OneSplit onboard_from_one_split(testing::RegtestNode& node, const RegtestWallet& maker,
                                const RegtestWallet& taker) {
  OneSplit made;
  maker.fund_and_onboard(node);
  made.deposit = taker.fund(node);
  made.split = onboard_mined(node, taker, made.deposit);
  if (made.split.empty()) {
    ADD_FAILURE() << "the taker's split was not mined";
    return made;
  }
  node.mine(440);  // past every unit's maturity
  made.split_at = block_height_of(node, made.split);
  return made;
}

// The swap of the taker's unit cannot lock once the split that made the unit is out of the chain
// and the mempool: the taker's loop ends with exit 2 saying so (the maker, whose escrow confirmed
// alone, refunds it at maturity as any swap whose partner's Setup cannot come back), and each
// `recover` says it with exit 2 while it stands. `onboard` of the deposit sends that same split
// again; the taker's next passes then spend its unit back (the maker's escrow went to its refund)
// and the swap ends with the unit's value home. Before, the taker's loop spun for ever on "babysit
// step failed (retrying next poll): abort to refund: broadcast: inputs missing or already spent",
// and every `recover` exited 0 after "ALARM: driving recovery tick … failed".
TEST(RegtestSplitLeft, ASwapWhoseUnitsSplitLeftTheChainEndsAndRecoverSaysSo) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  const OneSplit made = onboard_from_one_split(*node, maker, taker);
  if (HasFailure()) return;
  const auto& [deposit, split, split_at] = made;

  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  bool reorganised = false;
  uint32_t depth = 0;
  miner.after_role_block = [&] {
    if (std::exchange(reorganised, true)) return;
    node->mine(2);
    depth = node->height() - split_at + 1;
    reorganise_from(*node, split_at);
    miner.blocks_per_round = 4;
  };
  const bool taker_ended = miner.run(
      {t.maker.get(), t.taker.get()}, [&] { return ended(*t.taker); }, std::chrono::seconds(240));
  // The maker's escrow confirmed alone: it refunds at maturity, blocks coming faster now.
  miner.blocks_per_round = 20;
  const bool maker_ended = miner.run(
      {t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker); }, std::chrono::seconds(240));
  if (!taker_ended) t.taker->kill();
  if (!maker_ended) t.maker->kill();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  show("maker", m.err);
  show("taker", k.err);
  std::fprintf(stderr,
               "reorganisation %u blocks deep from the taker's split; taker's loop %s, exit %d "
               "(%s); maker's loop %s, exit %d (%s)\n",
               depth, taker_ended ? "ended" : "killed after 240 s", k.status,
               line_with(k.err, "error:").c_str(), maker_ended ? "ended" : "killed after 240 s",
               m.status, line_with(m.err, "[quorvane]").c_str());
  EXPECT_TRUE(reorganised);
  EXPECT_TRUE(taker_ended);
  EXPECT_EQ(k.status, 2) << k.err;
  EXPECT_NE(k.err.find("cannot go on"), std::string::npos) << k.err;
  EXPECT_TRUE(maker_ended);
  EXPECT_EQ(m.status, 0) << m.err;

  for (int run = 0; run < 2; ++run) {
    const CliResult r = taker.run("recover");
    show("taker recover", r.err);
    std::fprintf(stderr, "taker recover %d: exit %d; %s\n", run, r.status,
                 line_with(r.err, "error:").c_str());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("ALARM — our Setup cannot confirm"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("driving recovery tick"), std::string::npos) << r.err;
  }

  // The split goes out again: the unit comes back leased to its swap, which spends it back.
  const CliResult sent = taker.run("onboard", {deposit, "--wait-secs", "0"});
  show("taker onboard", sent.err);
  EXPECT_TRUE(node->in_mempool(split)) << sent.err;
  const std::string sid = session_of(k.err);
  std::string logs, status;
  int last = -1;
  for (int round = 0; round < 6; ++round) {
    node->mine(1);
    const CliResult r = taker.run("recover");
    logs += r.err;
    last = r.status;
    status = taker.run("status").out;
    if (status.find(sid + "  Refunded") != std::string::npos) break;
  }
  show("taker recover after onboard", logs);
  std::fprintf(stderr, "after `onboard` sent the split again: taker recover exit %d; swap %s\n",
               last, status.find(sid + "  Refunded") != std::string::npos ? "Refunded" : "open");
  EXPECT_EQ(last, 0) << logs;
  EXPECT_NE(status.find(sid + "  Refunded"), std::string::npos) << status << logs;
}

// The same reorganisation once the taker's completion is on the wire: its loop watches that
// completion, and every pass said "ALARM — our Setup cannot confirm" for ever. Their escrow may
// still come back while the maker's Setup can go out again; once the maker spends its unit back
// (its loop, or its `recover` when its loop already ended) nothing of the swap can come to the
// taker, and its loop ends with exit 2 saying so. The taker never sends the maker's Setup again
// meanwhile: its first pass after the reorganisation did, and where the maker's completion had
// been out, the maker's escrow then lay owed to the taker, never refunded, for as long as the
// taker's split stayed out.
TEST(RegtestSplitLeft, ATakerWhoseCompletionIsOutEndsOnceNothingCanComeToIt) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  const OneSplit made = onboard_from_one_split(*node, maker, taker);
  if (HasFailure()) return;
  const auto& [deposit, split, split_at] = made;

  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  const std::string on_wire = "is on the wire; babysitting until it CONFIRMS";
  ASSERT_TRUE(miner.run(
      {t.maker.get(), t.taker.get()},
      [&] { return t.taker->err().find(on_wire) != std::string::npos; }, std::chrono::seconds(240)))
      << t.maker->err() << t.taker->err();
  // Both held still while the chain moves, so the taker's loop meets it in its completion watch.
  const bool maker_ran = !ended(*t.maker);
  if (maker_ran) t.maker->signal(SIGSTOP);
  t.taker->signal(SIGSTOP);
  const uint32_t depth = node->height() - split_at + 1;
  const auto maker_setups = txids_after(t.maker->err(), "setup broadcast: ");
  ASSERT_EQ(maker_setups.size(), 1u) << t.maker->err();
  reorganise_from(*node, split_at);
  // The taker's loop first, alone: it says its Setup cannot confirm and sends nothing, the maker's
  // Setup least of all. Sent, that escrow would lie there for the taker's completion alone, and,
  // owed to the taker once the maker's completion was out, never go to the maker's refund.
  t.taker->signal(SIGCONT);
  const size_t said = t.taker->wait_err("ALARM — our Setup cannot confirm");
  const bool maker_setup_back = on_node(*node, maker_setups[0]);
  const bool resent =
      t.taker->err().find("re-submitted the counterparty's Setup") != std::string::npos;
  if (maker_ran) t.maker->signal(SIGCONT);
  EXPECT_NE(said, std::string::npos) << t.taker->err();
  EXPECT_FALSE(maker_setup_back) << t.taker->err();
  EXPECT_FALSE(resent) << t.taker->err();
  // A maker whose loop already ended is told by its `recover`, as its loop's last words ask.
  std::string maker_recover;
  if (!maker_ran) maker_recover = maker.run("recover").err;
  const bool taker_ended = miner.run(
      {t.maker.get(), t.taker.get()}, [&] { return ended(*t.taker); }, std::chrono::seconds(360));
  const bool maker_ended = miner.run(
      {t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker); }, std::chrono::seconds(240));
  if (!taker_ended) t.taker->kill();
  if (!maker_ended) t.maker->kill();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  show("maker", m.err);
  show("maker recover", maker_recover);
  show("taker", k.err);
  size_t alarms = 0;
  for (size_t at = k.err.find("ALARM — our Setup cannot confirm"); at != std::string::npos;
       at = k.err.find("ALARM — our Setup cannot confirm", at + 1))
    ++alarms;
  std::fprintf(stderr,
               "reorganisation %u blocks deep with the taker's completion on the wire; maker's "
               "loop %s before it; taker's loop %s, exit %d, %zu ALARM line(s) (%s); maker's "
               "loop exit %d\n",
               depth, maker_ran ? "running" : "ended", taker_ended ? "ended" : "killed after 360 s",
               k.status, alarms, line_with(k.err, "error:").c_str(), m.status);
  EXPECT_TRUE(taker_ended);
  EXPECT_EQ(k.status, 2) << k.err;
  EXPECT_NE(k.err.find("cannot go on"), std::string::npos) << k.err;
  EXPECT_NE(k.err.find("our completion can no longer take their escrow"), std::string::npos)
      << k.err;
  EXPECT_GT(alarms, 0u) << k.err;
  EXPECT_TRUE(maker_ended);

  const CliResult r = taker.run("recover");
  show("taker recover", r.err);
  std::fprintf(stderr, "taker recover: exit %d; %s\n", r.status,
               line_with(r.err, "error:").c_str());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("ALARM — our Setup cannot confirm"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvane::cli_regtest::split_left_test
