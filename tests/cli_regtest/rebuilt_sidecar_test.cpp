// A swap whose completions reached only the mempool, on a real regtest node: both swap processes
// stop there, a reorganisation takes both Setups out, and the secret learner double-spends the
// unit under its own Setup (so the holder's completion, which sweeps the learner's escrow, can
// never come back) and sends the holder's Setup again with its own claim hanging on it. The
// holder's record file may be gone (its sidecar kept): a record rebuilt from the sidecar cannot
// show that the learner cannot complete, so it acts as one that knows the pre-signatures were
// exchanged. Our Setup must not confirm under their claim: the holder's unit is spent back.
// Once our Setup and their claim are in a block while the holder was away, the unit is lost:
// each command that finds it says so and fails, and the record ends Lost, never "resolved".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "chain_moves.h"
#include "regtest_wallets.h"
#include "support/test_env.h"

namespace quorvane::cli_regtest::rebuilt_sidecar_test {
namespace {

// A swap between two onboarded wallets whose both completions went out and stayed in the mempool
// while both swap processes were stopped.
struct MempoolCompletions {
  std::unique_ptr<RegtestWallet> maker, taker;
  const RegtestWallet* holder = nullptr;   // the secret holder (its completion went first)
  const RegtestWallet* learner = nullptr;  // the secret learner
  std::string sid;
  std::string holder_setup, learner_setup;  // txids
  std::string holder_completion;            // sweeps the learner's escrow
  std::string claim;                        // the learner's completion: sweeps the holder's escrow
  std::string holder_unit, learner_unit;    // outpoints the Setups spend
  std::string holder_setup_raw, claim_raw;
  uint64_t holder_in = 0;  // sats of the holder's unit
  std::string logs;
};

void completions_in_mempool(testing::RegtestNode& node, MempoolCompletions& m) {
  m.maker = std::make_unique<RegtestWallet>(node, "maker");
  m.taker = std::make_unique<RegtestWallet>(node, "taker");
  m.maker->fund_and_onboard(node);
  m.taker->fund_and_onboard(node);
  TicketSwap t = start_ticket_swap(*m.maker, *m.taker);
  // Blocks until both escrows are in; from then on only empty blocks, which take no completion:
  // the learner claims from the mempool, past its claim hold.
  SwapMiner miner(node, 1);
  miner.hold = [&] { return miner.escrows_in(); };
  ASSERT_TRUE(miner.run({t.maker.get(), t.taker.get()}, [&] { return miner.escrows_in(); }))
      << t.maker->err() << t.taker->err();
  // Both escrows spent in the mempool (a send the node took without answering in time leaves no
  // line in its wallet's log).
  const auto both_out = [&] {
    return std::ranges::all_of(miner.setups(), [&](const auto& setup) {
      return !escrow_spender_in_mempool(node, setup).empty();
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!both_out() && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 4 && !both_out(); ++i) {
      t.maker->pump(125);
      t.taker->pump(125);
    }
    if (!both_out()) node.mine_empty(1);
  }
  t.maker->kill();
  t.taker->kill();
  m.sid = session_of(t.maker->err());
  ASSERT_EQ(m.sid.size(), 64u) << t.maker->err();
  const bool maker_holds = !std::filesystem::exists(m.maker->data_dir() / (m.sid + ".possession"));
  CliSession& h = maker_holds ? *t.maker : *t.taker;
  CliSession& l = maker_holds ? *t.taker : *t.maker;
  m.logs = "holder:\n" + h.err() + "learner:\n" + l.err();
  ASSERT_TRUE(both_out()) << m.logs;
  m.holder = maker_holds ? m.maker.get() : m.taker.get();
  m.learner = maker_holds ? m.taker.get() : m.maker.get();
  const auto hs = txids_after(h.err(), "setup broadcast: ");
  const auto ls = txids_after(l.err(), "setup broadcast: ");
  ASSERT_EQ(hs.size(), 1u) << m.logs;
  ASSERT_EQ(ls.size(), 1u) << m.logs;
  m.holder_setup = hs[0];
  m.learner_setup = ls[0];
  m.holder_completion = completion_of(node, "holder", h.err(), m.learner_setup);
  m.claim = completion_of(node, "learner", l.err(), m.holder_setup);
  ASSERT_TRUE(node.in_mempool(m.holder_completion)) << m.logs;
  ASSERT_TRUE(node.in_mempool(m.claim)) << m.logs;
  ASSERT_TRUE(std::filesystem::exists(m.learner->data_dir() / (m.sid + ".possession")));
  m.holder_unit = first_input(node, m.holder_setup);
  m.learner_unit = first_input(node, m.learner_setup);
  m.holder_setup_raw = raw_of(node, m.holder_setup);
  m.claim_raw = raw_of(node, m.claim);
  for (const auto& [sats, op] :
       coins_of(m.holder->run("status").out, {"PreEncumbrance/Leased", "PreEncumbrance/Spent"}))
    if (op == m.holder_unit) m.holder_in = sats;
  ASSERT_GT(m.holder_in, 0u);
}

// A reorganisation below both Setups (the node forgets its mempool); the learner spends its own
// unit elsewhere, in a block, so that its Setup, and the holder's completion with it, can never
// come back; then it sends the holder's Setup again with its claim hanging on it.
void learner_double_spends(testing::RegtestNode& node, const MempoolCompletions& m) {
  reorganise_from(node, std::min(block_height_of(node, m.holder_setup),
                                 block_height_of(node, m.learner_setup)));
  spend_unit_elsewhere(node, *m.learner, m.learner_unit);
  if (::testing::Test::HasFatalFailure()) return;
  node.mine(1);
  node.rpc("sendrawtransaction", {m.holder_setup_raw});
  node.rpc("sendrawtransaction", {m.claim_raw});
  ASSERT_TRUE(node.in_mempool(m.holder_setup));
  ASSERT_TRUE(node.in_mempool(m.claim));
  ASSERT_FALSE(on_node(node, m.holder_completion));
  ASSERT_FALSE(on_node(node, m.learner_setup));
}

enum class Record { Kept, Rebuilt };

class RegtestMempoolCompletions : public ::testing::TestWithParam<Record> {};

std::string name_of(const ::testing::TestParamInfo<Record>& info) {
  return info.param == Record::Kept ? "RecordKept" : "RebuiltFromSidecar";
}

// Our Setup and their claim wait in the mempool; ours can never complete. The holder's first
// `recover` spends its unit back, replacing both, whether its record was kept or rebuilt from its
// sidecar; `status` never calls the swap Blocked before a block holds their claim.
TEST_P(RegtestMempoolCompletions, OurUnitComesBackWhileTheirClaimWaitsOnOurSetup) {
  QV_REGTEST_NODE_OR_SKIP(node);
  MempoolCompletions m;
  completions_in_mempool(*node, m);
  if (HasFatalFailure()) return;
  learner_double_spends(*node, m);
  if (HasFatalFailure()) return;
  const bool rebuilt = GetParam() == Record::Rebuilt;
  if (rebuilt) {
    ASSERT_TRUE(std::filesystem::remove(m.holder->data_dir() / (m.sid + ".swap")));
  }

  std::string logs = m.logs;
  const std::string before = m.holder->run("status").out;
  logs += "[holder status]\n" + before;
  EXPECT_EQ(before.find(m.sid + "  Blocked"), std::string::npos) << before;
  if (const size_t at = before.find("  " + m.sid); at != std::string::npos)
    std::cerr << "[ status ] " << before.substr(at + 2, before.find('\n', at) - at - 2) << "\n";

  const CliResult r = m.holder->run("recover");
  logs += "[holder recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  if (rebuilt) {
    // Said as the chain shows it: only our Setup, in the mempool.
    EXPECT_NE(r.err.find("(no readable record); its Setup is in the node's mempool (its escrow is "
                         "not confirmed) — record rebuilt from the sidecar"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(r.err.find("re-submitted the persisted Setup"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("our unit " + m.holder_unit + " spent back to this wallet"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(node->in_mempool(m.holder_setup)) << logs;
  EXPECT_FALSE(node->in_mempool(m.claim)) << logs;

  node->mine(1);
  EXPECT_FALSE(on_node(*node, m.holder_setup)) << logs;
  EXPECT_FALSE(on_node(*node, m.claim)) << logs;
  const std::string status = m.holder->run("status").out;
  uint64_t back = 0;
  for (const auto& [sats, op] : coins_of(status, {"Reserve/PendingConfirm", "Reserve/Unspent"})) {
    if (sats < m.holder_in - 30'000) continue;  // the swap's fee reserve, not the unit
    EXPECT_TRUE(on_node(*node, op.substr(0, 64))) << op << "\n" << status;
    back = std::max(back, sats);
  }
  EXPECT_GT(back, m.holder_in - 30'000) << status << logs;
  EXPECT_LT(back, m.holder_in) << status;
  // The ledger against the node: the unit spent, the coin that came back unspent at its value.
  EXPECT_EQ(coin_state(status, m.holder_unit), "PreEncumbrance/Spent") << status;
  const auto unit_out =
      node->rpc("gettxout", {m.holder_unit.substr(0, 64), std::stoul(m.holder_unit.substr(65))});
  EXPECT_TRUE(unit_out.is_null()) << unit_out.dump();
  for (const auto& [sats, op] : coins_of(status, {"Reserve/Unspent", "Reserve/PendingConfirm"})) {
    if (sats != back) continue;
    const auto out = node->rpc("gettxout", {op.substr(0, 64), std::stoul(op.substr(65))});
    ASSERT_FALSE(out.is_null()) << op;
    EXPECT_EQ(std::llround(out.at("value").get<double>() * 1e8), static_cast<long long>(back));
  }
  std::cerr << "[ value ] holder (" << name_of({GetParam(), 0}) << ") in " << m.holder_in
            << " back " << back << "; recover exit " << r.status << "\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

size_t count_in(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The holder was away: a block took our Setup and their claim. Nothing of the swap can come back
// (their Setup's input is spent in a block). Whichever command finds it says so once and fails
// (serve says it and shows the swap Lost); `status` says Lost, never Funding; no command calls
// the swap resolved or a completion won.
TEST_P(RegtestMempoolCompletions, OurUnitTakenByTheirClaimEndsLostInEachCommand) {
  QV_REGTEST_NODE_OR_SKIP(node);
  MempoolCompletions m;
  completions_in_mempool(*node, m);
  if (HasFatalFailure()) return;
  learner_double_spends(*node, m);
  if (HasFatalFailure()) return;
  node->mine(1);
  ASSERT_GT(node->confirmations(m.claim).value_or(0), 0u);
  const bool rebuilt = GetParam() == Record::Rebuilt;
  if (rebuilt) {
    ASSERT_TRUE(std::filesystem::remove(m.holder->data_dir() / (m.sid + ".swap")));
  }

  std::string logs = m.logs;
  const std::filesystem::path dir = m.holder->data_dir();
  const testing::TempDir copy;
  std::filesystem::copy(dir, copy.path() / "data", std::filesystem::copy_options::recursive);
  const std::string alarm = m.sid + ": ALARM — SWAP LOST: our escrow ";
  std::string exits;
  for (const std::string command : {"recover", "watch", "serve"}) {
    std::filesystem::remove_all(dir);
    std::filesystem::copy(copy.path() / "data", dir, std::filesystem::copy_options::recursive);
    CliResult r;
    if (command == "serve") {
      auto serve = m.holder->start("serve", {"--port", "0", "--poll-secs", "1"});
      serve->wait_err(alarm, 0, std::chrono::seconds(60));
      serve->wait_err("serving http://127.0.0.1:", 0, std::chrono::seconds(30));
      serve->kill();
      r = serve->finish();
    } else {
      r = command == "watch" ? m.holder->run("watch", {"--once"}) : m.holder->run("recover");
      EXPECT_NE(r.status, 0) << command << "\n" << r.err;
      exits += command + " " + std::to_string(r.status) + ", ";
    }
    logs += "[holder " + command + "]\n" + r.err;
    EXPECT_EQ(count_in(r.err, alarm), 1u) << command << "\n" << r.err;
    const size_t at = r.err.find(alarm);
    const std::string line =
        at == std::string::npos ? std::string() : r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(m.claim), std::string::npos) << line;
    EXPECT_NE(line.find(m.holder_unit + " (" + std::to_string(m.holder_in) + " sats) is lost"),
              std::string::npos)
        << line;
    EXPECT_EQ(r.err.find("swap resolved"), std::string::npos) << command << "\n" << r.err;
    EXPECT_EQ(r.err.find("never fought"), std::string::npos) << command << "\n" << r.err;
    const std::string status = m.holder->run("status").out;
    EXPECT_NE(status.find(m.sid + "  Lost ("), std::string::npos) << command << "\n" << status;
    EXPECT_EQ(status.find(m.sid + "  Funding"), std::string::npos) << status;
    // Said once: a later pass finds the swap ended and says nothing of it resolving.
    const CliResult again = m.holder->run("recover");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("ALARM — SWAP LOST"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("swap resolved"), std::string::npos) << again.err;
    const std::string after = m.holder->run("status").out;
    EXPECT_NE(after.find(m.sid + "  Lost ("), std::string::npos) << after;
    // The ledger against the node: the unit spent (our Setup took it), no coin of the swap held.
    EXPECT_EQ(coin_state(after, m.holder_unit), "PreEncumbrance/Spent") << after;
    EXPECT_TRUE(coins_of(after, {"Swapped/Unspent"}).empty()) << after;
  }
  EXPECT_TRUE(
      node->rpc("gettxout", {m.holder_unit.substr(0, 64), std::stoul(m.holder_unit.substr(65))})
          .is_null());
  std::cerr << "[ exit ] " << name_of({GetParam(), 0}) << ": " << exits << "\n";
  std::cerr << "[ value ] holder in " << m.holder_in << " back 0; the learner kept its unit and "
            << "took ours\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

INSTANTIATE_TEST_SUITE_P(, RegtestMempoolCompletions,
                         ::testing::Values(Record::Kept, Record::Rebuilt), name_of);

}  // namespace
}  // namespace quorvane::cli_regtest::rebuilt_sidecar_test
