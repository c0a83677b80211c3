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
#include <tuple>
#include <utility>

#include "chain_moves.h"
#include "crypto/hash.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"

namespace quorvane::cli_regtest::header_ahead_test {
namespace {

using Clock = std::chrono::steady_clock;

// A swap settled by ticket, seen from the side whose completion confirmed last ("us"): its exit
// is the shallowest, so its `watch` still guards it.
struct Sides {
  const RegtestWallet* us = nullptr;
  const RegtestWallet* partner = nullptr;
  std::string our_setup, their_setup, our_completion, their_completion;  // txids
  std::string our_unit, their_unit;  // the outpoints the Setups spend
};

Sides sides_of(testing::RegtestNode& node, const SettledSwap& s) {
  const bool maker_last =
      block_height_of(node, s.maker_completion) > block_height_of(node, s.taker_completion);
  const auto pick = [&](const auto& maker, const auto& taker) {
    return maker_last ? std::pair(maker, taker) : std::pair(taker, maker);
  };
  Sides out;
  std::tie(out.us, out.partner) = pick(s.maker.get(), s.taker.get());
  std::tie(out.our_setup, out.their_setup) = pick(s.maker_setup, s.taker_setup);
  std::tie(out.our_completion, out.their_completion) = pick(s.maker_completion, s.taker_completion);
  std::tie(out.our_unit, out.their_unit) = pick(s.maker_unit, s.taker_unit);
  return out;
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
  SettledSwap settled;
  settled_swap(*node, settled);
  if (HasFatalFailure()) return;
  const Sides s = sides_of(*node, settled);
  const std::string& sid = settled.sid;
  const uint64_t put_in = coin_of(s.us->run("status").out, s.our_unit).second;
  ASSERT_GT(put_in, 0u);
  const uint32_t settled_at = block_height_of(*node, s.our_completion);
  const uint32_t fork =
      std::min(block_height_of(*node, s.our_setup), block_height_of(*node, s.their_setup));
  std::cerr << "[ swap ] " << (s.us == settled.taker.get() ? "the taker" : "the maker")
            << " is us; our completion at " << settled_at << ", the tip " << node->height() << "\n";
  ASSERT_GT(fork, 1u);

  // Our running loop, stopped while the chain changes under it (as between two of its passes).
  std::unique_ptr<CliSession> loop;
  if (answerer == Answerer::Watch) {
    loop = s.us->start("watch", {"--poll-secs", "1"});
    ASSERT_NE(loop->wait_err("  guarding " + sid), std::string::npos) << loop->err();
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
  const auto spends = unit_double_spends(*s.partner, double_spend_fee);
  ASSERT_TRUE(spends.contains(s.their_unit)) << s.their_unit;
  node->rpc("sendrawtransaction", {spends.at(s.their_unit)});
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
  EXPECT_NE(said.find(sid + ": ALARM — our Setup is out of the chain"), std::string::npos) << said;
  EXPECT_NE(said.find("our unit " + s.our_unit + " spent back to this wallet"), std::string::npos)
      << said;
  EXPECT_TRUE(answered_ms >= 0) << said;
  if (answerer == Answerer::Recover) {
    EXPECT_EQ(recover_status, 0) << said;
  }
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
