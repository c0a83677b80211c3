// A running `watch` stands down only on what the chain shows when it does, on a real regtest node:
// a finished swap's chain (A) is replaced by a longer one (B) in which both Setups are out and each
// side's unit is spent elsewhere (by a copy of that wallet restored on another machine), so each
// side's watch (started there) says the swap unwound; then A comes back, longer, with both
// completions in it. The end each watch said was kept in the record against a block that left the
// chain: it stands no more, and each watch ends on the completions, its record Completed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "chain_moves.h"
#include "regtest_wallets.h"
#include "wallet/recovery/recovery_driver.h"

namespace quorvane::cli_regtest::stand_down_test {
namespace {

using wallet::recovery_driver::kSettledExitDepth;

// Pumps the sessions for `wait` (or until `done`), mining one block a second when `mine` is set.
bool pump_until(testing::RegtestNode& node, const std::vector<CliSession*>& sessions,
                const std::function<bool()>& done, bool mine,
                std::chrono::seconds wait = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (CliSession* s : sessions) s->pump(500 / static_cast<int>(sessions.size()));
    if (mine) node.mine(1);
  }
  return true;
}

TEST(RegtestStandDown, AWatchThatSawItsSwapUnwoundEndsOnTheCompletionsOnceTheChainComesBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const uint32_t fork =
      std::min(block_height_of(*node, s.maker_setup), block_height_of(*node, s.taker_setup));
  const std::string a_fork = node->rpc("getblockhash", {fork}).get<std::string>();

  // Chain B: both Setups out, each side's unit spent elsewhere. Each side's watch guards the swap
  // again, and once that spend is in a block says the swap unwound.
  reorganise_from(*node, fork);
  if (HasFatalFailure()) return;
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
    spend_unit_elsewhere(*node, *w, w == s.maker.get() ? s.maker_unit : s.taker_unit);
    if (HasFatalFailure()) return;
  }
  auto maker = s.maker->start("watch", {"--poll-secs", "1"});
  auto taker = s.taker->start("watch", {"--poll-secs", "1"});
  const std::vector<CliSession*> watches = {maker.get(), taker.get()};
  for (CliSession* w : watches)
    ASSERT_NE(w->wait_err("watchtower armed"), std::string::npos) << w->err();
  const auto said = [&](const std::string& text) {
    return [&, text] {
      return maker->err().find(text) != std::string::npos &&
             taker->err().find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(pump_until(*node, watches, said(", not by our Setup — waiting for it to confirm"),
                         false))
      << maker->err() << taker->err();
  ASSERT_TRUE(pump_until(*node, watches, said(": unwound: our unit never reached our escrow"), true,
                         std::chrono::seconds(60)))
      << maker->err() << taker->err();
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()})
    ASSERT_FALSE(on_node(*node, w == s.maker.get() ? s.maker_completion : s.taker_completion));

  // Chain A again, longer than B: both Setups and both completions in it. Each watch stands down
  // once its completion is settled deep, on the completions, never on the unwinding it said.
  node->rpc("invalidateblock", {node->rpc("getblockhash", {fork})});
  node->rpc("reconsiderblock", {a_fork});
  ASSERT_EQ(node->rpc("getblockhash", {fork}).get<std::string>(), a_fork);
  for (const auto& id : {s.maker_completion, s.taker_completion})
    ASSERT_GT(node->confirmations(id).value_or(0), 0u) << id;
  const auto both_ended = [&] { return ended(*maker) && ended(*taker); };
  const bool stood_down = pump_until(*node, watches, both_ended, true);
  if (!stood_down) {
    maker->kill();
    taker->kill();
  }
  const CliResult m = maker->finish(), k = taker->finish();
  std::string logs = s.logs + "[maker watch]\n" + m.err + "[taker watch]\n" + k.err;
  ASSERT_TRUE(stood_down) << logs;
  for (const auto& [who, r] : {std::pair{"maker", &m}, std::pair{"taker", &k}}) {
    EXPECT_EQ(r->status, 0) << who << "\n" << r->err;
    EXPECT_EQ(r->err.find("guard resolved — unwound"), std::string::npos) << who << "\n" << r->err;
    EXPECT_NE(r->err.find(": guard resolved — both completions confirmed"), std::string::npos)
        << who << "\n"
        << r->err;
  }
  // The records say what the chain shows, with no `recover` in between.
  for (const RegtestWallet* w : {s.maker.get(), s.taker.get()}) {
    const bool is_maker = w == s.maker.get();
    const std::string completion = is_maker ? s.maker_completion : s.taker_completion;
    const std::string status = w->run("status").out;
    EXPECT_NE(status.find(s.sid + "  Completed"), std::string::npos) << status << logs;
    EXPECT_EQ(status.find(s.sid + "  Completing"), std::string::npos) << status;
    std::cerr << "[ chain ] " << (is_maker ? "maker" : "taker") << " completion "
              << node->confirmations(completion).value_or(0) << " deep at stand-down; "
              << "status: " << status.substr(status.find(s.sid), 80) << "\n";
  }
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

}  // namespace
}  // namespace quorvane::cli_regtest::stand_down_test
