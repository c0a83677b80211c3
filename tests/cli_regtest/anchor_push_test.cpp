// Pushes of a transaction whose anchor is output 1, made by an opened wallet against a real
// regtest node whose blocks take only high rates: the transaction is a version-3 spend of a test
// key with the wallet's push parameters (its output 0 sets the ceiling), pushed once a block as
// the wallet's loops push a completion that must be mined by a deadline. Another's child on its
// anchor pays for it until our schedule reaches what replacing it costs; a replacement never
// lowers its package's rate, so under a ceiling the child is paid from the fewest coins; a child
// the node took but the ledger could not record is found again by the next pass.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include "chain/bitcoin_core_view.h"
#include "chain_moves.h"
#include "encoding/hex.h"
#include "support/after_package_view.h"
#include "support/regtest_coins.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/storage/manifest.h"

namespace quorvane::cli_regtest::anchor_push_test {
namespace {

namespace rb = wallet::refund_bump;
namespace manifest = wallet::manifest;

const tx::Bytes kAnchorSpk = {0x51, 0x02, 0x4e, 0x73};
constexpr uint64_t kAnchor = 240;

uint64_t anchor_sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

// A version-3 spend of `coin` (`value` sats of `key`) paying `back` to the key and the anchor.
struct Parent {
  tx::Bytes bytes;
  tx::Txid txid{};
  uint64_t fee = 0;
  uint64_t vsize = 0;
};
Parent anchored_parent(const testing::CoinKey& key, const tx::OutPoint& coin, uint64_t value,
                       uint64_t back) {
  tx::Transaction t;
  t.version = 3;
  t.inputs.push_back({coin, {}, 0xFFFFFFFD, {}});
  t.outputs.push_back({back, key.spk});
  t.outputs.push_back({kAnchor, kAnchorSpk});
  Parent p;
  p.bytes = key.sign(t, {value, key.spk});
  const auto decoded = tx::Transaction::decode(p.bytes).value();
  p.txid = decoded.txid();
  p.fee = value - back - kAnchor;
  p.vsize = decoded.vsize();
  return p;
}

// Another's child on `p`'s anchor: it spends `coin` (`value` sats of `key`) and the anchor, pays
// `fee`, and carries an OP_RETURN output that brings it to `vsize` vB.
std::string anothers_child(testing::RegtestNode& node, const testing::CoinKey& key, const Parent& p,
                           const tx::OutPoint& coin, uint64_t value, uint64_t fee, uint64_t vsize) {
  tx::Transaction c;
  c.version = 3;
  c.inputs.push_back({coin, {}, 0xFFFFFFFD, {}});
  c.inputs.push_back({{p.txid, 1}, {}, 0xFFFFFFFD, {}});
  c.outputs.push_back({value + kAnchor - fee, key.spk});
  c.outputs.push_back({0, {0x6a, 0x4d, 0x00, 0x00}});
  const auto signed_size = [&](size_t pad) {
    tx::Transaction t = c;
    t.outputs[1].script_pubkey = {0x6a, 0x4d, uint8_t(pad & 0xff), uint8_t(pad >> 8)};
    t.outputs[1].script_pubkey.resize(4 + pad, 0x00);
    const std::vector<tx::TxOut> prevouts{{value, key.spk}, {kAnchor, kAnchorSpk}};
    const auto hash = tx::key_spend_sighash(t, 0, prevouts).value();
    const auto sig = tx::sign_key_path_tweaked(key.secret, hash).value();
    t.inputs[0].witness = {tx::Bytes(sig.begin(), sig.end())};
    return t;
  };
  size_t pad = 0;
  while (signed_size(pad).vsize() < vsize) ++pad;
  return testing::send_raw(node, signed_size(pad).encode());
}

// The wallet's side of the pushes: the wallet opened in this process, a view of the node, and
// the parent it pushes, as a completion that must be mined by `clock` (a refund without a deadline
// when none).
struct Pusher {
  std::unique_ptr<wallet::runtime::Wallet> wallet;
  std::unique_ptr<chain::BitcoinCoreChainView> view;
  rb::StalledRefund parent;
  std::vector<std::string> lines;

  Pusher(testing::RegtestNode& node, const RegtestWallet& w, const Parent& p, uint64_t escrow,
         std::optional<rb::PushClock> clock)
      : wallet(open_wallet(w)) {
    auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
    EXPECT_TRUE(http.has_value());
    view = std::make_unique<chain::BitcoinCoreChainView>(std::move(*http));
    parent.swap_session_id.fill(0xA7);
    parent.refund_bytes = p.bytes;
    parent.refund_txid = p.txid;
    parent.escrow_value = escrow;
    parent.anchor_value = kAnchor;
    parent.clock = clock;
  }
  // One pass: the lines it said are kept; the outcome's error, if any, handed back.
  Result<wallet::backstop_driver::BumpOutcome> pass(const chain::ChainView* through = nullptr) {
    return rb::push(parent, true, wallet->engine, through ? *through : *view, std::nullopt, true,
                    [&](std::string line) { lines.push_back(std::move(line)); });
  }
  size_t said(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// The child on the parent's anchor in the node's mempool, with its fee; empty when none.
std::pair<std::string, uint64_t> anchor_child(testing::RegtestNode& node, const Parent& p) {
  const auto entry = node.try_rpc("getmempoolentry", {tx::txid_hex(p.txid)});
  if (!entry || (*entry)["spentby"].empty()) return {};
  const std::string child = (*entry)["spentby"][0].get<std::string>();
  return {child, anchor_sats(node.rpc("getmempoolentry", {child})["fees"]["base"])};
}

// The fee a child of `coins` coins pays at this block's push rate, as the schedule asks it while
// another's child holds the anchor (a push without a deadline rises from `start` over the window
// it is given).
uint64_t schedule_fee(Pusher& p, const Parent& parent, size_t coins = 1, uint32_t start = 0) {
  rb::PushSchedule s;
  s.paying = rb::Paying::Another;
  s.start_rate = wallet::runner::chosen_feerate(*p.view, std::nullopt).first;
  s.parent_fee = parent.fee;
  s.parent_vsize = parent.vsize;
  const auto pool = p.view->mempool_package(parent.txid);
  s.incremental_rate = pool ? pool->incremental_rate : 1;
  s.tip = p.view->tip_height();
  s.clock = p.parent.clock.value_or(rb::PushClock{start, start + rb::kRefundPushWindow});
  s.ceiling = rb::push_ceiling(tx::Transaction::decode(parent.bytes)->outputs[0]);
  const uint64_t target = rb::push_rate(s) * (parent.vsize + rb::child_vbytes(coins));
  return std::min(target > parent.fee ? target - parent.fee : 0, s.ceiling);
}

// Blocks need 200 sat/vB (the node restarted so); a parent paying 300 sats on `key`'s coin, and
// another's child of 988 vB paying 150,000 sats on its anchor (its package about 138 sat/vB, so no
// block takes it).
struct HeldAnchor {
  Parent p;
  std::string theirs;
  uint32_t entered = 0;  // the height at which the parent entered the mempool
};
HeldAnchor anchor_held_by_anothers_child(testing::RegtestNode& node, uint8_t key_byte) {
  const testing::CoinKey key(key_byte);
  const tx::Txid fan = testing::fan_out(node, key, 2, 1'000'000);
  std::string why;
  EXPECT_TRUE(node.restart({"-blockmintxfee=0.002"}, &why)) << why;
  HeldAnchor h;
  h.p = anchored_parent(key, {fan, 0}, 1'000'000, 1'000'000 - kAnchor - 300);
  testing::send_raw(node, h.p.bytes);
  h.entered = node.height();
  h.theirs = anothers_child(node, key, h.p, {fan, 1}, 1'000'000, 150'000, 988);
  EXPECT_EQ(anchor_child(node, h.p).first, h.theirs);
  return h;
}

// One push a block until the parent is mined or `blocks` pass: how long theirs held, what ours
// paid and the schedule asked for a child of its coins at that block (a push without a deadline
// rising from `start`), and where each happened.
struct Replacement {
  std::string ours;
  uint64_t paid = 0, asked = 0, coins = 0;
  uint32_t replaced_at = 0, mined_at = 0, held = 0;
};
Replacement push_until_mined(testing::RegtestNode& node, Pusher& pusher, const HeldAnchor& h,
                             int blocks, uint32_t start) {
  Replacement r;
  for (int block = 0; block < blocks && r.mined_at == 0; ++block) {
    std::vector<uint64_t> schedule;  // by the child's coins
    for (size_t k = 0; k <= 3; ++k) schedule.push_back(schedule_fee(pusher, h.p, k, start));
    const auto out = pusher.pass();
    EXPECT_TRUE(out.has_value()) << out.error();
    if (!out) return r;
    const auto [child, fee] = anchor_child(node, h.p);
    if (child == h.theirs) {
      ++r.held;
    } else if (!child.empty() && r.ours.empty()) {
      r.ours = child;
      r.paid = fee;
      r.coins = node.rpc("getrawtransaction", {child, true})["vin"].size() - 1;
      r.asked = schedule.at(r.coins);
      r.replaced_at = node.height();
    }
    node.mine(1);
    if (node.confirmations(tx::txid_hex(h.p.txid)).value_or(0) > 0) r.mined_at = node.height();
  }
  const auto pkg = [&](uint64_t fee, uint64_t size) {
    return (h.p.fee + fee) / (h.p.vsize + size);
  };
  std::cerr << "[ anchor ] theirs held " << r.held << " block(s); ours replaced it at block "
            << r.replaced_at << " paying " << r.paid << " sats from " << r.coins
            << " coin(s) (package " << (r.ours.empty() ? 0 : pkg(r.paid, rb::child_vbytes(r.coins)))
            << " sat/vB; the schedule asked " << r.asked << "); parent mined at block "
            << r.mined_at << " (pushed from " << start << ")\n";
  return r;
}

// Our completion that must be mined by a deadline. Our schedule asks a few thousand sats at
// first: the other's child pays for our completion meanwhile, and ours replaces it only at the
// block where the schedule's fee reaches what the replacement costs, paying just that; the line
// that says so comes once, when the node took ours.
TEST(RegtestAnchorPush, AnothersChildIsReplacedOnlyOnceOurScheduleReachesItsCost) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "pusher");
  w.fund_and_onboard(*node);
  const HeldAnchor h = anchor_held_by_anothers_child(*node, 0x5A);
  if (HasFailure()) return;
  const uint32_t start = node->height();
  Pusher pusher(*node, w, h.p, 1'000'000, rb::PushClock{start, start + 24});
  const Replacement r = push_until_mined(*node, pusher, h, 30, start);
  ASSERT_FALSE(r.ours.empty());
  // It held until our schedule's fee reached its cost, and ours paid no more than the schedule.
  EXPECT_GE(r.held, 5u);
  EXPECT_GE(r.paid, 150'000u);
  EXPECT_LE(r.paid, r.asked);
  EXPECT_GT(r.mined_at, 0u);
  EXPECT_EQ(pusher.said("ours replaces it"), 1u) << ::testing::PrintToString(pusher.lines);
  EXPECT_EQ(pusher.said("a child of another's (" + h.theirs +
                        ", 150000 sats) holds our "
                        "completion's anchor — ours replaces it"),
            1u)
      << ::testing::PrintToString(pusher.lines);
  ASSERT_TRUE(pusher.wallet->engine.ledger().heal_pending_reserve_changes(*pusher.view));
  pusher.wallet.reset();
}

// The same without a deadline (a refund's push): another's child holding the anchor is a push
// under way, so ours rises from the block the parent entered the mempool over the window a push
// is given, and replaces it once that reaches the replacement's cost, never at once and never
// later than the window's end.
TEST(RegtestAnchorPush, WithoutADeadlineAnothersChildIsReplacedOnceTheWindowsRateReachesItsCost) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "pusher");
  w.fund_and_onboard(*node);
  const HeldAnchor h = anchor_held_by_anothers_child(*node, 0x5B);
  if (HasFailure()) return;
  Pusher pusher(*node, w, h.p, 1'000'000, std::nullopt);
  const Replacement r =
      push_until_mined(*node, pusher, h, int(rb::kRefundPushWindow) + 6, h.entered);
  ASSERT_FALSE(r.ours.empty()) << ::testing::PrintToString(pusher.lines);
  EXPECT_GE(r.held, 5u);
  EXPECT_GE(r.paid, 150'000u);
  EXPECT_LE(r.paid, r.asked);
  EXPECT_LE(r.replaced_at, h.entered + rb::kRefundPushWindow);
  EXPECT_GT(r.mined_at, 0u);
  ASSERT_TRUE(pusher.wallet->engine.ledger().heal_pending_reserve_changes(*pusher.view));
  pusher.wallet.reset();
}

// Blocks need 80 sat/vB; our completion brings back 20,000 sats (a 19,670-sat ceiling) and the
// wallet holds a reserve coin of 15,000 and its onboarding change. Past what the reserve coin
// carries, a child of both at the ceiling pays a package of 68 sat/vB, which no block takes; a
// child of the onboarding change alone pays 83. The push ends on the one coin and is mined.
TEST(RegtestAnchorPush, UnderTheCeilingTheChildIsPaidFromTheFewestCoinsAndItsRateOnlyRises) {
  QV_REGTEST_NODE_OR_SKIP(node);
  if (manifest::PINNED_OPERATOR_XONLY != manifest::ModeledTrustRoot().operator_xonly())
    GTEST_SKIP() << "this build pins a non-test operator key";
  RegtestWallet w(*node, "pusher");
  ASSERT_NO_FATAL_FAILURE(take_small_manifest(w, 20'000, 15'000));
  w.fund_and_onboard(*node);
  const testing::CoinKey key(0x5B);
  const tx::Txid fan = testing::fan_out(*node, key, 1, 23'560);
  std::string why;
  ASSERT_TRUE(node->restart({"-blockmintxfee=0.0008"}, &why)) << why;
  const Parent p = anchored_parent(key, {fan, 0}, 23'560, 20'000);
  testing::send_raw(*node, p.bytes);
  const uint32_t start = node->height();
  Pusher pusher(*node, w, p, 23'560, rb::PushClock{start, start + 24});

  std::map<uint32_t, std::pair<uint64_t, uint64_t>> seen;  // height: package rate, inputs
  uint32_t mined_at = 0;
  for (int block = 0; block < 34 && mined_at == 0; ++block) {
    const auto out = pusher.pass();
    ASSERT_TRUE(out.has_value()) << out.error();
    if (const auto [child, fee] = anchor_child(*node, p); !child.empty()) {
      const auto tx = node->rpc("getrawtransaction", {child, true});
      seen[node->height()] = {(p.fee + fee) / (p.vsize + tx["vsize"].get<uint64_t>()),
                              tx["vin"].size() - 1};
    }
    node->mine(1);
    if (node->confirmations(tx::txid_hex(p.txid)).value_or(0) > 0) mined_at = node->height();
  }
  std::cerr << "[ fewest ] package rate/coins by block:";
  for (const auto& [h, x] : seen) std::cerr << " " << h << ":" << x.first << "/" << x.second;
  std::cerr << "; mined at " << mined_at << " (pushed from " << start << ", deadline " << start + 24
            << ")\n";
  ASSERT_FALSE(seen.empty());
  uint64_t last = 0;
  for (const auto& [h, x] : seen) {
    EXPECT_GE(x.first, last) << "at " << h;
    last = x.first;
  }
  EXPECT_GT(mined_at, 0u) << ::testing::PrintToString(pusher.lines);
  EXPECT_LE(mined_at, start + 24);
  EXPECT_EQ(seen.rbegin()->second.second, 1u);
  EXPECT_EQ(pusher.said("does not improve feerate diagram"), 0u);
  ASSERT_TRUE(pusher.wallet->engine.ledger().heal_pending_reserve_changes(*pusher.view));
  pusher.wallet.reset();
}

// The smallest push: our completion brings back 1,000 sats (a 670-sat ceiling) and pays 2 sat/vB;
// the wallet's reserve coin of 600 sats cannot carry even the least child alone. A child of the
// reserve coin and the onboarding change needs at least 754 sats, past the ceiling; a child of the
// onboarding change alone needs 583. The push is made on that one coin, and a block that takes
// only 2.5 sat/vB and more takes it.
TEST(RegtestAnchorPush, TheLeastChildIsSizedOnTheFewestCoinsThatCarryIt) {
  QV_REGTEST_NODE_OR_SKIP(node);
  if (manifest::PINNED_OPERATOR_XONLY != manifest::ModeledTrustRoot().operator_xonly())
    GTEST_SKIP() << "this build pins a non-test operator key";
  RegtestWallet w(*node, "pusher");
  ASSERT_NO_FATAL_FAILURE(take_small_manifest(w, 20'000, 600));
  w.fund_and_onboard(*node);
  const testing::CoinKey key(0x5D);
  const tx::Txid fan = testing::fan_out(*node, key, 1, 1'000 + kAnchor + 248);
  // Blocks take 2.5 sat/vB and up: the completion alone is not mined.
  std::string why;
  ASSERT_TRUE(node->restart({"-blockmintxfee=0.000025"}, &why)) << why;
  const Parent p = anchored_parent(key, {fan, 0}, 1'000 + kAnchor + 248, 1'000);
  ASSERT_EQ(p.vsize, 124u);
  testing::send_raw(*node, p.bytes);
  const uint32_t start = node->height();
  Pusher pusher(*node, w, p, 1'000 + kAnchor + 248, rb::PushClock{start, start + 24});
  const auto out = pusher.pass();
  ASSERT_TRUE(out.has_value()) << out.error();
  const auto [child, fee] = anchor_child(*node, p);
  node->mine(1);
  const bool mined = node->confirmations(tx::txid_hex(p.txid)).value_or(0) > 0;
  const size_t coins =
      child.empty() ? 0 : node->rpc("getrawtransaction", {child, true})["vin"].size() - 1;
  std::cerr << "[ least ] child " << (child.empty() ? "none" : child) << " paying " << fee
            << " sats from " << coins << " coin(s) (package "
            << (child.empty() ? 0 : (p.fee + fee) / (p.vsize + rb::child_vbytes(coins)))
            << " sat/vB); completion "
            << (mined ? "mined at " + std::to_string(node->height()) : std::string("not mined"))
            << "\n";
  ASSERT_FALSE(child.empty()) << ::testing::PrintToString(pusher.lines);
  EXPECT_EQ(coins, 1u);
  EXPECT_LE(fee, 670u);
  EXPECT_TRUE(mined);
  EXPECT_EQ(pusher.said("more than a push may pay"), 0u) << ::testing::PrintToString(pusher.lines);
  ASSERT_TRUE(pusher.wallet->engine.ledger().heal_pending_reserve_changes(*pusher.view));
  pusher.wallet.reset();
}

// How the ledger's write fails once the node took our child, and what becomes of that child.
enum class LostWrite {
  MinedWithTheRecordRefused,  // only the record, which adds the change, fails; then a block takes
                              // it
  HeldWithEveryWriteRefused,  // every write fails (the coins stay leased); the node keeps it
  GoneWithEveryWriteRefused,  // every write fails, then the node drops it (restarted empty)
};

// The ledger's write fails once the node took our child (the disk full for the record alone, or
// for every write): the pass says so. The next pass finds the child on the anchor, proves it ours
// (it spends our coins and pays our reserve key), and records it: its coins Spent, its change
// registered. A child that is gone leaves no coin leased.
void lost_write(testing::RegtestNode& node, LostWrite how) {
  RegtestWallet w(node, "pusher");
  w.fund_and_onboard(node);
  const testing::CoinKey key(0x5C);
  const tx::Txid fan = testing::fan_out(node, key, 1, 1'000'000);
  const Parent p = anchored_parent(key, {fan, 0}, 1'000'000, 1'000'000 - kAnchor - 300);
  testing::send_raw(node, p.bytes);
  const uint32_t start = node.height();
  Pusher pusher(node, w, p, 1'000'000, rb::PushClock{start, start + 24});
  const auto ledger_file = w.data_dir() / "ledger.bin";
  const auto planted = w.data_dir() / std::string(wallet::ledger::kLedgerTmpFile);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  signal(SIGXFSZ, SIG_IGN);
  testing::AfterPackageView failing(*pusher.view);
  failing.after_package = [&] {
    if (how == LostWrite::MinedWithTheRecordRefused) {
      // A full disk for anything larger than the ledger is now: the record adds the change.
      const rlimit full{static_cast<rlim_t>(std::filesystem::file_size(ledger_file)), was.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    } else {
      std::filesystem::create_directory(planted);
    }
  };
  const auto first = pusher.pass(&failing);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  std::filesystem::remove(planted);
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(pusher.said(": ALARM — the node took our completion's CPFP child "), 1u)
      << ::testing::PrintToString(pusher.lines);
  const auto [child, fee] = anchor_child(node, p);
  ASSERT_FALSE(child.empty());
  const auto& ledger = pusher.wallet->engine.ledger();
  ASSERT_EQ(ledger.find({*tx::txid_from_hex(child), 0}), nullptr);
  const auto spent_by_child = node.rpc("getrawtransaction", {child, true})["vin"];
  std::vector<tx::OutPoint> coins;
  for (size_t i = 1; i < spent_by_child.size(); ++i)
    coins.push_back({*tx::txid_from_hex(spent_by_child[i]["txid"].get<std::string>()),
                     spent_by_child[i]["vout"].get<uint32_t>()});
  const auto state_of = [&](const tx::OutPoint& op) {
    const auto* c = ledger.find(op);
    return c ? std::string(wallet::ledger::to_string(c->state)) : std::string("absent");
  };
  std::string before;
  for (const auto& op : coins) before += state_of(op) + " ";
  if (how == LostWrite::MinedWithTheRecordRefused) node.mine(1);
  if (how == LostWrite::GoneWithEveryWriteRefused) {
    std::string why;
    ASSERT_TRUE(node.restart({"-persistmempool=0"}, &why)) << why;
  }
  const auto next = pusher.pass();
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_TRUE(pusher.wallet->engine.ledger().heal_pending_reserve_changes(*pusher.view));
  std::string after;
  for (const auto& op : coins) after += state_of(op) + " ";
  const auto* change = ledger.find({*tx::txid_from_hex(child), 0});
  std::cerr << "[ lost write ] child " << child << " paying " << fee << " sats from "
            << coins.size() << " coin(s): its coins " << before << "after the failed write, "
            << after << "after the next pass; its change "
            << (change ? std::string(wallet::ledger::to_string(change->state)) + " " +
                             std::to_string(change->value_sats) + " sats"
                       : std::string("in no ledger"))
            << "\n";
  size_t leased = 0;
  for (const auto& c : ledger.coins())
    leased += c.state == wallet::ledger::CoinState::Leased &&
              c.coin_class != wallet::ledger::CoinClass::PreEncumbrance;
  EXPECT_EQ(leased, 0u) << ::testing::PrintToString(pusher.lines);
  if (how == LostWrite::GoneWithEveryWriteRefused) {
    // The child is gone: its change is recorded nowhere, and the push went on with a new child.
    EXPECT_EQ(change, nullptr);
    EXPECT_FALSE(node.in_mempool(child));
    const auto [again, _] = anchor_child(node, p);
    EXPECT_FALSE(again.empty()) << ::testing::PrintToString(pusher.lines);
    if (!again.empty()) {
      EXPECT_NE(ledger.find({*tx::txid_from_hex(again), 0}), nullptr);
    }
  } else {
    ASSERT_NE(change, nullptr) << ::testing::PrintToString(pusher.lines);
    EXPECT_EQ(change->state, how == LostWrite::MinedWithTheRecordRefused
                                 ? wallet::ledger::CoinState::Unspent
                                 : wallet::ledger::CoinState::PendingConfirm);
    for (const auto& op : coins) EXPECT_EQ(state_of(op), "Spent") << op.to_string();
    EXPECT_EQ(pusher.said("on our completion's anchor was not in the ledger"), 1u)
        << ::testing::PrintToString(pusher.lines);
  }
  pusher.wallet.reset();
}

TEST(RegtestAnchorPush, AMinedChildTheLedgerCouldNotRecordIsRecordedByTheNextPass) {
  QV_REGTEST_NODE_OR_SKIP(node);
  lost_write(*node, LostWrite::MinedWithTheRecordRefused);
}

TEST(RegtestAnchorPush, AHeldChildTheLedgerCouldNotRecordIsRecordedByTheNextPass) {
  QV_REGTEST_NODE_OR_SKIP(node);
  lost_write(*node, LostWrite::HeldWithEveryWriteRefused);
}

TEST(RegtestAnchorPush, AGoneChildTheLedgerCouldNotRecordLeavesNoCoinLeased) {
  QV_REGTEST_NODE_OR_SKIP(node);
  lost_write(*node, LostWrite::GoneWithEveryWriteRefused);
}

}  // namespace
}  // namespace quorvane::cli_regtest::anchor_push_test
