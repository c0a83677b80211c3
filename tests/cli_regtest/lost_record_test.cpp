// Swaps whose record is lost after the secret was revealed, on a real regtest node: both wallets
// are killed as the first completion reaches the node, one side's record file is then damaged
// (the store quarantines it), and `recover` alone must bring each side the other side's coin:
// the secret learner rebuilt from its sidecar claims, the secret holder rebuilt from its sidecar
// completes and never refunds beside its completion. A sidecar copied into another wallet is
// never adopted there and never becomes a coin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "chain_moves.h"
#include "regtest_wallets.h"

namespace quorvane::cli_regtest {
namespace {

enum class Damaged { SecretLearner, SecretHolder };

class RegtestLostRecord : public ::testing::TestWithParam<Damaged> {};

TEST_P(RegtestLostRecord, EachSideEndsWithTheOtherSidesCoin) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  // Both die as the secret holder's completion reaches the node.
  KilledAtCompletion k;
  ASSERT_NO_FATAL_FAILURE(kill_at_holders_completion(*node, maker, taker, k));
  const RegtestWallet& holder = k.maker_holds ? maker : taker;
  const RegtestWallet& learner = k.maker_holds ? taker : maker;
  const std::string& sid = k.sid;
  EXPECT_TRUE(node->in_mempool(k.completion) || node->confirmations(k.completion));

  // What each side put in: the unit its Setup spent.
  std::map<const RegtestWallet*, uint64_t> put_in;
  for (const RegtestWallet* w : {&holder, &learner}) {
    const std::string status = w->run("status").out;
    for (const auto& setup : k.setups) {
      const std::string unit = first_input(*node, setup);
      for (const auto& [sats, op] :
           coins_of(status, {"PreEncumbrance/Leased", "PreEncumbrance/Spent"}))
        if (op == unit) put_in[w] = sats;
    }
  }
  ASSERT_EQ(put_in.size(), 2u);

  const bool learner_damaged = GetParam() == Damaged::SecretLearner;
  const RegtestWallet& damaged = learner_damaged ? learner : holder;
  const RegtestWallet& intact = learner_damaged ? holder : learner;
  std::ofstream(damaged.data_dir() / (sid + ".swap"), std::ios::binary | std::ios::trunc)
      << "damaged";

  // `recover` on both as the chain advances, until each lists the swap Completed.
  std::string logs;
  const auto done = [&](const RegtestWallet& w) {
    return w.run("status").out.find(sid + "  Completed") != std::string::npos;
  };
  for (int round = 0; round < 40 && !(done(holder) && done(learner)); ++round) {
    for (const RegtestWallet* w : {&damaged, &intact}) {
      const CliResult r = w->run("recover");
      EXPECT_EQ(r.status, 0) << r.err;
      logs += r.err;
    }
    node->mine(1);
  }
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
  EXPECT_NE(logs.find(sid + ": ALARM — swap known only from its recovery sidecar"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("pre-armed refund broadcast"), std::string::npos) << logs;
  ASSERT_TRUE(done(holder) && done(learner)) << logs;

  // Each got back one coin, confirmed, paid by the completion that spent the other's escrow; the
  // two escrows are spent by the two completions.
  node->mine(1);
  for (const RegtestWallet* w : {&holder, &learner}) {
    const std::string status = w->run("status").out;
    const auto home = coins_of(status, {"Swapped/Unspent"});
    ASSERT_EQ(home.size(), 1u) << (w == &holder ? "holder" : "learner") << "\n"
                               << status << logs;
    const std::string txid = home[0].second.substr(0, 64);
    EXPECT_TRUE(node->confirmations(txid));
    // Value in against value back: the unit less the fees the swap spends on the way.
    EXPECT_LT(home[0].first, put_in[w]);
    EXPECT_GE(home[0].first, put_in[w] - 10'000);
    std::cerr << "[ value ] " << (w == &holder ? "holder" : "learner") << " in " << put_in[w]
              << " back " << home[0].first << "\n";
  }

  // The secret holder's sidecar copied into a fresh wallet: not this wallet's swap, so no record
  // and no coin come of it, only the alarm.
  RegtestWallet fresh(*node, "fresh");
  const std::string name = sid + ".artifacts";
  std::filesystem::copy_file(holder.data_dir() / name, fresh.data_dir() / name);
  const CliResult r = fresh.run("recover");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(sid + ": ALARM — recovery sidecar of a swap that is not this wallet's"),
            std::string::npos)
      << r.err;
  const std::string status = fresh.run("status").out;
  EXPECT_NE(status.find("coins:    none"), std::string::npos) << status;
  EXPECT_NE(status.find("swaps:    none"), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(, RegtestLostRecord,
                         ::testing::Values(Damaged::SecretLearner, Damaged::SecretHolder),
                         [](const auto& info) {
                           return info.param == Damaged::SecretLearner ? "SecretLearnerDamaged"
                                                                       : "SecretHolderDamaged";
                         });

}  // namespace
}  // namespace quorvane::cli_regtest
