// The ledger follows every transaction of ours on a real regtest node, whichever command sees it
// move:
// - a swap's exit registers what it paid us in the command that sees it confirmed, `watch`
//   included, and `status` shows a coin no pass has registered yet as such;
// - a coin one of our own transactions spent (a CPFP child's coins, a deposit its split spent) is
//   held again once that transaction is in neither the best chain nor the mempool, and what that
//   transaction made no longer counts: each coin counts once;
// - each coin is shown as what it is: a refund's output as a refund, a coin whose transaction left
//   the chain as off the chain.
// Every wallet here is also compared with the node at its end (support/ledger_check.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/finished_swaps.h"
#include "support/regtest_payer.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/spend.h"
#include "wallet/runtime.h"
#include "wallet/storage/ledger.h"

namespace quorvane::cli_regtest::ledger_follows_test {
namespace {

using wallet::ledger::CoinClass;
using wallet::ledger::CoinRecord;
using wallet::ledger::CoinState;

uint64_t btc_sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

// What gettxout shows of `op` ("<txid>:<vout>"), the mempool counted: its sats, 0 when the node
// holds no such unspent output.
uint64_t txout_sats(testing::RegtestNode& node, const std::string& op) {
  const auto r = node.rpc("gettxout", {op.substr(0, 64), std::stoul(op.substr(65)), true});
  return r.is_null() ? 0 : btc_sats(r.at("value"));
}

// The coins of a wallet's ledger file as it stands on disk (its program must not be running).
std::vector<CoinRecord> stored_coins(const std::filesystem::path& data_dir,
                                     std::string_view passphrase = kPassphrase) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(data_dir), testing::pass(passphrase));
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return {};
  return std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened)->engine.ledger().coins();
}

const CoinRecord* stored(const std::vector<CoinRecord>& coins, const std::string& op) {
  for (const auto& c : coins)
    if (c.outpoint().to_string() == op) return &c;
  return nullptr;
}

// The height of the block of the best chain that holds `txid`; 0 when none does.
uint32_t block_height_of(testing::RegtestNode& node, const std::string& txid) {
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  if (!tx.contains("blockhash") || tx.value("confirmations", 0) <= 0) return 0;
  return node.rpc("getblockheader", {tx.at("blockhash")}).at("height").get<uint32_t>();
}

// Every block from `height` on leaves the best chain; the node restarts without its mempool (and
// with `args`), so nobody relays their transactions again; then a longer branch of empty blocks.
void reorganise_from(testing::RegtestNode& node, uint32_t height,
                     std::vector<std::string> args = {}) {
  const uint32_t tip = node.height();
  std::cerr << "[ reorg ] " << tip - height + 1 << " blocks deep (from height " << height << ")\n";
  node.rpc("invalidateblock", {node.rpc("getblockhash", {height})});
  args.push_back("-persistmempool=0");
  ASSERT_TRUE(node.restart(args));
  ASSERT_EQ(node.height(), height - 1);
  node.mine_empty(tip - height + 2);
}

// The wallet's coin `op` spent by another transaction of its own key (as a copy of the wallet
// restored elsewhere may do) to a fresh deposit key, signed, as hex.
std::string spend_elsewhere(const RegtestWallet& w, const std::string& op) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(w.data_dir()), testing::pass(kPassphrase));
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  auto& engine = std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened)->engine;
  const CoinRecord* found = nullptr;
  for (const auto& c : engine.ledger().coins())
    if (c.outpoint().to_string() == op) found = &c;
  EXPECT_NE(found, nullptr) << op;
  if (!found) return {};
  const CoinRecord coin = *found;
  const auto key = engine.keys().derive_xonly(coin.purpose, coin.key_index).value();
  const auto to = engine.issue_deposit_address().value();
  const uint64_t fee = 2'000;
  const tx::TxOut out{coin.value_sats - fee, to.second};
  auto spend =
      tx::unsigned_onboarding_split(coin.outpoint(), coin.value_sats, key, std::span(&out, 1), fee)
          .value();
  const auto sig = engine.keys().sign_key_path(coin.purpose, coin.key_index, spend.sighash).value();
  return encoding::to_hex(tx::finalize_key_spend(std::move(spend.tx), sig).value());
}

// ---- A swap's exit registers what it paid us in whichever command sees it -------------------

// Both swap loops are killed right after the holder's completion went out; each wallet's `watch`
// carries its swap to the end. Each registers the coin its swap paid it when it sees the exit
// confirmed, in its ledger file: no `recover` runs.
TEST(RegtestLedgerFollows, AWatchRegistersTheCoinItsSwapPaidWhenItSeesTheExitConfirmed) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  TicketSwap t = start_ticket_swap(maker, taker);
  SwapMiner miner(*node, 1);
  const std::string sent = "completion broadcast: ";
  const bool out = miner.run({t.maker.get(), t.taker.get()}, [&] {
    return t.maker->err().find(sent) != std::string::npos ||
           t.taker->err().find(sent) != std::string::npos;
  });
  t.maker->kill();
  t.taker->kill();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  ASSERT_TRUE(out) << m.err << k.err;
  const std::string sid = session_of(m.err);
  ASSERT_EQ(sid.size(), 64u) << m.err;

  auto maker_watch = maker.start("watch", {"--poll-secs", "1"});
  auto taker_watch = taker.start("watch", {"--poll-secs", "1"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while ((!ended(*maker_watch) || !ended(*taker_watch)) &&
         std::chrono::steady_clock::now() < deadline) {
    maker_watch->pump(500);
    taker_watch->pump(500);
    node->mine(1);
  }
  if (!ended(*maker_watch)) maker_watch->kill();
  if (!ended(*taker_watch)) taker_watch->kill();
  const CliResult mw = maker_watch->finish(), kw = taker_watch->finish();
  const std::string logs = "[maker swap]\n" + m.err + "[taker swap]\n" + k.err + "[maker watch]\n" +
                           mw.err + "[taker watch]\n" + kw.err;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;

  for (const RegtestWallet* w : {&maker, &taker}) {
    const bool is_maker = w == &maker;
    const CliResult& watched = is_maker ? mw : kw;
    EXPECT_EQ(watched.status, 0) << logs;
    EXPECT_NE(watched.err.find("watchtower standing down"), std::string::npos) << logs;
    // The unit its Setup spent, and the coin the swap paid it, as the ledger file holds them.
    const auto setups = txids_after(is_maker ? m.err : k.err, "setup broadcast: ");
    ASSERT_EQ(setups.size(), 1u) << logs;
    const auto coins = stored_coins(w->data_dir());
    const CoinRecord* unit = stored(coins, first_input(*node, setups[0]));
    ASSERT_NE(unit, nullptr) << logs;
    std::vector<const CoinRecord*> swapped;
    for (const auto& c : coins)
      if (c.coin_class == CoinClass::Swapped) swapped.push_back(&c);
    ASSERT_EQ(swapped.size(), 1u) << "no coin of the swap in the ledger file\n" << logs;
    const std::string op = swapped[0]->outpoint().to_string();
    EXPECT_EQ(swapped[0]->state, CoinState::Unspent) << op;
    EXPECT_EQ(txout_sats(*node, op), swapped[0]->value_sats) << op;
    EXPECT_NE(watched.err.find(sid + ": settlement output " + op + " registered ("),
              std::string::npos)
        << logs;
    const std::string status = w->run("status").out;
    EXPECT_NE(status.find(sid + "  Completed"), std::string::npos) << status;
    EXPECT_EQ(status.find("not registered yet"), std::string::npos) << status;
    std::cerr << "[ value ] " << (is_maker ? "maker" : "taker") << " in " << unit->value_sats
              << " back " << swapped[0]->value_sats << " (" << op << ", gettxout "
              << txout_sats(*node, op) << "); watch exit " << watched.status << "\n";
  }
}

// Finished swaps whose exits no pass has seen yet (one completed by us, one refunded): `status`
// lists each coin the swap paid us, says no pass registered it, and writes nothing; a refund's
// output shows as a refund. `watch --once` registers both in the ledger file.
TEST(RegtestLedgerFollows, StatusSaysWhatNoPassRegisteredAndWatchRegistersIt) {
  QV_REGTEST_NODE_OR_SKIP(node);
  const testing::CoinKey key(0x68);
  constexpr const char* kPass = "follows pass";
  const testing::FinishedHome home = testing::make_finished_home(
      *node, key, node->node_section(), 2, 0x68, kPass, "exit-registration");
  const auto files = wallet_files(home.data);
  const auto listed = run_home(home, kPass, {"status"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(changed_files(files, wallet_files(home.data)).empty());
  EXPECT_TRUE(stored_coins(home.data, kPass).empty());
  const auto completed = coins_of(listed.out, {"Swapped/Unspent"});
  const auto refunded = coins_of(listed.out, {"Refund/Unspent"});
  ASSERT_EQ(completed.size(), 1u) << listed.out;
  ASSERT_EQ(refunded.size(), 1u) << listed.out;
  const std::string note =
      "[not in the wallet's files yet: the next `recover` or `watch` registers it]";
  for (const auto& [sats, op] : {completed[0], refunded[0]}) {
    EXPECT_EQ(txout_sats(*node, op), sats) << op;
    const size_t at = listed.out.find(op);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(listed.out.substr(at, listed.out.find('\n', at) - at).find(note), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("the coin it paid us, " + op + ", is not registered yet"),
              std::string::npos)
        << listed.out;
  }

  const auto watched = run_home(home, kPass, {"watch", "--once"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  const auto coins = stored_coins(home.data, kPass);
  for (const auto& [sats, op] : {completed[0], refunded[0]}) {
    const CoinRecord* c = stored(coins, op);
    ASSERT_NE(c, nullptr) << op << "\n" << watched.err;
    EXPECT_EQ(c->state, CoinState::Unspent);
    EXPECT_EQ(c->value_sats, sats);
  }
  const auto after = run_home(home, kPass, {"status"});
  EXPECT_EQ(after.out.find("not registered yet"), std::string::npos) << after.out;
  EXPECT_EQ(coins_of(after.out, {"Refund/Unspent"}), refunded) << after.out;
  EXPECT_EQ(coins_of(after.out, {"Swapped/Unspent"}), completed) << after.out;
  std::cerr << "[ value ] completed: " << completed[0].first << " sats at " << completed[0].second
            << "; refunded: " << refunded[0].first << " sats at " << refunded[0].second
            << "; watch exit " << watched.status << "\n";
}

// ---- A coin our own transaction spent is held again once that transaction left -------------

// A deposit onboarded, then the block of its split leaves the chain (nobody sends the split
// again): the deposit is the wallet's again, its split pending, and the split's outputs no longer
// count. `onboard` sends the same split again; once it confirms the deposit is spent and its
// outputs count, each once.
TEST(RegtestLedgerFollows, ADepositWhoseSplitLeftTheChainIsHeldAgainAndOnboardedAgain) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  testing::RegtestPayer payer(*node);
  const std::string deposit = payer.pay(w.address(), 3'500'000);
  std::string split;
  {
    auto s = w.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
    s->wait_err("split broadcast: ");
    node->mine(1);
    const CliResult r = s->finish();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto splits = txids_after(r.err, "split broadcast: ");
    ASSERT_EQ(splits.size(), 1u) << r.err;
    split = splits[0];
  }
  node->mine(3);
  const std::string onboarded = w.run("status").out;
  EXPECT_EQ(coin_state(onboarded, deposit), "Deposit/Spent") << onboarded;
  const auto outputs = coins_of(
      onboarded, {"PreEncumbrance/Unspent", "Reserve/Unspent", "OnboardingChange/Unspent"});
  ASSERT_GE(outputs.size(), 3u) << onboarded;

  reorganise_from(*node, block_height_of(*node, split));
  const uint64_t unspent_again = txout_sats(*node, deposit);
  ASSERT_EQ(unspent_again, 3'500'000u);
  for (const auto& [sats, op] : outputs) ASSERT_EQ(txout_sats(*node, op), 0u) << op;

  const CliResult r = w.run("recover");
  ASSERT_EQ(r.status, 0) << r.err;
  show("recover", r.err);
  const std::string back = w.run("status").out;
  EXPECT_EQ(coin_state(back, deposit), "Deposit/SplitPending") << back << r.err;
  EXPECT_NE(r.err.find("ledger: Deposit " + deposit +
                       " (3500000 sats) counts again — the "
                       "transaction that spent it is neither in a block of the best chain nor "
                       "in the node's mempool (SplitPending)"),
            std::string::npos)
      << r.err;
  for (const auto& [sats, op] : outputs)
    EXPECT_TRUE(coin_state(back, op).ends_with("/OffChain")) << op << "\n" << back;

  // The same split goes out again and confirms: the deposit is spent by it, its outputs count.
  {
    auto s = w.start("onboard", {deposit, "--wait-secs", "120"});
    s->wait_err("deposit already registered with a pending split — resuming");
    for (int i = 0; i < 20 && !node->in_mempool(split); ++i) s->pump(250);
    ASSERT_TRUE(node->in_mempool(split)) << s->err();
    node->mine(1);
    const CliResult again = s->finish();
    ASSERT_EQ(again.status, 0) << again.err;
  }
  const CliResult pass = w.run("recover");
  ASSERT_EQ(pass.status, 0) << pass.err;
  const std::string resplit = w.run("status").out;
  EXPECT_EQ(coin_state(resplit, deposit), "Deposit/Spent") << resplit;
  for (const auto& [sats, op] : outputs) {
    EXPECT_EQ(txout_sats(*node, op), sats) << op;
    EXPECT_FALSE(coin_state(resplit, op).ends_with("/OffChain")) << op << "\n" << resplit;
  }
  std::cerr << "[ value ] deposit 3500000 sats: " << coin_state(back, deposit)
            << " after its split left (gettxout " << unspent_again << "), "
            << coin_state(resplit, deposit) << " once it went out again; " << outputs.size()
            << " outputs back, onboard exit 0\n";
}

// A settled swap's later completion is taken out of the chain with the node's floor raised; its
// owner's `recover` pushes it through a CPFP child paid from the reserve (and, at the higher floor,
// from another free coin), and both are mined. A reorganisation `depth` blocks deep then takes the
// completion and the child out, and nobody sends them again: the coins the child spent are the
// wallet's again, the child's change counts for nothing, and each coin counts once.
struct ChildCase {
  const char* name;
  const char* floor;  // the node's -minrelaytxfee while the completion is pushed
  size_t coins;       // the coins the child spends beside the anchor
  uint32_t depth;     // how deep the child is when its block leaves the chain
  bool watch_last;    // the last pass is `watch --once` rather than `recover`
  // Once the child is out, another transaction of the wallet's key spends its reserve coin in a
  // block: that coin stays Spent, and the child's change, which can never confirm, is off the
  // chain (nothing spent it).
  bool reserve_spent_elsewhere = false;
};

class RegtestChildLeftTheChain : public ::testing::TestWithParam<ChildCase> {};

TEST_P(RegtestChildLeftTheChain, TheCoinsItSpentAreHeldAgainAndItsChangeNoLongerCounts) {
  const ChildCase& p = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  std::string swap_logs;
  std::string maker_done, taker_done;
  {
    TicketSwap t = start_ticket_swap(maker, taker);
    SwapMiner miner(*node, 1);
    ASSERT_TRUE(miner.run({t.maker.get(), t.taker.get()},
                          [&] { return ended(*t.maker) && ended(*t.taker); }))
        << t.maker->err() << t.taker->err();
    const CliResult m = t.maker->finish(), k = t.taker->finish();
    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(k.status, 0) << k.err;
    swap_logs = "[maker swap]\n" + m.err + "[taker swap]\n" + k.err;
    const auto sm = txids_after(m.err, "setup broadcast: ");
    const auto sk = txids_after(k.err, "setup broadcast: ");
    ASSERT_EQ(sm.size(), 1u) << swap_logs;
    ASSERT_EQ(sk.size(), 1u) << swap_logs;
    maker_done = completion_of(*node, "maker", m.err, sk[0]);
    taker_done = completion_of(*node, "taker", k.err, sm[0]);
    ASSERT_EQ(maker_done.size(), 64u) << swap_logs;
    ASSERT_EQ(taker_done.size(), 64u) << swap_logs;
  }
  // The later completion's block leaves the chain (the other completion is sent again if it
  // shared that block), under a floor above what the completion pays.
  const uint32_t maker_at = block_height_of(*node, maker_done);
  const uint32_t taker_at = block_height_of(*node, taker_done);
  ASSERT_GT(maker_at, 0u);
  ASSERT_GT(taker_at, 0u);
  const bool maker_owns = maker_at >= taker_at;
  const RegtestWallet& owner = maker_owns ? maker : taker;
  const std::string completion = maker_owns ? maker_done : taker_done;
  const std::string other = maker_owns ? taker_done : maker_done;
  const std::string other_raw = node->rpc("getrawtransaction", {other, false});
  reorganise_from(*node, std::max(maker_at, taker_at), {p.floor});
  if (block_height_of(*node, other) == 0) {
    node->rpc("sendrawtransaction", {other_raw});
    node->mine(1);
  }
  ASSERT_EQ(block_height_of(*node, completion), 0u);

  std::string logs = swap_logs;
  const CliResult pushed = owner.run("recover");
  logs += "[owner recover]\n" + pushed.err;
  ASSERT_EQ(pushed.status, 0) << logs;
  const auto children = txids_after(pushed.err, "child_txid: ");
  ASSERT_EQ(children.size(), 1u) << logs;
  const std::string child = children[0];
  node->mine(1);
  ASSERT_GT(block_height_of(*node, child), 0u) << logs;
  ASSERT_EQ(block_height_of(*node, child), block_height_of(*node, completion));
  const CliResult settled = owner.run("recover");
  logs += "[owner recover]\n" + settled.err;
  ASSERT_EQ(settled.status, 0) << logs;

  // What the child spent besides the anchor, and the change it made.
  std::vector<std::pair<uint64_t, std::string>> spent;
  const nlohmann::json child_tx = node->rpc("getrawtransaction", {child, true});
  for (const auto& in : child_tx.at("vin")) {
    const std::string op =
        in.at("txid").get<std::string>() + ":" + std::to_string(in.at("vout").get<uint32_t>());
    if (in.at("txid").get<std::string>() == completion) continue;
    const auto prev = node->rpc("getrawtransaction", {in.at("txid"), true});
    spent.emplace_back(btc_sats(prev.at("vout").at(in.at("vout").get<size_t>()).at("value")), op);
  }
  ASSERT_EQ(spent.size(), p.coins) << logs;
  const std::string change = child + ":0";
  const std::string pushed_status = owner.run("status").out;
  // A child paid from anything but the reserve links those coins on the chain: its change is
  // kept as onboarding change, spent after the reserve.
  std::string change_class = "Reserve";
  for (const auto& [sats, op] : spent) {
    EXPECT_TRUE(coin_state(pushed_status, op).ends_with("/Spent")) << op << pushed_status;
    if (!coin_state(pushed_status, op).starts_with("Reserve/")) change_class = "OnboardingChange";
  }
  EXPECT_EQ(coin_state(pushed_status, change), change_class + "/Unspent") << pushed_status;

  // The child `depth` deep, then out with its completion; the node's floor is back to normal.
  const uint32_t child_at = block_height_of(*node, child);
  node->mine(p.depth - 1);
  reorganise_from(*node, child_at);
  ASSERT_EQ(block_height_of(*node, child), 0u);
  ASSERT_FALSE(node->in_mempool(child));
  for (const auto& [sats, op] : spent) ASSERT_EQ(txout_sats(*node, op), sats) << op;
  if (p.reserve_spent_elsewhere) {
    node->rpc("sendrawtransaction", {spend_elsewhere(owner, spent[0].second)});
    node->mine(1);
    ASSERT_EQ(txout_sats(*node, spent[0].second), 0u);
  }

  // The passes: `recover` on both wallets, a block between them; the last one of the owner's is
  // `watch --once` in the second case.
  std::vector<int> exits;
  for (int round = 0; round < 3; ++round) {
    for (const RegtestWallet* w : {&maker, &taker}) {
      const bool watch = p.watch_last && round == 2 && w == &owner;
      const CliResult r = watch ? w->run("watch", {"--once"}) : w->run("recover");
      logs += std::string(w == &owner ? "[owner " : "[other ") + (watch ? "watch" : "recover") +
              "]\n" + r.err;
      exits.push_back(r.status);
      EXPECT_EQ(r.status, 0) << logs;
    }
    if (round == 0 && !p.reserve_spent_elsewhere) {
      for (const auto& [sats, op] : spent) {
        EXPECT_NE(logs.find(op + " (" + std::to_string(sats) +
                            " sats) counts again — the transaction that spent it is neither in a "
                            "block of the best chain nor in the node's mempool (Unspent)"),
                  std::string::npos)
            << op << "\n"
            << logs;
      }
    }
    node->mine(1);
  }
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
  const std::string now = owner.run("status").out;
  for (const auto& [sats, op] : spent) {
    if (p.reserve_spent_elsewhere) {
      EXPECT_EQ(coin_state(now, op), "Reserve/Spent") << op << "\n" << now;
      continue;
    }
    EXPECT_TRUE(coin_state(now, op).ends_with("/Unspent")) << op << "\n" << now;
    EXPECT_EQ(txout_sats(*node, op), sats) << op;
  }
  EXPECT_EQ(coin_state(now, change), change_class + "/OffChain") << now;
  // The owner's completion went out again (alone, at the normal floor) and the swap completed.
  EXPECT_GT(block_height_of(*node, completion), 0u) << logs;
  std::string ran;
  for (const int e : exits) ran += " " + std::to_string(e);
  for (const auto& [sats, op] : spent)
    std::cerr << "[ value ] " << p.name << ": " << op << " " << coin_state(now, op) << ", " << sats
              << " sats (gettxout " << txout_sats(*node, op) << ")\n";
  std::cerr << "[ value ] " << p.name << ": child change " << change << " "
            << coin_state(now, change) << "; exits" << ran << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Children, RegtestChildLeftTheChain,
    ::testing::Values(ChildCase{"one coin, one block deep", "-minrelaytxfee=0.0005", 1, 1, false},
                      ChildCase{"two coins, nine blocks deep", "-minrelaytxfee=0.0015", 2, 9, true},
                      ChildCase{"its reserve spent elsewhere", "-minrelaytxfee=0.0005", 1, 1, false,
                                true}),
    [](const ::testing::TestParamInfo<ChildCase>& i) {
      return i.param.reserve_spent_elsewhere ? std::string("ReserveSpentElsewhere")
             : i.param.coins == 1            ? std::string("OneCoinOneBlockDeep")
                                             : std::string("TwoCoinsNineBlocksDeep");
    });

}  // namespace
}  // namespace quorvane::cli_regtest::ledger_follows_test
