// An escrow confirmed alone after a reorganisation, on a real regtest node. A swap completes; a
// reorganisation takes both Setups and both completions out (the node restarts without its
// mempool, a longer empty branch is mined); a stranger sends one side's Setup again (X's), which
// confirms. The other side (Y) comes back 20 blocks before X's refund matures and spends its unit
// back: Y's escrow can never confirm. X's escrow is then owed to nobody: X refunds it at maturity,
// and Y's old completion (public since before the reorganisation) finds nothing to take. Both
// roles: X the maker, X the taker.
//
// Then what the partner could have done instead: at the same height a stranger sends Y's Setup
// and both old completions again, and the swap completes as it did before the reorganisation.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "encoding/hex.h"
#include "chain_moves.h"
#include "regtest_wallets.h"
#include "tx/transaction.h"

namespace quorvane::cli_regtest::owed_escrow_test {
namespace {

// Output `vout` of the node's transaction `txid`, in sats.
uint64_t output_sats(testing::RegtestNode& node, const std::string& txid, int vout = 0) {
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  return static_cast<uint64_t>(
      std::llround(tx.at("vout").at(vout).at("value").get<double>() * 1e8));
}

// Whether the node would take `raw` into its mempool now (nothing is sent).
bool acceptable(testing::RegtestNode& node, const std::string& raw) {
  const auto r = node.try_rpc("testmempoolaccept", {nlohmann::json::array({raw})});
  return r && r->at(0).value("allowed", false);
}

// The txid of a raw transaction in hex.
std::string txid_of(const std::string& raw) {
  return tx::txid_hex(tx::Transaction::decode(*encoding::from_hex(raw)).value().txid());
}

// Both sides of a settled swap as X (whose Setup comes back alone) and Y (the other).
struct Sides {
  const RegtestWallet* x = nullptr;
  const RegtestWallet* y = nullptr;
  std::string x_name, y_name;
  std::string x_setup, y_setup, x_unit, y_unit;
  // Each completion takes the other side's escrow: Y's takes X's.
  std::string x_completion, y_completion;
  bool x_learns = false;  // X is the side that learned the secret (the claim's side)
};

Sides sides_of(const SettledSwap& s, bool x_is_maker) {
  Sides d;
  d.x = x_is_maker ? s.maker.get() : s.taker.get();
  d.y = x_is_maker ? s.taker.get() : s.maker.get();
  d.x_name = x_is_maker ? "maker" : "taker";
  d.y_name = x_is_maker ? "taker" : "maker";
  d.x_setup = x_is_maker ? s.maker_setup : s.taker_setup;
  d.y_setup = x_is_maker ? s.taker_setup : s.maker_setup;
  d.x_unit = x_is_maker ? s.maker_unit : s.taker_unit;
  d.y_unit = x_is_maker ? s.taker_unit : s.maker_unit;
  d.x_completion = x_is_maker ? s.maker_completion : s.taker_completion;
  d.y_completion = x_is_maker ? s.taker_completion : s.maker_completion;
  d.x_learns = std::filesystem::exists(d.x->data_dir() / (s.sid + ".possession"));
  return d;
}

// The reorganisation below both Setups, then X's Setup alone sent again by a stranger and mined;
// the blocks until 20 before X's refund matures. Answers that maturity height (0 on failure).
uint32_t x_alone_until_near_maturity(testing::RegtestNode& node, const SettledSwap& s,
                                     const Sides& d, const std::string& x_refund_raw) {
  const std::string x_setup_raw = raw_of(node, d.x_setup);
  const auto refund = tx::Transaction::decode(*encoding::from_hex(x_refund_raw));
  EXPECT_TRUE(refund.has_value());
  if (!refund) return 0;
  const uint32_t delay = refund->inputs.at(0).sequence & 0xFFFF;
  reorganise_below_setups(node, s);
  if (::testing::Test::HasFatalFailure()) return 0;
  EXPECT_FALSE(on_node(node, d.x_setup));
  EXPECT_FALSE(on_node(node, d.y_setup));
  node.rpc("sendrawtransaction", {x_setup_raw});
  node.mine(1);
  const uint32_t escrow_at = block_height_of(node, d.x_setup);
  EXPECT_GT(escrow_at, 0u);
  const uint32_t maturity = escrow_at + delay;
  node.mine(maturity - 20 - node.height());
  std::cerr << "[ chain ] X (" << d.x_name << ", " << (d.x_learns ? "learner" : "holder")
            << ") escrow confirmed alone at " << escrow_at << ", its refund waits " << delay
            << " blocks (matures at " << maturity << "); Y comes back at " << node.height() << "\n";
  return maturity;
}

class RegtestOwedEscrow : public ::testing::TestWithParam<bool> {};

// Y's spend-back confirms, so Y's escrow can never confirm: X's escrow is owed to nobody, and X's
// `recover` and `watch` send X's refund at maturity (pushed as any refund). Y's old completion,
// relayed by a stranger afterwards, is refused. The blocks from Y's spend-back on during which Y's
// completion could still take X's escrow are counted (it could from the block that confirmed X's
// escrow alone).
TEST_P(RegtestOwedEscrow, AnEscrowWhosePartnerCanNeverConfirmIsRefundedAtMaturity) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const Sides d = sides_of(s, GetParam());
  const RegtestWallet& x = *d.x;
  const RegtestWallet& y = *d.y;
  const std::string y_completion_raw = raw_of(*node, d.y_completion);
  const auto y_completion_tx = tx::Transaction::decode(*encoding::from_hex(y_completion_raw));
  ASSERT_TRUE(y_completion_tx.has_value());
  ASSERT_EQ(tx::txid_hex(y_completion_tx->inputs.at(0).prevout.txid), d.x_setup)
      << "Y's completion takes X's escrow";
  const std::string x_refund_raw = refund_raw_of(x, s.sid);
  ASSERT_FALSE(x_refund_raw.empty());
  const std::string x_refund = txid_of(x_refund_raw);
  const uint64_t x_in = coin_of(x.run("status").out, d.x_unit).second;
  const uint64_t y_in = coin_of(y.run("status").out, d.y_unit).second;
  ASSERT_GT(x_in, 0u);
  ASSERT_GT(y_in, 0u);

  const uint32_t maturity = x_alone_until_near_maturity(*node, s, d, x_refund_raw);
  if (HasFailure()) return;
  // Y's completion could take X's escrow from here on.
  ASSERT_TRUE(acceptable(*node, y_completion_raw));

  // Y comes back: X's refund is near, so Y's Setup must not come back; Y spends its unit back.
  std::string logs = s.logs;
  const CliResult yr = y.run("recover");
  logs += "[Y recover]\n" + yr.err;
  EXPECT_EQ(yr.status, 0) << yr.err;
  const auto spent_back =
      txids_after(yr.err, "our unit " + d.y_unit + " spent back to this wallet (");
  ASSERT_EQ(spent_back.size(), 1u) << logs;
  node->mine(1);
  ASSERT_GT(node->confirmations(spent_back[0]).value_or(0), 0u) << logs;
  const uint64_t y_back = output_sats(*node, spent_back[0]);

  // X comes back after Y's spend-back is in a block: `recover`, then `watch` while blocks come,
  // until 51 blocks past its refund's maturity. At maturity no block comes until X's refund is on
  // the node (or 30 s have passed): the refund is due in that block.
  const CliResult xr = x.run("recover");
  logs += "[X recover]\n" + xr.err;
  EXPECT_EQ(xr.status, 0) << xr.err;
  auto watch = x.start("watch", {"--poll-secs", "1"});
  uint32_t exposed = 0;  // blocks mined while Y's completion could take X's escrow
  uint32_t refund_seen_at = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (node->height() < maturity + 51 && std::chrono::steady_clock::now() < limit) {
    if (!ended(*watch)) watch->pump(300);
    if (node->height() == maturity && !refund_seen_at) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!on_node(*node, x_refund) && std::chrono::steady_clock::now() < until)
        watch->pump(200);
    }
    if (!refund_seen_at && on_node(*node, x_refund)) refund_seen_at = node->height();
    if (acceptable(*node, y_completion_raw)) ++exposed;
    node->mine(1);
  }
  for (int i = 0; i < 20 && !ended(*watch); ++i) watch->pump(500);
  if (!ended(*watch)) watch->kill();
  const CliResult w = watch->finish();
  logs += "[X watch]\n" + w.err;
  const std::string x_status = x.run("status").out;
  logs += "[X status]\n" + x_status;
  const uint32_t refund_height =
      node->confirmations(x_refund).value_or(0) > 0 ? block_height_of(*node, x_refund) : 0;
  const uint32_t escrow_confirmations = node->confirmations(d.x_setup).value_or(0);

  // A stranger relays Y's old completion.
  const auto relayed = node->try_rpc("sendrawtransaction", {y_completion_raw});
  uint64_t y_took = 0;
  CliResult after;
  if (relayed) {
    node->mine(1);
    y_took = output_sats(*node, d.y_completion);
    after = x.run("recover");
    logs += "[X recover after the relay]\n" + after.err;
  }
  std::cerr << "[ value ] X (" << d.x_name << ", " << (d.x_learns ? "learner" : "holder") << ") in "
            << x_in << " back " << (refund_height ? output_sats(*node, x_refund) : 0)
            << " (its refund "
            << (refund_height ? "confirmed at height " + std::to_string(refund_height)
                              : std::string("never sent; its escrow unspent at ") +
                                    std::to_string(escrow_confirmations) + " confirmations")
            << ", maturity " << maturity << ")\n"
            << "[ value ] Y (" << d.y_name << ") in " << y_in << " back " << y_back
            << " (its spend-back)" << (relayed ? " + " + std::to_string(y_took) : std::string())
            << "; Y's completion relayed by a stranger: "
            << (relayed ? "ACCEPTED (took X's escrow)" : "refused: " + relayed.error().message)
            << "\n"
            << "[ exposure ] Y's completion could take X's escrow during " << exposed
            << " of the blocks mined from Y's return to " << maturity + 51 << "\n";
  if (relayed) std::cerr << "[ X recover after the relay ] exit " << after.status << "\n";

  EXPECT_EQ(logs.find("our escrow is owed to the counterparty", s.logs.size()), std::string::npos)
      << logs;
  EXPECT_EQ(refund_seen_at, maturity) << logs;
  EXPECT_GT(refund_height, maturity) << logs;
  EXPECT_LE(refund_height, maturity + 1) << logs;
  EXPECT_NE(w.err.find("dead-device refund FIRED"), std::string::npos) << w.err;
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_NE(x_status.find(s.sid + "  Refunded"), std::string::npos) << x_status;
  EXPECT_FALSE(relayed) << logs;
  EXPECT_EQ(logs.find("SWAP LOST"), std::string::npos) << logs;
  if (refund_height) {
    const uint64_t x_back = output_sats(*node, x_refund);
    EXPECT_LT(x_back, x_in);
    EXPECT_GT(x_back, x_in - 10'000);
  }
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

INSTANTIATE_TEST_SUITE_P(, RegtestOwedEscrow, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "XMaker" : "XTaker"; });

// What Y could do instead of spending its unit back, at the same height (20 blocks before X's
// refund matures): a stranger sends Y's Setup and both old completions again, Y's completion
// first. Both are mined well before X's refund matures, and both wallets' `recover` end the swap
// Completed, each holding the other's coin.
TEST(RegtestOwedEscrowAlternative, ThePartnerCouldCompleteInsteadOfSpendingItsUnitBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  SettledSwap s;
  settled_swap(*node, s);
  if (HasFatalFailure()) return;
  const Sides d = sides_of(s, true);
  const std::string y_setup_raw = raw_of(*node, d.y_setup);
  const std::string x_completion_raw = raw_of(*node, d.x_completion);
  const std::string y_completion_raw = raw_of(*node, d.y_completion);
  const std::string x_refund_raw = refund_raw_of(*d.x, s.sid);
  ASSERT_FALSE(x_refund_raw.empty());
  const uint64_t x_in = coin_of(d.x->run("status").out, d.x_unit).second;
  const uint64_t y_in = coin_of(d.y->run("status").out, d.y_unit).second;

  const uint32_t maturity = x_alone_until_near_maturity(*node, s, d, x_refund_raw);
  if (HasFailure()) return;
  const uint32_t from = node->height();
  node->rpc("sendrawtransaction", {y_completion_raw});
  node->rpc("sendrawtransaction", {y_setup_raw});
  node->mine(1);
  ASSERT_GT(node->confirmations(d.y_completion).value_or(0), 0u);
  ASSERT_GT(node->confirmations(d.y_setup).value_or(0), 0u);
  node->rpc("sendrawtransaction", {x_completion_raw});
  node->mine(1);
  ASSERT_GT(node->confirmations(d.x_completion).value_or(0), 0u);
  const uint32_t done = node->height();

  std::string logs = s.logs;
  for (const RegtestWallet* w : {d.x, d.y}) {
    const CliResult r = w->run("recover");
    logs += (w == d.x ? "[X recover]\n" : "[Y recover]\n") + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
  }
  node->mine(6);
  for (const RegtestWallet* w : {d.x, d.y}) {
    const CliResult r = w->run("recover");
    logs += (w == d.x ? "[X recover]\n" : "[Y recover]\n") + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string status = w->run("status").out;
    EXPECT_NE(status.find(s.sid + "  Completed"), std::string::npos) << status << logs;
  }
  EXPECT_EQ(logs.find("spent back", s.logs.size()), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SWAP LOST", s.logs.size()), std::string::npos) << logs;
  const uint64_t x_back = output_sats(*node, d.x_completion);
  const uint64_t y_back = output_sats(*node, d.y_completion);
  EXPECT_GT(x_back, x_in - 10'000);
  EXPECT_GT(y_back, y_in - 10'000);
  std::cerr << "[ value ] X (" << d.x_name << ") in " << x_in << " back " << x_back << "; Y ("
            << d.y_name << ") in " << y_in << " back " << y_back << "; both completions mined by "
            << done << " (from " << from << ", " << maturity - done
            << " blocks before X's refund matures)\n";
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << logs;
}

}  // namespace
}  // namespace quorvane::cli_regtest::owed_escrow_test
