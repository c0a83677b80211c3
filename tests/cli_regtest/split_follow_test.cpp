// The builds of one deposit's split stay known until the chain settles which one it holds: copies
// of one wallet, each with its own build, on a real regtest node, each behind its own counting
// proxy. A build that pays no key a copy found takes nothing of that copy's own build for good:
// when the chain takes it back, the copy's own outputs count again. Each stage compares what every
// copy holds (its `status` listing) with the outputs of the build the node's best chain holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain_moves.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "split_copies.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"
#include "tx/transaction.h"
#include "wallet/storage/ledger.h"

namespace quorvane::cli_regtest::split_follow_test {
namespace {

// The bytes of the newest build of `deposit` a copy keeps, as hex.
std::string newest_build(const Copy& c, const std::string& deposit) {
  const auto opened = open_wallet(*c.wallet);
  if (!opened) return {};
  const auto* dep = opened->engine.ledger().find(
      tx::OutPoint{tx::txid_from_hex(deposit.substr(0, 64)).value_or(tx::Txid{}),
                   static_cast<uint32_t>(std::stoul(deposit.substr(65)))});
  if (!dep || dep->attempts.empty()) return {};
  return encoding::to_hex(dep->attempts.back().tx);
}

// One command of one copy at one stage, its figures printed, and what the copy then holds.
struct Seen {
  Ran ran;
  Held held;
};
Seen run_copy(const char* who, Copy& c, const std::vector<std::string>& command) {
  Seen s{counted(*c.proxy, *c.wallet, command), {}};
  show(who, s.ran.err);
  s.held = held_of(c.wallet->run("status").out);
  std::fprintf(stderr, "  %-6s `%s`: exit %d, %d requests; holds %s%s\n", who,
               command.front().c_str(), s.ran.status, s.ran.requests, s.held.text().c_str(),
               s.ran.err.find("to no key this wallet found") != std::string::npos
                   ? "; ALARM: pays no key found"
                   : "");
  return s;
}

bool says_no_key_found(const Seen& s) {
  return s.ran.err.find("to no key this wallet found") != std::string::npos;
}

// Copy C was restored with its key window far ahead of A's (`restore --rescan 11002`), so its build
// SC pays keys past A's search. A's own build SA waits in the mempool when SC is mined; A says its
// ALARM on every pass while SC stands. A reorganisation then takes SC out and mines SA: A holds
// every output of SA, as C does. SC back: A's outputs leave again and the ALARM is said again;
// once A's next index rises past C's keys, A finds SC's outputs too. Before, A dropped SA's outputs
// at the first ALARM, never said it again, and once SA was mined every pass exited 0 with none of
// SA's 66 outputs held.
TEST(RegtestSplitFollow, ABuildPayingNoKeyFoundLeavesOurOwnBuildToComeBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Copy a = copy_behind_proxy(*node, "a");
  const std::string deposit = a.wallet->fund(*node);
  Copy c = restored_copy(*node, *a.wallet, "c", 11002);

  // A's split SA reaches the mempool; C's split SC never does, until a block holds it.
  const CliResult onboarded =
      a.wallet->run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
  const std::string sa = broadcast_split(onboarded.err);
  ASSERT_FALSE(sa.empty()) << onboarded.err;
  ASSERT_TRUE(node->in_mempool(sa));
  const std::string sa_raw = raw_of(*node, sa);
  ASSERT_FALSE(unsent_split(c, deposit).empty());
  const std::string sc_raw = newest_build(c, deposit);
  ASSERT_FALSE(sc_raw.empty());
  node->mine_with({sc_raw});
  const std::string sc =
      tx::txid_hex(tx::Transaction::decode(encoding::from_hex(sc_raw).value()).value().txid());
  ASSERT_GT(node->confirmations(sc).value_or(0), 0u);
  ASSERT_FALSE(node->in_mempool(sa));

  std::fprintf(stderr, "SC mined (SA left the mempool):\n");
  const Held nothing;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("SC mined, pass " + std::to_string(pass));
    const Seen s = run_copy("A", a, {"recover"});
    EXPECT_EQ(s.ran.status, 0) << s.ran.err;
    EXPECT_TRUE(says_no_key_found(s)) << s.ran.err;
    EXPECT_TRUE(same_coins(s.held, nothing));
  }
  {
    const Seen s = run_copy("C", c, {"recover"});
    EXPECT_EQ(s.ran.status, 0) << s.ran.err;
    EXPECT_TRUE(same_coins(s.held, outputs_of(*node, sc)));
  }

  // SC's block leaves the best chain, and SA is mined in its place.
  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sc)));
  node->mine_with({sa_raw});
  ASSERT_GT(node->confirmations(sa).value_or(0), 0u);
  std::fprintf(stderr, "SA mined in SC's place:\n");
  const Held sa_outputs = outputs_of(*node, sa);
  for (const auto& command :
       std::vector<std::vector<std::string>>{{"recover"}, {"recover"}, {"watch", "--once"}}) {
    SCOPED_TRACE("SA mined, A " + command.front());
    const Seen s = run_copy("A", a, command);
    EXPECT_EQ(s.ran.status, 0) << s.ran.err;
    EXPECT_FALSE(says_no_key_found(s)) << s.ran.err;
    EXPECT_TRUE(same_coins(s.held, sa_outputs));
  }
  {
    const Seen s = run_copy("C", c, {"recover"});
    EXPECT_EQ(s.ran.status, 0) << s.ran.err;
    EXPECT_TRUE(same_coins(s.held, sa_outputs));
  }

  // And back: SA's block leaves, SC is mined again.
  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sa)));
  node->mine_with({sc_raw});
  ASSERT_GT(node->confirmations(sc).value_or(0), 0u);
  std::fprintf(stderr, "SC mined again in SA's place:\n");
  {
    const Seen s = run_copy("A", a, {"recover"});
    EXPECT_EQ(s.ran.status, 0) << s.ran.err;
    EXPECT_TRUE(says_no_key_found(s)) << s.ran.err;
    EXPECT_TRUE(same_coins(s.held, nothing));
    const Seen w = run_copy("C", c, {"watch", "--once"});
    EXPECT_EQ(w.ran.status, 0) << w.ran.err;
    EXPECT_TRUE(same_coins(w.held, outputs_of(*node, sc)));
  }

  // A's next index rises past C's keys (what `init --restore --rescan 11100` does to its data
  // directory): its next pass searches again and finds SC's outputs.
  {
    const auto opened = open_wallet(*a.wallet);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->engine.ledger().raise_key_index_floor(11100));
  }
  std::fprintf(stderr, "A's next index raised to 11100:\n");
  {
    const Seen s = run_copy("A", a, {"recover"});
    EXPECT_EQ(s.ran.status, 0) << s.ran.err;
    EXPECT_FALSE(says_no_key_found(s)) << s.ran.err;
    EXPECT_TRUE(same_coins(s.held, outputs_of(*node, sc)));
    const Seen again = run_copy("A", a, {"recover"});
    EXPECT_EQ(again.ran.status, 0) << again.ran.err;
    EXPECT_EQ(again.ran.err.find("counts"), std::string::npos) << again.ran.err;
  }
}

// The hex of a raw transaction, and its txid.
std::string txid_of_raw(const std::string& raw) {
  return tx::txid_hex(tx::Transaction::decode(encoding::from_hex(raw).value()).value().txid());
}

// A control: three copies restored from one backup, each with its own build of one deposit, while
// the best chain switches between their builds (SC, SA, SB, SC, SA), one block reorganisation
// each, and copy B runs nothing across two of the switches. After each switch every copy that
// runs a pass holds exactly the outputs of the build the best chain holds.
TEST(RegtestSplitFollow, ThreeCopiesHoldTheBuildTheBestChainHoldsAsItSwitches) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Copy a = copy_behind_proxy(*node, "a");
  const std::string deposit = a.wallet->fund(*node);
  Copy b = copy_of(*node, *a.wallet, "b");
  Copy c = copy_of(*node, *a.wallet, "c");
  std::map<char, std::string> raw;
  for (auto [name, copy] : {std::pair{'A', &a}, std::pair{'B', &b}, std::pair{'C', &c}}) {
    ASSERT_FALSE(unsent_split(*copy, deposit).empty());
    raw[name] = newest_build(*copy, deposit);
    ASSERT_FALSE(raw[name].empty());
  }
  ASSERT_EQ(std::set<std::string>({raw['A'], raw['B'], raw['C']}).size(), 3u);

  struct Switch {
    char build;
    bool b_offline;
  };
  std::string held_now;
  for (const Switch& s : {Switch{'C', false}, Switch{'A', true}, Switch{'B', true},
                          Switch{'C', false}, Switch{'A', false}}) {
    const std::string split = txid_of_raw(raw[s.build]);
    SCOPED_TRACE(std::string("S") + s.build + " mined");
    if (!held_now.empty()) {
      ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, held_now)));
    }
    node->mine_with({raw[s.build]});
    ASSERT_GT(node->confirmations(split).value_or(0), 0u);
    held_now = split;
    std::fprintf(stderr, "S%c mined%s:\n", s.build, s.b_offline ? " (B offline)" : "");
    const Held chain = outputs_of(*node, split);
    const auto check = [&](const char* who, Copy& copy, const std::vector<std::string>& command) {
      const Seen seen = run_copy(who, copy, command);
      EXPECT_EQ(seen.ran.status, 0) << who << "\n" << seen.ran.err;
      EXPECT_TRUE(same_coins(seen.held, chain)) << who;
    };
    check("A", a, {"recover"});
    if (!s.b_offline) check("B", b, {"watch", "--once"});
    check("C", c, {"recover"});
  }
}

// A copy's units keep the onboarding delay they drew: copy A's split is mined and its units
// mature; a reorganisation of 441 blocks puts copy B's build of the deposit in its place, then one
// more puts A's back. Every unit of A's split holds again with the delay it was anchored with,
// still matured at the tip. Before, A's units were drawn new delays when the split came back, and
// none of them could be leased again for a day or more.
TEST(RegtestSplitFollow, AUnitKeepsItsDelayWhenItsSplitComesBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Copy a = copy_behind_proxy(*node, "a");
  const std::string deposit = a.wallet->fund(*node);
  Copy b = copy_of(*node, *a.wallet, "b");
  ASSERT_FALSE(unsent_split(b, deposit).empty());
  const std::string sb_raw = newest_build(b, deposit);
  const std::string sa = onboard_mined(*node, *a.wallet, deposit);
  ASSERT_FALSE(sa.empty());
  const std::string sa_raw = raw_of(*node, sa);
  node->mine(440);

  // What each unit of A's split was anchored with.
  using Anchor = std::pair<uint64_t, uint32_t>;  // matures-at time, maturity height
  const auto anchors = [&] {
    std::map<std::string, Anchor> out;
    const auto opened = open_wallet(*a.wallet);
    if (!opened) return out;
    for (const auto& coin : opened->engine.ledger().coins())
      if (coin.coin_class == wallet::ledger::CoinClass::PreEncumbrance &&
          tx::txid_hex(coin.txid) == sa && coin.state == wallet::ledger::CoinState::Unspent)
        out[coin.outpoint().to_string()] = {coin.onboarding_secs, coin.maturity_height};
    return out;
  };
  const std::map<std::string, Anchor> before = anchors();
  ASSERT_EQ(before.size(), 64u);
  for (const auto& [op, anchor] : before) ASSERT_LE(anchor.second, node->height()) << op;

  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sa)));
  node->mine_with({sb_raw});
  const std::string sb = txid_of_raw(sb_raw);
  std::fprintf(stderr, "SB mined in SA's place (441 blocks deep):\n");
  {
    const Seen seen = run_copy("A", a, {"recover"});
    EXPECT_EQ(seen.ran.status, 0) << seen.ran.err;
    EXPECT_TRUE(same_coins(seen.held, outputs_of(*node, sb)));
  }
  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sb)));
  node->mine_with({sa_raw});
  std::fprintf(stderr, "SA mined again in SB's place:\n");
  const Seen seen = run_copy("A", a, {"recover"});
  EXPECT_EQ(seen.ran.status, 0) << seen.ran.err;
  EXPECT_TRUE(same_coins(seen.held, outputs_of(*node, sa)));
  const std::map<std::string, Anchor> after = anchors();
  const uint32_t tip = node->height();
  size_t kept = 0, leasable = 0;
  for (const auto& [op, anchor] : before) {
    const auto it = after.find(op);
    if (it == after.end()) continue;
    kept += it->second == anchor;
    leasable += it->second.second <= tip;
  }
  std::fprintf(stderr,
               "  A's units back: %zu of %zu, %zu with the delay they were anchored with, %zu "
               "matured at the tip %u\n",
               after.size(), before.size(), kept, leasable, tip);
  EXPECT_EQ(kept, before.size());
  EXPECT_EQ(leasable, before.size());
}

}  // namespace
}  // namespace quorvane::cli_regtest::split_follow_test
