// `onboard` against a real regtest node: a mined deposit becomes pre-encumbrance units and a
// reserve; a process killed right after the split broadcast resumes on the next run; bad
// deposits are refused before anything durable changes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/regtest_payer.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest {
namespace {

namespace fs = std::filesystem;

// What the wallet holds, as `status` shows it, without the time-dependent delay notes. (The
// sealed files themselves are re-sealed with a fresh nonce whenever the wallet opens.)
std::string holdings(const RegtestWallet& w) {
  const CliResult r = w.run("status");
  std::string kept;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (const size_t note = line.find("  ["); note != std::string::npos) line.resize(note);
    // How the node answered this run is no holding.
    if (!line.starts_with("chain:    ")) kept += line + "\n";
    start = end + 1;
  }
  return kept;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

const std::string kHint = "\nrun `quorvane-cli help` for usage\n";

TEST(RegtestOnboard, KilledAfterTheSplitBroadcastResumesToTheSameEnd) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet killed(*node, "killed");
  RegtestWallet straight(*node, "straight");
  const std::string deposit = killed.fund(*node);
  const std::string other = straight.fund(*node);

  // Killed right after the split went to the node.
  std::string split;
  {
    auto s = killed.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
    const size_t at = s->wait_err("split broadcast: ");
    ASSERT_NE(at, std::string::npos);
    split = s->err().substr(at, 64);
    ASSERT_TRUE(node->in_mempool(split));
  }  // SIGKILL

  auto resumed = killed.start("onboard", {deposit, "--wait-secs", "120"});
  resumed->wait_err("deposit already registered with a pending split — resuming");
  node->mine(1);
  CliResult r = resumed->finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("split confirmed at height " + std::to_string(node->height())),
            std::string::npos);
  EXPECT_EQ(node->confirmations(split), 1u);

  // The same deposit shape onboarded in one go ends in the same ledger shape.
  auto s = straight.start("onboard", {other, "--accept-phase0", "--wait-secs", "120"});
  s->wait_err("split broadcast: ");
  node->mine(1);
  ASSERT_EQ(s->finish().status, 0);
  const CliResult a = killed.run("status");
  const CliResult b = straight.run("status");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(count_of(a.out, "PreEncumbrance/Unspent"), 64u) << a.out;
  EXPECT_EQ(count_of(a.out, "Reserve/Unspent"), 1u) << a.out;
  EXPECT_EQ(count_of(a.out, "Deposit/Spent"), 1u) << a.out;
  EXPECT_NE(a.out.find("reserve:  1 coin(s), 25000 sats: a push's child can pay 24670 sats"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("(backstop armed)"), std::string::npos) << a.out;
  for (const char* shape : {"PreEncumbrance/Unspent", "Reserve/Unspent", "OnboardingChange/",
                            "Deposit/Spent"})
    EXPECT_EQ(count_of(a.out, shape), count_of(b.out, shape)) << shape;

  // Done once: a third run refuses and writes nothing.
  const std::string before = holdings(killed);
  r = killed.run("onboard", {deposit});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: deposit already tracked by the ledger" + kHint);
  EXPECT_EQ(holdings(killed), before);
}

TEST(RegtestOnboard, BadDepositsAreRefusedAndNothingDurableChanges) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  RegtestWallet stranger(*node, "stranger");
  const std::string foreign_deposit = stranger.fund(*node);
  const std::string unknown(64, 'a');
  // Ours, but too small to make one pre-encumbrance unit (1005000 sats) beside the split fee.
  testing::RegtestPayer payer(*node);
  const std::string small = payer.pay(w.address(), 500'000);
  const std::string short_of_fee = payer.pay(w.address(), 1'050'000);
  const std::string before = holdings(w);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "onboard needs a <txid:vout> argument"},
      {{"not-an-outpoint"}, "deposit must be <txid>:<vout>"},
      {{"zz" + unknown.substr(2) + ":0"}, "deposit txid is not valid hex"},
      {{unknown + ":x"}, "deposit vout is not a number"},
      {{unknown + ":0", "--accept-phase0"},
       "deposit not found or not confirmed — wait for a confirmation"},
      {{foreign_deposit, "--accept-phase0"}, "deposit does not pay any address of this wallet"},
      {{small, "--accept-phase0"},
       "validation failed: ledger: deposit too small for one pre-encumbrance unit"},
      {{short_of_fee, "--accept-phase0", "--split-fee", "100000"},
       "validation failed: ledger: deposit too small for one pre-encumbrance unit"},
      {{short_of_fee, "--accept-phase0", "--split-fee", "100001"},
       "validation failed: ledger: split fee out of sane range"},
      {{foreign_deposit, "--accept-phase0", "--wait-secs", "99999999999999999999"},
       "--wait-secs: not a number"},
  };
  for (const auto& c : cases) {
    const CliResult r = w.run("onboard", c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + kHint);
    EXPECT_EQ(holdings(w), before) << c.message;
  }

  // A node that is down: the deposit cannot be seen, so nothing is registered.
  node->stop();
  const CliResult r = w.run("onboard", {foreign_deposit, "--accept-phase0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("error: "), std::string::npos);
  EXPECT_EQ(holdings(w), before);
}

// A deposit paid from the node's own coins is onboarded, then double-spent at chain level: the
// blocks that held it and its split leave the chain and a block holding another spend of the
// payment's input takes their place. The split's outputs no longer exist (the node knows none of
// them), so `recover` says why each stops counting and `status` and `diag` count none of them.
// Once the old branch returns, every coin counts again as it did.
TEST(RegtestOnboard, ADoubleSpentDepositsCoinsStopCountingUntilItReturns) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet w(*node, "w");
  testing::RegtestPayer payer(*node);
  const std::string deposit = payer.pay(w.address(), 3'500'000);
  const uint32_t paid_at = node->height();
  {
    auto s = w.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
    s->wait_err("split broadcast: ");
    node->mine(1);
    const CliResult r = s->finish();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  node->mine(3);
  const std::vector<std::string> counting = {"PreEncumbrance/Unspent", "Reserve/Unspent",
                                             "OnboardingChange/Unspent"};
  const std::string onboarded = holdings(w);
  const auto coins = coins_of(onboarded, counting);
  ASSERT_GE(coins.size(), 3u) << onboarded;
  ASSERT_NE(onboarded.find("(backstop armed)"), std::string::npos) << onboarded;

  const std::string old_branch = node->rpc("getblockhash", {paid_at}).get<std::string>();
  const std::string double_spend = payer.double_spend(deposit.substr(0, 64));
  node->rpc("invalidateblock", {old_branch});
  ASSERT_TRUE(node->restart({"-persistmempool=0"}));
  node->mine_with({double_spend});
  node->mine(1);
  for (const auto& [sats, op] : coins)
    EXPECT_TRUE(node->rpc("gettxout", {op.substr(0, 64), std::stoul(op.substr(65)), true})
                    .is_null())
        << op;

  CliResult r = w.run("recover");
  ASSERT_EQ(r.status, 0) << r.err;
  show("recover", r.err);
  const std::string gone = holdings(w);
  EXPECT_TRUE(coins_of(gone, counting).empty()) << gone;
  EXPECT_NE(gone.find("reserve:  NONE"), std::string::npos) << gone;
  const std::string diag = w.run("diag").out;
  for (const auto& [sats, op] : coins) {
    const std::string state = coin_state(gone, op);
    EXPECT_TRUE(state.ends_with("/OffChain")) << op << " " << gone;
    const std::string line = "ledger: " + state.substr(0, state.find('/')) + " " + op + " (" +
                             std::to_string(sats) + " sats) no longer counts — its transaction ";
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(diag.find(op), std::string::npos) << diag;
    EXPECT_EQ(coin_state(diag, op), state) << diag;
  }
  EXPECT_NE(r.err.find("is not on the chain either (an ancestor left the chain or was "
                       "double-spent)"),
            std::string::npos)
      << r.err;
  // Nothing moves on a second pass.
  r = w.run("recover");
  EXPECT_EQ(r.err.find("no longer counts"), std::string::npos) << r.err;
  EXPECT_EQ(holdings(w), gone);

  // The old branch is longer: it comes back, and with it the deposit and its split, whose coins
  // count again as the split the chain holds.
  node->rpc("reconsiderblock", {old_branch});
  ASSERT_EQ(node->rpc("getblockhash", {paid_at}).get<std::string>(), old_branch);
  r = w.run("recover");
  ASSERT_EQ(r.status, 0) << r.err;
  show("recover", r.err);
  for (const auto& [sats, op] : coins)
    EXPECT_NE(r.err.find(op + " (" + std::to_string(sats) + " sats) counts again — its split " +
                         op.substr(0, 64) + " of deposit " + deposit +
                         " is in a block of the best chain"),
              std::string::npos)
        << op << "\n"
        << r.err;
  EXPECT_EQ(holdings(w), onboarded);
}

// The split the node holds in its mempool: (fee in sats, vsize).
std::pair<uint64_t, uint64_t> mempool_fee(testing::RegtestNode& node, const std::string& txid) {
  const nlohmann::json e = node.rpc("getmempoolentry", {txid});
  const auto fee = static_cast<uint64_t>(std::llround(e["fees"]["base"].get<double>() * 1e8));
  return {fee, e["vsize"].get<uint64_t>()};
}

// The split pays at least the node's floor for its size, whatever fee it was asked for: a new
// split is rebuilt before it is sent, and a pending split the node no longer relays (its floor
// rose after it was sent) is rebuilt on the next run, at `--split-fee` when that asks for more.
TEST(RegtestOnboard, TheSplitPaysTheNodesFloorForItsSizeAndARefusedOneIsRebuilt) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet fresh(*node, "fresh"), asked(*node, "asked"), floored(*node, "floored");
  // Every deposit mined first (funding mines blocks); then two splits sent at the node's usual
  // floor and left unconfirmed.
  std::map<std::string, std::string> deposit_of;
  for (const RegtestWallet* w : {&asked, &floored}) deposit_of[w->home().string()] = w->fund(*node);
  const std::string deposit = fresh.fund(*node);
  for (const RegtestWallet* w : {&asked, &floored}) {
    const CliResult r = w->run("onboard", {deposit_of[w->home().string()], "--accept-phase0",
                                           "--wait-secs", "0"});
    ASSERT_EQ(r.status, 2) << r.err;
    ASSERT_NE(r.err.find("split broadcast: "), std::string::npos) << r.err;
  }
  // The node comes back at 5 sat/vB, without its mempool.
  node->stop();
  fs::remove(node->cookie_file().parent_path() / "mempool.dat");
  std::string why;
  ASSERT_TRUE(node->restart({"-minrelaytxfee=0.00005", "-persistmempool=0"}, &why)) << why;
  for (const RegtestWallet* w : {&asked, &floored})
    ASSERT_EQ(count_of(w->run("status").out, "Deposit/SplitPending"), 1u);
  ASSERT_TRUE(node->rpc("getrawmempool").empty());
  constexpr uint64_t kFloor = 5;

  struct Case {
    const RegtestWallet* wallet;
    std::vector<std::string> args;
    std::string said;               // what the run says of the fee
    std::optional<uint64_t> fee;    // the fee it pays, when fixed by the flag
  };
  const std::vector<Case> cases = {
      {&fresh, {deposit, "--accept-phase0"}, "the node's floor is 5 sat/vB and the split is ", {}},
      {&asked,
       {deposit_of[asked.home().string()], "--split-fee", "20000"},
       "): as --split-fee asks",
       20000},
      {&floored,
       {deposit_of[floored.home().string()]},
       "the node's floor is 5 sat/vB and the split is ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wallet->home().filename().string());
    auto s = c.wallet->start("onboard", with(c.args, {"--wait-secs", "120"}));
    const size_t at = s->wait_err("split broadcast: ");
    ASSERT_NE(at, std::string::npos) << s->err();
    const std::string split = s->err().substr(at, 64);
    const auto [fee, vsize] = mempool_fee(*node, split);
    EXPECT_GE(fee, kFloor * vsize);
    if (c.fee) {
      EXPECT_EQ(fee, *c.fee);
    }
    node->mine(1);
    const CliResult r = s->finish();
    show("onboard", r.err);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("split rebuilt at fee " + std::to_string(fee) + " sats (it paid "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(node->confirmations(split), 1u);
    const std::string status = c.wallet->run("status").out;
    EXPECT_EQ(count_of(status, "Deposit/Spent"), 1u) << status;
    EXPECT_EQ(count_of(status, "PendingConfirm"), 0u) << status;
  }
}

// The held coins of a `status` listing: "<outpoint> <class>" of every coin in a state that counts.
std::set<std::string> onboard_held_coins(const std::string& status) {
  std::set<std::string> out;
  for (const char* cls : {"PreEncumbrance", "OnboardingChange", "Reserve"})
    for (const char* state : {"Unspent", "PendingConfirm"})
      for (const auto& [sats, op] : coins_of(status, {std::string(cls) + "/" + state}))
        out.insert(op + " " + cls + "/" + state);
  return out;
}

// Two copies of one wallet onboard the same deposit. The second copy's split never reaches the
// node (its broadcasts are lost); the first copy's split confirms. The second copy's split can
// never confirm (its input is spent in a block by another transaction): its outputs leave the held
// coins, and the outputs of the first copy's split, which pay this wallet's keys, are the second
// copy's coins too: after one `recover` both copies list the same coins, held. Before, the second
// copy kept its split's outputs PendingConfirm for ever, and never listed the coins it has.
TEST(RegtestOnboard, TwoCopiesOnboardingOneDepositListTheSplitThatWon) {
  QV_REGTEST_NODE_OR_SKIP(node);
  RegtestWallet first(*node, "first");
  const std::string deposit = first.fund(*node);
  RegtestWallet second(*node, "second");
  fs::remove_all(second.data_dir());
  fs::copy(first.data_dir(), second.data_dir(), fs::copy_options::recursive);
  for (const auto& e : fs::directory_iterator(second.data_dir()))
    if (e.path().filename().string().find("lock") != std::string::npos) fs::remove(e.path());

  // The second copy's split never reaches the node.
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  testing::write_cli_config(second.config(), second.data_dir(), "regtest", proxy.node_section());
  proxy.set_dropped_method("sendrawtransaction");
  const CliResult lost = second.run("onboard", {deposit, "--accept-phase0", "--wait-secs", "2"});
  proxy.set_dropped_method(std::nullopt);
  show("second, split lost", lost.err);
  const auto pending =
      coins_of(second.run("status").out, {"PreEncumbrance/PendingConfirm", "Reserve/PendingConfirm",
                                          "OnboardingChange/PendingConfirm"});
  ASSERT_FALSE(pending.empty()) << lost.err << second.run("status").out;

  // The first copy's split confirms.
  auto s = first.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
  s->wait_err("split broadcast: ");
  node->mine(1);
  ASSERT_EQ(s->finish().status, 0) << s->err();
  node->mine(1);

  const CliResult r = second.run("recover");
  show("second, recover", r.err);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string first_status = first.run("status").out;
  const std::string second_status = second.run("status").out;
  const auto first_held = onboard_held_coins(first_status);
  const auto second_held = onboard_held_coins(second_status);
  std::fprintf(stderr,
               "second copy: %zu coins PendingConfirm before; after one recover %zu held "
               "(first copy %zu)\n",
               pending.size(), second_held.size(), first_held.size());
  EXPECT_FALSE(first_held.empty()) << first_status;
  EXPECT_EQ(second_held, first_held) << first_status << "\n" << second_status << "\n" << r.err;
  EXPECT_EQ(second_status.find("PendingConfirm"), std::string::npos) << second_status;
  EXPECT_NE(r.err.find("can never confirm: its input " + deposit + " was spent by "),
            std::string::npos)
      << r.err;
  // A later pass moves nothing more.
  const CliResult again = second.run("recover");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("another copy's split"), std::string::npos) << again.err;
  EXPECT_EQ(onboard_held_coins(second.run("status").out), first_held);
}

}  // namespace
}  // namespace quorvane::cli_regtest
