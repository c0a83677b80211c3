// Whole swaps on a real regtest node, then reorganisations that take the swap's transactions back
// out of the chain: the node's blocks from some height on are invalidated, the node restarts
// without its mempool (nobody relays them again) and a longer branch of empty blocks is mined.
// The wallets must see what the chain shows now, not what it once showed:
// - completions buried past the settled-exit depth and then taken out are sent again, and the
//   swap ends as it did (watch raises an alarm naming `recover` meanwhile);
// - when the Setups are taken out too, both go out again (the counterparty's is kept with the
//   record) before either completion, and a completion only once its sender's own escrow is back;
// - when the counterparty's Setup can never return (its unit was spent elsewhere, in a block or
//   only in the mempool, or its ancestry is gone) or its escrow was refunded, our unit is spent
//   back to us, replacing our own Setup and the partner's completion hanging under it, so that
//   our escrow cannot come back alone, whatever the partner sends again;
// - running swap loops send their Setups again after a reorganisation as recovery does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/transaction.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/runtime.h"
#include "wallet/storage/ledger.h"

namespace quorvane::cli_regtest::reorg_test {
namespace {

using wallet::recovery_driver::kSettledExitDepth;

// The height of the block that holds `txid`; 0 when it is in none.
uint32_t block_height_of(testing::RegtestNode& node, const std::string& txid) {
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  if (!tx.contains("blockhash")) return 0;
  return node.rpc("getblockheader", {tx.at("blockhash")}).at("height").get<uint32_t>();
}

std::string raw_of(testing::RegtestNode& node, const std::string& txid) {
  return node.rpc("getrawtransaction", {txid, false}).get<std::string>();
}

// In the mempool or in a block of the best chain (the transaction index still knows transactions
// of blocks that left it, with no confirmation).
bool on_node(testing::RegtestNode& node, const std::string& txid) {
  return node.in_mempool(txid) || node.confirmations(txid).value_or(0) > 0;
}

// Every block from `height` on leaves the best chain; the node restarts with an empty mempool, so
// no transaction of those blocks is relayed again; then a longer branch of empty blocks.
void reorganise_from(testing::RegtestNode& node, uint32_t height) {
  const uint32_t tip = node.height();
  std::cerr << "[ reorg ] " << tip - height + 1 << " blocks deep (from height " << height << ")\n";
  node.rpc("invalidateblock", {node.rpc("getblockhash", {height})});
  ASSERT_TRUE(node.restart({"-persistmempool=0"}));
  ASSERT_EQ(node.height(), height - 1);
  node.mine_empty(tip - height + 2);
}

// The coin of `outpoint` in a `status` listing: "<class>/<state>" and its sats.
std::pair<std::string, uint64_t> coin_of(const std::string& status, const std::string& outpoint) {
  std::istringstream in(status);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string sats, unit, class_state, op;
    if (words >> sats >> unit >> class_state >> op && unit == "sats" && op == outpoint)
      return {class_state, std::stoull(sats)};
  }
  return {};
}

// Two onboarded wallets that ran one swap by ticket to its end on both sides, with what the
// swap put on the chain.
struct SettledSwap {
  std::unique_ptr<RegtestWallet> maker, taker;
  std::string sid;
  std::string maker_setup, taker_setup;            // txids
  std::string maker_completion, taker_completion;  // txids
  std::string maker_unit, taker_unit;              // outpoints the Setups spend
  std::string logs;
};

// `taker_first`: the taker's deposit and units are made before the maker's, so that a
// reorganisation from the maker's deposit takes only the maker's ancestry out.
void settled_swap(testing::RegtestNode& node, SettledSwap& s, bool taker_first = false) {
  s.maker = std::make_unique<RegtestWallet>(node, "maker");
  s.taker = std::make_unique<RegtestWallet>(node, "taker");
  if (taker_first) s.taker->fund_and_onboard(node);
  s.maker->fund_and_onboard(node);
  if (!taker_first) s.taker->fund_and_onboard(node);
  TicketSwap t = start_ticket_swap(*s.maker, *s.taker);
  SwapMiner miner(node, 1);
  ASSERT_TRUE(
      miner.run({t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(k.status, 0) << k.err;
  s.logs = "maker:\n" + m.err + "taker:\n" + k.err;
  s.sid = session_of(m.err);
  ASSERT_EQ(s.sid.size(), 64u);
  const auto setups_m = txids_after(m.err, "setup broadcast: ");
  const auto setups_k = txids_after(k.err, "setup broadcast: ");
  const auto done_m = txids_after(m.err, "completion broadcast: ");
  const auto done_k = txids_after(k.err, "completion broadcast: ");
  ASSERT_EQ(setups_m.size(), 1u);
  ASSERT_EQ(setups_k.size(), 1u);
  ASSERT_EQ(done_m.size(), 1u);
  ASSERT_EQ(done_k.size(), 1u);
  s.maker_setup = setups_m[0];
  s.taker_setup = setups_k[0];
  s.maker_completion = done_m[0];
  s.taker_completion = done_k[0];
  s.maker_unit = first_input(node, s.maker_setup);
  s.taker_unit = first_input(node, s.taker_setup);
}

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
  node->mine(kSettledExitDepth);
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
    const CliResult r = w->run("recover");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(s.sid + ": settled — nothing to drive"), std::string::npos) << r.err;
  }

  // Eight blocks and more deep: both completions leave the chain and the mempool; both escrows
  // are unspent in the best chain.
  const uint32_t fork = std::min(block_height_of(*node, s.maker_completion),
                                 block_height_of(*node, s.taker_completion));
  ASSERT_GT(fork, 0u);
  ASSERT_GE(node->height() - fork + 1, kSettledExitDepth + 2);
  // Each side's exit: the block of its own completion.
  const uint32_t block_height_of_before = block_height_of(*node, s.taker_completion);
  const uint32_t block_height_of_maker = block_height_of(*node, s.maker_completion);
  reorganise_from(*node, fork);
  for (const auto& id : {s.maker_completion, s.taker_completion})
    ASSERT_FALSE(on_node(*node, id)) << id;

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
  EXPECT_NE(s.taker->run("status").out.find(s.sid + "  Completing"), std::string::npos);

  ASSERT_TRUE(recover_until(
      *node, s, [&] { return completed(*s.maker, s.sid) && completed(*s.taker, s.sid); }, logs))
      << logs;
  node->mine(1);
  expect_completed(*node, s, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

TEST(RegtestReorg, SetupsTakenOutGoBackBeforeAnyCompletionAndTheLedgerFollows) {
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
  for (const auto& id : {s.maker_setup, s.taker_setup, s.maker_completion, s.taker_completion})
    ASSERT_FALSE(on_node(*node, id)) << id;

  // The taker's recover sends the maker's Setup out again and no completion; its own waits until
  // the maker's escrow is confirmed again. Its unit reads leased to the swap again, not spent.
  std::string logs = s.logs;
  const CliResult r = s.taker->run("recover");
  logs += "[taker recover]\n" + r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(s.sid + ": re-submitted the counterparty's Setup (" + s.maker_setup + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(s.sid + ": re-submitted the persisted Setup"), std::string::npos) << r.err;
  EXPECT_FALSE(node->in_mempool(s.taker_setup));
  EXPECT_EQ(r.err.find("completion (re)broadcast"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ledger: unit " + s.taker_unit + " is no longer spent on the chain"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(coin_of(s.taker->run("status").out, s.taker_unit).first, "PreEncumbrance/Leased");
  // The maker's recover does the same for the taker's Setup: both wait in the mempool.
  const CliResult m = s.maker->run("recover");
  logs += "[maker recover]\n" + m.err;
  ASSERT_EQ(m.status, 0) << m.err;
  for (const auto& id : {s.maker_setup, s.taker_setup}) EXPECT_TRUE(node->in_mempool(id)) << id;
  EXPECT_FALSE(on_node(*node, s.maker_completion));
  EXPECT_FALSE(on_node(*node, s.taker_completion));

  // Then both completions, and the swap ends as it did; the units read Spent again.
  ASSERT_TRUE(recover_until(
      *node, s, [&] { return completed(*s.maker, s.sid) && completed(*s.taker, s.sid); }, logs))
      << logs;
  node->mine(1);
  expect_completed(*node, s, logs);
  EXPECT_EQ(coin_of(s.maker->run("status").out, s.maker_unit).first, "PreEncumbrance/Spent");
  EXPECT_EQ(coin_of(s.taker->run("status").out, s.taker_unit).first, "PreEncumbrance/Spent");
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

// The maker's unit spent by another transaction of the maker's (as a wallet restored elsewhere
// could do): the maker's Setup can never confirm.
void spend_unit_elsewhere(testing::RegtestNode& node, const RegtestWallet& w,
                          const std::string& unit_text) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(w.data_dir()), testing::pass(kPassphrase));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& wallet = *std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened);
  const auto txid = tx::txid_from_hex(unit_text.substr(0, 64));
  ASSERT_TRUE(txid.has_value());
  const auto unit =
      std::optional(tx::OutPoint{*txid, static_cast<uint32_t>(std::stoul(unit_text.substr(65)))});
  const auto* coin = wallet.engine.ledger().find(*unit);
  ASSERT_NE(coin, nullptr);
  const auto key = wallet.engine.keys().derive_xonly(coin->purpose, coin->key_index).value();
  const auto dest = wallet.engine.issue_deposit_address().value();
  const uint64_t fee = 5'000;
  const tx::TxOut out{coin->value_sats - fee, dest.second};
  auto spend =
      tx::unsigned_onboarding_split(*unit, coin->value_sats, key, std::span(&out, 1), fee).value();
  const auto sig =
      wallet.engine.keys().sign_key_path(coin->purpose, coin->key_index, spend.sighash).value();
  const auto bytes = tx::finalize_key_spend(std::move(spend.tx), sig).value();
  node.rpc("sendrawtransaction", {encoding::to_hex(bytes)});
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

// A side's pre-armed refund as its record keeps it.
std::string refund_raw_of(const RegtestWallet& w, const std::string& sid) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(w.data_dir()), testing::pass(kPassphrase));
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return {};
  auto& wallet = *std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened);
  wallet::store::SwapId id{};
  const auto bytes = encoding::from_hex(sid);
  if (!bytes || bytes->size() != 32) return {};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  const auto rec = wallet.engine.store().get(id);
  if (!rec || !*rec || !(*rec)->refund) return {};
  return encoding::to_hex((*rec)->refund->signed_tx());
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

TEST(RegtestReorg, ACompletionLeftOutUntilTheirRefundConfirmedEndsTheSwapAsLostInEachCommand) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const OneCompletionOut o = leave_one_completion_out(*node, s);
  if (HasFailure()) return;

  // The owner stays away; the other side refunds its own escrow at maturity (the test sends its
  // pre-armed refund, as the other side may) and keeps both coins.
  std::string logs = s.logs;
  std::string refund;
  const std::string refund_raw = refund_raw_of(*o.other, s.sid);
  ASSERT_FALSE(refund_raw.empty());
  for (int round = 0; round < 40 && refund.empty(); ++round) {
    node->mine(10);
    // Refused until the refund's relative timelock has matured.
    if (auto sent = node->try_rpc("sendrawtransaction", {refund_raw})) refund = sent->get<std::string>();
  }
  ASSERT_FALSE(refund.empty()) << logs;
  node->mine(1);
  ASSERT_GT(node->confirmations(refund).value_or(0), 0u);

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

}  // namespace
}  // namespace quorvane::cli_regtest::reorg_test
