// A second copy of a wallet, made from an older backup, on a real node behind a counting proxy:
// another copy spent some of its units in swaps this one has no record of, one every few blocks.
// The copy finds those spends once; from then on every pass (a new process each time) knows each
// spender and its block from the spend lookups' memory and only checks that block is still at its
// height, so a later `recover` or `watch --once` costs about what the same wallet costs with
// nothing spent elsewhere. A damaged memory file costs one first pass again, and the answers stay
// the node's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "chain/scan_memory.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "support/regtest_coins.h"
#include "support/rpc_count_proxy.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/sighash.h"
#include "wallet/runtime.h"
#include "wallet/swap/runner.h"

namespace quorvane::cli_regtest::stale_copy_test {
namespace {

using testing::FinishedHome;
using testing::ProgramRun;

constexpr const char* kPass = "stale pass";
constexpr int kSpentElsewhere = 10;  // units the other copy spent
constexpr uint32_t kGap = 9;         // blocks between two of its spends

int stale_count(const std::map<std::string, int>& counts, const std::string& method) {
  const auto it = counts.find(method);
  return it == counts.end() ? 0 : it->second;
}

struct StalePass {
  int total = 0;
  int getblock = 0;
  std::string counts;
};

// One run of `command`, counted at the proxy.
StalePass counted(testing::RpcCountProxy& proxy, const FinishedHome& h,
                  const std::vector<std::string>& command, const char* what) {
  proxy.reset();
  const ProgramRun r = run_home(h, kPass, command);
  EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("ALARM"), std::string::npos) << what << "\n" << r.err;
  const StalePass p{proxy.total(), stale_count(proxy.counts(), "getblock"),
                    testing::describe_counts(proxy.counts())};
  std::fprintf(stderr, "%-40s %4d requests, %3d getblock (%s)\n", what, p.total, p.getblock,
               p.counts.c_str());
  return p;
}

// The first `n` unspent units of the wallet, each spent to `to` by its own key in a block of its
// own, `gap` blocks apart, as the swaps of another copy of the wallet would spend them: the
// outpoints spent, and the height of the block of each spend in `heights`.
std::vector<std::string> spend_units_elsewhere(testing::RegtestNode& node, const FinishedHome& h,
                                               int n, uint32_t gap, const tx::Bytes& to,
                                               std::vector<uint32_t>& heights) {
  std::vector<std::string> spent;
  std::vector<std::string> raw;
  {
    auto opened = wallet::runtime::Wallet::open(testing::config_for(h.data), testing::pass(kPass));
    if (!opened || !std::holds_alternative<std::unique_ptr<wallet::runtime::Wallet>>(*opened)) {
      ADD_FAILURE() << "the wallet did not open";
      return spent;
    }
    const auto& w = std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened);
    for (const auto& c : w->engine.ledger().coins()) {
      if (static_cast<int>(raw.size()) == n) break;
      if (c.coin_class != wallet::ledger::CoinClass::PreEncumbrance ||
          c.state != wallet::ledger::CoinState::Unspent)
        continue;
      const auto spk = wallet::runner::derived_spk(w->engine.keys(), c.purpose, c.key_index);
      if (!spk) {
        ADD_FAILURE() << spk.error().display();
        return spent;
      }
      const tx::Transaction t = testing::spend_to(c.outpoint(), c.value_sats - 1000, to);
      const std::vector<tx::TxOut> prevouts{{c.value_sats, *spk}};
      const auto sighash = tx::key_spend_sighash(t, 0, prevouts);
      const auto sig = sighash ? w->engine.keys().sign_key_path(c.purpose, c.key_index, *sighash)
                               : Result<wallet::keys::Signature>(std::unexpected(sighash.error()));
      const auto bytes =
          sig ? tx::finalize_key_spend(t, *sig) : Result<tx::Bytes>(std::unexpected(sig.error()));
      if (!bytes) {
        ADD_FAILURE() << bytes.error().display();
        return spent;
      }
      raw.push_back(encoding::to_hex(*bytes));
      spent.push_back(tx::txid_hex(c.txid) + ":" + std::to_string(c.vout));
    }
  }
  for (const std::string& hex : raw) {
    node.mine_with({hex});
    heights.push_back(node.height());
    node.mine(gap - 1);
  }
  return spent;
}

TEST(RegtestStaleCopy, UnitsSpentByAnotherCopyAreFoundOnceThenKnown) {
  QV_REGTEST_NODE_OR_SKIP(node);
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  const testing::CoinKey key(0x63);
  FinishedHome home =
      testing::make_finished_home(*node, key, proxy.node_section(), 0, 0x63, kPass, "stale-copy");
  ASSERT_NO_FATAL_FAILURE(onboard_home(*node, home, kPass));

  // The wallet with nothing spent elsewhere: what a pass costs it.
  counted(proxy, home, {"recover"}, "recover, nothing spent elsewhere, first");
  const StalePass live = counted(proxy, home, {"recover"}, "recover, nothing spent elsewhere");
  counted(proxy, home, {"watch", "--once"}, "watch --once, nothing spent elsewhere, first");
  const StalePass live_watch =
      counted(proxy, home, {"watch", "--once"}, "watch --once, nothing spent elsewhere");

  std::vector<uint32_t> spent_at;
  const std::vector<std::string> spent =
      spend_units_elsewhere(*node, home, kSpentElsewhere, kGap, key.spk, spent_at);
  ASSERT_EQ(static_cast<int>(spent.size()), kSpentElsewhere);
  node->mine(3);
  const int span = static_cast<int>(kGap) * (kSpentElsewhere - 1) + 1;

  // The first pass after the spends reads the blocks that hold them, once.
  const StalePass first = counted(proxy, home, {"recover"}, "recover, stale copy, first pass");
  EXPECT_GE(first.getblock, span) << first.counts;
  const ProgramRun status = run_home(home, kPass, {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  for (const std::string& op : spent)
    EXPECT_EQ(coin_state(status.out, op), "PreEncumbrance/Spent") << op << "\n" << status.out;

  // Every later pass, each a new process, reads no block but those that came since the pass
  // before: each spender's block is checked at its height, one request per block, and the rest
  // costs what the wallet cost before.
  const auto later_passes = [&](const char* when, int new_blocks) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string(when) + " recover " + std::to_string(i));
      const StalePass p = counted(proxy, home, {"recover"}, "recover, stale copy, later pass");
      const int fresh = i == 0 ? new_blocks : 0;
      EXPECT_LE(p.getblock, fresh) << p.counts;
      EXPECT_LE(p.total, live.total + kSpentElsewhere + 2 + 3 * fresh) << p.counts;
    }
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string(when) + " watch " + std::to_string(i));
      const StalePass p =
          counted(proxy, home, {"watch", "--once"}, "watch --once, stale copy, later pass");
      EXPECT_EQ(p.getblock, 0) << p.counts;
      EXPECT_LE(p.total, live_watch.total + kSpentElsewhere + 2) << p.counts;
    }
  };
  later_passes("after the first pass", 0);
  node->mine(2);
  later_passes("two blocks later", 2);

  // A damaged memory costs one first pass again, with the same answers.
  const auto memory = home.data / chain::ScanMemory::kFileName;
  ASSERT_TRUE(std::filesystem::exists(memory));
  {
    std::fstream f(memory, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(memory) / 2));
    f.put('\x5A');
  }
  const StalePass rescan = counted(proxy, home, {"recover"}, "recover, memory damaged");
  EXPECT_GE(rescan.getblock, span) << rescan.counts;
  const ProgramRun status_after = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_after.status, 0) << status_after.err;
  for (const char* state : {"PreEncumbrance/Spent", "PreEncumbrance/Unspent", "Reserve/Unspent"})
    EXPECT_EQ(coins_of(status_after.out, {state}), coins_of(status.out, {state})) << state;
  later_passes("after the damaged memory", 0);

  // A reorganisation takes out the block of the last spend, and the node restarts without its
  // mempool, so that spend is gone for good: the kept spender is not believed, the spend is read
  // again, and the unit counts as unspent on the chain the node now follows.
  const std::string last = spent.back();
  const uint32_t tip = node->height();
  const uint32_t at = spent_at.back();
  node->rpc("invalidateblock", {node->rpc("getblockhash", {at})});
  ASSERT_TRUE(node->restart({"-persistmempool=0"}));
  node->mine_empty(tip - at + 2);
  const ProgramRun back = run_home(home, kPass, {"recover"});
  EXPECT_EQ(back.status, 0) << back.err;
  const ProgramRun status_back = run_home(home, kPass, {"status"});
  ASSERT_EQ(status_back.status, 0) << status_back.err;
  EXPECT_EQ(coin_state(status_back.out, last), "PreEncumbrance/Unspent") << status_back.out;
  for (size_t i = 0; i + 1 < spent.size(); ++i)
    EXPECT_EQ(coin_state(status_back.out, spent[i]), "PreEncumbrance/Spent") << spent[i];
  const chain::ScanMemory kept(home.data / chain::ScanMemory::kFileName, false);
  const auto unit = tx::txid_from_hex(last.substr(0, 64));
  ASSERT_TRUE(unit);
  EXPECT_FALSE(kept.spent_in({*unit, static_cast<uint32_t>(std::stoul(last.substr(65)))}));
}

// One reply that is not what was asked, in the first pass after the other copy's spends: the block
// of the first of them with its transactions emptied or its witnesses stripped (a block Bitcoin
// Core would refuse: its coinbase commits to witnesses none of its transactions carries), or the
// output reply of the first unit spent carrying the genuine answer of a unit still unspent (at the
// current best block). That pass is no answer (exit 2) and remembers nothing of what it read;
// three honest passes and a block later every unit the other copy spent is Spent. Before, the
// emptied block and the other unit's answer made the pass exit 0 and keep that unit as unspent up
// to the tip, and no later pass read its spend again: it stayed Unspent for good; the stripped
// block was taken for an answer (exit 0, its spender kept without the witness that carries a
// completion's signature).
TEST(RegtestStaleCopy, OneReplyThatIsNotWhatWasAskedLeavesNoSpentUnitUnspent) {
  QV_REGTEST_NODE_OR_SKIP(node);
  using Change = testing::RpcCountProxy::ReplyChange;
  testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
  struct Case {
    const char* what;
    uint8_t tag;
    // The change, given the outpoints spent elsewhere, one still unspent and the spends' blocks.
    std::function<Change(const std::vector<std::string>& spent, const std::string& unspent,
                         const std::vector<uint32_t>& heights)>
        change;
    const char* said;
  };
  const auto outpoint = [](const std::string& op) {
    return std::pair(op.substr(0, 64), static_cast<uint32_t>(std::stoul(op.substr(65))));
  };
  const Case cases[] = {
      {"the block of the first spend emptied", 0x64,
       [&](const std::vector<std::string>&, const std::string&,
           const std::vector<uint32_t>& heights) {
         const chain::Json block = node->rpc("getblockhash", {heights.front()});
         return Change{
             .method = "getblock",
             .asked =
                 [block](const std::vector<chain::Json>& p) { return !p.empty() && p[0] == block; },
             .change =
                 [](chain::RpcTransport&, const std::vector<chain::Json>&, chain::Json b) {
                   b["tx"] = chain::Json::array();
                   return b;
                 }};
       },
       "its transactions do not begin with a coinbase"},
      {"the block of the first spend with its witnesses stripped", 0x66,
       [&](const std::vector<std::string>&, const std::string&,
           const std::vector<uint32_t>& heights) {
         const chain::Json block = node->rpc("getblockhash", {heights.front()});
         return Change{
             .method = "getblock",
             .asked =
                 [block](const std::vector<chain::Json>& p) { return !p.empty() && p[0] == block; },
             .change =
                 [](chain::RpcTransport&, const std::vector<chain::Json>&, chain::Json b) {
                   // Every transaction as its bytes without witnesses: the ids and so the merkle
                   // root stay, while the coinbase still commits to the witnesses taken away.
                   for (auto& t : b["tx"]) {
                     const auto raw = encoding::from_hex(t["hex"].get<std::string>());
                     auto d = tx::Transaction::decode(*raw);
                     for (auto& in : d->inputs) in.witness.clear();
                     t["hex"] = encoding::to_hex(d->encode());
                   }
                   return b;
                 }};
       },
       "block whose witnesses are its own"},
      {"the first unit spent answered as another unit", 0x65,
       [&](const std::vector<std::string>& spent, const std::string& unspent,
           const std::vector<uint32_t>&) {
         const auto asked = outpoint(spent.front());
         const auto other = outpoint(unspent);
         return Change{
             .method = "gettxout",
             .asked =
                 [asked](const std::vector<chain::Json>& p) {
                   return p.size() >= 2 && p[0] == asked.first && p[1] == asked.second;
                 },
             .change =
                 [other](chain::RpcTransport& n, const std::vector<chain::Json>& p, chain::Json r) {
                   auto genuine = n.call("gettxout", {other.first, other.second, p.at(2)});
                   return genuine ? *genuine : r;
                 }};
       },
       "its reply is another output than the one asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fprintf(stderr, "%s\n", c.what);
    const testing::CoinKey key(c.tag);
    FinishedHome home = testing::make_finished_home(*node, key, proxy.node_section(), 0, c.tag,
                                                    kPass, "stale-odd-reply");
    ASSERT_NO_FATAL_FAILURE(onboard_home(*node, home, kPass));
    counted(proxy, home, {"recover"}, "recover, nothing spent elsewhere");
    std::vector<uint32_t> heights;
    const std::vector<std::string> spent =
        spend_units_elsewhere(*node, home, kSpentElsewhere, kGap, key.spk, heights);
    ASSERT_EQ(static_cast<int>(spent.size()), kSpentElsewhere);
    node->mine(3);
    const ProgramRun listed = run_home(home, kPass, {"status"});
    const auto unspent = coins_of(listed.out, {"PreEncumbrance/Unspent"});
    std::string other;
    for (const auto& [sats, op] : unspent)
      if (std::ranges::find(spent, op) == spent.end()) other = op;
    ASSERT_FALSE(other.empty()) << listed.out;

    const auto memory = home.data / chain::ScanMemory::kFileName;
    const auto read = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string memory_before = read(memory);
    proxy.reset();
    proxy.set_reply_change(c.change(spent, other, heights));
    const ProgramRun odd = run_home(home, kPass, {"recover"});
    const int changed = proxy.replies_changed();
    proxy.set_reply_change(std::nullopt);
    std::fprintf(stderr, "%-40s exit %d, %d replies changed, %4d requests (%s)\n", "odd pass",
                 odd.status, changed, proxy.total(),
                 testing::describe_counts(proxy.counts()).c_str());
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(odd.status, 2) << odd.err;
    EXPECT_NE(odd.err.find(c.said), std::string::npos) << odd.err;
    EXPECT_EQ(read(memory), memory_before) << "the spend memory changed";

    for (int i = 0; i < 3; ++i) counted(proxy, home, {"recover"}, "recover, honest pass");
    node->mine(1);
    counted(proxy, home, {"recover"}, "recover, a block later");
    const ProgramRun status = run_home(home, kPass, {"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    for (const std::string& op : spent)
      EXPECT_EQ(coin_state(status.out, op), "PreEncumbrance/Spent") << op << "\n" << status.out;
    EXPECT_EQ(coin_state(status.out, other), "PreEncumbrance/Unspent") << status.out;
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::stale_copy_test
