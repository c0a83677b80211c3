/*
 * Helpers for regtest tests of refund pushes, built on node RPC. Small readers report mempool and
 * chain state. A Stranger hangs its own child on a parent's output 1, and Schedule rebuilds the
 * wallet's push fee so tests can predict it. Loops runs one kind of wallet loop: the session-based
 * kinds are advanced by pumping them, and Recover is rerun once per pass. until_mined mines one
 * block at a time around those loops while following one transaction in a Followed. reveal drives
 * a swap until both sides broadcast, and reports who learns and the deadline heights.
 */
#include "push_moves.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>

#include "encoding/hex.h"
#include "tx/sighash.h"
#include "tx/spend.h"
#include "wallet/storage/manifest.h"
#include "wallet/swap/runner.h"

namespace quorvane::cli_regtest {

namespace rb = wallet::refund_bump;

namespace {
// The script of the parent's output 1. child_of hands it to the sighash as that input's prevout,
// so it must match the parent's real output.
const tx::Bytes kPushAnchorSpk = {0x51, 0x02, 0x4e, 0x73};
}  // namespace

// Rounds instead of truncating, so a double such as 0.0002356 × 1e8 = 23559.99… still gives
// 23,560.
uint64_t btc_sats(const nlohmann::json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

// Resumes one character after each hit, so overlapping hits count: "aa" in "aaa" gives 2.
size_t times(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Returns the mempool transaction that spends txid:vout, or an empty string when nothing does.
std::string mempool_spender(testing::RegtestNode& node, const std::string& txid, uint32_t vout) {
  const auto r =
      node.rpc("gettxspendingprevout", {nlohmann::json::array({{{"txid", txid}, {"vout", vout}}})});
  const auto& e = r.at(0);
  return e.contains("spendingtxid") ? e["spendingtxid"].get<std::string>() : std::string();
}

bool mined(testing::RegtestNode& node, const std::string& txid) {
  return node.confirmations(txid).value_or(0) > 0;
}

// Searches only the parent's own block, at verbosity 2 so each entry carries its fee. The result
// is empty when the parent is unconfirmed or no transaction in that block spends its output 1. The
// txid check skips inputs that have none, such as the coinbase's.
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

// Splits funds into `coins` outputs of kCoin each, all paying `key`. child_of and hang select one
// of them by index with `coin`.
Stranger::Stranger(testing::RegtestNode& node, int coins)
    : fan(testing::fan_out(node, key, coins, kCoin)) {}

// Builds a version 3 child that spends fan coin `coin` and the parent's output 1. It pays back
// everything except `fee`, so the fee comes from the kCoin plus the anchor's value. When vsize is
// non-zero, it is padded up to at least that size before signing.
tx::Bytes Stranger::child_of(const tx::Transaction& p, int coin, uint64_t fee,
                             uint64_t vsize) const {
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
    // Each step adds one byte, so the loop stops at the first size not below the target.
    while (c.vsize() < vsize) {
      ++pad;
      c.outputs[1].script_pubkey = {0x6a, 0x4d, uint8_t(pad & 0xff), uint8_t(pad >> 8)};
      c.outputs[1].script_pubkey.resize(4 + pad, 0x00);
    }
  }
  // The second prevout must have the anchor's real value and script, or the key-path sighash would
  // not match what the node checks.
  const std::vector<tx::TxOut> prevouts{{kCoin, key.spk}, {anchor, kPushAnchorSpk}};
  const auto hash = tx::key_spend_sighash(c, 0, prevouts).value();
  const auto sig = tx::sign_key_path_tweaked(key.secret, hash).value();
  c.inputs[0].witness = {tx::Bytes(sig.begin(), sig.end())};
  return c.encode();
}

// Fetches the parent from the node, then sends the child alone. On refusal it writes the node's
// reason to `why`, or fails the test when no `why` is given. Only accepted children are recorded
// in hung and paid.
std::string Stranger::hang(testing::RegtestNode& node, const std::string& parent, int coin,
                           uint64_t fee, uint64_t vsize, std::string* why) {
  const auto raw = encoding::from_hex(node.rpc("getrawtransaction", {parent}).get<std::string>());
  const auto p = tx::Transaction::decode(*raw).value();
  const auto sent =
      node.try_rpc("sendrawtransaction", {encoding::to_hex(child_of(p, coin, fee, vsize))});
  if (!sent) {
    if (why)
      *why = sent.error().message;
    else
      ADD_FAILURE() << "the stranger's child was refused: " << sent.error().message;
    return {};
  }
  const std::string txid = sent->get<std::string>();
  hung[txid] = parent;
  paid[txid] = fee;
  return txid;
}

// Submits the parent and the child together as one package. Any reply other than package_msg
// "success" counts as failure, and `why` then gets the whole reply or the transport error.
std::string Stranger::send_with_child(testing::RegtestNode& node, const std::string& parent_hex,
                                      int coin, uint64_t fee, std::string* why) {
  const auto p = tx::Transaction::decode(*encoding::from_hex(parent_hex)).value();
  const tx::Bytes child = child_of(p, coin, fee);
  const auto child_txid = tx::Transaction::decode(child).value().txid();
  const auto r =
      node.try_rpc("submitpackage", {nlohmann::json::array({parent_hex, encoding::to_hex(child)})});
  // Success is read from the reply's package_msg, so an RPC call that returns normally can still
  // count as failure here.
  if (!r || !r->contains("package_msg") || (*r)["package_msg"] != "success") {
    if (why) *why = r ? r->dump() : r.error().message;
    return {};
  }
  const std::string txid = tx::txid_hex(child_txid);
  hung[txid] = tx::txid_hex(p.txid());
  paid[txid] = fee;
  return txid;
}

// Returns nullopt when the node has no mempool entry for txid. Otherwise it returns the base fee,
// the vsize and the entry height, plus the first spender and that spender's base fee when there is
// one.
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

// The parent's entry is read once, here, so the transaction must be in the mempool at
// construction. Later fees use that snapshot. The ceiling comes from the transaction's output 0
// and whether the push is contested.
Schedule::Schedule(testing::RegtestNode& node, const std::string& tx, rb::PushClock clock,
                   bool contested)
    : node_(node), parent_(*entry_of(node, tx)), clock_(clock) {
  auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
  EXPECT_TRUE(http.has_value());
  view_ = std::make_unique<chain::BitcoinCoreChainView>(std::move(*http));
  const auto t = tx::Transaction::decode(*encoding::from_hex(raw_of(node, tx))).value();
  ceiling_ = rb::push_ceiling(t.outputs.at(0), contested);
}

// Rebuilds a push schedule the way it would look now, at the current tip and the node's chosen
// starting feerate. It then asks what child of k inputs lifts the whole package to that rate.
// Example: a 150 vB parent paying 1,000 sats, a 100 vB child and a rate of 50 sat/vB need 50 × 250
// − 1,000 = 11,500 sats. The result is floored at 0 and capped at ceiling_.
uint64_t Schedule::fee(size_t k) const {
  rb::PushSchedule s;
  s.paying = rb::Paying::Another;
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

// The largest fee a child of 1, 2 or 3 inputs could be asked to pay.
uint64_t Schedule::most() const {
  return std::max({fee(1), fee(2), fee(3)});
}

// Uses one input when the 1-input fee plus minimum change fits in the baseline reserve plus the
// anchor, and two inputs otherwise. With an incremental rate of 1 sat/vB, our fee must beat theirs
// by at least the child's own vbytes. The +1 keeps it strictly above that.
bool Schedule::reaches(uint64_t theirs) const {
  const uint64_t reserve = wallet::manifest::baseline_params().cpfp_reserve_sats;
  const uint64_t anchor = wallet::manifest::baseline_params().anchor_sats;
  const size_t k = fee(1) + tx::kMinBumpChangeSats <= reserve + anchor ? 1 : 2;
  return fee(k) >= theirs + rb::child_vbytes(k) + 1;
}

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

// Takes ownership of both of the swap's sessions, leaving s.maker and s.taker moved-from.
void Loops::adopt(TicketSwap& s) {
  running_.push_back(std::move(s.maker));
  running_.push_back(std::move(s.taker));
}

// Only Watch and Serve start long-lived sessions here. Serve waits until its log shows the
// listening address, so later passes don't run before the port is bound. Swap sessions arrive
// through adopt, and Recover runs anew in each pass.
void Loops::start() {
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

// Recover runs `recover` once per wallet, to completion, keeping its log and status. Every other
// kind just pumps its sessions for a fixed 13 s (Serve) or 3 s.
void Loops::pass() {
  if (kind_ == Loop::Recover) {
    for (size_t i = 0; i < wallets_.size(); ++i) {
      const CliResult r = wallets_[i]->run("recover");
      logs_[i] += r.err;
      runs_.push_back(r.status);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return;
  }
  pump(kind_ == Loop::Serve ? 13'000 : 3'000);
}

// Pumps in 250 ms steps until `answered` holds, 90 s pass or every session has ended. Recover
// ignores the predicate and makes one ordinary pass.
void Loops::pass_until(const std::function<bool()>& answered) {
  if (kind_ == Loop::Recover) return pass();
  const auto start = std::chrono::steady_clock::now();
  while (!answered() && std::chrono::steady_clock::now() < start + std::chrono::seconds(90) &&
         !all_ended())
    pump(250);
  // Said where a fixed pass would have ended before the answer.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  if (!answered())
    std::cerr << "[ pass ] no answer from the " << loop_name(kind_) << " loops\n";
  else if (took > (kind_ == Loop::Serve ? 13'000 : 3'000))
    std::cerr << "[ pass ] the " << loop_name(kind_) << " loops answered after " << took << " ms\n";
}

// Pumps each session for 50 ms in turn, so a call can run past `ms` by up to one full round.
void Loops::pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until)
    for (auto& s : running_) s->pump(50);
}

void Loops::signal(int sig) {
  for (auto& s : running_)
    if (!ended(*s)) s->signal(sig);
}

bool Loops::all_ended() {
  for (auto& s : running_)
    if (!ended(*s)) return false;
  return true;
}

// A session still running at stop is killed and recorded with status −1, whatever it exits with.
// Session i's final stderr is appended to logs_[i].
void Loops::stop() {
  for (size_t i = 0; i < running_.size(); ++i) {
    const bool still = !ended(*running_[i]);
    if (still) running_[i]->kill();
    const CliResult r = running_[i]->finish();
    logs_[i] += r.err;
    statuses_.push_back(still ? -1 : r.status);
  }
  running_.clear();
}

// Adds what a session still running has written so far to what was already collected.
std::string Loops::log(size_t i) const {
  return logs_[i] + (i < running_.size() ? running_[i]->err() : std::string());
}

std::string Loops::all() const {
  std::string out;
  for (size_t i = 0; i < wallets_.size(); ++i)
    out += std::string("[") + loop_name(kind_) + " of wallet " + std::to_string(i) + "]\n" + log(i);
  return out;
}

// Recover has no sessions to feed, so it mines all remaining blocks at once. Other kinds mine at
// most 10 blocks at a time and pump for 1 s between batches, so the loops see the chain grow.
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

// "held" counts the blocks strictly between entry and mining: entered at 100 and mined at 103
// gives 2.
std::string Followed::print() const {
  return what + " " + tx + ": entered at block " + std::to_string(entered) +
         (theirs.empty() ? std::string(", no stranger")
                         : ", the stranger's child " + std::to_string(theirs_fee) + " sats") +
         "; first child of ours from then on at block " +
         (first_ours ? std::to_string(first_ours) : std::string("none")) + "; mined at block " +
         (mined_at ? std::to_string(mined_at) + " (held " + std::to_string(mined_at - entered - 1) +
                         " block(s)"
                   : std::string("none (never")) +
         (deadline ? ", deadline block " + std::to_string(deadline) : "") +
         (capped ? ", taken as it stood by a miner" : "") + ") with child " +
         (child.txid.empty()     ? std::string("none")
          : child.txid == theirs ? "the stranger's (" + std::to_string(child.fee) + " sats)"
                                 : "of ours (" + std::to_string(child.fee) + " sats, " +
                                       std::to_string(child.vsize) + " vB)");
}

// Mines one block at a time until f.tx confirms or the height reaches `last`. `around` runs just
// before and just after each pass. If f.tx is still unmined, a miner takes the parent and whatever
// child it has, and f.capped is set. Finally it records the mining height and the child that was
// mined.
void until_mined(testing::RegtestNode& node, Loops& loops, Followed& f, uint32_t last,
                 const std::function<void(bool before)>& around,
                 const std::function<bool()>& ours_replace) {
  // nullopt means f.tx has left the mempool, and an empty string means it is there without a
  // child.
  const auto child = [&] {
    const auto e = entry_of(node, f.tx);
    return e ? std::optional(e->child) : std::nullopt;
  };
  // Records the first height at which a child other than the stranger's hangs on f.tx.
  const auto note_ours = [&] {
    if (const auto c = child(); c && !f.first_ours && !c->empty() && *c != f.theirs)
      f.first_ours = node.height();
  };
  // A block that passed it by before it was followed (the loop sent it late in its pass) asked
  // for our child already.
  if (const auto e = entry_of(node, f.tx); e && e->height < node.height() && e->child.empty())
    loops.pass_until([&] { return child() != std::optional(std::string()); });
  note_ours();
  while (!mined(node, f.tx) && node.height() < last) {
    node.mine(1);
    if (around) around(true);
    const auto held = child();
    // A missing child, or a replacement that ours_replace says is due, is waited for until the
    // child changes. Otherwise the loops get an ordinary fixed pass.
    if (held && (held->empty() || (ours_replace && ours_replace())))
      loops.pass_until([&] { return child() != held; });
    else
      loops.pass();
    if (around) around(false);
    note_ours();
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

// Both sessions are stopped while the node restarts with `floors` after the role block, so neither
// one calls the node mid-restart. The run ends once both have logged a completion broadcast.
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
  // The first 64 characters of the first input are a txid in hex. The completion spends the
  // learner's setup, and the claim spends the holder's.
  const std::string learner_setup = first_input(node, r.completion).substr(0, 64);
  const std::string holder_setup = first_input(node, r.claim).substr(0, 64);
  // The completion's deadline is delta_early blocks after the learner's setup confirms. The claim
  // gets margin blocks more after the holder's setup.
  r.completion_deadline = block_height_of(node, learner_setup) + params.delta_early;
  r.claim_deadline = block_height_of(node, holder_setup) + params.delta_early + params.margin;
}

// Sums the sats of every coin that `status` lists as Swapped/Unspent or Swapped/PendingConfirm.
uint64_t swapped(const RegtestWallet& w) {
  uint64_t sum = 0;
  for (const auto& [sats, op] :
       coins_of(w.run("status").out, {"Swapped/Unspent", "Swapped/PendingConfirm"}))
    sum += sats;
  return sum;
}

// Runs at most six recoveries, mining one block after each that doesn't leave the session
// Completed. It returns with no failure of its own if the session is still not Completed after
// six.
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

// Reads the child fee from each "<what> CPFP executed: " line. A line whose "; child fee " would
// fall past its own newline is skipped. stoull reads only the leading digits of what follows.
std::vector<uint64_t> child_fees(const std::string& log, const std::string& what) {
  std::vector<uint64_t> out;
  const std::string head = what + " CPFP executed: ", fee = "; child fee ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t eol = log.find('\n', at), f = log.find(fee, at);
    if (f == std::string::npos || f > eol) continue;
    out.push_back(std::stoull(log.substr(f + fee.size())));
  }
  return out;
}

}  // namespace quorvane::cli_regtest
