// A header of more work whose block never comes, on a real regtest node. A swap settles; the node
// is given a header built on a block below both Setups, then every block from the first Setup on
// leaves its best chain: it holds blocks up to the fork point and one header more, and it keeps
// the blocks that settled the swap, outside its best chain. Both Setups and both completions wait
// in the mempool; the partner double-spends the unit under its own Setup (evicting its Setup and
// our completion), so the next block would confirm our Setup with the partner's completion on our
// escrow. A header says nothing about our swap: the running `watch`, the running `serve` and a
// fresh `recover` each answer at once, as after any reorganisation, and spend our unit back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

#include "crypto/hash.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/transaction.h"
#include "wallet/runtime.h"
#include "wallet/storage/ledger.h"

namespace quorvane::cli_regtest::header_ahead_test {
namespace {

using Clock = std::chrono::steady_clock;

// The height of the block of the best chain that holds `txid`; 0 when none does.
uint32_t block_height_of(testing::RegtestNode& node, const std::string& txid) {
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  if (!tx.contains("blockhash")) return 0;
  const auto header = node.rpc("getblockheader", {tx.at("blockhash")});
  return header.at("confirmations").get<int64_t>() > 0 ? header.at("height").get<uint32_t>() : 0;
}

// The sats of the coin `outpoint` in a `status` listing (0 when it is not listed).
uint64_t sats_of(const std::string& status, const std::string& outpoint) {
  for (const auto& [sats, op] :
       coins_of(status, {"PreEncumbrance/Unspent", "PreEncumbrance/Spent", "Reserve/Unspent",
                         "Reserve/PendingConfirm", "Swapped/Unspent"}))
    if (op == outpoint) return sats;
  return 0;
}

// Two onboarded wallets that ran one swap by ticket to its end on both sides. "Us" is the side
// whose completion confirmed last: its exit is the shallowest, so its `watch` still guards it.
struct Settled {
  std::unique_ptr<RegtestWallet> maker, taker;
  const RegtestWallet* us = nullptr;
  const RegtestWallet* partner = nullptr;
  std::string sid;
  std::string our_setup, their_setup, our_completion, their_completion;  // txids
  std::string our_unit, their_unit;  // the outpoints the Setups spend
};

void settle(testing::RegtestNode& node, Settled& s) {
  s.maker = std::make_unique<RegtestWallet>(node, "maker");
  s.taker = std::make_unique<RegtestWallet>(node, "taker");
  s.maker->fund_and_onboard(node);
  s.taker->fund_and_onboard(node);
  TicketSwap t = start_ticket_swap(*s.maker, *s.taker);
  SwapMiner miner(node, 1);
  ASSERT_TRUE(
      miner.run({t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(k.status, 0) << k.err;
  s.sid = session_of(m.err);
  const auto one = [](const std::vector<std::string>& v) { return v.size() == 1 ? v[0] : ""; };
  std::string setups[2] = {one(txids_after(m.err, "setup broadcast: ")),
                           one(txids_after(k.err, "setup broadcast: "))};
  std::string completions[2] = {one(txids_after(m.err, "completion broadcast: ")),
                                one(txids_after(k.err, "completion broadcast: "))};
  for (const auto& id : {setups[0], setups[1], completions[0], completions[1]})
    ASSERT_EQ(id.size(), 64u) << m.err << k.err;
  const int ours =
      block_height_of(node, completions[0]) > block_height_of(node, completions[1]) ? 0 : 1;
  s.us = ours == 0 ? s.maker.get() : s.taker.get();
  s.partner = ours == 0 ? s.taker.get() : s.maker.get();
  s.our_setup = setups[ours];
  s.their_setup = setups[1 - ours];
  s.our_completion = completions[ours];
  s.their_completion = completions[1 - ours];
  s.our_unit = first_input(node, s.our_setup);
  s.their_unit = first_input(node, s.their_setup);
}

// A block header on block `prev` (display hex) whose proof of work meets the target `prev` states
// (regtest's easy one): the nonce is ground until its hash is at or below it. As hex.
std::string header_on(testing::RegtestNode& node, const std::string& prev) {
  const auto base = node.rpc("getblockheader", {prev});
  const uint32_t bits = std::stoul(base.at("bits").get<std::string>(), nullptr, 16);
  const uint32_t time = base.at("time").get<uint32_t>() + 1;
  // The target as a big-endian number: the mantissa placed by the exponent.
  std::array<uint8_t, 32> target{};
  const int exponent = static_cast<int>(bits >> 24);
  for (int i = 0; i < 3; ++i) {
    const int at = 32 - exponent + i;
    if (at >= 0 && at < 32) target[at] = static_cast<uint8_t>((bits & 0x007fffff) >> (16 - 8 * i));
  }
  std::vector<uint8_t> h;
  const auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le32(0x20000000);  // version
  const auto prev_bytes = *encoding::from_hex(prev);
  h.insert(h.end(), prev_bytes.rbegin(), prev_bytes.rend());
  const auto merkle = crypto::sha256(std::string_view("a block nobody will ever send"));
  h.insert(h.end(), merkle.begin(), merkle.end());
  le32(time);
  le32(bits);
  le32(0);
  for (uint32_t nonce = 0;; ++nonce) {
    for (int i = 0; i < 4; ++i) h[76 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    auto hash = crypto::sha256d(h);
    std::reverse(hash.begin(), hash.end());
    if (!std::lexicographical_compare(target.begin(), target.end(), hash.begin(), hash.end()))
      return encoding::to_hex(h);
  }
}

// The partner's unit spent to a fresh address of its own at `fee` sats, signed, as hex: what the
// partner can send at any time.
std::string unit_spend(const RegtestWallet& partner, const std::string& unit, uint64_t fee) {
  auto opened = wallet::runtime::Wallet::open(testing::config_for(partner.data_dir()),
                                              testing::pass(kPassphrase));
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return {};
  auto& w = *std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened);
  for (const auto& coin : w.engine.ledger().coins()) {
    if (coin.outpoint().to_string() != unit) continue;
    const auto key = w.engine.keys().derive_xonly(coin.purpose, coin.key_index).value();
    const auto dest = w.engine.issue_deposit_address().value();
    const tx::TxOut to{coin.value_sats - fee, dest.second};
    auto spend =
        tx::unsigned_onboarding_split(coin.outpoint(), coin.value_sats, key, std::span(&to, 1), fee)
            .value();
    const auto sig =
        w.engine.keys().sign_key_path(coin.purpose, coin.key_index, spend.sighash).value();
    return encoding::to_hex(tx::finalize_key_spend(std::move(spend.tx), sig).value());
  }
  ADD_FAILURE() << "the partner holds no unit " << unit;
  return {};
}

enum class Answerer { Watch, Serve, Recover };

std::string name_of(Answerer a) {
  switch (a) {
    case Answerer::Watch:
      return "Watch";
    case Answerer::Serve:
      return "Serve";
    case Answerer::Recover:
      return "Recover";
  }
  return "";
}

// The lines the session writes from `from` on, each with the milliseconds since `t0` at which it
// was read, until `done` holds or `limit` passes; `from` moves past what was read.
std::vector<std::pair<long, std::string>> timed_lines(CliSession& s, size_t& from,
                                                      Clock::time_point t0,
                                                      std::chrono::seconds limit,
                                                      const std::function<bool()>& done) {
  std::vector<std::pair<long, std::string>> lines;
  while (Clock::now() - t0 < limit) {
    const bool running = s.pump(100);
    for (size_t end; (end = s.err().find('\n', from)) != std::string::npos; from = end + 1)
      lines.emplace_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
          s.err().substr(from, end - from));
    if (!running || done()) break;
  }
  return lines;
}

class RegtestHeaderAhead : public ::testing::TestWithParam<Answerer> {};

TEST_P(RegtestHeaderAhead, AHeaderWhoseBlockNeverComesHoldsNothingBack) {
  QV_REGTEST_NODE_OR_SKIP(node);
  const Answerer answerer = GetParam();
  Settled s;
  settle(*node, s);
  if (HasFatalFailure()) return;
  const uint64_t put_in = sats_of(s.us->run("status").out, s.our_unit);
  ASSERT_GT(put_in, 0u);
  const uint32_t settled_at = block_height_of(*node, s.our_completion);
  const uint32_t fork =
      std::min(block_height_of(*node, s.our_setup), block_height_of(*node, s.their_setup));
  std::cerr << "[ swap ] " << (s.us == s.taker.get() ? "the taker" : "the maker")
            << " is us; our completion at " << settled_at << ", the tip " << node->height() << "\n";
  ASSERT_GT(fork, 1u);

  // Our running loop, stopped while the chain changes under it (as between two of its passes).
  std::unique_ptr<CliSession> loop;
  if (answerer == Answerer::Watch) {
    loop = s.us->start("watch", {"--poll-secs", "1"});
    ASSERT_NE(loop->wait_err("  guarding " + s.sid), std::string::npos) << loop->err();
  } else if (answerer == Answerer::Serve) {
    loop = s.us->start("serve", {"--port", "0", "--poll-secs", "1"});
    ASSERT_NE(loop->wait_err("serving http://127.0.0.1:"), std::string::npos) << loop->err();
  }
  if (loop) {
    const auto settle_in = Clock::now();
    while (Clock::now() - settle_in < std::chrono::seconds(3)) loop->pump(100);
    loop->signal(SIGSTOP);
  }

  // A header of more work on the fork point, whose block never comes; then the shorter branch:
  // every block from the first Setup on leaves the best chain, the swap's four transactions back
  // in the mempool (the node puts back those of the last ten blocks it leaves; anyone may send the
  // others again).
  std::vector<std::string> raws;
  for (const auto* id : {&s.our_setup, &s.their_setup, &s.our_completion, &s.their_completion})
    raws.push_back(node->rpc("getrawtransaction", {*id, false}).get<std::string>());
  const std::string base = node->rpc("getblockhash", {fork - 1}).get<std::string>();
  const std::string header = header_on(*node, base);
  node->rpc("submitheader", {header});
  node->rpc("invalidateblock", {node->rpc("getblockhash", {fork})});
  const auto info = node->rpc("getblockchaininfo");
  std::cerr << "[ node ] blocks " << info.at("blocks") << ", headers " << info.at("headers")
            << ", initial block download " << info.at("initialblockdownload")
            << "; the swap settled at " << settled_at << ", the fork below " << fork << "\n";
  ASSERT_EQ(info.at("blocks").get<uint32_t>(), fork - 1);
  ASSERT_EQ(info.at("headers").get<uint32_t>(), fork);
  for (const auto& raw : raws) (void)node->try_rpc("sendrawtransaction", {raw});
  for (const auto* id : {&s.our_setup, &s.their_setup, &s.our_completion, &s.their_completion})
    ASSERT_TRUE(node->in_mempool(*id)) << *id;

  // The partner double-spends the unit under its own Setup, outbidding its Setup and our
  // completion that hangs on it.
  const auto evicted = node->rpc("getmempoolentry", {s.their_setup}).at("fees").at("descendant");
  const uint64_t double_spend_fee =
      static_cast<uint64_t>(evicted.get<double>() * 1e8 + 0.5) + 1'000;
  const std::string spend = unit_spend(*s.partner, s.their_unit, double_spend_fee);
  ASSERT_FALSE(spend.empty());
  node->rpc("sendrawtransaction", {spend});
  ASSERT_FALSE(node->in_mempool(s.their_setup));
  ASSERT_FALSE(node->in_mempool(s.our_completion));
  ASSERT_TRUE(node->in_mempool(s.our_setup));
  ASSERT_TRUE(node->in_mempool(s.their_completion));

  // Our answer: our unit spent back, replacing our Setup and the partner's completion under it.
  const auto t0 = Clock::now();
  const auto answered = [&] {
    return !node->in_mempool(s.our_setup) && !node->in_mempool(s.their_completion);
  };
  std::string said;
  int recover_status = -1;
  long answered_ms = -1;
  if (loop) {
    loop->signal(SIGCONT);
    size_t from = loop->err().size();
    const size_t start = from;
    // Until the node shows the answer and the loop has said it.
    const auto told = [&] {
      return loop->err().find(" spent back to this wallet (", start) != std::string::npos &&
             answered();
    };
    const auto lines = timed_lines(*loop, from, t0, std::chrono::seconds(40), told);
    if (answered())
      answered_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    for (const auto& [ms, line] : lines)
      std::cerr << "[ " << name_of(answerer) << " +" << ms << " ms ] " << line.substr(0, 260)
                << "\n";
    loop->kill();
    said = loop->err().substr(start);
  } else {
    const CliResult r = s.us->run("recover");
    recover_status = r.status;
    said = r.err;
    if (answered())
      answered_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::cerr << "[ recover ] exit " << r.status << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
              << " ms\n"
              << r.err;
  }
  std::cerr << "[ answer ] " << name_of(answerer) << ": our Setup and the partner's completion "
            << (answered() ? "replaced after " + std::to_string(answered_ms) + " ms"
                           : std::string("still in the mempool"))
            << "\n";

  // The next block.
  node->mine(1);
  const bool setup_mined = node->confirmations(s.our_setup).value_or(0) > 0;
  const bool escrow_taken = node->confirmations(s.their_completion).value_or(0) > 0;
  const std::string status = s.us->run("status").out;
  uint64_t back = 0;
  for (const auto& [sats, op] : coins_of(status, {"Reserve/PendingConfirm", "Reserve/Unspent"}))
    if (sats > put_in - 30'000 && node->confirmations(op.substr(0, 64)).value_or(0) > 0)
      back = std::max(back, sats);
  std::cerr << "[ value ] " << name_of(answerer) << ": our unit " << put_in << " in, " << back
            << " back; our Setup mined: " << (setup_mined ? "yes" : "no")
            << "; the partner's completion took our escrow: " << (escrow_taken ? "yes" : "no")
            << "; the partner paid " << double_spend_fee
            << " for its double-spend and one header\n";

  EXPECT_EQ(said.find("still syncing"), std::string::npos) << said;
  EXPECT_EQ(said.find("waiting for the node to catch up"), std::string::npos) << said;
  EXPECT_NE(said.find(s.sid + ": ALARM — our Setup is out of the chain"), std::string::npos)
      << said;
  EXPECT_NE(said.find("our unit " + s.our_unit + " spent back to this wallet"), std::string::npos)
      << said;
  EXPECT_TRUE(answered_ms >= 0) << said;
  if (answerer == Answerer::Recover) EXPECT_EQ(recover_status, 0) << said;
  EXPECT_FALSE(setup_mined);
  EXPECT_FALSE(escrow_taken);
  EXPECT_GT(back, put_in - 30'000) << status;
  EXPECT_LT(back, put_in) << status;
  if (std::getenv("QV_SHOW_LOGS")) std::cerr << said;
}

INSTANTIATE_TEST_SUITE_P(Answerers, RegtestHeaderAhead,
                         ::testing::Values(Answerer::Watch, Answerer::Serve, Answerer::Recover),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace quorvane::cli_regtest::header_ahead_test
