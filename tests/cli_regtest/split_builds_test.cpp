// The builds of one deposit's onboarding split on a real regtest node: two copies of one wallet
// restored from the same backup, each with its own split of the same deposit, follow whichever
// split the best chain holds, back and forth; a split mined while no `onboard` waited for it is
// finished by any command that follows the chain; a copy whose key index is far behind the
// winner's finds every output of the winning split, and says what it could not find. Each copy
// runs behind its own counting proxy, and each stage compares what every copy holds with the
// outputs of the split the node's best chain holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "chain_moves.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "split_copies.h"
#include "support/cli_wallet.h"
#include "support/regtest_coins.h"
#include "support/rpc_count_proxy.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "wallet/swap/runner.h"

namespace quorvane::cli_regtest::split_builds_test {
namespace {

using wallet::ledger::CoinClass;
using wallet::ledger::CoinState;

// Two copies restored from one backup onboard one deposit, each with its own split: the first
// copy's split (SA) waits in the mempool when the node restarts without it; the second copy's
// (SB) is mined, and the first copy's `recover` takes SB's outputs as its own. Then a
// reorganisation takes SB out and SA is mined in its place, and then the other way round. After
// each move, one pass of each copy (`recover` on one, `watch --once` on the other) holds exactly
// the outputs of the split the best chain holds. Before, once SA replaced SB neither copy held
// anything of the deposit (SA's outputs sat unspent on the chain, paying their keys, in neither
// ledger), both passes exited 0 without an ALARM, and only SB's return brought the coins back.
TEST(RegtestSplitBuilds, TwoCopiesHoldTheSplitTheBestChainHoldsBackAndForth) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Copy first = copy_behind_proxy(*node, "first");
  const std::string deposit = first.wallet->fund(*node);
  Copy second = copy_behind_proxy(*node, "second");
  copy_wallet(*first.wallet, *second.wallet);
  testing::write_cli_config(second.wallet->config(), second.wallet->data_dir(), "regtest",
                            second.proxy->node_section());

  // The first copy's split reaches the mempool and is lost there.
  const CliResult a =
      first.wallet->run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
  const std::string sa = broadcast_split(a.err);
  ASSERT_FALSE(sa.empty()) << a.err;
  const std::string sa_raw = raw_of(*node, sa);
  ASSERT_TRUE(node->restart({"-persistmempool=0"}));
  ASSERT_FALSE(node->in_mempool(sa));

  // The second copy's split is mined.
  const std::string sb = onboard_mined(*node, *second.wallet, deposit);
  ASSERT_FALSE(sb.empty());
  ASSERT_NE(sa, sb);
  const std::string sb_raw = raw_of(*node, sb);

  struct Stage {
    const char* what;
    std::string split;  // the split the best chain holds
    std::vector<std::string> first_cmd, second_cmd;
  };
  const auto check = [&](const Stage& st) {
    SCOPED_TRACE(st.what);
    const Ran ra = counted(*first.proxy, *first.wallet, st.first_cmd);
    const Ran rb = counted(*second.proxy, *second.wallet, st.second_cmd);
    show("first", ra.err);
    show("second", rb.err);
    const Held chain = outputs_of(*node, st.split);
    const Held ha = held_of(first.wallet->run("status").out);
    const Held hb = held_of(second.wallet->run("status").out);
    std::fprintf(stderr,
                 "%s: the chain holds %s (%s)\n  first  `%s`: exit %d, %d requests; holds %s\n"
                 "  second `%s`: exit %d, %d requests; holds %s\n",
                 st.what, st.split == sa ? "SA" : "SB", chain.text().c_str(),
                 st.first_cmd.front().c_str(), ra.status, ra.requests, ha.text().c_str(),
                 st.second_cmd.front().c_str(), rb.status, rb.requests, hb.text().c_str());
    EXPECT_EQ(ra.status, 0);
    EXPECT_EQ(rb.status, 0);
    EXPECT_TRUE(same_coins(ha, chain)) << "first";
    EXPECT_TRUE(same_coins(hb, chain)) << "second";
  };

  check({"SB mined", sb, {"recover"}, {"recover"}});

  // SB's block leaves the best chain (the node forgets SB), and SA is mined instead.
  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sb)));
  node->mine_with({sa_raw});
  ASSERT_GT(node->confirmations(sa).value_or(0), 0u);
  check({"SA mined in SB's place", sa, {"recover"}, {"watch", "--once"}});

  // And back: SA's block leaves, SB is mined again.
  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sa)));
  node->mine_with({sb_raw});
  ASSERT_GT(node->confirmations(sb).value_or(0), 0u);
  check({"SB mined again in SA's place", sb, {"watch", "--once"}, {"recover"}});

  // A pass with nothing new moves nothing and costs no more.
  const Ran again = counted(*first.proxy, *first.wallet, {"recover"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("counts again"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("no longer counts"), std::string::npos) << again.err;
  std::fprintf(stderr, "first, recover with nothing new: %d requests\n", again.requests);
}

// A split mined while no `onboard` waits for it: the wallet built one split whose broadcast never
// reached the node, then a second one at a higher fee that the node took, and `onboard` gave up
// waiting before a block came. The next command that follows the chain (`recover`, or `watch
// --once`) finishes the onboarding as `onboard` would have: the deposit is spent, the mined
// split's outputs are held with their onboarding delays anchored, and the build the node never
// took leaves the held coins. Before, the deposit stayed pending and both builds' outputs were
// listed as waiting for confirmation: 67 coins the node did not hold beside the mined split's.
TEST(RegtestSplitBuilds, AMinedSplitIsFinishedByEveryCommandThatFollowsTheChain) {
  QV_REGTEST_NODE_OR_SKIP(node);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"recover"}, std::vector<std::string>{"watch", "--once"}}) {
    SCOPED_TRACE(command.back());
    Copy w = copy_behind_proxy(*node, "finish-" + command.front());
    const std::string deposit = w.wallet->fund(*node);
    w.proxy->set_dropped_method("sendrawtransaction");
    const CliResult lost =
        w.wallet->run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
    w.proxy->set_dropped_method(std::nullopt);
    EXPECT_NE(lost.status, 0) << lost.err;
    const CliResult sent =
        w.wallet->run("onboard", {deposit, "--split-fee", "3000", "--wait-secs", "1"});
    EXPECT_NE(sent.err.find("split rebuilt at fee 3000 sats"), std::string::npos) << sent.err;
    const std::string split = broadcast_split(sent.err);
    ASSERT_FALSE(split.empty()) << sent.err;
    node->mine(1);
    const uint32_t height = block_height_of(*node, split);
    ASSERT_GT(height, 0u);

    const Held before = held_of(w.wallet->run("status").out);
    const Ran r = counted(*w.proxy, *w.wallet, command);
    show("finish", r.err);
    const std::string status = w.wallet->run("status").out;
    const Held after = held_of(status);
    const Held chain = outputs_of(*node, split);
    const auto not_on_chain = [&](const Held& h) {
      return std::ranges::count_if(h.coins, [&](const std::string& c) {
        return !chain.coins.contains(c);
      });
    };
    std::fprintf(stderr,
                 "`%s` after the split was mined: exit %d, %d requests; listed as held before "
                 "it %s (%zd not the split's), after it %s (%zd not the split's); the split's "
                 "outputs %s\n",
                 command.front().c_str(), r.status, r.requests, before.text().c_str(),
                 not_on_chain(before), after.text().c_str(), not_on_chain(after),
                 chain.text().c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_coins(after, chain));
    EXPECT_EQ(status.find("PendingConfirm"), std::string::npos);
    EXPECT_EQ(status.find("SplitPending"), std::string::npos);
    EXPECT_EQ(coin_state(status, deposit), "Deposit/Spent");

    // Every unit's delay counts from now and from the split's block, as `onboard` anchors it.
    const auto opened = open_wallet(*w.wallet);
    ASSERT_TRUE(opened);
    size_t units = 0;
    for (const auto& c : opened->engine.ledger().coins()) {
      if (c.coin_class != CoinClass::PreEncumbrance || c.state != CoinState::Unspent) continue;
      ++units;
      EXPECT_EQ(c.confirm_height, height);
      EXPECT_GE(c.onboarding_secs, wallet::ledger::kClockWindowLo);
      EXPECT_GE(c.maturity_height, height + 24 * 6);
    }
    EXPECT_GT(units, 0u);
  }
}

// The deposit's key, to sign a spend of it as another copy of the wallet would.
struct DepositKey {
  wallet::keys::KeyPurpose purpose{};
  uint32_t index = 0;
  uint64_t value = 0;
};

// A copy of a wallet whose key index is far behind the copy that won the split: the winner's keys
// begin 230 indices past the behind copy's next index, so its split's outputs run past the 256
// indices the behind copy looked at first. Its `recover` finds every output of the winning split.
// Before, it took the outputs whose keys fell inside its window (26 of 66) and left out the rest
// with exit 0. Then a deposit of another wallet spent by a transaction that pays one output to the
// wallet's key and one to a key of no wallet here: the output found is held, and an ALARM names
// what was not found, with its sum. Before, nothing said anything of it.
TEST(RegtestSplitBuilds, ACopyFarBehindFindsEveryOutputOfTheWinningSplit) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Copy winner = copy_behind_proxy(*node, "winner");
  const std::string deposit = winner.wallet->fund(*node);
  Copy behind = copy_behind_proxy(*node, "behind");
  copy_wallet(*winner.wallet, *behind.wallet);
  testing::write_cli_config(behind.wallet->config(), behind.wallet->data_dir(), "regtest",
                            behind.proxy->node_section());

  // The copy behind builds its own split, which never reaches the node.
  behind.proxy->set_dropped_method("sendrawtransaction");
  const CliResult lost =
      behind.wallet->run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
  behind.proxy->set_dropped_method(std::nullopt);
  EXPECT_NE(lost.status, 0) << lost.err;
  uint32_t behind_next = 0;
  {
    const auto opened = open_wallet(*behind.wallet);
    ASSERT_TRUE(opened);
    behind_next = opened->engine.ledger().next_key_index();
  }
  // The winner issued many keys since (addresses, swaps), then onboards: its split is mined.
  {
    const auto opened = open_wallet(*winner.wallet);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->engine.ledger().raise_key_index_floor(behind_next + 230));
  }
  const std::string split = onboard_mined(*node, *winner.wallet, deposit);
  ASSERT_FALSE(split.empty());
  node->mine(1);

  const Ran r = counted(*behind.proxy, *behind.wallet, {"recover"});
  show("behind", r.err);
  const Held held = held_of(behind.wallet->run("status").out);
  const Held chain = outputs_of(*node, split);
  std::fprintf(stderr, "behind copy `recover`: exit %d, %d requests; holds %s of the split's %s\n",
               r.status, r.requests, held.text().c_str(), chain.text().c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_coins(held, chain));
  EXPECT_EQ(r.err.find("ALARM"), std::string::npos);

  // A spend of a deposit that pays one output to this wallet's key and one to nobody's here.
  Copy lone = copy_behind_proxy(*node, "lone");
  const std::string lone_deposit = lone.wallet->fund(*node);
  lone.proxy->set_dropped_method("sendrawtransaction");
  (void)lone.wallet->run("onboard", {lone_deposit, "--accept-phase0", "--wait-secs", "1"});
  lone.proxy->set_dropped_method(std::nullopt);
  const testing::CoinKey stranger(0x82);
  constexpr uint64_t kOurs = 1'000'000;
  uint64_t theirs = 0;
  std::string spend_hex;
  {
    const auto opened = open_wallet(*lone.wallet);
    ASSERT_TRUE(opened);
    auto& ledger = opened->engine.ledger();
    const auto dep_op = tx::OutPoint{*tx::txid_from_hex(lone_deposit.substr(0, 64)), 0};
    const auto* dep = ledger.find(dep_op);
    ASSERT_NE(dep, nullptr);
    const auto ours = wallet::runner::derived_spk(
        opened->engine.keys(), wallet::keys::KeyPurpose::PreEncumbrance,
        ledger.next_key_index() + 5);
    const auto dep_spk =
        wallet::runner::derived_spk(opened->engine.keys(), dep->purpose, dep->key_index);
    ASSERT_TRUE(ours && dep_spk);
    theirs = dep->value_sats - kOurs - 5'000;
    tx::Transaction t = testing::spend_to(dep_op, kOurs, *ours);
    t.outputs.push_back(tx::TxOut{theirs, stranger.spk});
    const std::vector<tx::TxOut> prevouts{{dep->value_sats, *dep_spk}};
    const auto sighash = tx::key_spend_sighash(t, 0, prevouts);
    ASSERT_TRUE(sighash);
    const auto sig = opened->engine.keys().sign_key_path(dep->purpose, dep->key_index, *sighash);
    ASSERT_TRUE(sig);
    const auto bytes = tx::finalize_key_spend(t, *sig);
    ASSERT_TRUE(bytes);
    spend_hex = encoding::to_hex(*bytes);
  }
  node->mine_with({spend_hex});
  const Ran l = counted(*lone.proxy, *lone.wallet, {"recover"});
  show("lone", l.err);
  const Held lone_held = held_of(lone.wallet->run("status").out);
  std::fprintf(stderr, "a spend paying %llu sats to no key found: exit %d; holds %s\n",
               static_cast<unsigned long long>(theirs), l.status, lone_held.text().c_str());
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(lone_held.sats, kOurs);
  const size_t alarm = l.err.find("ALARM");
  ASSERT_NE(alarm, std::string::npos);
  const std::string line = l.err.substr(alarm, l.err.find('\n', alarm) - alarm);
  EXPECT_NE(line.find(std::to_string(theirs) + " sats"), std::string::npos) << line;
  EXPECT_NE(line.find(lone_deposit), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvane::cli_regtest::split_builds_test
