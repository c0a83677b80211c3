// A secret learner that lost both its swap record and its recovery sidecar after it released its
// enabling partial, on a real regtest node: only its possession record (and the ledger's lease
// of its unit) is left. `status` names the swap and the file; `recover` rebuilds the swap from
// the possession record, the chain and the wallet's keys and claims the counterparty's escrow
// once the secret holder's completion reveals the secret; when that completion never comes,
// `watch` guards the rebuilt escrow and its refund comes home at maturity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "chain_moves.h"
#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::lost_possession_test {
namespace {

// What each wallet put into the swap: the unit its Setup spent, read from its own listing.
uint64_t unit_put_in(testing::RegtestNode& node, const RegtestWallet& w,
                     const std::vector<std::string>& setups) {
  const std::string status = w.run("status").out;
  for (const auto& setup : setups) {
    const std::string unit = first_input(node, setup);
    for (const auto& [sats, op] :
         coins_of(status, {"PreEncumbrance/Leased", "PreEncumbrance/Spent"}))
      if (op == unit) return sats;
  }
  return 0;
}

// The learner's record and sidecar are gone; its possession record stays.
void lose_record_and_sidecar(const RegtestWallet& learner, const std::string& sid) {
  const auto dir = learner.data_dir();
  ASSERT_TRUE(std::filesystem::exists(dir / (sid + ".possession")));
  ASSERT_TRUE(std::filesystem::remove(dir / (sid + ".swap")));
  ASSERT_TRUE(std::filesystem::remove(dir / (sid + ".artifacts")));
}

// `status` of a wallet that holds only the possession record names the swap and the file.
void expect_status_alarm(const RegtestWallet& learner, const std::string& sid) {
  const CliResult st = learner.run("status");
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("  " + sid + "  no record — ALARM: possession record " +
                        (learner.data_dir() / (sid + ".possession")).string()),
            std::string::npos)
      << st.out;
}

TEST(RegtestLostPossession, TheSecretLearnerClaimsFromItsPossessionRecordAlone) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  // Both die as the secret holder's completion reaches the node.
  KilledAtCompletion k;
  ASSERT_NO_FATAL_FAILURE(kill_at_holders_completion(*node, maker, taker, k));
  const RegtestWallet& holder = k.maker_holds ? maker : taker;
  const RegtestWallet& learner = k.maker_holds ? taker : maker;
  const std::string& sid = k.sid;
  const uint64_t holder_in = unit_put_in(*node, holder, k.setups);
  const uint64_t learner_in = unit_put_in(*node, learner, k.setups);
  ASSERT_GT(holder_in, 0u);
  ASSERT_GT(learner_in, 0u);

  ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(learner, sid));
  expect_status_alarm(learner, sid);

  std::string logs;
  const auto done = [&](const RegtestWallet& w) {
    return w.run("status").out.find(sid + "  Completed") != std::string::npos;
  };
  for (int round = 0; round < 40 && !(done(holder) && done(learner)); ++round) {
    for (const RegtestWallet* w : {&learner, &holder}) {
      const CliResult r = w->run("recover");
      EXPECT_EQ(r.status, 0) << r.err;
      logs += r.err;
    }
    node->mine(1);
  }
  show("recover", logs);
  EXPECT_NE(logs.find(sid + ": ALARM — swap known only from its possession record"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("pre-armed refund broadcast"), std::string::npos) << logs;
  ASSERT_TRUE(done(holder) && done(learner)) << logs;

  node->mine(1);
  for (const auto& [w, in] : {std::pair{&holder, holder_in}, std::pair{&learner, learner_in}}) {
    const std::string status = w->run("status").out;
    const auto home = coins_of(status, {"Swapped/Unspent"});
    ASSERT_EQ(home.size(), 1u) << status << logs;
    EXPECT_TRUE(node->confirmations(home[0].second.substr(0, 64)));
    EXPECT_LT(home[0].first, in);
    EXPECT_GE(home[0].first, in - 10'000);
    std::cerr << "[ value ] " << (w == &holder ? "holder" : "learner") << " in " << in << " back "
              << home[0].first << "\n";
  }

  // The learner's possession record copied into a fresh wallet does not open there: `status`,
  // `recover` and `watch` each say so, naming the file, and `watch` does not end with success.
  RegtestWallet fresh(*node, "fresh");
  const std::string name = sid + ".possession";
  std::filesystem::copy_file(learner.data_dir() / name, fresh.data_dir() / name);
  const std::string file = (fresh.data_dir() / name).string();
  const CliResult st = fresh.run("status");
  EXPECT_NE(st.out.find("  " + sid + "  no record — ALARM: possession record " + file +
                        " has no swap record and cannot be used ("),
            std::string::npos)
      << st.out;
  const CliResult r = fresh.run("recover");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(sid + ": ALARM — possession record " + file +
                       " has no swap record and cannot be used ("),
            std::string::npos)
      << r.err;
  const CliResult w = fresh.run("watch", {"--once"});
  EXPECT_EQ(w.status, 2) << w.err;
  EXPECT_NE(w.err.find(sid + ": ALARM — possession record " + file), std::string::npos) << w.err;
  EXPECT_NE(w.err.find("error: watch: 1 swap(s) known only from their possession record could "
                       "not be rebuilt"),
            std::string::npos)
      << w.err;
  EXPECT_NE(fresh.run("status").out.find("coins:    none"), std::string::npos);
}

TEST(RegtestLostPossession, WithoutTheRevealTheRebuiltSwapRefundsAtMaturity) {
  QV_REGTEST_NODE_OR_SKIP(node);
  // Both wallets reach the node through one proxy, which stops passing broadcasts once both
  // escrows are in: the secret holder's completion never reaches the chain.
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  for (const RegtestWallet* w : {&maker, &taker})
    testing::write_cli_config(w->config(), w->data_dir(), "regtest", proxy.node_section());
  TicketSwap s = start_ticket_swap(maker, taker);

  SwapMiner miner(*node, 1);
  miner.after_role_block = [&] { proxy.set_dropped_method("sendrawtransaction"); };
  const auto failed = [&](CliSession& w) {
    return w.err().find("ALARM: completion broadcast failed") != std::string::npos;
  };
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()},
                        [&] { return failed(*s.maker) || failed(*s.taker); }))
      << s.maker->err() << s.taker->err();
  s.maker->kill();
  s.taker->kill();
  proxy.set_dropped_method(std::nullopt);
  const bool maker_holds = failed(*s.maker);
  const RegtestWallet& holder = maker_holds ? maker : taker;
  const RegtestWallet& learner = maker_holds ? taker : maker;
  const std::string sid = session_of(s.maker->err());
  ASSERT_EQ(sid.size(), 64u) << s.maker->err();
  ASSERT_EQ(miner.setups().size(), 2u);
  const uint64_t learner_in = unit_put_in(*node, learner, miner.setups());
  ASSERT_GT(learner_in, 0u);

  ASSERT_NO_FATAL_FAILURE(lose_record_and_sidecar(learner, sid));
  expect_status_alarm(learner, sid);

  // `watch` alone rebuilds the swap, guards its escrow and fires the refund once it is due.
  std::string logs;
  CliResult w;
  for (int round = 0; round < 40; ++round) {
    w = learner.run("watch", {"--once"});
    logs += w.err;
    EXPECT_EQ(w.status, 0) << w.err;
    if (w.err.find("pre-armed refund CONFIRMED") != std::string::npos) break;
    node->mine(10);
  }
  show("watch", logs);
  EXPECT_NE(logs.find(sid + ": ALARM — swap known only from its possession record"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("  guarding " + sid + " escrow "), std::string::npos) << logs;
  EXPECT_NE(logs.find(sid + ": dead-device refund FIRED"), std::string::npos) << logs;
  ASSERT_NE(logs.find(sid + ": pre-armed refund CONFIRMED — escrow reclaimed"), std::string::npos)
      << logs;
  const auto registered = txids_after(logs, sid + ": settlement output ");
  ASSERT_EQ(registered.size(), 1u) << logs;
  EXPECT_TRUE(node->confirmations(registered[0]));

  const std::string status = learner.run("status").out;
  EXPECT_NE(status.find(sid + "  Refunded"), std::string::npos) << status;
  // The refund's coin is listed as what it is: our unit's value come back.
  const auto home = coins_of(status, {"Refund/Unspent"});
  ASSERT_EQ(home.size(), 1u) << status;
  EXPECT_EQ(home[0].second.substr(0, 64), registered[0]);
  EXPECT_LT(home[0].first, learner_in);
  EXPECT_GE(home[0].first, learner_in - 10'000);
  std::cerr << "[ value ] learner in " << learner_in << " back " << home[0].first << " (refund)\n";

  // The secret holder, whose completion never went out, refunds too.
  std::string holder_logs;
  for (int round = 0; round < 40; ++round) {
    const CliResult r = holder.run("recover");
    holder_logs += r.err;
    if (holder.run("status").out.find(sid + "  Refunded") != std::string::npos) break;
    node->mine(10);
  }
  show("holder", holder_logs);
  const std::string holder_status = holder.run("status").out;
  EXPECT_NE(holder_status.find(sid + "  Refunded"), std::string::npos) << holder_logs;
  const auto holder_home = coins_of(holder_status, {"Refund/Unspent"});
  ASSERT_EQ(holder_home.size(), 1u) << holder_status;
  std::cerr << "[ value ] holder back " << holder_home[0].first << " (refund)\n";
}

// A damaged possession record of a swap without a record leaves that swap unguarded: every command
// that runs swaps names it at start-up, and the ones that end (`recover`, `watch`) fail, so a
// script or a user never reads success while an escrow may be exposed.
TEST(RegtestLostPossession, ADamagedPossessionRecordIsNeverASuccess) {
  QV_REGTEST_NODE_OR_SKIP(node);
  const std::string sid(64, 'a');
  const struct {
    const char* name;
    std::string bytes;
  } damages[] = {{"garbage", std::string(180, '\x5a')}, {"empty", ""}, {"one byte", "\x01"}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    RegtestWallet w(*node, "damaged");
    const std::string file = (w.data_dir() / (sid + ".possession")).string();
    {
      std::ofstream out(file, std::ios::binary);
      out << d.bytes;
    }
    const std::string alarm = sid + ": ALARM — possession record " + file +
                              " has no swap record and cannot be used (";
    const std::string end = "swap(s) known only from their possession record could not be "
                            "rebuilt — their escrows are not guarded";

    const CliResult r = w.run("recover");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(alarm), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: recover: 1 " + end), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("recovery scan driven"), std::string::npos) << r.err;

    const CliResult dry = w.run("recover", {"--dry-run"});
    EXPECT_EQ(dry.status, 2) << dry.err;
    EXPECT_NE(dry.err.find(alarm), std::string::npos) << dry.err;

    const CliResult watch = w.run("watch", {"--once"});
    EXPECT_EQ(watch.status, 2) << watch.err;
    EXPECT_NE(watch.err.find(alarm), std::string::npos) << watch.err;
    EXPECT_NE(watch.err.find("error: watch: 1 " + end), std::string::npos) << watch.err;

    // `swap` says so before it looks at its own arguments (none here, so it then stops).
    const CliResult swap = w.run("swap");
    EXPECT_NE(swap.err.find(alarm), std::string::npos) << swap.err;
    EXPECT_NE(swap.err.find("ALARM: swap: 1 " + end), std::string::npos) << swap.err;

    auto serve = w.start("serve", {"--port", "0"});
    EXPECT_NE(serve->wait_err("ALARM: serve: 1 " + end), std::string::npos);
    EXPECT_NE(serve->err().find(alarm), std::string::npos) << serve->err();
    serve->kill();

    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::lost_possession_test
