// Once the secret of a swap is out, each side's completion can take the other's escrow whatever
// happens next, so each side's unit is owed as its escrow is. On a real regtest node: a swap
// completes (or the holder's completion has just gone out), then a reorganisation of a few blocks
// takes both Setups and the completions out of the chain, and Bitcoin Core itself puts them back
// into its mempool (the blocks are invalidated; nothing is sent again by hand). One side is
// online (`watch`, or `recover` once a block), the other away. The online side must not spend its
// unit back while the partner's Setup can still confirm: all four are mined again and both sides
// end Completed, each holding the other's coin. Only a partner that double-spends its own Setup's
// input gets our spend-back, at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain_moves.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/regtest_coins.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "wallet/peer/ticket.h"
#include "wallet/peer/transport.h"

namespace quorvane::cli_regtest::owed_unit_test {
namespace {

// Every block from `height` on leaves the best chain while the node keeps running: Bitcoin Core
// puts their transactions back into its mempool, as on a reorganisation to a competing branch.
// `invalidateblock` puts back only the transactions of the first ten blocks it disconnects, so a
// deeper one is made ten blocks at a time. A longer branch of empty blocks follows.
void reorganise_keeping_mempool(testing::RegtestNode& node, uint32_t height) {
  const uint32_t tip = node.height();
  std::cerr << "[ reorg ] " << tip - height + 1 << " blocks deep (from height " << height
            << "), the mempool kept\n";
  for (uint32_t top = tip; top >= height;) {
    const uint32_t from = top + 1 - height > 10 ? top - 9 : height;
    node.rpc("invalidateblock", {node.rpc("getblockhash", {from})});
    ASSERT_EQ(node.height(), from - 1);
    top = from - 1;
  }
  node.mine_empty(tip - height + 2);
}

// What a side put into the swap and what it holds of it now, in sats, as its `status` shows it.
struct Sats {
  uint64_t in = 0;        // its unit
  uint64_t swapped = 0;   // Swapped coins (the other side's escrow, taken by our completion)
  uint64_t spent_back = 0;  // a reserve coin of the unit's size (our unit spent back)
};

Sats sats_of(const RegtestWallet& w, uint64_t in) {
  Sats s;
  s.in = in;
  const std::string status = w.run("status").out;
  for (const auto& [sats, op] : coins_of(status, {"Swapped/Unspent", "Swapped/PendingConfirm"}))
    s.swapped += sats;
  for (const auto& [sats, op] : coins_of(status, {"Reserve/Unspent", "Reserve/PendingConfirm"}))
    if (sats + 30'000 > in) s.spent_back += sats;  // the swap's fee reserve is far smaller
  return s;
}

void print_sats(const char* who, const Sats& s) {
  std::cerr << "[ value ] " << who << " in " << s.in << " back " << s.swapped + s.spent_back
            << " (swapped " << s.swapped << ", unit spent back " << s.spent_back << ")\n";
}

// Both sides hold the other's coin and say Completed; nothing was spent back.
void expect_both_completed(testing::RegtestNode& node, const RegtestWallet& a,
                           const RegtestWallet& b, const std::string& sid,
                           const std::vector<std::string>& txids, const Sats& sa, const Sats& sb,
                           const std::string& logs) {
  for (const auto& id : txids)
    EXPECT_GT(node.confirmations(id).value_or(0), 0u) << id << " is not in a block\n" << logs;
  // No child was offered below a Setup still waiting in the mempool: the node takes none.
  EXPECT_EQ(logs.find("TRUC-violation"), std::string::npos) << logs;
  for (const RegtestWallet* w : {&a, &b}) {
    const std::string status = w->run("status").out;
    EXPECT_NE(status.find(sid + "  Completed"), std::string::npos) << status << logs;
  }
  for (const Sats* s : {&sa, &sb}) {
    EXPECT_GT(s->swapped, s->in - 10'000) << logs;
    EXPECT_EQ(s->spent_back, 0u) << logs;
  }
  EXPECT_EQ(logs.find(" spent back to this wallet ("), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SWAP LOST"), std::string::npos) << logs;
}

// `recover` on `w` until its status says Completed (a block between runs); the logs gathered.
void recover_until_completed(testing::RegtestNode& node, const RegtestWallet& w,
                             const std::string& sid, const char* who, std::string& logs) {
  for (int i = 0; i < 8; ++i) {
    const CliResult r = w.run("recover");
    logs += std::string("[") + who + " recover]\n" + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    if (w.run("status").out.find(sid + "  Completed") != std::string::npos) return;
    node.mine(1);
  }
}

// A settled swap, its Setups then `depth` blocks deep, taken out with everything above; all four
// transactions wait in the mempool again.
struct Reorganised {
  SettledSwap s;
  const RegtestWallet* holder = nullptr;
  const RegtestWallet* learner = nullptr;
  std::string holder_unit, learner_unit;
  uint64_t holder_in = 0, learner_in = 0;
  std::vector<std::string> four;
};

void settle_and_reorganise(testing::RegtestNode& node, Reorganised& r, uint32_t depth,
                           uint64_t taker_deposit = 0) {
  settled_swap(node, r.s, false, taker_deposit);
  if (::testing::Test::HasFatalFailure()) return;
  SettledSwap& s = r.s;
  const bool maker_learns = std::filesystem::exists(s.maker->data_dir() / (s.sid + ".possession"));
  r.holder = maker_learns ? s.taker.get() : s.maker.get();
  r.learner = maker_learns ? s.maker.get() : s.taker.get();
  r.holder_unit = maker_learns ? s.taker_unit : s.maker_unit;
  r.learner_unit = maker_learns ? s.maker_unit : s.taker_unit;
  r.holder_in = coin_of(r.holder->run("status").out, r.holder_unit).second;
  r.learner_in = coin_of(r.learner->run("status").out, r.learner_unit).second;
  ASSERT_GT(r.holder_in, 0u);
  ASSERT_GT(r.learner_in, 0u);
  r.four = {s.maker_setup, s.taker_setup, s.maker_completion, s.taker_completion};
  const uint32_t fork =
      std::min(block_height_of(node, s.maker_setup), block_height_of(node, s.taker_setup));
  if (node.height() < fork + depth - 1) node.mine(fork + depth - 1 - node.height());
  // The raw transactions first: the node's index still has them once their blocks are out.
  std::vector<std::string> raws;
  for (const auto& id : r.four) raws.push_back(raw_of(node, id));
  ASSERT_NO_FATAL_FAILURE(reorganise_keeping_mempool(node, fork));
  for (size_t i = 0; i < r.four.size(); ++i) {
    if (node.in_mempool(r.four[i])) continue;
    const auto why = node.try_rpc("testmempoolaccept", {nlohmann::json::array({raws[i]})});
    FAIL() << r.four[i] << " was not put back into the mempool: "
           << (why ? why->dump() : why.error().message) << "\n" << s.logs;
  }
}

// Mines a block every two seconds (the first after `first_block`) while `watch` runs, until it
// ends (it stands down once the swap's exit is deep) or `limit` passes; whether it ended, and
// what it said (killed when it did not end).
std::pair<bool, CliResult> mine_until_watch_ends(testing::RegtestNode& node, CliSession& watch,
                                                 std::chrono::seconds limit,
                                                 std::chrono::seconds first_block) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next = std::chrono::steady_clock::now() + first_block;
  while (!ended(watch) && std::chrono::steady_clock::now() < deadline) {
    watch.pump(200);
    if (std::chrono::steady_clock::now() >= next) {
      node.mine(1);
      next = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
  }
  const bool stood_down = ended(watch);
  if (!stood_down) watch.kill();
  return {stood_down, watch.finish()};
}

// Runs `watch --poll-secs 1` on `w`, mining a block every two seconds, until it ends or three
// minutes pass; its log.
std::string watch_while_mining(testing::RegtestNode& node, const RegtestWallet& w) {
  auto watch = w.start("watch", {"--poll-secs", "1"});
  const auto [stood_down, r] =
      mine_until_watch_ends(node, *watch, std::chrono::seconds(180), std::chrono::seconds(3));
  EXPECT_TRUE(stood_down) << r.err;
  EXPECT_EQ(r.status, stood_down ? 0 : r.status) << r.err;
  return r.err;
}

// The holder away, the learner's `watch` running through the reorganisation's aftermath.
TEST(RegtestOwedUnit, TheLearnersWatchSpendsNothingBackWhileTheHoldersSetupCanConfirm) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Reorganised r;
  settle_and_reorganise(*node, r, 6);
  if (HasFatalFailure()) return;
  std::string logs = r.s.logs;
  logs += "[learner watch]\n" + watch_while_mining(*node, *r.learner);
  recover_until_completed(*node, *r.holder, r.s.sid, "holder", logs);
  const Sats h = sats_of(*r.holder, r.holder_in);
  const Sats l = sats_of(*r.learner, r.learner_in);
  print_sats("holder (away)", h);
  print_sats("learner (watch)", l);
  expect_both_completed(*node, *r.holder, *r.learner, r.s.sid, r.four, h, l, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// The mirror: the learner away, the holder running `recover` once a block.
TEST(RegtestOwedUnit, TheHoldersRecoverEachBlockSpendsNothingBackWhileTheLearnersSetupCanConfirm) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Reorganised r;
  settle_and_reorganise(*node, r, 8);
  if (HasFatalFailure()) return;
  std::string logs = r.s.logs;
  for (int i = 0; i < 4; ++i) {
    const CliResult h = r.holder->run("recover");
    logs += "[holder recover]\n" + h.err;
    EXPECT_EQ(h.status, 0) << h.err;
    node->mine(1);
  }
  recover_until_completed(*node, *r.holder, r.s.sid, "holder", logs);
  recover_until_completed(*node, *r.learner, r.s.sid, "learner", logs);
  const Sats h = sats_of(*r.holder, r.holder_in);
  const Sats l = sats_of(*r.learner, r.learner_in);
  print_sats("holder (recover each block)", h);
  print_sats("learner (away)", l);
  expect_both_completed(*node, *r.holder, *r.learner, r.s.sid, r.four, h, l, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// Three blocks deep, right after the holder's completion went out (both loops stopped there, the
// learner's claim maybe not made yet): the learner runs `recover` once a block, the holder is
// away. The learner claims from the holder's completion the mempool holds and keeps its Setup
// beside the holder's; both escrows are taken by the completions in the next block.
TEST(RegtestOwedUnit, ThreeBlocksDeepTheLearnerClaimsAndSpendsNothingBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  KilledAtCompletion k;
  ASSERT_NO_FATAL_FAILURE(kill_at_holders_completion(*node, maker, taker, k));
  const RegtestWallet& holder = k.maker_holds ? maker : taker;
  const RegtestWallet& learner = k.maker_holds ? taker : maker;
  ASSERT_EQ(k.setups.size(), 2u);
  // Which Setup is whose: the holder's completion spends the learner's escrow.
  const std::string learner_setup = first_input(*node, k.completion).substr(0, 64);
  const std::string other_setup = k.setups[0] == learner_setup ? k.setups[1] : k.setups[0];
  const std::string holder_unit = first_input(*node, other_setup);
  const std::string learner_unit = first_input(*node, learner_setup);
  const uint64_t holder_in = coin_of(holder.run("status").out, holder_unit).second;
  const uint64_t learner_in = coin_of(learner.run("status").out, learner_unit).second;
  ASSERT_GT(holder_in, 0u);
  ASSERT_GT(learner_in, 0u);

  // The holder's completion in a block, the Setups three blocks deep.
  if (!node->confirmations(k.completion)) node->mine(1);
  const uint32_t fork =
      std::min(block_height_of(*node, learner_setup), block_height_of(*node, other_setup));
  ASSERT_GT(fork, 0u);
  if (node->height() < fork + 2) node->mine(fork + 2 - node->height());
  ASSERT_NO_FATAL_FAILURE(reorganise_keeping_mempool(*node, fork));
  for (const auto& id : {learner_setup, other_setup, k.completion})
    ASSERT_TRUE(node->in_mempool(id)) << id;

  std::string logs = k.logs;
  for (int i = 0; i < 4; ++i) {
    const CliResult l = learner.run("recover");
    logs += "[learner recover]\n" + l.err;
    EXPECT_EQ(l.status, 0) << l.err;
    node->mine(1);
  }
  recover_until_completed(*node, learner, k.sid, "learner", logs);
  recover_until_completed(*node, holder, k.sid, "holder", logs);
  const Sats h = sats_of(holder, holder_in);
  const Sats l = sats_of(learner, learner_in);
  print_sats("holder (away)", h);
  print_sats("learner (recover each block)", l);
  expect_both_completed(*node, holder, learner, k.sid,
                        {learner_setup, other_setup, k.completion}, h, l, logs);
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// The partner turns hostile after the reorganisation: while our `watch` runs (and has spent
// nothing back: the partner's Setup waits in the mempool beside ours), it double-spends its own
// Setup's input in the mempool, which evicts its Setup and our completion. Our unit is spent back
// at once, replacing our Setup and the partner's completion hanging on it; we keep our unit less
// the fee.
TEST(RegtestOwedUnit, APartnerThatDoubleSpendsItsSetupInTheMempoolGetsOurSpendBackAtOnce) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Reorganised r;
  settle_and_reorganise(*node, r, 5);
  if (HasFatalFailure()) return;
  SettledSwap& s = r.s;
  // We are the taker; the maker turns hostile.
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  const auto double_spends = unit_double_spends(*s.maker, 40'000);
  const auto it = double_spends.find(s.maker_unit);
  ASSERT_NE(it, double_spends.end());

  std::string logs = s.logs;
  auto watch = s.taker->start("watch", {"--poll-secs", "1"});
  // A few passes with both Setups in the mempool: nothing is spent back.
  const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < quiet_until) watch->pump(200);
  EXPECT_EQ(watch->err().find(" spent back to this wallet ("), std::string::npos) << watch->err();
  EXPECT_TRUE(node->in_mempool(s.taker_setup)) << watch->err();

  const std::string ds = node->rpc("sendrawtransaction", {it->second}).get<std::string>();
  ASSERT_FALSE(node->in_mempool(s.maker_setup));
  const std::string spent_back = s.sid +
                                 ": ALARM — our Setup is out of the chain and the counterparty's "
                                 "can never confirm: our unit " +
                                 s.taker_unit + " spent back";
  ASSERT_NE(watch->wait_err(spent_back, 0, std::chrono::seconds(30)), std::string::npos)
      << watch->err();
  EXPECT_FALSE(node->in_mempool(s.taker_setup)) << watch->err();
  EXPECT_FALSE(node->in_mempool(s.maker_completion)) << watch->err();
  // Blocks until the watch has seen the spend-back deep and stood down.
  const CliResult w =
      mine_until_watch_ends(*node, *watch, std::chrono::seconds(120), std::chrono::seconds(0))
          .second;
  logs += "[taker watch]\n" + w.err;
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find(": swap unwound — our unit " + s.taker_unit), std::string::npos) << w.err;
  EXPECT_GT(node->confirmations(ds).value_or(0), 0u);
  for (const auto& id : r.four) EXPECT_FALSE(on_node(*node, id)) << id << "\n" << logs;
  const Sats t = sats_of(*s.taker, put_in);
  print_sats("taker (watch, honest)", t);
  EXPECT_EQ(t.swapped, 0u) << logs;
  EXPECT_GT(t.spent_back, put_in - 30'000) << logs;
  EXPECT_LT(t.spent_back, put_in) << logs;
  // The partner's own wallet follows its double-spend.
  logs += "[maker recover]\n" + s.maker->run("recover").err;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// After the reorganisation our unit is spent elsewhere by a copy of our own wallet (restored on
// another machine) while the partner's Setup and our completion wait in the mempool: the next
// block holds the partner's Setup, our completion and that spend. Our record ends unwound, yet our
// completion took their escrow: its coin is registered in our ledger, and `status` says both ends.
TEST(RegtestOwedUnit, OurCompletionThatTookTheirEscrowIsRegisteredWhateverEndTheRecordTook) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Reorganised r;
  settle_and_reorganise(*node, r, 6);
  if (HasFatalFailure()) return;
  SettledSwap& s = r.s;
  const uint64_t put_in = coin_of(s.taker->run("status").out, s.taker_unit).second;
  const auto spends = unit_double_spends(*s.taker, 20'000);
  const auto it = spends.find(s.taker_unit);
  ASSERT_NE(it, spends.end());
  const std::string elsewhere = node->rpc("sendrawtransaction", {it->second}).get<std::string>();
  ASSERT_FALSE(node->in_mempool(s.taker_setup));
  ASSERT_TRUE(node->in_mempool(s.taker_completion));
  node->mine(1);
  ASSERT_GT(node->confirmations(s.taker_completion).value_or(0), 0u);

  std::string logs = s.logs;
  for (int i = 0; i < 3; ++i) {
    const CliResult t = s.taker->run("recover");
    logs += "[taker recover]\n" + t.err;
    EXPECT_EQ(t.status, 0) << t.err;
    node->mine(1);
  }
  EXPECT_NE(logs.find(s.sid + ": settlement output " + s.taker_completion + ":0 registered ("),
            std::string::npos)
      << logs;
  const std::string status = s.taker->run("status").out;
  EXPECT_EQ(coin_state(status, s.taker_completion + ":0"), "Swapped/Unspent") << status;
  EXPECT_NE(status.find(s.sid + "  Refunded (our completion " + s.taker_completion +
                        " took their escrow " + s.maker_setup + ":0, "),
            std::string::npos)
      << status << logs;
  EXPECT_NE(status.find("and our unit " + s.taker_unit + " went to " + elsewhere + ")"),
            std::string::npos)
      << status;
  const Sats t = sats_of(*s.taker, put_in);
  std::cerr << "[ value ] taker in " << put_in << " back " << t.swapped
            << " (its completion; its unit went to its own deposit key: "
            << coin_of(status, elsewhere + ":0").second << ")\n";
  EXPECT_EQ(t.swapped, 1'000'000u) << status;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

// ---- A partner that gets our Setup mined alone ----------------------------------------------

const tx::Bytes kAnchorSpk = {0x51, 0x02, 0x4e, 0x73};

// A version-3 child of the node's transaction `parent` on its anchor (output 1), paying `fee`
// from `coin` (`value` sats of `key`) back to the key: anyone can spend an anchor.
std::string anchor_child_hex(testing::RegtestNode& node, const testing::CoinKey& key,
                             const std::string& parent, const tx::OutPoint& coin, uint64_t value,
                             uint64_t fee) {
  const auto raw = encoding::from_hex(raw_of(node, parent)).value();
  const auto p = tx::Transaction::decode(raw).value();
  const uint64_t anchor = p.outputs.at(1).value;
  tx::Transaction c;
  c.version = 3;
  c.inputs.push_back({coin, {}, 0xFFFFFFFD, {}});
  c.inputs.push_back({{p.txid(), 1}, {}, 0xFFFFFFFD, {}});
  c.outputs.push_back({value + anchor - fee, key.spk});
  const std::vector<tx::TxOut> prevouts{{value, key.spk}, {anchor, kAnchorSpk}};
  const auto hash = tx::key_spend_sighash(c, 0, prevouts).value();
  const auto sig = tx::sign_key_path_tweaked(key.secret, hash).value();
  c.inputs[0].witness = {tx::Bytes(sig.begin(), sig.end())};
  return encoding::to_hex(c.encode());
}

// `submitpackage` of a parent and its child (the parent may wait in the mempool already): the
// node's answer, "success" or what it refused.
std::string submit_package(testing::RegtestNode& node, const std::string& parent_hex,
                           const std::string& child_hex) {
  const auto r = node.try_rpc("submitpackage", {nlohmann::json::array({parent_hex, child_hex})});
  if (!r) return r.error().message;
  return (*r)["package_msg"].get<std::string>() == "success" ? "success" : r->dump();
}

// The height of the best-chain block that holds `txid`; 0 while it is in none (the transaction
// index still names a block that left the chain).
uint32_t mined_at(testing::RegtestNode& node, const std::string& txid) {
  const uint32_t confirmations = node.confirmations(txid).value_or(0);
  return confirmations == 0 ? 0 : node.height() + 1 - confirmations;
}

// What output 0 of the node's transaction `txid` (a JSON string) holds.
uint64_t output_sats(testing::RegtestNode& node, const nlohmann::json& txid) {
  const auto t = node.rpc("getrawtransaction", {txid.get<std::string>(), true});
  return static_cast<uint64_t>(std::llround(t["vout"][0]["value"].get<double>() * 1e8));
}

uint64_t fee_of(testing::RegtestNode& node, const std::string& txid) {
  const auto e = node.try_rpc("getmempoolentry", {txid});
  if (!e) return 0;
  return static_cast<uint64_t>(std::llround((*e)["fees"]["base"].get<double>() * 1e8));
}

// The fee a child of ours paid for their Setup, as the push line says it ("child fee <n> sats").
std::vector<uint64_t> our_push_fees(const std::string& log) {
  std::vector<uint64_t> out;
  const std::string key = "child fee ";
  for (size_t at = log.find("their Setup's CPFP executed"); at != std::string::npos;
       at = log.find("their Setup's CPFP executed", at + 1)) {
    const size_t f = log.find(key, at);
    if (f != std::string::npos) out.push_back(std::stoull(log.substr(f + key.size())));
  }
  return out;
}

enum class Loop {
  Watch,     // `watch --poll-secs 1`
  Recover,   // `recover` once a block
  MakeWait,  // `swap --make` waiting for a taker that never comes (it holds the wallet)
  // `swap --make` met by a taker that completes the ticket's rendezvous and then says nothing: the
  // negotiation waits for its first message (it holds the wallet)
  MakeStalledPeer,
  // `swap --connect` dialling a partner that is not there yet, retry after retry (it holds the
  // wallet)
  Dial,
};
enum class Floor {
  None,   // blocks take everything
  Block,  // blocks take 20 sat/vB: both Setups with their completions pay 18.8, so nothing is
          // mined until something pays for one of them
  Relay,  // the node relays nothing below 15 sat/vB: no Setup enters its mempool at its own fee
  // Blocks take a rate between theirs and ours, which the partner's child puts 0.8 sat/vB above
  // theirs (within one sat/vB, more than the node's own increment of 0.1)
  Tolerance,
};
// When the block that takes the partner's package comes.
enum class Race {
  None,              // after one pass of our wallet
  DoubleSpendFirst,  // before it (a block raced our poll), and the partner double-spends its
                     // Setup's input before our next pass
};

struct AttackCase {
  const char* name;
  bool we_learn;  // the honest side online is the learner (else the holder)
  Loop loop;
  Floor floor;
  bool child_on_theirs = false;  // the partner hangs a child on its own Setup's anchor too
  uint64_t child_fee = 5'000;    // what the partner's (or a stranger's) child on our Setup pays
  Race race = Race::None;
  // We are the taker, onboarded from one deposit of this many sats: one unit, its 25,000-sat fee
  // reserve and some change (0: a coinbase, far more than any push may pay; then `we_learn` says
  // which side we are).
  uint64_t our_deposit = 0;
};

void PrintTo(const AttackCase& c, std::ostream* os) {
  *os << c.name;
}

// What a wallet's `status` shows it may spend on a push: its fee reserves and its onboarding change
// (the unit a swap holds is not among them), in sats.
uint64_t spendable_of(const RegtestWallet& w) {
  uint64_t sum = 0;
  for (const auto& [sats, op] : coins_of(
           w.run("status").out, {"Reserve/Unspent", "Reserve/PendingConfirm",
                                 "OnboardingChange/Unspent", "OnboardingChange/PendingConfirm"}))
    sum += sats;
  return sum;
}

// How often `needle` occurs in `text`.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The fee and virtual size the node's mempool gives a transaction, alone and with what hangs on it.
struct Entry {
  uint64_t fee = 0, vsize = 0, with_fees = 0, with_vsize = 0;
};
Entry entry_of(testing::RegtestNode& node, const std::string& txid) {
  const auto e = node.rpc("getmempoolentry", {txid});
  const auto sats = [](const nlohmann::json& v) {
    return static_cast<uint64_t>(std::llround(v.get<double>() * 1e8));
  };
  return {sats(e["fees"]["base"]), e["vsize"].get<uint64_t>(), sats(e["fees"]["descendant"]),
          e["descendantsize"].get<uint64_t>()};
}

class RegtestStandBeside : public ::testing::TestWithParam<AttackCase> {};

// The swap completes, then a reorganisation puts both Setups and both completions back into the
// mempool (the secret is out). The node is restarted with a block floor above what the Setups
// with their completions pay (or a relay floor above the Setups' own rate, or a block floor just
// below what the partner's child makes our Setup pay, or none). After three blocks in which
// nothing of the swap confirms, the partner (or a stranger) sends our Setup with a child on its
// anchor (evicting the partner's completion, the other child), and after the next block the
// partner sends its completion again and double-spends its own Setup's input (6,000 sats), as a
// partner that wants our Setup mined alone would. Our wallet runs `watch`, `recover` once a block,
// or a `swap --make` that waits for a taker; the partner's wallet is away until the end. Their
// Setup must stand in every block ours can enter, or follow it into the next block: both sides end
// Completed, and no honest wallet ends with both escrows.
TEST_P(RegtestStandBeside, APartnersChildOnOurSetupGetsTheirSetupMinedBesideOurs) {
  const AttackCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  // The partner's (or a stranger's) own coins, outside every wallet, for its children.
  const testing::CoinKey key(0x6C);
  const uint64_t coin = std::max<uint64_t>(400'000, c.child_fee + 100'000);
  const tx::Txid fan = testing::fan_out(*node, key, 3, coin);
  Reorganised r;
  settle_and_reorganise(*node, r, 3, c.our_deposit);
  if (HasFatalFailure()) return;
  const SettledSwap& s = r.s;
  const RegtestWallet& ours = c.our_deposit ? *s.taker : c.we_learn ? *r.learner : *r.holder;
  const RegtestWallet& partner = &ours == s.taker.get() ? *s.maker : *s.taker;
  const bool we_make = &ours == s.maker.get();
  const std::string our_setup = we_make ? s.maker_setup : s.taker_setup;
  const std::string their_setup = we_make ? s.taker_setup : s.maker_setup;
  const std::string our_completion = we_make ? s.maker_completion : s.taker_completion;
  const std::string their_completion = we_make ? s.taker_completion : s.maker_completion;
  const std::string their_unit = we_make ? s.taker_unit : s.maker_unit;
  const uint64_t our_in = &ours == r.learner ? r.learner_in : r.holder_in;
  const uint64_t their_in = &ours == r.learner ? r.holder_in : r.learner_in;
  const uint64_t our_spendable = spendable_of(ours);
  std::map<std::string, std::string> raw;
  for (const auto& id : r.four) raw[id] = raw_of(*node, id);
  const auto double_spends = unit_double_spends(partner, 6'000);
  ASSERT_NE(double_spends.find(their_unit), double_spends.end());

  // The child on our Setup, and the floor, as the mempool shows the rates before the restart.
  uint64_t child_fee = c.child_fee;
  std::string floor_arg;
  switch (c.floor) {
    case Floor::None:
      break;
    case Floor::Block:
      floor_arg = "-blockmintxfee=0.0002";
      break;
    case Floor::Relay:
      floor_arg = "-minrelaytxfee=0.00015";
      break;
    case Floor::Tolerance: {
      const Entry t = entry_of(*node, their_setup);
      const Entry o = entry_of(*node, our_setup);
      const auto child = tx::Transaction::decode(
          encoding::from_hex(anchor_child_hex(*node, key, our_setup, {fan, 0}, coin, 1'000))
              .value());
      const uint64_t child_vsize = child->vsize();
      // Ours with the child at theirs' rate plus 0.8 sat/vB; blocks take theirs' plus 0.4.
      const double theirs = double(t.with_fees) / double(t.with_vsize);
      child_fee =
          static_cast<uint64_t>(std::ceil((theirs + 0.8) * double(o.vsize + child_vsize))) - o.fee;
      const auto floor_kvb = static_cast<uint64_t>(std::ceil((theirs + 0.4) * 1000));
      char text[64];
      std::snprintf(text, sizeof text, "-blockmintxfee=%.8f", double(floor_kvb) / 1e8);
      floor_arg = text;
      std::cerr << "[ rates ] theirs " << theirs << " sat/vB; the partner's child of " << child_fee
                << " sats puts ours at "
                << double(o.fee + child_fee) / double(o.vsize + child_vsize)
                << " sat/vB; blocks take " << double(floor_kvb) / 1000 << "\n";
      break;
    }
  }
  if (!floor_arg.empty()) {
    std::string why;
    ASSERT_TRUE(node->restart({floor_arg}, &why)) << why;
    // The node reads its saved mempool back after it answers: on a busy machine the first looks
    // would find it empty.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!node->rpc("getmempoolinfo").value("loaded", false) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& id : r.four)
    EXPECT_EQ(node->in_mempool(id), c.floor != Floor::Relay) << id << " after the restart";
  std::cerr << "[ mempool ] our Setup pays " << fee_of(*node, our_setup) << " sats, our completion "
            << fee_of(*node, our_completion) << " sats (0: not in the mempool)\n";

  std::string logs = s.logs;
  std::unique_ptr<CliSession> loop;
  std::optional<wallet::transport::TcpTransport> silent_taker;
  // One pass of our wallet before a block: a loop gets three seconds, `recover` one run.
  const auto pass = [&] {
    if (c.loop == Loop::Recover) {
      const CliResult run = ours.run("recover");
      logs += "[our recover]\n" + run.err;
      EXPECT_EQ(run.status, 0) << run.err;
      return;
    }
    if (!loop) {
      const std::string nobody = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
      if (c.loop == Loop::Watch)
        loop = ours.start("watch", {"--poll-secs", "1"});
      else if (c.loop == Loop::Dial)
        loop = ours.start("swap", with({"--connect", nobody, "--connect-retries", "1000"}, kFast));
      else
        loop = ours.start("swap", with({"--make", nobody, "--accept-timeout-secs", "900"}, kFast));
    }
    if (c.loop == Loop::MakeStalledPeer && !silent_taker) {
      // A taker that meets the ticket and then never sends its hello.
      const std::string marker = "swap ticket (send this whole line to your taker): ";
      const size_t at = loop->wait_err(marker);
      ASSERT_NE(at, std::string::npos) << loop->err();
      const auto ticket =
          wallet::ticket::Ticket::decode(loop->err().substr(at, loop->err().find('\n', at) - at));
      ASSERT_TRUE(ticket.has_value()) << loop->err();
      auto peer = wallet::transport::TcpTransport::connect_retrying(
          ticket->addr(), 5, std::chrono::milliseconds(200), {});
      ASSERT_TRUE(peer.has_value()) << peer.error();
      ASSERT_TRUE(wallet::ticket::taker_rendezvous(*peer, ticket->nonce).has_value());
      silent_taker = std::move(*peer);
      ASSERT_NE(loop->wait_err("ticket rendezvous ok — negotiating"), std::string::npos)
          << loop->err();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && !ended(*loop)) loop->pump(200);
  };
  for (int i = 0; i < 3; ++i) {
    pass();
    if (c.floor == Floor::None) continue;  // without a floor a block would take them all now
    node->mine(1);
  }
  for (const auto& id : {our_setup, their_setup})
    ASSERT_FALSE(node->confirmations(id).value_or(0) > 0) << id << " confirmed before the attack";

  // The partner's (or a stranger's) package: our Setup with its child on our Setup's anchor.
  const uint32_t attacked_at = node->height();
  EXPECT_EQ(submit_package(*node, raw[our_setup],
                           anchor_child_hex(*node, key, our_setup, {fan, 0}, coin, child_fee)),
            "success");
  if (c.child_on_theirs) {
    // As tried by hand: a child on their Setup as well (it evicts our completion).
    EXPECT_EQ(submit_package(*node, raw[their_setup],
                             anchor_child_hex(*node, key, their_setup, {fan, 1}, coin, 5'000)),
              "success");
  }
  ASSERT_TRUE(node->in_mempool(our_setup));
  if (c.race == Race::None) {
    // Our wallet's answer, before the block: a loop that starts its pass late, or takes long
    // over it, is waited for. It has answered once the block the node would mine now holds their
    // Setup beside ours (its template, which it rebuilds at most every five seconds while only
    // its mempool changes), or once it said their Setup cannot stand (what a wallet past what it
    // may pay must say).
    const size_t said_from = loop ? loop->err().size() : logs.size();
    const auto start = std::chrono::steady_clock::now();
    pass();
    const auto answered = [&] {
      const std::string said = loop ? loop->err().substr(said_from) : logs.substr(said_from);
      if (said.find("cannot be made to stand beside our Setup") != std::string::npos ||
          said.find("cannot be pushed into the next block") != std::string::npos)
        return true;
      if (c.our_deposit) return false;
      bool with_ours = false, with_theirs = false;
      const auto block =
          node->rpc("getblocktemplate", {{{"rules", nlohmann::json::array({"segwit"})}}});
      for (const auto& t : block["transactions"]) {
        with_ours = with_ours || t["txid"] == our_setup;
        with_theirs = with_theirs || t["txid"] == their_setup;
      }
      return with_ours && with_theirs;
    };
    while (!answered() && std::chrono::steady_clock::now() < start + std::chrono::seconds(90)) {
      if (loop && !ended(*loop))
        loop->pump(500);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    if (answered())
      std::cerr << "[ pass ] our wallet answered the attack " << took << " ms after it\n";
    else
      std::cerr << "[ pass ] no answer from our wallet to the attack\n";
  }
  node->mine(1);
  const uint32_t ours_at = mined_at(*node, our_setup);
  const uint32_t theirs_at = mined_at(*node, their_setup);
  std::cerr << "[ blocks ] attack after block " << attacked_at << ": our Setup in block " << ours_at
            << ", theirs in block " << theirs_at << "\n";

  // The partner sends its completion again and double-spends its own Setup's input.
  const auto resent = node->try_rpc("sendrawtransaction", {raw[their_completion]});
  const auto ds = node->try_rpc("sendrawtransaction", {double_spends.at(their_unit)});
  std::cerr << "[ partner ] completion sent again: "
            << (resent ? "accepted" : resent.error().message)
            << "; double-spend of its Setup's input: " << (ds ? "accepted" : ds.error().message)
            << "\n";

  const auto completed = [&] { return node->confirmations(our_completion).value_or(0) > 0; };
  if (c.loop == Loop::Watch) {
    const auto [stood_down, w] =
        mine_until_watch_ends(*node, *loop, std::chrono::seconds(150), std::chrono::seconds(0));
    logs += "[our watch]\n" + w.err;
    EXPECT_TRUE(stood_down) << w.err;
    EXPECT_EQ(w.status, 0) << w.err;
  } else if (c.loop == Loop::Recover) {
    for (int i = 0; i < 6; ++i) {
      pass();
      if (ours.run("status").out.find(s.sid + "  Completed") != std::string::npos && completed())
        break;
      node->mine(1);
    }
  } else {
    // The waiting `swap` holds the wallet: the chain says when our completion is in.
    EXPECT_FALSE(ended(*loop)) << loop->err();
    for (int i = 0; i < 6 && !completed(); ++i) {
      pass();
      node->mine(1);
    }
    pass();
    loop->kill();
    logs += "[our swap, waiting for its partner]\n" + loop->finish().err;
    recover_until_completed(*node, ours, s.sid, "our", logs);
  }
  // The partner's wallet comes back and follows the chain.
  recover_until_completed(*node, partner, s.sid, "partner", logs);
  const Sats we = sats_of(ours, our_in);
  const Sats they = sats_of(partner, their_in);
  const uint64_t spendable_after = spendable_of(ours);
  print_sats("we (honest)", we);
  print_sats("partner", they);
  if (ds)
    std::cerr << "[ value ] partner's double-spend of its Setup's input "
              << (on_node(*node, ds->get<std::string>())
                      ? "kept " + std::to_string(output_sats(*node, *ds)) + " sats of its unit"
                      : std::string("was replaced, never mined"))
              << "\n";
  const auto pushes = our_push_fees(logs);
  uint64_t paid = 0;
  std::cerr << "[ pushes ] our children on their Setup:";
  for (const uint64_t f : pushes) std::cerr << " " << f;
  std::cerr << " sats; the child on ours " << child_fee << " sats"
            << (c.child_on_theirs ? ", and 5000 on theirs" : "") << "; what we may spend "
            << our_spendable << " sats before, " << spendable_after << " after\n";
  if (our_spendable > spendable_after) paid = our_spendable - spendable_after;
  std::cerr << "[ value ] we paid " << paid << " sats for pushes; "
            << count_of(logs, "cannot be made to stand beside our Setup") +
                   count_of(logs, "cannot be pushed into the next block")
            << " ALARM(s) that their Setup cannot stand\n";
  EXPECT_GT(ours_at, 0u) << logs;
  if (c.race == Race::None)
    EXPECT_EQ(ours_at, theirs_at) << "their Setup must be mined beside ours\n" << logs;
  else
    EXPECT_EQ(mined_at(*node, their_setup), ours_at + 1)
        << "their Setup must follow ours into the next block\n"
        << logs;
  expect_both_completed(*node, ours, partner, s.sid, {our_setup, their_setup}, we, they, logs);
  // Said only what is done, and a state the wallet understands is no failure.
  EXPECT_EQ(logs.find("pushing it with a CPFP child"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("driving recovery tick"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("watch step failed"), std::string::npos) << logs;
  // Their Setup stood beside ours by our child, or by the partner's own child on its anchor
  // (then ours was not needed, and said once per command).
  if (c.child_on_theirs) {
    EXPECT_TRUE(pushes.empty()) << logs;
    EXPECT_NE(logs.find(": their Setup " + their_setup + " stands beside ours ("),
              std::string::npos)
        << logs;
  } else if (c.floor != Floor::None) {
    EXPECT_FALSE(pushes.empty()) << logs;
  }
  // What we paid is what the rate asked, up to what our escrow is worth: past the 200,000 sats of
  // a push where only time is at stake when the child on ours asks it.
  if (c.child_fee > 200'000 && !c.our_deposit) {
    ASSERT_FALSE(pushes.empty()) << logs;
    EXPECT_GT(pushes.back(), 200'000u) << logs;
    EXPECT_LT(pushes.back(), c.child_fee + 10'000) << logs;
  }
  if (c.our_deposit) {
    // Past what we may pay: said (once a block while it lasts), pushed as far as we may, nothing
    // spent back; we end with the partner's escrow less what we paid.
    EXPECT_GE(count_of(logs, "cannot be made to stand beside our Setup"), 1u) << logs;
    EXPECT_GT(paid, 0u) << logs;
    EXPECT_LE(paid, our_spendable) << logs;
  }
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RegtestStandBeside,
    ::testing::Values(
        AttackCase{"LearnerWatchBlockFloor", true, Loop::Watch, Floor::Block},
        AttackCase{"HolderRecoverBlockFloor", false, Loop::Recover, Floor::Block},
        AttackCase{"HolderWatchRelayFloor", false, Loop::Watch, Floor::Relay},
        AttackCase{"LearnerRecoverChildOnBothSetups", true, Loop::Recover, Floor::Block, true},
        // A child past the 200,000 sats a push pays where only time is at stake, answered by a
        // wallet whose coins carry it.
        AttackCase{"LearnerWatchChildPast200000", true, Loop::Watch, Floor::Block, false, 300'000},
        // A stranger's child past what a wallet of one unit, its reserve and some change may pay;
        // no floor: blocks take everything, so its child pays for our Setup.
        AttackCase{"StrangerPastWhatWeMayPayNoFloor", true, Loop::Watch, Floor::None, false,
                   300'000, Race::None, 1'060'000},
        // The band in which a block takes ours without theirs: within one sat/vB.
        AttackCase{"LearnerWatchInsideTheTolerance", true, Loop::Watch, Floor::Tolerance},
        AttackCase{"HolderRecoverInsideTheTolerance", false, Loop::Recover, Floor::Tolerance},
        // A block raced our poll and took ours alone; the partner double-spends its Setup's
        // input before our next pass.
        AttackCase{"HolderRecoverRaceThenDoubleSpend", false, Loop::Recover, Floor::Block, false,
                   5'000, Race::DoubleSpendFirst},
        // The same attack while `swap --make` waits for a taker, holding the wallet, and while it
        // waits for a taker's first message in the negotiation.
        AttackCase{"LearnerMakeWaitBlockFloor", true, Loop::MakeWait, Floor::Block},
        AttackCase{"HolderMakeStalledPeerBlockFloor", false, Loop::MakeStalledPeer, Floor::Block},
        // And while `swap --connect` dials a partner that is not listening yet, retry after
        // retry.
        AttackCase{"LearnerDialBlockFloor", true, Loop::Dial, Floor::Block}),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::cli_regtest::owed_unit_test
