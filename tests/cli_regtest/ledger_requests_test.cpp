// What a wallet's pass over its ledger costs against the number of its coins, counted at a proxy
// in front of a real node: a wallet onboarded once (one split: its units, reserve and change)
// runs `recover` twice and `watch --once`, then onboards a second deposit (as many coins again)
// and does the same. The spends of the units and reserves are read for all of them at once, so a
// pass after the first costs the same with twice the coins: the second split adds a few requests
// for its transaction, never one per coin.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest::ledger_requests_test {
namespace {

using testing::FinishedHome;
using testing::ProgramRun;

constexpr const char* kPass = "ledger pass";

int count_of(const std::map<std::string, int>& counts, const std::string& method) {
  const auto it = counts.find(method);
  return it == counts.end() ? 0 : it->second;
}

// The units and reserves `status` lists unspent, and the transactions all listed coins come from.
struct Coins {
  int checked = 0;
  std::set<std::string> txs;
};
Coins coins_of(const std::string& status) {
  Coins c;
  std::istringstream in(status);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string sats, unit, class_state, outpoint;
    if (!(words >> sats >> unit >> class_state >> outpoint) || unit != "sats") continue;
    c.txs.insert(outpoint.substr(0, outpoint.find(':')));
    if (class_state == "PreEncumbrance/Unspent" || class_state == "Reserve/Unspent") ++c.checked;
  }
  return c;
}

struct Pass {
  int total = 0;
  std::map<std::string, int> counts;
};

// `command` run twice, the second one counted: what a pass costs once a first one has run.
Pass second_pass(testing::RpcCountProxy& proxy, const FinishedHome& h,
                 const std::vector<std::string>& command) {
  proxy.reset();
  const ProgramRun first = run_home(h, kPass, command);
  EXPECT_EQ(first.status, 0) << first.err;
  std::fprintf(stderr, "  (first %s: %d requests: %s)\n", command[0].c_str(), proxy.total(),
               testing::describe_counts(proxy.counts()).c_str());
  proxy.reset();
  const ProgramRun again = run_home(h, kPass, command);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("ALARM"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("no longer counts"), std::string::npos) << again.err;
  return {proxy.total(), proxy.counts()};
}

TEST(RegtestLedgerRequests, APassCostsTheSameWithTwiceTheCoins) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  const testing::CoinKey key(0x61);
  FinishedHome home = testing::make_finished_home(*node, key, proxy.node_section(), 0, 0x61, kPass,
                                                  "ledger-requests");

  std::map<int, std::map<std::string, Pass>> by_splits;
  std::map<int, Coins> coins;
  for (const int splits : {1, 2}) {
    SCOPED_TRACE(splits);
    ASSERT_NO_FATAL_FAILURE(onboard_home(*node, home, kPass));
    for (const auto& command : std::vector<std::vector<std::string>>{{"recover"},
                                                                     {"watch", "--once"}}) {
      const Pass p = second_pass(proxy, home, command);
      std::fprintf(stderr, "%s after %d split(s): %d requests (%s)\n", command[0].c_str(), splits,
                   p.total, testing::describe_counts(p.counts).c_str());
      by_splits[splits][command[0]] = p;
    }
    const ProgramRun status = run_home(home, kPass, {"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    coins[splits] = coins_of(status.out);
    std::fprintf(stderr, "%d split(s): %d unspent units and reserves, %zu transactions\n", splits,
                 coins[splits].checked, coins[splits].txs.size());
  }
  // The second split doubled the coins that each pass asks about.
  ASSERT_GE(coins[2].checked - coins[1].checked, 32) << coins[2].checked;
  const int more_txs = static_cast<int>(coins[2].txs.size() - coins[1].txs.size());
  for (const char* command : {"recover", "watch"}) {
    SCOPED_TRACE(command);
    const Pass& one = by_splits[1][command];
    const Pass& two = by_splits[2][command];
    // A spend lookup asks the UTXO set at most once per transaction, not once per coin.
    EXPECT_LE(count_of(two.counts, "gettxout"), static_cast<int>(coins[2].txs.size()))
        << testing::describe_counts(two.counts);
    // The coins of the second split add a few requests for their transactions (a funding read
    // costs up to four), nothing per coin.
    EXPECT_LE(two.total, one.total + 4 * more_txs)
        << testing::describe_counts(one.counts) << "\n" << testing::describe_counts(two.counts);
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::ledger_requests_test
