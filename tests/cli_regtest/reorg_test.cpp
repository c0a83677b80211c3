// Whole swaps on a real regtest node, then reorganisations that take the swap's transactions back
// out of the chain: the node's blocks from some height on are invalidated, the node restarts
// without its mempool (nobody relays them again) and a longer branch of empty blocks is mined.
// The wallets must see what the chain shows now, not what it once showed:
// - completions buried past the settled-exit depth and then taken out are sent again, and the
//   swap ends as it did (watch raises an alarm naming `recover` meanwhile);
// - when the Setups are taken out too below a finished swap, the partner can complete on our
//   escrow: our Setup never waits for theirs, in the mempool or out, whoever sent it and whatever
//   hangs on it: our unit is spent back at once, outbidding any child up to the unit, and no Setup
//   of either side goes out; a completion goes out only once its sender's own escrow is back;
// - when the counterparty's Setup can never return (its unit was spent elsewhere, in a block or
//   only in the mempool, or its ancestry is gone) or its escrow was refunded, our unit is spent
//   back to us, replacing our own Setup and the partner's completion hanging under it, so that
//   our escrow cannot come back alone, whatever the partner sends again; our escrow swept while
//   theirs can never return ends the swap as lost;
// - running swap loops send their Setups again after a reorganisation before the hand-off, and
//   end once their swap unwound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "encoding/hex.h"
#include "chain_moves.h"
#include "regtest_wallets.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "tx/spend.h"
#include "tx/transaction.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/runtime.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest::reorg_test {
namespace {

using wallet::recovery_driver::kSettledExitDepth;

// `recover` on both wallets, a block, again, until `done` holds; the logs gathered.
bool recover_until(testing::RegtestNode& node, const SettledSwap& s,
                   const std::function<bool()>& done, std::string& logs, int rounds = 12) {
  for (int round = 0; round < rounds; ++round) {
    for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
      const CliResult r = w->run("recover");
      EXPECT_EQ(r.status, 0) << r.err;
      logs += (w == s.maker.get() ? "[maker recover]\n" : "[taker recover]\n") + r.err;
    }
    if (done()) return true;
    node.mine(1);
  }
  return done();
}

bool completed(const RegtestWallet& w, const std::string& sid) {
  return w.run("status").out.find(sid + "  Completed") != std::string::npos;
}

// Both completions confirmed, each wallet's record Completed and its swapped coin home.
void expect_completed(testing::RegtestNode& node, const SettledSwap& s, const std::string& logs) {
  for (const auto& id : {s.maker_completion, s.taker_completion})
    EXPECT_GT(node.confirmations(id).value_or(0), 0u) << id << "\n" << logs;
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
    const std::string status = w->run("status").out;
    EXPECT_NE(status.find(s.sid + "  Completed"), std::string::npos) << status << logs;
    EXPECT_NE(status.find("Swapped/Unspent"), std::string::npos) << status;
    // Value in (the unit our Setup spent) against value back (the swapped coin).
    const bool maker = w == s.maker.get();
    const uint64_t in = coin_of(status, maker ? s.maker_unit : s.taker_unit).second;
    uint64_t back = 0;
    std::istringstream lines(status);
    for (std::string l; std::getline(lines, l);)
      if (l.find("Swapped/Unspent") != std::string::npos) back = std::stoull(l);
    EXPECT_GT(back, in - 10'000) << status;
    std::cerr << "[ value ] " << (maker ? "maker" : "taker") << " in " << in << " back " << back
              << "\n";
  }
  EXPECT_EQ(logs.find("pre-armed refund broadcast"), std::string::npos) << logs;
}

TEST(RegtestReorg, ABuriedSettledSwapWhoseCompletionsLeaveTheChainIsDrivenBackToItsEnd) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;

  // Buried: each wallet keeps the exit, and then settles the swap with one request at start.
  // Both completions end up at least kSettledExitDepth + 2 deep, whether the swap ended with
  // them one or two blocks deep.
  const uint32_t fork = std::min(block_height_of(*node, s.maker_completion),
                                 block_height_of(*node, s.taker_completion));
  ASSERT_GT(fork, 0u);
  const uint32_t buried = fork + kSettledExitDepth + 1;
  if (node->height() < buried) node->mine(buried - node->height());
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
    const CliResult r = w->run("recover");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(s.sid + ": settled — nothing to drive"), std::string::npos) << r.err;
  }

  // Eight blocks and more deep: both completions leave the chain and the mempool; both escrows
  // are unspent in the best chain.
  ASSERT_GE(node->height() - fork + 1, kSettledExitDepth + 2);
  // Each side's exit: the block of its own completion.
  const uint32_t block_height_of_before = block_height_of(*node, s.taker_completion);
  const uint32_t block_height_of_maker = block_height_of(*node, s.maker_completion);
  reorganise_from(*node, fork);
  for (const auto& id : {s.maker_completion, s.taker_completion})
    ASSERT_FALSE(on_node(*node, id)) << id;

  // Before any pass, `status` says what the chain holds now: our completion is out, so the swap is
  // Completing and the coin it paid us is off the chain; it writes nothing.
  const auto taker_files = wallet_files(s.taker->data_dir());
  const std::string reorganised = s.taker->run("status").out;
  EXPECT_NE(reorganised.find("chain:    read from the node now"), std::string::npos) << reorganised;
  EXPECT_NE(reorganised.find(s.sid + "  Completing"), std::string::npos) << reorganised;
  EXPECT_NE(reorganised.find("the block at height " + std::to_string(block_height_of_before) +
                             " that settled it left the best chain"),
            std::string::npos)
      << reorganised;
  EXPECT_TRUE(coins_of(reorganised, {"Swapped/Unspent"}).empty()) << reorganised;
  EXPECT_EQ(coins_of(reorganised, {"Swapped/OffChain"}).size(), 1u) << reorganised;
  EXPECT_TRUE(changed_files(taker_files, wallet_files(s.taker->data_dir())).empty());

  // watch finds the block that settled the swap gone, says what to do, and guards it again.
  std::string logs = s.logs;
  const CliResult watch = s.maker->run("watch", {"--once"});
  logs += "[maker watch]\n" + watch.err;
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_NE(watch.err.find(s.sid + ": ALARM — the block at height " +
                           std::to_string(block_height_of_maker) +
                           " that settled this swap left the chain (a reorganisation) — the swap "
                           "is open again and `recover` drives it back to its end"),
            std::string::npos)
      << watch.err;
  EXPECT_NE(watch.err.find("guarding " + s.sid), std::string::npos) << watch.err;
  EXPECT_NE(s.maker->run("status").out.find(s.sid + "  Completing"), std::string::npos);

  // The taker's first start after the reorganisation opens the swap again and re-sends its
  // completion; its record says Completing until the chain holds it again.
  const CliResult first = s.taker->run("recover");
  logs += "[taker recover]\n" + first.err;
  ASSERT_EQ(first.status, 0) << first.err;
  const uint32_t exit_height = block_height_of_before;
  EXPECT_NE(first.err.find(s.sid + ": ALARM — the block at height " + std::to_string(exit_height)),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find(s.sid + ": completion (re)broadcast (" + s.taker_completion + ")"),
            std::string::npos)
      << first.err;
  EXPECT_TRUE(node->in_mempool(s.taker_completion));
  // The pass left the coin off the chain before it sent the completion again; `status` finds its
  // transaction back in the mempool.
  const std::string resent = s.taker->run("status").out;
  EXPECT_NE(resent.find(s.sid + "  Completing"), std::string::npos) << resent;
  EXPECT_TRUE(coins_of(resent, {"Swapped/OffChain"}).empty()) << resent;
  EXPECT_EQ(coins_of(resent, {"Swapped/Unspent"}).size(), 1u) << resent;

  ASSERT_TRUE(recover_until(
      *node, s, [&] { return completed(*s.maker, s.sid) && completed(*s.taker, s.sid); }, logs))
      << logs;
  node->mine(1);
  expect_completed(*node, s, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// Below a finished swap both Setups leave the chain and nobody relays them again. The secret is
// out: each side's completion can take the other's escrow whatever happens next, so each side's
// unit is owed as its escrow is. The first side back sends both Setups (the counterparty's first)
// and its completion after them, the other its completion; nothing is spent back, and both end
// Completed as before, each holding the other's coin, the ledger following.
TEST(RegtestReorg, SetupsTakenOutBelowAFinishedSwapGoOutAgainAndTheSwapCompletesAsBefore) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  node->mine(kSettledExitDepth);
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()})
    ASSERT_EQ(w->run("recover").status, 0);

  // Every block from the first Setup on leaves the chain.
  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  reorganise_from(*node, fork);
  const std::vector<std::string> four = {s.maker_setup, s.taker_setup, s.maker_completion,
                                         s.taker_completion};
  for (const auto& id : four) ASSERT_FALSE(on_node(*node, id)) << id;

  std::string logs = s.logs;
  const CliResult t = s.taker->run("recover");
  logs += "[taker recover]\n" + t.err;
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.err.find(s.sid + ": re-submitted the counterparty's Setup (" + s.maker_setup + ")"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find(s.sid + ": re-submitted the persisted Setup (" + s.taker_setup + ")"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find(s.sid + ": completion (re)broadcast (" + s.taker_completion + ")"),
            std::string::npos)
      << t.err;
  const CliResult m = s.maker->run("recover");
  logs += "[maker recover]\n" + m.err;
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.err.find(s.sid + ": completion (re)broadcast (" + s.maker_completion + ")"),
            std::string::npos)
      << m.err;
  EXPECT_EQ(logs.find(" spent back to this wallet (", s.logs.size()), std::string::npos) << logs;
  for (const auto& id : four) EXPECT_TRUE(node->in_mempool(id)) << id << "\n" << logs;

  ASSERT_TRUE(recover_until(
      *node, s, [&] { return completed(*s.maker, s.sid) && completed(*s.taker, s.sid); }, logs))
      << logs;
  node->mine(1);
  expect_completed(*node, s, logs);
  for (const RegtestWallet* w : {s.taker.get(), s.maker.get()}) {
    const std::string status = w->run("status").out;
    const std::string unit = w == s.taker.get() ? s.taker_unit : s.maker_unit;
    EXPECT_EQ(coin_of(status, unit).first, "PreEncumbrance/Spent") << status;
  }
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

TEST(RegtestReorg, ACompletionWaitsUntilItsSendersOwnEscrowIsBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string maker_setup_raw = raw_of(*node, s.maker_setup);

  // Not yet buried: every block from the first Setup on leaves the chain; only the maker's Setup
  // comes back (anyone may relay it) and confirms.
  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  reorganise_from(*node, fork);
  node->rpc("sendrawtransaction", {maker_setup_raw});
  node->mine(1);
  ASSERT_GT(node->confirmations(s.maker_setup).value_or(0), 0u);

  // The taker's completion sweeps the maker's escrow: it must not go out while the taker's own
  // escrow is missing, or the taker takes the maker's coin and leaves its own unit unspent.
  std::string logs = s.logs;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(on_node(*node, s.taker_completion)) << r.err;
  EXPECT_TRUE(node->in_mempool(s.taker_setup)) << r.err;
  EXPECT_EQ(node->rpc("gettxout", {s.maker_setup, 0}).is_null(), false) << "maker's escrow spent";

  ASSERT_TRUE(recover_until(
      *node, s, [&] { return completed(*s.maker, s.sid) && completed(*s.taker, s.sid); }, logs))
      << logs;
  node->mine(1);
  expect_completed(*node, s, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}


// The partner's child on the Pay-to-Anchor output of `parent_raw` (any transaction of the swap),
// paying `fee` sats from the partner's onboarding change, signed, as hex: anyone may spend an
// anchor, so anyone may get a public transaction of the swap mined this way.
std::string anchor_child(const RegtestWallet& partner, const std::string& parent_raw,
                         uint64_t fee) {
  const auto wallet = open_wallet(partner);
  if (!wallet) return {};
  const wallet::ledger::CoinRecord* coin = nullptr;
  for (const auto& c : wallet->engine.ledger().coins())
    if (c.coin_class == wallet::ledger::CoinClass::OnboardingChange &&
        c.state == wallet::ledger::CoinState::Unspent && (!coin || c.value_sats > coin->value_sats))
      coin = &c;
  EXPECT_NE(coin, nullptr);
  if (!coin) return {};
  const wallet::ledger::CoinRecord paying = *coin;
  const auto parent = tx::Transaction::decode(*encoding::from_hex(parent_raw)).value();
  const tx::OutPoint anchor{parent.txid(), tx::kAnchorVout};
  const uint64_t anchor_value = parent.outputs.at(tx::kAnchorVout).value;
  const auto key = wallet->engine.keys().derive_xonly(paying.purpose, paying.key_index).value();
  const auto dest = wallet->engine.issue_deposit_address().value();
  // The shape of the wallet's own bump; the fee is the partner's choice, past the wallet's ceiling.
  auto child = tx::build_cpfp_bump(anchor, anchor_value, paying.outpoint(), paying.value_sats, key,
                                   1, dest.second)
                   .value();
  child.tx.outputs.at(0).value = paying.value_sats + anchor_value - fee;
  const tx::TxOut prevouts[2] = {
      tx::anchor_output(anchor_value),
      tx::TxOut{paying.value_sats, tx::pre_encumbrance_spk(key).value()}};
  const auto hash = tx::key_spend_sighash(child.tx, 1, prevouts).value();
  const auto sig =
      wallet->engine.keys().sign_key_path(paying.purpose, paying.key_index, hash).value();
  return encoding::to_hex(tx::finalize_cpfp_bump(std::move(child.tx), sig).value());
}

TEST(RegtestReorg, WhenTheirSetupCanNeverReturnOurUnitIsSpentBackAndTheSwapEnds) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  ASSERT_GT(put_in, 0u);

  // Every block from the first Setup on leaves the chain; the taker's Setup waits in the mempool
  // again (anyone may relay it), while the maker's unit goes elsewhere, in a block.
  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  reorganise_from(*node, fork);
  spend_unit_elsewhere(*node, *s.maker, s.maker_unit);
  if (HasFatalFailure()) return;
  node->mine(1);
  node->rpc("sendrawtransaction", {taker_setup_raw});
  ASSERT_TRUE(node->in_mempool(s.taker_setup));

  // The taker's escrow must not confirm alone: its unit goes back to it, replacing its Setup.
  std::string logs = s.logs;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(s.sid +
                       ": ALARM — our Setup is out of the chain and the counterparty's "
                       "can never confirm: our unit " +
                       s.taker_unit + " spent back"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(node->in_mempool(s.taker_setup)) << r.err;
  node->mine(1);
  EXPECT_FALSE(on_node(*node, s.taker_setup));

  // Both records end Refunded and say how; the taker's value is back in a reserve coin.
  node->mine(kSettledExitDepth);
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
    const CliResult again = w->run("recover");
    logs += "[recover]\n" + again.err;
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string status = w->run("status").out;
    EXPECT_NE(status.find(s.sid + "  Refunded (its Setup never confirmed: unit "),
              std::string::npos)
        << status << logs;
  }
  const std::string status = s.taker->run("status").out;
  EXPECT_EQ(coin_of(status, s.taker_unit).first, "PreEncumbrance/Spent") << status;
  std::istringstream in(status);
  uint64_t back = 0;
  for (std::string l; std::getline(in, l);)
    if (l.find("Reserve/Unspent") != std::string::npos)
      back = std::max<uint64_t>(back, std::stoull(l));
  EXPECT_GT(back, put_in - 5'000) << status;
  EXPECT_LT(back, put_in);
  std::cerr << "[ value ] taker in " << put_in << " back " << back << "\n";
  EXPECT_EQ(logs.find("completion (re)broadcast", s.logs.size()), std::string::npos) << logs;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// The taker's unit back in a reserve coin, its Setup nowhere on the node once a block is mined;
// the sats in and back are printed.
void expect_unit_back(testing::RegtestNode& node, const SettledSwap& s, uint64_t put_in,
                      const std::string& logs) {
  node.mine(1);
  EXPECT_FALSE(on_node(node, s.taker_setup)) << logs;
  EXPECT_FALSE(on_node(node, s.maker_completion)) << logs;
  const std::string status = s.taker->run("status").out;
  uint64_t back = 0;
  for (const auto& [sats, op] : coins_of(status, {"Reserve/PendingConfirm", "Reserve/Unspent"})) {
    if (sats < put_in - 30'000) continue;  // the swap's fee reserve, not the unit
    EXPECT_TRUE(on_node(node, op.substr(0, 64))) << op << " is listed but not on the node\n"
                                                 << status;
    back = std::max(back, sats);
  }
  EXPECT_GT(back, put_in - 30'000) << status << logs;
  EXPECT_LT(back, put_in) << status;
  std::cerr << "[ value ] taker in " << put_in << " back " << back << "\n";
}

// After a reorganisation from below both Setups the partner spends its own Setup's input elsewhere,
// only in the mempool, and sends our Setup with its own old completion hanging under it: our first
// pass replaces both with the spend-back of our unit, at a fee above the two it evicts.
TEST(RegtestReorg, APartnerThatDoubleSpendsItsInputInTheMempoolLeavesUsOurUnit) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const std::string maker_completion_raw = raw_of(*node, s.maker_completion);
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  ASSERT_GT(put_in, 0u);

  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  reorganise_from(*node, fork);
  spend_unit_elsewhere(*node, *s.maker, s.maker_unit);
  if (HasFatalFailure()) return;
  node->rpc("sendrawtransaction", {taker_setup_raw});
  node->rpc("sendrawtransaction", {maker_completion_raw});
  ASSERT_TRUE(node->in_mempool(s.taker_setup));
  ASSERT_TRUE(node->in_mempool(s.maker_completion));
  const auto evicted = node->rpc("getmempoolentry", {s.taker_setup}).at("fees").at("descendant");

  std::string logs = s.logs;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(s.sid +
                       ": ALARM — our Setup is out of the chain and the counterparty's "
                       "can never confirm: our unit " +
                       s.taker_unit + " spent back"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(node->in_mempool(s.taker_setup)) << r.err;
  EXPECT_FALSE(node->in_mempool(s.maker_completion)) << r.err;
  std::cerr << "[ fee ] evicted " << evicted << " BTC\n";
  expect_unit_back(*node, s, put_in, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// After the reorganisation only the partner's Setup comes back; while we are away it matures and
// the partner refunds it, then sends our Setup with its old completion: our escrow must not come
// back, our first pass spends our unit back.
TEST(RegtestReorg, ThePartnersEscrowRefundedWhileWeWereAwayLeavesUsOurUnit) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string maker_setup_raw = raw_of(*node, s.maker_setup);
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const std::string maker_completion_raw = raw_of(*node, s.maker_completion);
  const std::string maker_refund_raw = refund_raw_of(*s.maker, s.sid);
  ASSERT_FALSE(maker_refund_raw.empty());
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;

  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  reorganise_from(*node, fork);
  node->rpc("sendrawtransaction", {maker_setup_raw});
  node->mine(1);
  ASSERT_GT(node->confirmations(s.maker_setup).value_or(0), 0u);
  // The maker refunds as soon as the node takes it.
  bool refunded = false;
  for (int i = 0; i < 300 && !refunded; ++i) {
    refunded = node->try_rpc("sendrawtransaction", {maker_refund_raw}).has_value();
    node->mine(1);
  }
  ASSERT_TRUE(refunded);
  node->rpc("sendrawtransaction", {taker_setup_raw});
  node->rpc("sendrawtransaction", {maker_completion_raw});
  ASSERT_TRUE(node->in_mempool(s.maker_completion));

  std::string logs = s.logs;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(node->in_mempool(s.taker_setup)) << r.err;
  EXPECT_FALSE(node->in_mempool(s.maker_completion)) << r.err;
  expect_unit_back(*node, s, put_in, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// Two honest wallets: a reorganisation from below the maker's deposit takes its whole ancestry out
// for good (its unit was never spent; its parents are gone). The maker never sends the taker's
// Setup (the taker's escrow must not come back while the maker's cannot); the taker spends its
// unit back.
TEST(RegtestReorg, APartnerWhoseUnitIsGoneForGoodNeverBringsBackOurEscrow) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s, true);
  if (HasFatalFailure()) return;
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  // The block of the maker's deposit: the block of its split's input.
  const std::string split = s.maker_unit.substr(0, 64);
  const std::string deposit = first_input(*node, split).substr(0, 64);
  const uint32_t from = block_height_of(*node, deposit);
  ASSERT_GT(from, block_height_of(*node, s.taker_unit.substr(0, 64)));
  reorganise_from(*node, from);
  ASSERT_FALSE(on_node(*node, split));

  std::string logs = s.logs;
  const CliResult m = s.maker->run("recover");
  logs += "[maker recover]\n" + m.err;
  EXPECT_EQ(m.err.find("re-submitted the counterparty's Setup"), std::string::npos) << m.err;
  EXPECT_FALSE(on_node(*node, s.taker_setup)) << m.err;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(s.sid + ": ALARM — our Setup is out of the chain"), std::string::npos)
      << r.err;
  expect_unit_back(*node, s, put_in, logs);
  // Neither wallet brings the taker's escrow back on later passes.
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) logs += w->run("recover").err;
  node->mine(1);
  EXPECT_FALSE(on_node(*node, s.taker_setup)) << logs;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// Both live swap processes running: the block that confirms the Setups and the three after it
// leave the chain together; the loops send the Setups again as recovery does, and the swap
// completes rather than waiting for its funding deadline.
TEST(RegtestReorg, RunningSwapLoopsSendTheirSetupsAgainAfterAReorganisation) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  bool reorganised = false;
  miner.after_role_block = [&] {
    if (std::exchange(reorganised, true)) return;
    const uint32_t role_block = node->height();
    node->mine(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    reorganise_from(*node, role_block);
  };
  const bool done = miner.run({t.maker.get(), t.taker.get()},
                              [&] { return ended(*t.maker) && ended(*t.taker); });
  if (!done) {
    t.maker->kill();
    t.taker->kill();
  }
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  show("maker", m.err);
  show("taker", k.err);
  ASSERT_TRUE(done) << m.err << k.err;
  EXPECT_TRUE(reorganised);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(k.status, 0) << k.err;
  for (const std::string* err : {&m.err, &k.err})
    EXPECT_NE(err->find("SWAP COMPLETED"), std::string::npos) << *err;
  // A running loop sent a Setup the reorganisation took out again.
  EXPECT_NE((m.err + k.err).find(": re-submitted the "), std::string::npos) << m.err << k.err;
}

// Both completions confirmed, then a reorganisation takes out only the later one (the block that
// holds it and every block above; when both share a block, the other completion is sent again and
// confirms alone). `owner` is the wallet whose completion is out of the chain: its escrow is
// already swept by the other's completion, so its own completion is its only way back.
struct OneCompletionOut {
  const RegtestWallet* owner = nullptr;
  const RegtestWallet* other = nullptr;
  std::string owner_completion, other_completion;  // txids
  std::string owner_unit;                           // outpoint
  uint64_t owner_in = 0;                            // the unit's sats
};

OneCompletionOut leave_one_completion_out(testing::RegtestNode& node, SettledSwap& s) {
  OneCompletionOut o;
  const uint32_t maker_at = block_height_of(node, s.maker_completion);
  const uint32_t taker_at = block_height_of(node, s.taker_completion);
  EXPECT_GT(maker_at, 0u);
  EXPECT_GT(taker_at, 0u);
  const bool maker_left = maker_at > taker_at;
  o.owner = maker_left ? s.maker.get() : s.taker.get();
  o.other = maker_left ? s.taker.get() : s.maker.get();
  o.owner_completion = maker_left ? s.maker_completion : s.taker_completion;
  o.other_completion = maker_left ? s.taker_completion : s.maker_completion;
  o.owner_unit = maker_left ? s.maker_unit : s.taker_unit;
  o.owner_in = coin_of(o.owner->run("status").out, o.owner_unit).second;
  const std::string other_raw = raw_of(node, o.other_completion);
  reorganise_from(node, std::max(maker_at, taker_at));
  if (!on_node(node, o.other_completion)) {
    node.rpc("sendrawtransaction", {other_raw});
    node.mine(1);
  }
  EXPECT_GT(node.confirmations(o.other_completion).value_or(0), 0u);
  EXPECT_FALSE(on_node(node, o.owner_completion));
  return o;
}

// What `owner` holds of the swap now: the swapped coin its completion paid, if any.
uint64_t swapped_back(const RegtestWallet& w) {
  uint64_t back = 0;
  for (const auto& [sats, op] : coins_of(w.run("status").out, {"Swapped/Unspent"}))
    back = std::max(back, sats);
  return back;
}

TEST(RegtestReorg, AWatchSendsItsCompletionAgainWhileTheReorganisationLeftItOut) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (HasFailure()) return;

  // Only the watchtower runs for the owner: it must not stand down while its completion is out of
  // the best chain, but send it again and stay until the chain holds it.
  std::string logs = s.logs;
  auto watch = o.owner->start("watch", {"--poll-secs", "1"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended(*watch) && std::chrono::steady_clock::now() < deadline) {
    watch->pump(1000);
    node->mine(1);
  }
  if (!ended(*watch)) watch->kill();
  const CliResult w = watch->finish();
  logs += "[owner watch]\n" + w.err;
  EXPECT_EQ(w.status, 0) << logs;
  EXPECT_NE(w.err.find("completion (re)broadcast (" + o.owner_completion + ")"), std::string::npos)
      << logs;
  EXPECT_GT(node->confirmations(o.owner_completion).value_or(0), 0u) << logs;
  EXPECT_NE(w.err.find("watchtower standing down"), std::string::npos) << logs;

  // The other side's watch finds its escrow swept by the owner's completion: no refund of its own
  // fires, and both records say Completed.
  node->mine(300);
  const CliResult other = o.other->run("watch", {"--once"});
  logs += "[other watch]\n" + other.err;
  EXPECT_EQ(other.status, 0) << logs;
  EXPECT_EQ(other.err.find("refund FIRED"), std::string::npos) << logs;
  for (const RegtestWallet* x : {o.owner, o.other})
    EXPECT_TRUE(completed(*x, s.sid)) << x->run("status").out << logs;
  const uint64_t back = swapped_back(*o.owner);
  EXPECT_GT(back, o.owner_in - 10'000) << logs;
  std::cerr << "[ value ] owner in " << o.owner_in << " back " << back << "\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

size_t count_in(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The owner stays away; the other side refunds its own escrow at maturity (the test sends its
// pre-armed refund, as the other side may) and keeps both coins. The refund's txid, confirmed.
std::string their_refund_at_maturity(testing::RegtestNode& node, const SettledSwap& s,
                                     const OneCompletionOut& o) {
  std::string refund;
  const std::string refund_raw = refund_raw_of(*o.other, s.sid);
  EXPECT_FALSE(refund_raw.empty());
  if (refund_raw.empty()) return {};
  for (int round = 0; round < 40 && refund.empty(); ++round) {
    node.mine(10);
    // Refused until the refund's relative timelock has matured.
    if (auto sent = node.try_rpc("sendrawtransaction", {refund_raw}))
      refund = sent->get<std::string>();
  }
  EXPECT_FALSE(refund.empty());
  if (refund.empty()) return {};
  node.mine(1);
  EXPECT_GT(node.confirmations(refund).value_or(0), 0u);
  return refund;
}

TEST(RegtestReorg, ACompletionLeftOutUntilTheirRefundConfirmedEndsTheSwapAsLostInEachCommand) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (HasFailure()) return;

  std::string logs = s.logs;
  const std::string refund = their_refund_at_maturity(*node, s, o);
  ASSERT_FALSE(refund.empty()) << logs;
  // That refund is sent here by hand, as that side (or whoever holds its bytes) may, while its
  // wallet keeps its swap Completed at a kept exit: no pass of that wallet reads its own escrow
  // again, so no command of it registers the refund's coin.
  (o.other == s.maker.get() ? *s.maker : *s.taker)
      .ledger_may_disagree(
          "its own refund was sent by hand while its swap stayed Completed at a kept exit");

  // Nothing of the owner's swap can come back: each command says so once, names what was lost
  // and fails; the record ends so, and a later pass settles it without registering any coin.
  const std::filesystem::path dir = o.owner->data_dir();
  const testing::TempDir copy;
  std::filesystem::copy(dir, copy.path() / "data", std::filesystem::copy_options::recursive);
  const std::string alarm = s.sid + ": ALARM — SWAP LOST: our escrow ";
  for (const std::string command : {"watch", "recover"}) {
    std::filesystem::remove_all(dir);
    std::filesystem::copy(copy.path() / "data", dir, std::filesystem::copy_options::recursive);
    const CliResult r = command == "watch" ? o.owner->run("watch", {"--once"})
                                           : o.owner->run("recover");
    logs += "[owner " + command + "]\n" + r.err;
    EXPECT_NE(r.status, 0) << command << "\n" << r.err;
    EXPECT_EQ(count_in(r.err, alarm), 1u) << command << "\n" << r.err;
    const size_t at = r.err.find(alarm);
    const std::string line = r.err.substr(at == std::string::npos ? 0 : at,
                                          r.err.find('\n', at == std::string::npos ? 0 : at));
    EXPECT_NE(line.find(o.other_completion), std::string::npos) << line;
    EXPECT_NE(line.find(refund), std::string::npos) << line;
    EXPECT_NE(line.find(o.owner_unit + " (" + std::to_string(o.owner_in) + " sats) is lost"),
              std::string::npos)
        << line;
    EXPECT_FALSE(on_node(*node, o.owner_completion)) << r.err;
    const std::string status = o.owner->run("status").out;
    EXPECT_NE(status.find(s.sid + "  Lost ("), std::string::npos) << status;
    const CliResult again = o.owner->run("recover");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("ALARM — SWAP LOST"), std::string::npos) << again.err;
  }
  std::cerr << "[ value ] owner in " << o.owner_in << " back 0; the other side kept both\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

TEST(RegtestReorg, OurCompletionRefusedAtTheFloorAfterTheirsTookOurEscrowGoesThroughTheReserve) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (HasFailure()) return;
  std::string why;
  ASSERT_TRUE(node->restart({"-minrelaytxfee=0.0005"}, &why)) << why;

  // The node refuses the owner's completion for its fee; its escrow is already gone, so the
  // completion is pushed through the reserve, with an ALARM that says what is at stake.
  std::string logs = s.logs;
  const CliResult r = o.owner->run("recover");
  logs += "[owner recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(s.sid + ": ALARM — the node refused our completion " + o.owner_completion),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("this completion is our only way to the swap's value"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(s.sid + ": completion CPFP executed: Submitted"), std::string::npos)
      << r.err;
  EXPECT_TRUE(node->in_mempool(o.owner_completion)) << r.err;
  EXPECT_FALSE(completed(*o.owner, s.sid)) << o.owner->run("status").out;
  const auto children = txids_after(r.err, "child_txid: ");
  ASSERT_EQ(children.size(), 1u) << r.err;

  node->mine(1);
  ASSERT_GT(node->confirmations(o.owner_completion).value_or(0), 0u) << logs;
  const CliResult again = o.owner->run("recover");
  logs += "[owner recover]\n" + again.err;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(completed(*o.owner, s.sid)) << o.owner->run("status").out << logs;
  const auto child = node->rpc("getrawtransaction", {children[0], true});
  std::cerr << "[ value ] owner in " << o.owner_in << " back " << swapped_back(*o.owner)
            << "; CPFP child " << child["vsize"] << " vB\n";
  EXPECT_GT(swapped_back(*o.owner), o.owner_in - 10'000) << logs;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}


// ---- Once the partner can complete on our escrow --------------------------------------------

// Where the two Setups stand once a reorganisation took both out below a finished swap, as the
// partner arranges it (anyone may send them again, and hang a child on either's anchor).
enum class SetupsShown {
  BothWaitWithAChildOnOurs,  // both back in the mempool, an 8,000-sat child on ours
  OursWithAChildTheirsOut,   // ours back with the child, theirs held back
  BothOut,                   // neither sent again
};

class RegtestPresignedSetup : public ::testing::TestWithParam<SetupsShown> {};

// Once the secret is out, the partner's completion can sweep our escrow the moment ours confirms,
// and ours can sweep theirs whatever we do: both units are owed. Whatever the partner arranges of
// the two Setups (both back with a child on ours, only ours with the child, neither), while theirs
// can still confirm ours goes out beside it (theirs first when it is out) with our completion after
// them, and where a child pays for ours, theirs is pushed to stand beside it: nothing is spent
// back, by `watch` or `recover`, and the swap completes as before.
TEST_P(RegtestPresignedSetup, OnceTheSecretIsOutOurSetupGoesOutBesideTheirs) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string maker_setup_raw = raw_of(*node, s.maker_setup);
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);

  reorganise_below_setups(*node, s);
  std::string child;
  if (GetParam() == SetupsShown::BothWaitWithAChildOnOurs)
    node->rpc("sendrawtransaction", {maker_setup_raw});
  if (GetParam() != SetupsShown::BothOut) {
    node->rpc("sendrawtransaction", {taker_setup_raw});
    const std::string child_raw = anchor_child(*s.maker, taker_setup_raw, 8'000);
    ASSERT_FALSE(child_raw.empty());
    child = node->rpc("sendrawtransaction", {child_raw}).get<std::string>();
    ASSERT_TRUE(node->in_mempool(s.taker_setup));
  }

  // A running `watch` (a few passes, no block), or `recover`.
  std::string logs = s.logs;
  const std::string ours_out =
      s.sid + ": completion (re)broadcast (" + s.taker_completion + ")";
  CliResult r;
  if (GetParam() == SetupsShown::BothWaitWithAChildOnOurs) {
    auto watch = s.taker->start("watch", {"--poll-secs", "1"});
    EXPECT_NE(watch->wait_err(ours_out, 0, std::chrono::seconds(60)), std::string::npos)
        << watch->err();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) watch->pump(200);
    watch->kill();
    r = watch->finish();
    logs += "[taker watch]\n" + r.err;
  } else {
    r = s.taker->run("recover");
    logs += "[taker recover]\n" + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(s.sid + ": re-submitted the counterparty's Setup (" + s.maker_setup + ")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(ours_out), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find(" spent back to this wallet ("), std::string::npos) << r.err;
  for (const auto& id : {s.maker_setup, s.taker_setup})
    EXPECT_TRUE(node->in_mempool(id)) << id << "\n" << r.err;
  if (!child.empty()) {
    EXPECT_TRUE(node->in_mempool(child)) << r.err;
    // The child pays for ours: theirs must stand beside it, pushed by a child of ours on its
    // anchor, which evicts our completion until their Setup is mined.
    EXPECT_NE(r.err.find(s.sid + ": their Setup's CPFP executed: Submitted"), std::string::npos)
        << r.err;
    EXPECT_FALSE(node->in_mempool(s.taker_completion)) << r.err;
  } else {
    EXPECT_TRUE(node->in_mempool(s.taker_completion)) << r.err;
  }

  ASSERT_TRUE(recover_until(
      *node, s, [&] { return completed(*s.maker, s.sid) && completed(*s.taker, s.sid); }, logs))
      << logs;
  node->mine(1);
  expect_completed(*node, s, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

INSTANTIATE_TEST_SUITE_P(, RegtestPresignedSetup,
                         ::testing::Values(SetupsShown::BothWaitWithAChildOnOurs,
                                           SetupsShown::OursWithAChildTheirsOut,
                                           SetupsShown::BothOut),
                         [](const auto& info) {
                           switch (info.param) {
                             case SetupsShown::BothWaitWithAChildOnOurs:
                               return "BothWaitWithAChildOnOurs";
                             case SetupsShown::OursWithAChildTheirsOut:
                               return "OursWithAChildTheirsOut";
                             case SetupsShown::BothOut: return "BothOut";
                           }
                           return "";
                         });

// The fee a transaction the node holds pays, in sats.
uint64_t fee_of(testing::RegtestNode& node, const std::string& txid) {
  const auto entry = node.rpc("getmempoolentry", {txid});
  return static_cast<uint64_t>(std::llround(entry.at("fees").at("base").get<double>() * 1e8));
}

// The spend-back the log names last: its txid.
std::string last_spend_back(const std::string& log, const std::string& sid) {
  const std::string head = sid + ": ALARM — ";
  std::string found;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t back = log.find(" spent back to this wallet (", at);
    if (back == std::string::npos || log.find('\n', at) < back) continue;
    found = log.substr(back + 28, 64);
  }
  return found;
}

// The line of a command that leaves our unit contested: a loop must keep answering.
bool says_contested(const std::string& log) {
  return log.find("have their unit in a contest") != std::string::npos &&
         log.find("keep `watch` (or `serve`) running until the spend-back is " +
                  std::to_string(kSettledExitDepth) + " blocks deep") != std::string::npos;
}

// The partner double-spends its own input and sends our Setup with a child on its anchor as a
// package over our spend-back, round after round, with ever larger children: each pass outbids
// the package, up to the unit less dust, so no child pays the partner; every spend-back the node
// took is the one coin the ledger counts. Each `recover` says that one pass cannot answer the next
// bid, until the spend-back is deep; the end says what came back in sats.
TEST(RegtestReorg, TheSpendBackOutbidsAnyChildUpToTheUnitAndTheLedgerCountsTheLastOne) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  ASSERT_GT(put_in, 0u);
  reorganise_below_setups(*node, s);
  spend_unit_elsewhere(*node, *s.maker, s.maker_unit);
  if (HasFatalFailure()) return;
  node->rpc("sendrawtransaction", {taker_setup_raw});

  std::string logs = s.logs;
  const auto recover = [&] {
    const CliResult r = s.taker->run("recover");
    logs += "[taker recover]\n" + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  };
  const std::string first_pass = recover();
  std::string spend_back = last_spend_back(first_pass, s.sid);
  ASSERT_EQ(spend_back.size(), 64u) << logs;
  EXPECT_TRUE(says_contested(first_pass)) << first_pass;
  ASSERT_TRUE(node->in_mempool(spend_back));
  std::cerr << "[ fee ] first spend-back pays " << fee_of(*node, spend_back) << "\n";

  // What the partner spent in the end: its own input's double-spend (each child was evicted).
  const uint64_t partner_paid = 5'000;
  // Each round's package must beat the spend-back's fee and its feerate (a spend-back is small),
  // so the children grow fast: 10, 30 and 90 % of the unit.
  for (const uint64_t percent : {10, 30, 90}) {
    const uint64_t offered = put_in * percent / 100;
    const std::string child_raw = anchor_child(*s.maker, taker_setup_raw, offered);
    ASSERT_FALSE(child_raw.empty());
    const auto package = node->try_rpc(
        "submitpackage", {nlohmann::json::array({taker_setup_raw, child_raw})});
    ASSERT_TRUE(package.has_value()) << package.error().message;
    ASSERT_EQ(package->at("package_msg"), "success") << package->dump();
    ASSERT_TRUE(node->in_mempool(s.taker_setup)) << percent << " %";
    ASSERT_FALSE(node->in_mempool(spend_back)) << percent << " %";

    // The next pass replaces the package: its spend-back pays more than the child offered.
    const std::string err = recover();
    const std::string next = last_spend_back(err, s.sid);
    ASSERT_EQ(next.size(), 64u) << err;
    EXPECT_TRUE(says_contested(err)) << err;
    EXPECT_NE(next, spend_back);
    ASSERT_TRUE(node->in_mempool(next)) << err;
    EXPECT_FALSE(node->in_mempool(s.taker_setup)) << err;
    const uint64_t fee = fee_of(*node, next);
    EXPECT_GT(fee, offered);
    std::cerr << "[ fee ] a child of " << percent << " % (" << offered
              << " sats) is outbid by a spend-back paying " << fee << "\n";
    // The ledger counts the spend-back the node holds, and nothing else of this unit.
    const std::string status = s.taker->run("status").out;
    EXPECT_EQ(coin_state(status, next + ":0"), "Reserve/PendingConfirm") << status;
    EXPECT_EQ(coin_state(status, spend_back + ":0"), "Reserve/OffChain") << status;
    spend_back = next;
  }

  node->mine(1);
  ASSERT_GT(node->confirmations(spend_back).value_or(0), 0u);
  const CliResult settled = s.taker->run("recover");
  logs += "[taker recover]\n" + settled.err;
  EXPECT_EQ(settled.status, 0) << settled.err;
  const std::string status = s.taker->run("status").out;
  EXPECT_EQ(coin_state(status, spend_back + ":0"), "Reserve/Unspent") << status;
  const uint64_t back = coin_of(status, spend_back + ":0").second;
  EXPECT_GT(back, 0u);
  // What came back is said in sats, with the fee the bids drove the spend-back to.
  EXPECT_NE(settled.err.find(std::to_string(back) + " of the unit's " + std::to_string(put_in) +
                             " sats are back in a reserve coin of this wallet; the spend-back "
                             "paid " +
                             std::to_string(put_in - back) + " in fees"),
            std::string::npos)
      << settled.err;
  EXPECT_EQ(settled.err.find("the unit's value is back"), std::string::npos) << settled.err;
  // One block deep, a reorganisation can still take the spend-back out: still contested.
  EXPECT_TRUE(says_contested(settled.err)) << settled.err;
  node->mine(kSettledExitDepth - 1);
  const CliResult deep = s.taker->run("recover");
  logs += "[taker recover]\n" + deep.err;
  EXPECT_EQ(deep.status, 0) << deep.err;
  EXPECT_FALSE(says_contested(deep.err)) << deep.err;
  std::cerr << "[ value ] taker in " << put_in << " back " << back << "; the partner paid "
            << partner_paid << " (its double-spend; each child was evicted unpaid)\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// `serve` answers a bid on our Setup within a tick, not at its next recovery pass. It runs while a
// reorganisation takes the Setups of its finished swap out (so no slot of its own drives that
// swap): its recovery pass, every ten ticks, spends our unit back; the partner's package (our Setup
// with a child) replaces that spend-back; the next tick outbids the package. At two-second polls
// the next recovery pass comes 20 s or more after the one that sent the spend-back: an answer
// well before that is a tick's.
TEST(RegtestReorg, ServeAnswersABidOnOurSetupWithinATick) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  ASSERT_GT(put_in, 0u);
  // The partner's bid, made ahead: a child paying a tenth of the unit on our Setup's anchor.
  const uint64_t offered = put_in / 10;
  const std::string child_raw = anchor_child(*s.maker, taker_setup_raw, offered);
  ASSERT_FALSE(child_raw.empty());

  auto serve = s.taker->start("serve", {"--port", "0", "--poll-secs", "2"});
  ASSERT_NE(serve->wait_err("serving http://127.0.0.1:"), std::string::npos) << serve->err();
  reorganise_below_setups(*node, s);
  spend_unit_elsewhere(*node, *s.maker, s.maker_unit);
  if (HasFatalFailure()) return;
  node->rpc("sendrawtransaction", {taker_setup_raw});

  using Clock = std::chrono::steady_clock;
  ASSERT_NE(serve->wait_err(" spent back to this wallet (", 0, std::chrono::seconds(90)),
            std::string::npos)
      << serve->err();
  const std::string first = last_spend_back(serve->err(), s.sid);
  ASSERT_EQ(first.size(), 64u) << serve->err();
  ASSERT_TRUE(node->in_mempool(first));
  const auto package =
      node->try_rpc("submitpackage", {nlohmann::json::array({taker_setup_raw, child_raw})});
  const auto bid = Clock::now();
  ASSERT_TRUE(package.has_value()) << package.error().message;
  ASSERT_EQ(package->at("package_msg"), "success") << package->dump();
  ASSERT_FALSE(node->in_mempool(first));

  std::string next;
  while (Clock::now() - bid < std::chrono::seconds(12)) {
    serve->pump(200);
    next = last_spend_back(serve->err(), s.sid);
    if (next != first && node->in_mempool(next)) break;
  }
  const auto answered = Clock::now();
  serve->kill();
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << serve->err();
  ASSERT_NE(next, first) << serve->err();
  EXPECT_TRUE(node->in_mempool(next)) << serve->err();
  EXPECT_FALSE(node->in_mempool(s.taker_setup)) << serve->err();
  EXPECT_GT(fee_of(*node, next), offered);
  std::cerr << "[ serve ] a bid of " << offered << " sats answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered - bid).count()
            << " ms by a spend-back paying " << fee_of(*node, next) << "\n";
}

// Our escrow swept by the partner's completion while their Setup can never return (its input
// spent elsewhere in a block): the swap is lost, and the command that finds it says so once and
// fails, instead of sending their dead Setup again on every pass.
TEST(RegtestReorg, OurEscrowSweptWhileTheirSetupCanNeverReturnEndsTheSwapAsLost) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const std::string maker_completion_raw = raw_of(*node, s.maker_completion);
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  reorganise_below_setups(*node, s);
  node->rpc("sendrawtransaction", {taker_setup_raw});
  node->mine(1);
  node->rpc("sendrawtransaction", {maker_completion_raw});
  spend_unit_elsewhere(*node, *s.maker, s.maker_unit);
  if (HasFatalFailure()) return;
  node->mine(1);
  ASSERT_GT(node->confirmations(s.maker_completion).value_or(0), 0u);
  ASSERT_FALSE(on_node(*node, s.maker_setup));

  std::string logs = s.logs;
  const std::string alarm = s.sid + ": ALARM — SWAP LOST: our escrow ";
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_EQ(count_in(r.err, alarm), 1u) << r.err;
  EXPECT_NE(r.err.find(" can never confirm: its Setup's input " + s.maker_unit + " was spent by "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(s.taker_unit + " (" + std::to_string(put_in) + " sats) is lost"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("re-submitted the counterparty's Setup"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("driving recovery tick"), std::string::npos) << r.err;
  const std::string status = s.taker->run("status").out;
  EXPECT_NE(status.find(s.sid + "  Lost (nothing of this swap can come back: "), std::string::npos)
      << status;
  EXPECT_TRUE(coins_of(status, {"Swapped/Unspent"}).empty()) << status;

  // Later commands list it as lost and have nothing to drive or guard.
  for (const std::string command : {"recover", "watch"}) {
    const CliResult again = command == "watch" ? s.taker->run("watch", {"--once"})
                                               : s.taker->run("recover");
    logs += "[taker " + command + "]\n" + again.err;
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("ALARM"), std::string::npos) << again.err;
  }
  std::cerr << "[ value ] taker in " << put_in << " back 0 (said once, record Lost)\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// Both live swap loops running: once the first completion is out, a reorganisation takes both
// Setups out and the maker's unit goes elsewhere. The taker spends its unit back, the maker's
// swap can lock nothing; once those confirm each loop says how its swap ended and exits.
TEST(RegtestReorg, LiveLoopsWhoseSwapUnwoundExit) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  // Signed while the maker's program is not running (it holds its wallet then).
  const auto maker_spends = unit_double_spends(maker);
  ASSERT_FALSE(maker_spends.empty());
  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  const auto completion_out = [&] {
    return (t.maker->err() + t.taker->err()).find("completion broadcast: ") != std::string::npos;
  };
  bool reorganised = false;
  std::string maker_double_spend;
  // No block lands between the escrows' block and the reorganisation: the first completion waits
  // in the mempool (a block mined as a round began could take it before its line was read).
  miner.hold = [&] { return !reorganised && miner.escrows_in(); };
  const auto done = [&] {
    if (!reorganised && completion_out() && miner.setups().size() == 2) {
      reorganised = true;
      const auto maker_setups = txids_after(t.maker->err(), "setup broadcast: ");
      EXPECT_EQ(maker_setups.size(), 1u);
      if (maker_setups.size() != 1) return true;
      const std::string unit = first_input(*node, maker_setups[0]);
      const auto spend = maker_spends.find(unit);
      EXPECT_NE(spend, maker_spends.end()) << unit;
      if (spend == maker_spends.end()) return true;
      // The reorganisation and the maker's unit going elsewhere are one move as both loops see
      // it: a pass between the two would find the maker's unit free and send the Setups again.
      t.maker->signal(SIGSTOP);
      t.taker->signal(SIGSTOP);
      reorganise_from(*node, std::min(block_height_of(*node, miner.setups()[0]),
                                      block_height_of(*node, miner.setups()[1])));
      maker_double_spend = node->rpc("sendrawtransaction", {spend->second}).get<std::string>();
      t.maker->signal(SIGCONT);
      t.taker->signal(SIGCONT);
    }
    return ended(*t.maker) && ended(*t.taker);
  };
  const bool finished =
      miner.run({t.maker.get(), t.taker.get()}, done, std::chrono::seconds(240));
  if (!finished) {
    t.maker->kill();
    t.taker->kill();
  }
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  show("maker", m.err);
  show("taker", k.err);
  ASSERT_TRUE(reorganised);
  EXPECT_TRUE(finished) << "maker:\n" << m.err << "\ntaker:\n" << k.err;
  // The taker's own spend-back, and the maker's double-spend, each named as the swap's end.
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_NE(k.err.find("swap unwound — our unit "), std::string::npos) << k.err;
  EXPECT_NE(k.err.find("(our spend-back: "), std::string::npos) << k.err;
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.err.find("swap unwound — our unit "), std::string::npos) << m.err;
  EXPECT_NE(m.err.find(" went to " + maker_double_spend + " (not our spend-back"),
            std::string::npos)
      << m.err;
  // Its unit gone, the maker's escrow cannot come back: the taker's must not either (it would lie
  // there for the maker's completion alone).
  EXPECT_EQ(m.err.find("re-submitted the counterparty's Setup"), std::string::npos) << m.err;
  for (const std::string* err : {&m.err, &k.err}) {
    EXPECT_EQ(err->find("SWAP COMPLETED"), std::string::npos) << *err;
    // Said once each, not once a pass.
    EXPECT_EQ(count_in(*err, "swap unwound — "), 1u) << *err;
  }
}

// The first Setup confirms, the second leaves the mempool unmined while both programs are down,
// and the first side refunds its escrow. The second side's Setup is public: it must never go out
// again (its escrow would stand alone), and its unit comes home.
TEST(RegtestReorg, OurSetupIsNeverSentAgainOnceTheirEscrowIsRefunded) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap t = start_ticket_swap(maker, taker);
  const auto until = [&](const std::function<bool()>& ok, int secs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (!ok() && std::chrono::steady_clock::now() < deadline) {
      t.maker->pump(25);
      t.taker->pump(25);
    }
    return ok();
  };
  const auto setups = [&] { return setup_txids({t.maker.get(), t.taker.get()}); };
  ASSERT_TRUE(until([&] { return !setups().empty(); }, 120)) << t.maker->err() << t.taker->err();
  const std::string first = setups()[0];
  ASSERT_TRUE(until([&] { return node->in_mempool(first); }, 30));
  // That Setup alone: the other (sent as soon as its wallet saw this one) stays unmined.
  node->mine_with({first});
  ASSERT_TRUE(until([&] { return setups().size() == 2; }, 120)) << t.maker->err() << t.taker->err();
  const std::string second = setups()[0] == first ? setups()[1] : setups()[0];
  EXPECT_TRUE(record_written(*t.maker, maker)) << t.maker->err();
  EXPECT_TRUE(record_written(*t.taker, taker)) << t.taker->err();
  t.maker->kill();
  t.taker->kill();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  const auto maker_setups = txids_after(m.err, "setup broadcast: ");
  const bool maker_first = std::ranges::find(maker_setups, first) != maker_setups.end();
  const RegtestWallet& first_side = maker_first ? maker : taker;
  const RegtestWallet& second_side = maker_first ? taker : maker;
  const std::string sid = session_of(m.err);
  ASSERT_EQ(sid.size(), 64u) << m.err;
  const std::string second_raw = raw_of(*node, second);
  const std::string second_unit = first_input(*node, second);
  ASSERT_TRUE(node->restart({"-persistmempool=0"}));
  ASSERT_FALSE(on_node(*node, second));

  // The first side refunds its escrow as soon as the node takes the refund.
  const std::string refund_raw = refund_raw_of(first_side, sid);
  ASSERT_FALSE(refund_raw.empty());
  std::string refund;
  for (int round = 0; round < 40 && refund.empty(); ++round) {
    node->mine(10);
    if (auto sent = node->try_rpc("sendrawtransaction", {refund_raw}))
      refund = sent->get<std::string>();
  }
  ASSERT_FALSE(refund.empty());
  node->mine(1);

  const CliResult r = second_side.run("recover");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("re-submitted the persisted Setup"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(sid + ": ALARM — our Setup is out of the chain"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("our unit " + second_unit + " spent back"), std::string::npos) << r.err;
  node->mine(1);
  EXPECT_FALSE(on_node(*node, second)) << r.err;
  EXPECT_FALSE(node->try_rpc("sendrawtransaction", {second_raw}).has_value());
  const CliResult again = second_side.run("recover");
  EXPECT_EQ(again.status, 0) << again.err;
  const std::string status = second_side.run("status").out;
  EXPECT_NE(status.find(sid + "  Refunded (its Setup never confirmed: unit " + second_unit),
            std::string::npos)
      << status << again.err;
  uint64_t back = 0;
  for (const auto& [sats, op] : coins_of(status, {"Reserve/Unspent"})) back = std::max(back, sats);
  std::cerr << "[ value ] second side's unit back " << back << "\n";
}

// The height at which a wallet's pre-armed refund of swap `sid` matures: its escrow's block plus
// the refund's relative delay.
uint32_t refund_maturity(testing::RegtestNode& node, const RegtestWallet& w,
                         const std::string& sid) {
  const std::string raw = refund_raw_of(w, sid);
  const auto refund = tx::Transaction::decode(*encoding::from_hex(raw)).value();
  const auto& in = refund.inputs.at(0);
  return block_height_of(node, tx::txid_hex(in.prevout.txid)) + in.sequence;
}

// The counterparty's completion took our escrow; ours waits in the mempool, accepted but below
// what blocks take (30 sat/vB), with a 3,000-sat child of the partner's on its anchor (the two
// pay about 23 sat/vB together). Once their refund is
// within the room our completion needs, our completion is pushed through the reserve, replacing
// that child, and is mined before their refund can be.
TEST(RegtestReorg, OurWaitingCompletionIsPushedBeforeTheirRefundMatures) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (HasFailure()) return;
  const std::string owner_completion_raw = raw_of(*node, o.owner_completion);
  std::string why;
  ASSERT_TRUE(node->restart({"-blockmintxfee=0.0003"}, &why)) << why;
  node->rpc("sendrawtransaction", {owner_completion_raw});
  const std::string child_raw = anchor_child(*o.other, owner_completion_raw, 3'000);
  ASSERT_FALSE(child_raw.empty());
  const std::string child = node->rpc("sendrawtransaction", {child_raw}).get<std::string>();
  node->mine(1);
  ASSERT_TRUE(node->in_mempool(o.owner_completion));
  const uint32_t maturity = refund_maturity(*node, *o.other, s.sid);
  const uint32_t room = wallet::manifest::baseline_params().delta_buffer;
  ASSERT_GT(maturity, node->height() + room + 1);

  std::string logs = s.logs;
  const auto recover = [&] {
    const CliResult r = o.owner->run("recover", {"--feerate", "40"});
    logs += "[owner recover]\n" + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  };
  // One block before the room: sent again, not pushed.
  node->mine(maturity - room - 1 - node->height());
  std::string err = recover();
  EXPECT_EQ(err.find("CPFP executed"), std::string::npos) << err;
  node->mine(1);
  EXPECT_TRUE(node->in_mempool(o.owner_completion)) << "blocks take 30 sat/vB and more";

  // Within the room: pushed, the partner's child replaced, mined in the next block.
  err = recover();
  EXPECT_NE(err.find(s.sid + ": our completion is not mined and their refund matures within "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("holds our completion's anchor — ours replaces it"), std::string::npos)
      << err;
  EXPECT_NE(err.find(s.sid + ": completion CPFP executed: Submitted"), std::string::npos) << err;
  EXPECT_FALSE(node->in_mempool(child)) << err;
  node->mine(1);
  ASSERT_GT(node->confirmations(o.owner_completion).value_or(0), 0u) << logs;
  ASSERT_LT(node->height(), maturity);

  // Their refund can no longer take their escrow, whatever it pays.
  node->mine(maturity - node->height());
  const std::string refund_raw = refund_raw_of(*o.other, s.sid);
  EXPECT_FALSE(node->try_rpc("sendrawtransaction", {refund_raw}).has_value());
  err = recover();
  EXPECT_TRUE(completed(*o.owner, s.sid)) << o.owner->run("status").out << logs;
  const std::string status = o.owner->run("status").out;
  EXPECT_EQ(status.find("reserve: NONE"), std::string::npos) << status;
  EXPECT_TRUE(coins_of(status, {"Reserve/PendingConfirm"}).empty()) << status;
  const uint64_t back = swapped_back(*o.owner);
  EXPECT_GT(back, o.owner_in - 10'000) << logs;
  std::cerr << "[ value ] owner in " << o.owner_in << " back " << back << "\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// The package rate a push line names ("package N sat/vB"), 0 for none.
uint64_t pushed_rate(const std::string& err) {
  const auto at = err.rfind("package ");
  if (at == std::string::npos) return 0;
  return std::strtoull(err.c_str() + at + 8, nullptr, 10);
}

// The counterparty's completion took our escrow; ours waits in the mempool at what it paid (about
// 26 sat/vB) while blocks take only `block_floor` sat/vB and more; the node has no fee estimate
// and no --feerate is given. From the first block of the room before their refund, one `recover`
// per block pushes our completion: never below what it pays plus the node's incremental rate, and
// higher each block (our own child replaced by a higher one, with the same coins and more once
// the reserve coin no longer carries it) until a block takes it, well before their refund
// matures.
void push_rises_until_mined(testing::RegtestNode* node, uint64_t block_floor) {
  SettledSwap s;
  settled_swap(*node, s);
  if (::testing::Test::HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (::testing::Test::HasFailure()) return;
  const std::string owner_completion_raw = raw_of(*node, o.owner_completion);
  std::string why;
  char floor_btc_kvb[32];
  std::snprintf(floor_btc_kvb, sizeof floor_btc_kvb, "%.8f", double(block_floor) / 1e5);
  ASSERT_TRUE(node->restart({std::string("-blockmintxfee=") + floor_btc_kvb}, &why)) << why;
  node->rpc("sendrawtransaction", {owner_completion_raw});
  node->mine(1);
  ASSERT_TRUE(node->in_mempool(o.owner_completion));
  const uint32_t maturity = refund_maturity(*node, *o.other, s.sid);
  const uint32_t room = wallet::manifest::baseline_params().delta_buffer;
  ASSERT_GT(maturity, node->height() + room);
  node->mine(maturity - room - node->height());

  std::string logs = s.logs;
  std::vector<uint64_t> rates;
  for (int block = 0; block < static_cast<int>(room); ++block) {
    const CliResult r = o.owner->run("recover");
    logs += "[owner recover at " + std::to_string(node->height()) + "]\n" + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot be made"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("required child fee 0"), std::string::npos) << r.err;
    if (node->confirmations(o.owner_completion).value_or(0) > 0) break;
    rates.push_back(pushed_rate(r.err));
    if (block == 0) {
      // Again within the same block: our child already pays what this block asks; it stays.
      const CliResult again = o.owner->run("recover");
      logs += "[owner recover again]\n" + again.err;
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_NE(again.err.find(s.sid + ": our completion is pushed by our child "),
                std::string::npos)
          << again.err;
      EXPECT_EQ(again.err.find("CPFP executed"), std::string::npos) << again.err;
    }
    std::cerr << "[ value ] block " << node->height() << " (their refund at " << maturity
              << "): package " << rates.back() << " sat/vB\n";
    node->mine(1);
  }
  ASSERT_GT(node->confirmations(o.owner_completion).value_or(0), 0u) << logs;
  EXPECT_LT(node->height(), maturity - 6) << logs;
  ASSERT_GE(rates.size(), 2u) << logs;
  EXPECT_GE(rates.front(), 27u) << logs;  // what it pays plus the incremental rate
  for (size_t i = 1; i < rates.size(); ++i) EXPECT_GT(rates[i], rates[i - 1]) << logs;
  EXPECT_GE(rates.back(), block_floor) << logs;
  EXPECT_NE(logs.find("replacing our child"), std::string::npos) << logs;
  // A child the reserve coin no longer carries also spends the onboarding change.
  if (block_floor > 100) {
    EXPECT_NE(logs.find("from 2 coin(s)"), std::string::npos) << logs;
  }

  // The ledger follows: one pending change, the reserve coin spent once, nothing leased.
  node->mine(1);
  const CliResult after = o.owner->run("recover");
  EXPECT_EQ(after.status, 0) << after.err;
  const std::string status = o.owner->run("status").out;
  EXPECT_TRUE(coins_of(status, {"Reserve/PendingConfirm"}).empty()) << status;
  EXPECT_TRUE(coins_of(status, {"Reserve/Leased"}).empty()) << status;
  EXPECT_TRUE(completed(*o.owner, s.sid)) << status << logs;
  const uint64_t back = swapped_back(*o.owner);
  std::cerr << "[ value ] owner in " << o.owner_in << " back " << back << "\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

TEST(RegtestReorg, OurCompletionsPushRisesEachBlockUntilItIsMined) {
  QV_REGTEST_NODE_OR_SKIP(node);
  push_rises_until_mined(node.get(), 60);
}

// At 150 sat/vB the child outgrows the one reserve coin: its replacement also spends the wallet's
// onboarding change.
TEST(RegtestReorg, OurCompletionsPushTakesAnotherFreeCoinWhenTheReserveFallsShort) {
  QV_REGTEST_NODE_OR_SKIP(node);
  push_rises_until_mined(node.get(), 150);
}

// A running watch guards a just-completed swap until its exit is six blocks deep; a
// reorganisation that takes both completions out before that has each side's watch send its own
// completion again, and each stands down only once it is settled deep again.
TEST(RegtestReorg, AWatchGuardsUntilTheExitIsSettledDeepAndSendsWhatAReorganisationTookOut) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  // Both completions one block deep (sent again after a first reorganisation, as anyone may):
  // that is where a swap loop leaves its swap.
  const std::string maker_completion_raw = raw_of(*node, s.maker_completion);
  const std::string taker_completion_raw = raw_of(*node, s.taker_completion);
  reorganise_from(*node, std::min(block_height_of(*node, s.maker_completion),
                                  block_height_of(*node, s.taker_completion)));
  node->rpc("sendrawtransaction", {maker_completion_raw});
  node->rpc("sendrawtransaction", {taker_completion_raw});
  node->mine(1);
  const uint32_t from = node->height();
  ASSERT_EQ(block_height_of(*node, s.maker_completion), from);
  ASSERT_EQ(block_height_of(*node, s.taker_completion), from);
  auto maker_watch = s.maker->start("watch", {"--poll-secs", "1"});
  auto taker_watch = s.taker->start("watch", {"--poll-secs", "1"});
  const auto pump = [&](int ms) {
    maker_watch->pump(ms / 2);
    taker_watch->pump(ms / 2);
  };
  for (int i = 0; i < 6; ++i) pump(500);
  ASSERT_FALSE(ended(*maker_watch)) << maker_watch->err();
  ASSERT_FALSE(ended(*taker_watch)) << taker_watch->err();

  reorganise_from(*node, from);
  ASSERT_FALSE(on_node(*node, s.maker_completion));
  ASSERT_FALSE(on_node(*node, s.taker_completion));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((!ended(*maker_watch) || !ended(*taker_watch)) &&
         std::chrono::steady_clock::now() < deadline) {
    pump(1000);
    node->mine(1);
  }
  if (!ended(*maker_watch)) maker_watch->kill();
  if (!ended(*taker_watch)) taker_watch->kill();
  const CliResult m = maker_watch->finish(), t = taker_watch->finish();
  const std::string logs = s.logs + "[maker watch]\n" + m.err + "[taker watch]\n" + t.err;
  for (const CliResult* r : {&m, &t}) {
    EXPECT_EQ(r->status, 0) << logs;
    EXPECT_NE(r->err.find("completion (re)broadcast ("), std::string::npos) << logs;
    EXPECT_NE(r->err.find("blocks deep — watchtower standing down"), std::string::npos) << logs;
  }
  for (const auto& id : {s.maker_completion, s.taker_completion})
    EXPECT_GE(node->confirmations(id).value_or(0), kSettledExitDepth) << id << "\n" << logs;
  expect_completed(*node, s, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}
// A reorganisation takes both completions of a settled swap out while the holder is away. The
// learner's `watch` sends its claim again; its own escrow is owed to the holder (the secret is
// out), so it never refunds it, not at its maturity either: once its claim is back in a block it
// sends the holder's completion again (public and final), saying so, and both swaps complete.
TEST(RegtestReorg, ALearnerWhoseClaimTookTheHoldersEscrowNeverRefundsTheEscrowItOwes) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const auto params = wallet::manifest::baseline_params();
  // The learner's record keeps the possession record it released under.
  const auto is_learner = [&](const RegtestWallet& w) {
    const auto wallet = open_wallet(w);
    wallet::store::SwapId id{};
    const auto bytes = encoding::from_hex(s.sid);
    if (!wallet || !bytes || bytes->size() != 32) return false;
    std::copy(bytes->begin(), bytes->end(), id.begin());
    const auto rec = wallet->engine.store().get(id);
    return rec && *rec && (*rec)->role == wallet::store::Role::SL;
  };
  const bool maker_learns = is_learner(*s.maker);
  ASSERT_NE(maker_learns, is_learner(*s.taker));
  const RegtestWallet& learner = maker_learns ? *s.maker : *s.taker;
  const uint32_t escrows =
      std::max(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  reorganise_from(*node, std::min(block_height_of(*node, s.maker_completion),
                                  block_height_of(*node, s.taker_completion)));
  ASSERT_FALSE(on_node(*node, s.maker_completion));
  ASSERT_FALSE(on_node(*node, s.taker_completion));

  // The learner's `watch` alone, with blocks coming until well past its refund's maturity.
  auto watch = learner.start("watch", {"--poll-secs", "1"});
  const uint32_t past = escrows + params.delta_early + 6;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (node->height() < past && std::chrono::steady_clock::now() < deadline) {
    watch->pump(400);
    node->mine(2);
  }
  // Time for a pass past that maturity (blocks keep coming, so a refund sent would confirm).
  for (int i = 0; i < 40 && !ended(*watch); ++i) {
    watch->pump(500);
    node->mine(1);
  }
  if (!ended(*watch)) watch->kill();
  const CliResult w = watch->finish();
  const CliResult r = learner.run("recover");
  const RegtestWallet& holder = maker_learns ? *s.taker : *s.maker;
  // The holder, away until now, reads the chain as it stands: the block that settled its swap
  // left the chain, and its completion (sent again by the learner) is back in a block.
  const std::string away = holder.run("status").out;
  const CliResult back = holder.run("recover");
  const std::string logs = s.logs + "[learner watch]\n" + w.err + "[learner recover]\n" + r.err +
                           "[holder status]\n" + away + "[holder recover]\n" + back.err;
  EXPECT_NE(away.find(s.sid + "  Completing — the block at height "), std::string::npos) << logs;
  EXPECT_EQ(logs.find("dead-device refund FIRED"), std::string::npos) << logs;
  EXPECT_NE(w.err.find("— sent it again (it is public and final; our escrow is theirs"),
            std::string::npos)
      << logs;
  EXPECT_EQ(r.status, 0) << logs;
  EXPECT_EQ(back.status, 0) << logs;
  expect_completed(*node, s, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// The SWAP LOST the owner's `watch` said when the other side's refund took the escrow our
// completion sweeps; a reorganisation then takes that refund out, the watch sends our completion
// again and its guard resolves: the loss no longer stands, so the watch does not end with it.
TEST(RegtestReorg, ALossAReorganisationUndidIsNoLossAtTheEnd) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (HasFailure()) return;
  std::string logs = s.logs;
  const std::string refund = their_refund_at_maturity(*node, s, o);
  ASSERT_FALSE(refund.empty()) << logs;

  auto watch = o.owner->start("watch", {"--poll-secs", "1"});
  const std::string alarm = s.sid + ": ALARM — SWAP LOST: our escrow ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended(*watch) && watch->err().find(alarm) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    watch->pump(500);
  ASSERT_NE(watch->err().find(alarm), std::string::npos) << watch->err();

  // The refund's block leaves the chain; nobody sends the refund again.
  reorganise_from(*node, block_height_of(*node, refund));
  ASSERT_FALSE(on_node(*node, refund));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended(*watch) && std::chrono::steady_clock::now() < deadline) {
    watch->pump(1000);
    node->mine(1);
  }
  if (!ended(*watch)) watch->kill();
  const CliResult w = watch->finish();
  logs += "[owner watch]\n" + w.err;
  EXPECT_NE(w.err.find("completion (re)broadcast (" + o.owner_completion + ")"), std::string::npos)
      << logs;
  EXPECT_GT(node->confirmations(o.owner_completion).value_or(0), 0u) << logs;
  EXPECT_EQ(w.status, 0) << logs;
  EXPECT_EQ(w.err.find("swap(s) LOST"), std::string::npos) << logs;
  EXPECT_NE(w.err.find("watchtower standing down"), std::string::npos) << logs;
  EXPECT_TRUE(completed(*o.owner, s.sid)) << o.owner->run("status").out << logs;
  const uint64_t back = swapped_back(*o.owner);
  EXPECT_GT(back, o.owner_in - 10'000) << logs;
  std::cerr << "[ value ] owner in " << o.owner_in << " back " << back << " (exit " << w.status
            << ")\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// The hash of the block that holds `txid`.
std::string block_of(testing::RegtestNode& node, const std::string& txid) {
  return node.rpc("getrawtransaction", {txid, true}).at("blockhash").get<std::string>();
}

// The node moves to a shorter branch whose tip stands below the lower Setup: every block from
// there on is invalidated, the node restarts with an empty mempool and nothing more is mined. It
// still knows the block that settled the swap and says that block is not in its best chain. The
// partner double-spends its own unit and hangs a 10,000-sat child on our Setup: our first pass
// answers at once, as after any reorganisation, and spends our unit back.
TEST(RegtestReorg, AShorterBranchBelowTheSettlingBlockIsAnsweredAtOnce) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const std::string maker_completion_raw = raw_of(*node, s.maker_completion);
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  ASSERT_GT(put_in, 0u);
  // The taker's kept exit: the block of its completion.
  const std::string settling = block_of(*node, s.taker_completion);
  const uint32_t settled_at = block_height_of(*node, s.taker_completion);
  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  node->rpc("invalidateblock", {node->rpc("getblockhash", {fork})});
  ASSERT_TRUE(node->restart({"-persistmempool=0"}));
  ASSERT_EQ(node->height(), fork - 1);
  ASSERT_EQ(node->rpc("getblockheader", {settling}).at("confirmations").get<int64_t>(), -1);
  std::cerr << "[ reorg ] a shorter branch: tip " << fork - 1 << ", the swap settled at "
            << settled_at << "\n";

  spend_unit_elsewhere(*node, *s.maker, s.maker_unit);
  if (HasFatalFailure()) return;
  const std::string child_raw = anchor_child(*s.maker, taker_setup_raw, 10'000);
  ASSERT_FALSE(child_raw.empty());
  const auto package =
      node->try_rpc("submitpackage", {nlohmann::json::array({taker_setup_raw, child_raw})});
  ASSERT_TRUE(package.has_value()) << package.error().message;
  ASSERT_EQ(package->at("package_msg"), "success") << package->dump();
  const std::string child =
      tx::txid_hex(tx::Transaction::decode(*encoding::from_hex(child_raw)).value().txid());
  ASSERT_TRUE(node->in_mempool(s.taker_setup));
  ASSERT_TRUE(node->in_mempool(child));

  std::string logs = s.logs;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("waiting for the node to catch up"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(s.sid + ": ALARM — our Setup is out of the chain"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("our unit " + s.taker_unit + " spent back to this wallet"),
            std::string::npos)
      << r.err;
  const bool answered = !node->in_mempool(s.taker_setup) && !node->in_mempool(child);
  EXPECT_TRUE(answered) << r.err;
  if (!answered) {
    // What the next block gives the partner: our escrow, for its completion to take.
    node->mine(1);
    const bool mined = node->confirmations(s.taker_setup).value_or(0) > 0;
    if (mined && node->try_rpc("sendrawtransaction", {maker_completion_raw})) node->mine(1);
    std::cerr << "[ value ] taker in " << put_in
              << "; our Setup mined with the partner's child: " << (mined ? "yes" : "no")
              << "; the partner's completion took our escrow: "
              << (node->confirmations(s.maker_completion).value_or(0) > 0 ? "yes" : "no") << "\n"
              << r.err;
    return;
  }
  expect_unit_back(*node, s, put_in, logs);
  std::cerr << "[ cost ] the partner paid 5000 (its double-spend); its 10000-sat child was "
               "evicted unpaid\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// ---- A record rebuilt from its sidecar ------------------------------------------------------

enum class RebuiltSide { Learner, Holder };

class RegtestRebuiltRecord : public ::testing::TestWithParam<RebuiltSide> {};

// A finished swap; a reorganisation below both Setups; one side's record file is lost and rebuilt
// from its sidecar while both escrows are out of the chain, so it holds no co-funding baseline.
// The partner double-spends its own unit and sends our Setup with a 10,000-sat child on it. The
// partner can complete on our escrow (the learner released its partial; the holder's completion
// was in a block once): our Setup must not go out, and our unit comes back at once.
TEST_P(RegtestRebuiltRecord, ARecordRebuiltWithoutItsBaselineNeverSendsOurSetupAlone) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const bool maker_learns = std::filesystem::exists(s.maker->data_dir() / (s.sid + ".possession"));
  const bool ours_is_maker = (GetParam() == RebuiltSide::Learner) == maker_learns;
  const RegtestWallet& ours = ours_is_maker ? *s.maker : *s.taker;
  const RegtestWallet& partner = ours_is_maker ? *s.taker : *s.maker;
  const std::string our_setup = ours_is_maker ? s.maker_setup : s.taker_setup;
  const std::string our_unit = ours_is_maker ? s.maker_unit : s.taker_unit;
  const std::string partner_unit = ours_is_maker ? s.taker_unit : s.maker_unit;
  // The partner's completion takes our escrow.
  const std::string partner_completion = ours_is_maker ? s.taker_completion : s.maker_completion;
  const std::string our_setup_raw = raw_of(*node, our_setup);
  const std::string partner_completion_raw = raw_of(*node, partner_completion);
  const uint64_t put_in = coin_of(ours.run("status").out, our_unit).second;
  ASSERT_GT(put_in, 0u);

  reorganise_below_setups(*node, s);
  ASSERT_TRUE(std::filesystem::remove(ours.data_dir() / (s.sid + ".swap")));
  spend_unit_elsewhere(*node, partner, partner_unit);
  if (HasFatalFailure()) return;
  const std::string child_raw = anchor_child(partner, our_setup_raw, 10'000);
  ASSERT_FALSE(child_raw.empty());
  const auto package =
      node->try_rpc("submitpackage", {nlohmann::json::array({our_setup_raw, child_raw})});
  ASSERT_TRUE(package.has_value()) << package.error().message;
  ASSERT_EQ(package->at("package_msg"), "success") << package->dump();
  const std::string child =
      tx::txid_hex(tx::Transaction::decode(*encoding::from_hex(child_raw)).value().txid());

  std::string logs = s.logs;
  const CliResult r = ours.run("recover");
  logs += "[rebuilt recover]\n" + r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("record rebuilt from the sidecar"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("re-submitted the persisted Setup"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(s.sid + ": ALARM — our Setup is out of the chain"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("our unit " + our_unit + " spent back to this wallet"), std::string::npos)
      << r.err;
  const bool answered = !node->in_mempool(our_setup) && !node->in_mempool(child);
  EXPECT_TRUE(answered) << r.err;
  node->mine(1);
  if (!answered) {
    const bool mined = node->confirmations(our_setup).value_or(0) > 0;
    if (mined && node->try_rpc("sendrawtransaction", {partner_completion_raw})) node->mine(1);
    std::cerr << "[ value ] rebuilt side in " << put_in << "; our Setup mined with the partner's "
              << "child: " << (mined ? "yes" : "no") << "; the partner's completion took our "
              << "escrow: "
              << (node->confirmations(partner_completion).value_or(0) > 0 ? "yes" : "no") << "\n"
              << r.err;
    return;
  }
  EXPECT_FALSE(on_node(*node, our_setup)) << logs;
  EXPECT_FALSE(on_node(*node, partner_completion)) << logs;
  const std::string status = ours.run("status").out;
  uint64_t back = 0;
  for (const auto& [sats, op] : coins_of(status, {"Reserve/PendingConfirm", "Reserve/Unspent"}))
    if (sats >= put_in - 30'000) back = std::max(back, sats);
  EXPECT_GT(back, put_in - 30'000) << status << logs;
  EXPECT_LT(back, put_in) << status;
  std::cerr << "[ value ] rebuilt " << (GetParam() == RebuiltSide::Learner ? "learner" : "holder")
            << " in " << put_in << " back " << back
            << "; the partner paid 5000 (its double-spend), its child evicted unpaid\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

INSTANTIATE_TEST_SUITE_P(, RegtestRebuiltRecord,
                         ::testing::Values(RebuiltSide::Learner, RebuiltSide::Holder),
                         [](const auto& info) {
                           return info.param == RebuiltSide::Learner ? "Learner" : "Holder";
                         });

// The maker's unit comes from its onboarding split, which a reorganisation from below the maker's
// deposit takes out for good; the taker's Setup and then the maker's completion on the taker's
// escrow are mined again. The taker's completion cannot go out (the maker's Setup has no input to
// spend): nothing of the swap comes back while that stands. Each command says so and fails;
// `status` says Blocked, not Completing; the record stays open (not Lost): a reorganisation may
// still bring the split back.
TEST(RegtestReorg, ACompletionBlockedWhileTheirsTookOurEscrowFailsEachCommand) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s, true);
  if (HasFatalFailure()) return;
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  const std::string taker_setup_raw = raw_of(*node, s.taker_setup);
  const std::string maker_completion_raw = raw_of(*node, s.maker_completion);
  const std::string split = s.maker_unit.substr(0, 64);
  const std::string deposit = first_input(*node, split).substr(0, 64);
  const uint32_t from = block_height_of(*node, deposit);
  ASSERT_GT(from, block_height_of(*node, s.taker_unit.substr(0, 64)));
  reorganise_from(*node, from);
  ASSERT_FALSE(on_node(*node, split));
  node->rpc("sendrawtransaction", {taker_setup_raw});
  node->mine(1);
  node->rpc("sendrawtransaction", {maker_completion_raw});
  node->mine(1);
  ASSERT_GT(node->confirmations(s.maker_completion).value_or(0), 0u);

  std::string logs = s.logs;
  const std::string blocked = "swap(s) BLOCKED";
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" comes from a transaction in neither the chain nor the mempool"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(blocked), std::string::npos) << r.err;
  std::string status = s.taker->run("status").out;
  EXPECT_NE(status.find(s.sid + "  Blocked (the counterparty's completion took our escrow"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find(s.sid + "  Completing"), std::string::npos) << status;
  EXPECT_EQ(status.find(s.sid + "  Lost"), std::string::npos) << status;
  const CliResult w = s.taker->run("watch", {"--once"});
  logs += "[taker watch]\n" + w.err;
  EXPECT_NE(w.status, 0) << w.err;
  EXPECT_NE(w.err.find(blocked), std::string::npos) << w.err;
  // A running watch guards it until the partner's spend of our escrow is settled deep, then ends
  // as for a loss, the record still open.
  auto guard = s.taker->start("watch", {"--poll-secs", "1"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!ended(*guard) && std::chrono::steady_clock::now() < deadline) {
    guard->pump(1000);
    node->mine(1);
  }
  if (!ended(*guard)) guard->kill();
  const CliResult g = guard->finish();
  logs += "[taker watch]\n" + g.err;
  EXPECT_NE(g.status, 0) << g.err;
  EXPECT_NE(g.err.find(blocked), std::string::npos) << g.err;
  EXPECT_NE(g.err.find(": guard resolved — BLOCKED"), std::string::npos) << g.err;
  std::cerr << "[ exit ] recover " << r.status << ", watch --once " << w.status << ", watch "
            << g.status << "\n";
  std::cerr << "[ value ] taker in " << put_in << " back 0 while it stands (record open)\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

}  // namespace
}  // namespace quorvane::cli_regtest::reorg_test
