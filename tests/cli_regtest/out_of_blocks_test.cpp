// What a swap must get mined — a pre-armed refund, the holder's completion, the learner's claim —
// while blocks pass it by, on a real regtest node restarted once both escrows are in with a block
// floor above what these pay (regtest gives no fee estimate), through the commands a user runs:
// the `swap` loop, `recover` once a block, `watch` and `serve`. A stranger hangs a child of its
// own on the transaction's anchor (anyone can spend an anchor), paying for it less than blocks
// take: a push already paying, which ours replaces once our schedule reaches what that costs, so
// the transaction is mined before its deadline. A refund the node took at its own rate is pushed
// from the first block that passes it by. A stranger that re-posts its child above our schedule
// until replacing it costs more than our ceiling pins the completion: one ALARM says so, and
// another once its deadline passed. Every wallet's ledger is checked against the node at the end.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/bitcoin_core_view.h"
#include "chain_moves.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/regtest_coins.h"
#include "tx/sighash.h"
#include "tx/spend.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/storage/ledger.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/runner.h"

namespace quorvane::cli_regtest::out_of_blocks_test {
namespace {

namespace rb = wallet::refund_bump;

const tx::Bytes kAnchorSpk = {0x51, 0x02, 0x4e, 0x73};

uint64_t btc_sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

size_t times(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The transaction that spends `txid`:`vout` in the node's mempool; empty when none.
std::string mempool_spender(testing::RegtestNode& node, const std::string& txid, uint32_t vout) {
  const auto r =
      node.rpc("gettxspendingprevout", {nlohmann::json::array({{{"txid", txid}, {"vout", vout}}})});
  const auto& e = r.at(0);
  return e.contains("spendingtxid") ? e["spendingtxid"].get<std::string>() : std::string();
}

bool mined(testing::RegtestNode& node, const std::string& txid) {
  return node.confirmations(txid).value_or(0) > 0;
}

// The transaction of the block that holds `parent` which spends its anchor, with its fee and
// size; empty when none.
struct Spent {
  std::string txid;
  uint64_t fee = 0, vsize = 0;
};
Spent anchor_spender_mined(testing::RegtestNode& node, const std::string& parent) {
  const auto tx = node.rpc("getrawtransaction", {parent, true});
  if (!tx.contains("blockhash")) return {};
  const auto block = node.rpc("getblock", {tx["blockhash"], 2});
  for (const auto& t : block["tx"])
    for (const auto& in : t["vin"])
      if (in.contains("txid") && in["txid"] == parent && in["vout"] == 1)
        return {t["txid"].get<std::string>(), btc_sats(t["fee"]), t["vsize"].get<uint64_t>()};
  return {};
}

// A stranger with coins of its own, outside every wallet, who hangs children on anchors.
struct Stranger {
  testing::CoinKey key{0x7E};
  static constexpr uint64_t kCoin = 400'000;
  tx::Txid fan{};
  std::map<std::string, std::string> hung;  // txid of each child it sent: the parent
  std::map<std::string, uint64_t> paid;     // its fee

  Stranger(testing::RegtestNode& node, int coins)
      : fan(testing::fan_out(node, key, coins, kCoin)) {}

  // A version-3 child of the node's transaction `parent` on its anchor (output 1), spending the
  // stranger's coin `coin` and paying `fee`, an OP_RETURN output bringing it to `vsize` vB at
  // least; sent to the node. Its txid, or empty with the node's refusal in `why`.
  std::string hang(testing::RegtestNode& node, const std::string& parent, int coin, uint64_t fee,
                   uint64_t vsize = 0, std::string* why = nullptr) {
    const auto raw = encoding::from_hex(node.rpc("getrawtransaction", {parent}).get<std::string>());
    const auto p = tx::Transaction::decode(*raw).value();
    const uint64_t anchor = p.outputs.at(1).value;
    tx::Transaction c;
    c.version = 3;
    c.inputs.push_back({{fan, uint32_t(coin)}, {}, 0xFFFFFFFD, {}});
    c.inputs.push_back({{p.txid(), 1}, {}, 0xFFFFFFFD, {}});
    c.outputs.push_back({kCoin + anchor - fee, key.spk});
    if (vsize > 0) {
      // Sized with a placeholder signature: the signature's length never changes.
      c.outputs.push_back({0, {0x6a, 0x4d, 0x00, 0x00}});
      c.inputs[0].witness = {tx::Bytes(64, 0)};
      size_t pad = 0;
      while (c.vsize() < vsize) {
        ++pad;
        c.outputs[1].script_pubkey = {0x6a, 0x4d, uint8_t(pad & 0xff), uint8_t(pad >> 8)};
        c.outputs[1].script_pubkey.resize(4 + pad, 0x00);
      }
    }
    const std::vector<tx::TxOut> prevouts{{kCoin, key.spk}, {anchor, kAnchorSpk}};
    const auto hash = tx::key_spend_sighash(c, 0, prevouts).value();
    const auto sig = tx::sign_key_path_tweaked(key.secret, hash).value();
    c.inputs[0].witness = {tx::Bytes(sig.begin(), sig.end())};
    const auto sent = node.try_rpc("sendrawtransaction", {encoding::to_hex(c.encode())});
    if (!sent) {
      if (why) *why = sent.error().message;
      ADD_FAILURE() << "the stranger's child was refused: " << sent.error().message;
      return {};
    }
    const std::string txid = sent->get<std::string>();
    hung[txid] = parent;
    paid[txid] = fee;
    return txid;
  }
};

// What the node's mempool says of a transaction: its own fee and size, the child on its anchor.
struct Entry {
  uint64_t fee = 0, vsize = 0;
  uint32_t height = 0;  // the tip when it entered
  std::string child;
  uint64_t child_fee = 0;
};
std::optional<Entry> entry_of(testing::RegtestNode& node, const std::string& txid) {
  const auto e = node.try_rpc("getmempoolentry", {txid});
  if (!e) return std::nullopt;
  Entry out{btc_sats((*e)["fees"]["base"]),
            (*e)["vsize"].get<uint64_t>(),
            (*e)["height"].get<uint32_t>(),
            {},
            0};
  if (!(*e)["spentby"].empty()) {
    out.child = (*e)["spentby"][0].get<std::string>();
    out.child_fee = btc_sats(node.rpc("getmempoolentry", {out.child})["fees"]["base"]);
  }
  return out;
}

// Our push's schedule for `tx`, as every process reads it at the node's tip: the fee a child of
// `k` coins pays (the wallet picks how many coins), within the ceiling of what `tx` brings back.
class Schedule {
 public:
  Schedule(testing::RegtestNode& node, const std::string& tx, rb::PushClock clock)
      : node_(node), parent_(*entry_of(node, tx)), clock_(clock) {
    auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
    EXPECT_TRUE(http.has_value());
    view_ = std::make_unique<chain::BitcoinCoreChainView>(std::move(*http));
    const auto t = tx::Transaction::decode(*encoding::from_hex(raw_of(node, tx))).value();
    ceiling_ = rb::push_ceiling(t.outputs.at(0));
  }
  uint64_t ceiling() const { return ceiling_; }
  uint64_t fee(size_t k) const {
    rb::PushSchedule s;
    s.start_rate = wallet::runner::chosen_feerate(*view_, std::nullopt).first;
    s.parent_fee = parent_.fee;
    s.parent_vsize = parent_.vsize;
    s.incremental_rate = 1;
    s.tip = node_.height();
    s.clock = clock_;
    s.ceiling = ceiling_;
    const uint64_t target = rb::push_rate(s) * (parent_.vsize + rb::child_vbytes(k));
    return std::min(target > parent_.fee ? target - parent_.fee : 0, ceiling_);
  }
  // The most a child of one to three coins pays this block.
  uint64_t most() const { return std::max({fee(1), fee(2), fee(3)}); }
  // Whether this block's push reaches what replacing a child that pays `theirs` costs. The
  // wallet's first push pays from its one reserve coin while that carries the child, else from
  // the reserve coin and its onboarding change.
  bool reaches(uint64_t theirs) const {
    const uint64_t reserve = wallet::manifest::baseline_params().cpfp_reserve_sats;
    const uint64_t anchor = wallet::manifest::baseline_params().anchor_sats;
    const size_t k = fee(1) + tx::kMinBumpChangeSats <= reserve + anchor ? 1 : 2;
    return fee(k) >= theirs + rb::child_vbytes(k) + 1;
  }

 private:
  testing::RegtestNode& node_;
  Entry parent_;
  rb::PushClock clock_;
  std::unique_ptr<chain::BitcoinCoreChainView> view_;
  uint64_t ceiling_ = 0;
};

// ---- the loops under test --------------------------------------------------------------------

enum class Loop { Swap, Recover, Watch, Serve };

const char* loop_name(Loop l) {
  switch (l) {
    case Loop::Swap:
      return "swap";
    case Loop::Recover:
      return "recover";
    case Loop::Watch:
      return "watch";
    case Loop::Serve:
      return "serve";
  }
  return "?";
}

// The loop a user runs on each of our wallets: the live `swap` loops of the ticket swap, `watch`
// or `serve` started here, or `recover` run once a block. Each wallet's log is kept.
class Loops {
 public:
  Loops(Loop kind, std::vector<const RegtestWallet*> wallets)
      : kind_(kind), wallets_(std::move(wallets)), logs_(wallets_.size()) {}

  // The ticket swap's own sessions, as the `swap` loops under test.
  void adopt(TicketSwap& s) {
    running_.push_back(std::move(s.maker));
    running_.push_back(std::move(s.taker));
  }
  // Starts `watch` or `serve` on every wallet (`recover` runs at each pass).
  void start() {
    for (const RegtestWallet* w : wallets_) {
      if (kind_ == Loop::Watch) {
        running_.push_back(w->start("watch", {"--poll-secs", "1"}));
      } else if (kind_ == Loop::Serve) {
        const std::string port = std::to_string(testing::free_loopback_port());
        running_.push_back(w->start("serve", {"--port", port, "--poll-secs", "1"}));
        running_.back()->wait_err("serving http://127.0.0.1:");
      }
    }
  }
  // One pass of every wallet's loop after a block: `recover` once each; the running loops are
  // given time for a pass (`serve` runs its recovery pass every tenth tick).
  void pass() {
    if (kind_ == Loop::Recover) {
      for (size_t i = 0; i < wallets_.size(); ++i) {
        const CliResult r = wallets_[i]->run("recover");
        logs_[i] += r.err;
        EXPECT_EQ(r.status, 0) << r.err;
      }
      return;
    }
    pump(kind_ == Loop::Serve ? 13'000 : 3'000);
  }
  void pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
      for (auto& s : running_) s->pump(50);
  }
  // Sends `sig` to every running loop (SIGSTOP holds them while the test moves the chain).
  void signal(int sig) {
    for (auto& s : running_)
      if (!ended(*s)) s->signal(sig);
  }
  // Whether every running loop has ended by itself.
  bool all_ended() {
    for (auto& s : running_)
      if (!ended(*s)) return false;
    return true;
  }
  // Kills what still runs (a loop that ended keeps its status) and keeps its log.
  void stop() {
    for (size_t i = 0; i < running_.size(); ++i) {
      const bool still = !ended(*running_[i]);
      if (still) running_[i]->kill();
      const CliResult r = running_[i]->finish();
      logs_[i] += r.err;
      statuses_.push_back(still ? -1 : r.status);
    }
    running_.clear();
  }
  // The log of wallet `i` so far.
  std::string log(size_t i) const {
    return logs_[i] + (i < running_.size() ? running_[i]->err() : std::string());
  }
  std::string all() const {
    std::string out;
    for (size_t i = 0; i < wallets_.size(); ++i)
      out +=
          std::string("[") + loop_name(kind_) + " of wallet " + std::to_string(i) + "]\n" + log(i);
    return out;
  }
  // The exit status of each loop stop() found ended by itself (-1: it was killed).
  const std::vector<int>& statuses() const { return statuses_; }
  Loop kind() const { return kind_; }

 private:
  Loop kind_;
  std::vector<const RegtestWallet*> wallets_;
  std::vector<std::string> logs_;
  std::vector<std::unique_ptr<CliSession>> running_;
  std::vector<int> statuses_;
};

// Mines up to `height`: ten blocks a second while loops run (so they see the chain move), at
// once otherwise.
void advance_to(testing::RegtestNode& node, Loops& loops, uint32_t height) {
  while (node.height() < height) {
    if (loops.kind() == Loop::Recover) {
      node.mine(height - node.height());
      break;
    }
    node.mine(std::min<uint32_t>(10, height - node.height()));
    loops.pump(1'000);
  }
}

// One transaction of ours followed from the block it entered the mempool until a block takes
// it: the stranger's child on its anchor, the block the first child of ours went out, and the
// child mined with it.
struct Followed {
  std::string what, tx, theirs;
  uint64_t theirs_fee = 0;
  uint32_t entered = 0, first_ours = 0, mined_at = 0, deadline = 0;
  Spent child;          // the child a block took with it
  bool capped = false;  // no push got it in: a miner took it as it stood
  std::string print() const {
    return what + " " + tx + ": entered at block " + std::to_string(entered) +
           (theirs.empty() ? std::string(", no stranger")
                           : ", the stranger's child " + std::to_string(theirs_fee) + " sats") +
           "; first child of ours from then on at block " +
           (first_ours ? std::to_string(first_ours) : std::string("none")) + "; mined at block " +
           std::to_string(mined_at) + " (held " + std::to_string(mined_at - entered - 1) +
           " block(s)" + (deadline ? ", deadline block " + std::to_string(deadline) : "") +
           (capped ? ", taken as it stood by a miner" : "") + ") with child " +
           (child.txid.empty()     ? std::string("none")
            : child.txid == theirs ? "the stranger's (" + std::to_string(child.fee) + " sats)"
                                   : "of ours (" + std::to_string(child.fee) + " sats, " +
                                         std::to_string(child.vsize) + " vB)");
  }
};

// A block at a time, a pass of the loops after each (`around` runs before and after it), until a
// block takes `f.tx` or the tip reaches `last`; then, if it is still out, a miner takes it with
// whatever hangs on it (so the test ends with the chain settled either way).
void until_mined(testing::RegtestNode& node, Loops& loops, Followed& f, uint32_t last,
                 const std::function<void(bool before)>& around = {}) {
  while (!mined(node, f.tx) && node.height() < last) {
    node.mine(1);
    if (around) around(true);
    loops.pass();
    if (around) around(false);
    if (const auto e = entry_of(node, f.tx);
        e && !f.first_ours && !e->child.empty() && e->child != f.theirs)
      f.first_ours = node.height();
  }
  if (!mined(node, f.tx)) {
    f.capped = true;
    std::vector<std::string> raws{raw_of(node, f.tx)};
    if (const auto e = entry_of(node, f.tx); e && !e->child.empty())
      raws.push_back(raw_of(node, e->child));
    node.mine_with(raws);
  }
  f.mined_at = block_height_of(node, f.tx);
  f.child = anchor_spender_mined(node, f.tx);
}

// ---- refunds ---------------------------------------------------------------------------------

struct RefundCase {
  const char* name;
  Loop loop;
  // The node also relays nothing below 30 sat/vB: the holder's completion (22 sat/vB) is refused,
  // so both sides refund, and each refund enters the mempool only with a child of ours. Else the
  // chain-assigned role refunds the swap and the node takes each refund at its own rate.
  bool relay_floor;
  // The stranger's child on the first refund's anchor, hung as soon as it enters: what it pays,
  // or what it pays over our child there. 0: no stranger (the refund is passed by).
  uint64_t stranger_fee;
  bool second_too;  // the second refund (72 blocks later), without a stranger, followed as well
};

void PrintTo(const RefundCase& c, std::ostream* os) {
  *os << c.name;
}

class RegtestOutOfBlocksRefund : public ::testing::TestWithParam<RefundCase> {};

TEST_P(RegtestOutOfBlocksRefund, IsPushedUntilABlockTakesIt) {
  const RefundCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  Stranger stranger(*node, 2);
  const std::vector<std::string> floors =
      c.relay_floor ? std::vector<std::string>{"-minrelaytxfee=0.0003", "-blockmintxfee=0.0006"}
                    : std::vector<std::string>{"-blockmintxfee=0.0006"};

  TicketSwap s = start_ticket_swap(maker, taker);
  CliSession* sessions[] = {s.maker.get(), s.taker.get()};
  SwapMiner miner(*node, c.relay_floor ? 1 : 0);
  miner.before_role_block = [&] {
    for (auto* x : sessions) x->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    std::string why;
    EXPECT_TRUE(node->restart(floors, &why)) << why;
    for (auto* x : sessions) x->signal(SIGCONT);
  };
  // Both sides know the swap ends by its refunds: the refund exit, or the holder's completion
  // refused (the learner then waits for a reveal that never comes).
  const auto routed = [&] {
    if (!miner.escrows_in()) return false;
    if (c.relay_floor) return times(s.maker->err() + s.taker->err(), "refused our completion ") > 0;
    return times(s.maker->err(), "swap routed to the refund exit") > 0 &&
           times(s.taker->err(), "swap routed to the refund exit") > 0;
  };
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()}, routed, std::chrono::seconds(300)))
      << s.maker->err() << s.taker->err();
  const auto setups = miner.setups();
  ASSERT_EQ(setups.size(), 2u);

  Loops loops(c.loop, {&maker, &taker});
  if (c.loop == Loop::Swap) {
    loops.adopt(s);
  } else {
    s.maker->kill();
    s.taker->kill();
  }
  // Where each refund matures: its escrow's block and the refund's delay (144 for one escrow,
  // 216 for the other).
  const auto params = wallet::manifest::baseline_params();
  uint32_t lowest = UINT32_MAX;
  for (const auto& id : setups) lowest = std::min(lowest, block_height_of(*node, id));
  if (c.loop != Loop::Swap) loops.start();

  std::vector<Followed> followed;
  std::set<std::string> seen;
  for (int which = 0; which < (c.second_too ? 2 : 1); ++which) {
    const uint32_t matures =
        lowest + (which == 0 ? params.delta_early : params.delta_early + params.margin);
    advance_to(*node, loops, matures - 1);
    // A block at a time until one of our refunds waits in the mempool.
    Followed f;
    f.what = which == 0 ? "first refund" : "second refund";
    for (int i = 0; i < 30 && f.tx.empty(); ++i) {
      node->mine(1);
      loops.pass();
      for (const auto& id : setups)
        if (auto spender = mempool_spender(*node, id, 0);
            !spender.empty() && !seen.contains(spender))
          f.tx = spender;
    }
    ASSERT_FALSE(f.tx.empty()) << loops.all();
    seen.insert(f.tx);
    const auto e = entry_of(*node, f.tx);
    ASSERT_TRUE(e.has_value());
    f.entered = e->height;
    if (which == 0 && c.stranger_fee > 0) {
      // The stranger's child: over ours when one is there (it evicts it), at a higher rate.
      f.theirs_fee = e->child.empty() ? c.stranger_fee : e->child_fee + c.stranger_fee;
      f.theirs = stranger.hang(*node, f.tx, 0, f.theirs_fee);
      ASSERT_FALSE(f.theirs.empty());
      const auto after = entry_of(*node, f.tx);
      std::cerr << "[ refund ] the stranger's child " << f.theirs << " pays " << f.theirs_fee
                << " sats (package "
                << (after->fee + f.theirs_fee) * 1.0 /
                       double(after->vsize + entry_of(*node, f.theirs)->vsize)
                << " sat/vB)" << (e->child.empty() ? "" : ", evicting ours") << "\n";
    }
    // Twelve blocks at most: a push rises past what blocks take (60 sat/vB) well within them.
    until_mined(*node, loops, f, f.entered + 12);
    std::cerr << "[ refund ] " << c.name << ": " << f.print() << "\n";
    followed.push_back(f);
  }
  // The loops end (the live ones by themselves once their refund confirmed).
  if (c.loop == Loop::Swap) {
    for (int i = 0; i < 20 && !loops.all_ended(); ++i) {
      node->mine(1);
      loops.pump(2'000);
    }
  }
  loops.stop();
  const std::string logs = loops.all();
  show("loops", logs);
  // Each wallet follows the chain once more, as its owner would.
  for (const RegtestWallet* w : {&maker, &taker}) {
    const CliResult r = w->run("recover");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (const Followed& f : followed) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(f.capped) << "no push got it into a block\n" << logs;
    ASSERT_FALSE(f.child.txid.empty()) << logs;
    EXPECT_NE(f.child.txid, f.theirs) << "the stranger's child held it\n" << logs;
    EXPECT_LE(f.mined_at, f.entered + 9) << logs;
    EXPECT_GT(f.first_ours, 0u) << logs;
    // Without a stranger: pushed from the first block that passed it by.
    if (f.theirs.empty()) {
      EXPECT_LE(f.first_ours, f.entered + 1) << logs;
    } else {
      EXPECT_EQ(times(logs, ", " + std::to_string(f.theirs_fee) +
                                " sats) holds our refund's anchor — ours replaces it"),
                1u)
          << logs;
    }
  }
  EXPECT_EQ(logs.find("driving recovery tick"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("watch step failed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("SWAP COMPLETED"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, RegtestOutOfBlocksRefund,
    ::testing::Values(
        // The learner's refund, refused at its rate and pushed by our child, which the stranger
        // replaces with its own; the holder's refund after it, pushed by our child alone.
        RefundCase{"SwapLoopStrangerReplacesOurChild", Loop::Swap, true, 1'000, true},
        RefundCase{"RecoverStrangerOnTheRefund", Loop::Recover, false, 6'000, false},
        RefundCase{"WatchStrangerOnTheRefund", Loop::Watch, false, 6'000, false},
        RefundCase{"ServeRefundPassedBy", Loop::Serve, false, 0, false}),
    [](const ::testing::TestParamInfo<RefundCase>& info) { return std::string(info.param.name); });

// ---- the holder's completion and the learner's claim -----------------------------------------

// A swap by ticket whose escrows both confirmed, the node then restarted with `floors`, run until
// the holder's completion and the learner's claim both wait in the mempool (blocks pass them by).
struct Revealed {
  TicketSwap s;
  std::string sid;
  const RegtestWallet* holder = nullptr;
  const RegtestWallet* learner = nullptr;
  std::string completion, claim;  // txids
  // The block from which the learner's refund can take the escrow our completion sweeps (the
  // learner's escrow's block + 144), and the holder's refund the claim's (its escrow's + 216).
  uint32_t completion_deadline = 0, claim_deadline = 0;
};

void reveal(testing::RegtestNode& node, const RegtestWallet& maker, const RegtestWallet& taker,
            const std::vector<std::string>& floors, Revealed& r) {
  r.s = start_ticket_swap(maker, taker);
  CliSession* sessions[] = {r.s.maker.get(), r.s.taker.get()};
  SwapMiner miner(node, 1);
  miner.before_role_block = [&] {
    for (auto* x : sessions) x->signal(SIGSTOP);
  };
  miner.after_role_block = [&] {
    std::string why;
    EXPECT_TRUE(node.restart(floors, &why)) << why;
    for (auto* x : sessions) x->signal(SIGCONT);
  };
  const std::string sent = "completion broadcast: ";
  ASSERT_TRUE(miner.run(
      {r.s.maker.get(), r.s.taker.get()},
      [&] { return times(r.s.maker->err(), sent) > 0 && times(r.s.taker->err(), sent) > 0; },
      std::chrono::seconds(300)))
      << r.s.maker->err() << r.s.taker->err();
  r.sid = session_of(r.s.maker->err());
  ASSERT_EQ(r.sid.size(), 64u);
  // The learner keeps a possession record.
  const bool maker_learns = std::filesystem::exists(maker.data_dir() / (r.sid + ".possession"));
  r.learner = maker_learns ? &maker : &taker;
  r.holder = maker_learns ? &taker : &maker;
  const auto& holder_log = (maker_learns ? r.s.taker : r.s.maker)->err();
  const auto& learner_log = (maker_learns ? r.s.maker : r.s.taker)->err();
  r.completion = txids_after(holder_log, sent).at(0);
  r.claim = txids_after(learner_log, sent).at(0);
  ASSERT_TRUE(node.in_mempool(r.completion));
  ASSERT_TRUE(node.in_mempool(r.claim));
  const auto params = wallet::manifest::baseline_params();
  const std::string learner_setup = first_input(node, r.completion).substr(0, 64);
  const std::string holder_setup = first_input(node, r.claim).substr(0, 64);
  r.completion_deadline = block_height_of(node, learner_setup) + params.delta_early;
  r.claim_deadline = block_height_of(node, holder_setup) + params.delta_early + params.margin;
}

// What a side holds of the swap: the Swapped coins its `status` lists.
uint64_t swapped(const RegtestWallet& w) {
  uint64_t sum = 0;
  for (const auto& [sats, op] :
       coins_of(w.run("status").out, {"Swapped/Unspent", "Swapped/PendingConfirm"}))
    sum += sats;
  return sum;
}

// `recover` on `w` until its status says Completed (a block between runs).
void recover_until_completed(testing::RegtestNode& node, const RegtestWallet& w,
                             const std::string& sid, std::string& logs) {
  for (int i = 0; i < 6; ++i) {
    const CliResult r = w.run("recover");
    logs += "[recover]\n" + r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    if (w.run("status").out.find(sid + "  Completed") != std::string::npos) return;
    node.mine(1);
  }
}

struct CompletionCase {
  const char* name;
  Loop loop;
  // The holder's ledger refuses every write for one pass: the one in which our push would first
  // replace the stranger's child on its completion (a directory planted at the ledger's
  // temporary path). The push goes out a block later.
  bool ledger_refused_once = false;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
  *os << c.name;
}

class RegtestOutOfBlocksCompletion : public ::testing::TestWithParam<CompletionCase> {};

// Blocks take 60 sat/vB and more; the holder's completion and the learner's claim pay 22. The
// stranger hangs a 6,000-sat child on each anchor at once (each package about 33 sat/vB). Each is
// pushed from the first block of the room before its deadline, replaces the stranger's child once
// the schedule reaches what that costs, and is mined before the deadline. A ledger write refused
// during the holder's push is said as what it is: nothing aborts to a refund there.
TEST_P(RegtestOutOfBlocksCompletion, AStrangersChildIsReplacedOnScheduleAndEachIsMinedInTime) {
  const CompletionCase& c = GetParam();
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  Stranger stranger(*node, 2);
  Revealed r;
  ASSERT_NO_FATAL_FAILURE(reveal(*node, maker, taker, {"-blockmintxfee=0.0006"}, r));
  Followed fc, fl;
  fc.what = "the holder's completion";
  fc.tx = r.completion;
  fc.deadline = r.completion_deadline;
  fl.what = "the learner's claim";
  fl.tx = r.claim;
  fl.deadline = r.claim_deadline;
  for (Followed* f : {&fc, &fl}) {
    f->entered = entry_of(*node, f->tx)->height;
    f->theirs_fee = 6'000;
    f->theirs = stranger.hang(*node, f->tx, f == &fc ? 0 : 1, f->theirs_fee);
    ASSERT_FALSE(f->theirs.empty());
  }
  // Holder first, then learner.
  Loops loops(c.loop, {r.holder, r.learner});
  if (c.loop == Loop::Swap) {
    // The sessions in the same order as the wallets.
    if (r.holder == &taker) std::swap(r.s.maker, r.s.taker);
    loops.adopt(r.s);
  } else {
    r.s.maker->kill();
    r.s.taker->kill();
    loops.start();
  }
  const uint32_t room = wallet::manifest::baseline_params().delta_buffer;
  const auto planted = r.holder->data_dir() / std::string(wallet::ledger::kLedgerTmpFile);
  uint32_t refused_at = 0;
  for (Followed* f : {&fc, &fl}) {
    // To the last block before its push begins, then a block at a time until it is mined, at
    // the latest in the block before its deadline.
    advance_to(*node, loops, f->deadline - room - 1);
    const Schedule ours(*node, f->tx, {f->deadline - room, f->deadline});
    until_mined(*node, loops, *f, f->deadline - 1, [&](bool before) {
      if (f != &fc || !c.ledger_refused_once) return;
      if (before && !refused_at && ours.reaches(f->theirs_fee)) {
        std::filesystem::create_directory(planted);
        refused_at = node->height();
      } else if (!before) {
        std::filesystem::remove(planted);
      }
    });
    std::cerr << "[ completion ] " << c.name << ": " << f->print() << "\n";
  }
  if (c.ledger_refused_once)
    std::cerr << "[ completion ] the holder's ledger refused every write in its pass at block "
              << refused_at << "\n";
  // The loops end (a `watch` once the exits are six blocks deep).
  if (c.loop != Loop::Recover) {
    for (int i = 0; i < 12 && !loops.all_ended(); ++i) {
      node->mine(1);
      loops.pump(2'000);
    }
  }
  loops.stop();
  std::string logs = loops.all();
  for (const RegtestWallet* w : {r.holder, r.learner})
    recover_until_completed(*node, *w, r.sid, logs);
  show("loops", logs);
  for (const Followed* f : {&fc, &fl}) {
    SCOPED_TRACE(f->what);
    EXPECT_FALSE(f->capped) << logs;
    ASSERT_FALSE(f->child.txid.empty()) << logs;
    EXPECT_NE(f->child.txid, f->theirs) << "the stranger's child held it\n" << logs;
    EXPECT_LT(f->mined_at, f->deadline) << logs;
  }
  for (size_t side = 0; side < 2; ++side)
    EXPECT_EQ(times(loops.log(side), " holds our completion's anchor — ours replaces it"), 1u)
        << loops.log(side);
  EXPECT_EQ(logs.find("ALARM — a child of another's"), std::string::npos) << logs;
  if (c.ledger_refused_once) {
    EXPECT_GT(refused_at, 0u);
    EXPECT_EQ(times(loops.log(0),
                    "completion babysit failed (retrying each pass, said again once "
                    "it gets through): ledger tmp create failed\n"),
              1u)
        << loops.log(0);
    EXPECT_EQ(logs.find("abort to refund"), std::string::npos) << logs;
    EXPECT_NE(loops.log(0).find("completion babysit gets through again"), std::string::npos)
        << loops.log(0);
  }
  for (const RegtestWallet* w : {r.holder, r.learner}) {
    EXPECT_NE(w->run("status").out.find(r.sid + "  Completed"), std::string::npos) << logs;
    EXPECT_EQ(swapped(*w), 1'000'000u) << logs;
  }
  if (c.loop != Loop::Recover) {
    for (const int status : loops.statuses()) EXPECT_EQ(status, 0) << logs;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, RegtestOutOfBlocksCompletion,
                         ::testing::Values(CompletionCase{"SwapLoop", Loop::Swap, true},
                                           CompletionCase{"Recover", Loop::Recover}),
                         [](const ::testing::TestParamInfo<CompletionCase>& info) {
                           return std::string(info.param.name);
                         });

// Blocks take 250 sat/vB and more. The holder runs `watch` (the learner is away).
// A stranger hangs a 20,000-sat child of 1,000 vB on the holder's completion, and each block our
// schedule would reach what replacing it costs, re-posts it just above that, until replacing it
// costs more than our 200,000-sat ceiling (231,999 sats, its package about 204 sat/vB): no push
// of ours can replace it, while a child of ours at the ceiling (about 660 sat/vB) would be mined.
// One ALARM says so (the child, what replacing it costs, our ceiling, the deadline at risk), and
// one more once the deadline passed.
TEST(RegtestOutOfBlocksPin, AChildPastOurCeilingOnOurCompletionIsOneAlarm) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet maker(*node, "maker"), taker(*node, "taker");
  maker.fund_and_onboard(*node);
  taker.fund_and_onboard(*node);
  Stranger stranger(*node, 1);
  Revealed r;
  ASSERT_NO_FATAL_FAILURE(reveal(*node, maker, taker, {"-blockmintxfee=0.0025"}, r));
  r.s.maker->kill();
  r.s.taker->kill();
  constexpr uint64_t kPinSize = 1'000;
  Followed f;
  f.what = "the holder's completion";
  f.tx = r.completion;
  f.deadline = r.completion_deadline;
  f.entered = entry_of(*node, f.tx)->height;
  f.theirs_fee = 20'000;
  f.theirs = stranger.hang(*node, f.tx, 0, f.theirs_fee, kPinSize);
  ASSERT_FALSE(f.theirs.empty());

  const uint32_t room = wallet::manifest::baseline_params().delta_buffer;
  const Schedule ours(*node, f.tx, {f.deadline - room, f.deadline});
  const uint64_t ceiling = ours.ceiling();
  Loops loops(Loop::Watch, {r.holder});
  node->mine(f.deadline - room - 1 - node->height());
  loops.start();
  std::vector<std::pair<uint32_t, uint64_t>> posts{{node->height(), f.theirs_fee}};
  bool past = false;
  while (node->height() <= f.deadline && !mined(*node, f.tx)) {
    // Our `watch` sees each block only once the stranger has answered it.
    loops.signal(SIGSTOP);
    node->mine(1);
    if (!past && ours.reaches(f.theirs_fee)) {
      uint64_t fee = std::max(ours.most() + 1'000, f.theirs_fee + kPinSize + 1);
      if (fee + rb::child_vbytes(1) + 1 > ceiling) {
        fee = 231'999;
        past = true;
      }
      f.theirs_fee = fee;
      f.theirs = stranger.hang(*node, f.tx, 0, fee, kPinSize);
      ASSERT_FALSE(f.theirs.empty());
      posts.emplace_back(node->height(), fee);
    }
    loops.signal(SIGCONT);
    loops.pass();
  }
  const std::string log = loops.log(0);
  const uint32_t passed_at = node->height();
  // A miner takes the package as it stands once blocks take less (the node restarted with its
  // mempool, without the floor); the learner's claim with it.
  std::string why;
  ASSERT_TRUE(node->restart({}, &why)) << why;
  node->mine(1);
  f.mined_at = block_height_of(*node, f.tx);
  f.child = anchor_spender_mined(*node, f.tx);
  loops.stop();
  std::string logs = loops.all();
  for (const RegtestWallet* w : {r.holder, r.learner})
    recover_until_completed(*node, *w, r.sid, logs);
  show("loops", logs);
  std::cerr << "[ pin ] the stranger's children (block: fee):";
  for (const auto& [h, fee] : posts) std::cerr << " " << h << ": " << fee;
  std::cerr << "; " << f.print() << "\n";

  ASSERT_TRUE(past) << log;
  // Held past its deadline: mined only once the floor fell.
  EXPECT_GT(f.mined_at, passed_at) << log;
  EXPECT_GT(passed_at, f.deadline) << log;
  const std::string alarm = r.sid + ": ALARM — a child of another's (" + f.theirs + ", " +
                            std::to_string(f.theirs_fee) + " sats) holds our completion's anchor";
  EXPECT_EQ(times(log, "ALARM — a child of another's ("), 1u) << log;
  const size_t at = log.find(alarm);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("replacing it costs " +
                      std::to_string(f.theirs_fee + rb::child_vbytes(1) + 1) + " sats"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("more than the " + std::to_string(ceiling) + "-sat ceiling"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("before block " + std::to_string(f.deadline)), std::string::npos) << line;
  EXPECT_EQ(times(log, "its deadline has passed (block " + std::to_string(f.deadline) + ")"), 1u)
      << log;
  // The stranger's last child was mined with it: the stranger paid for it, we paid nothing.
  EXPECT_EQ(f.child.txid, f.theirs) << logs;
  for (const RegtestWallet* w : {r.holder, r.learner})
    EXPECT_NE(w->run("status").out.find(r.sid + "  Completed"), std::string::npos) << logs;
}

}  // namespace
}  // namespace quorvane::cli_regtest::out_of_blocks_test
