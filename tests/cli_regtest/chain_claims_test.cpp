// Claims about the chain that the node's own answers do not prove, told by a proxy between a
// wallet and a real regtest node that rewrites chosen replies and passes the rest through: a
// spender of our deposit that a block at a height far above the tip holds (its header bare, or
// whole), a mempool spender whose bytes are another transaction's, the best block's header at a
// height the chain has not reached. Each lie is told during one command: the command exits 2, no
// coin moves, nothing is kept (ledger, records and the spend lookups' memory as they were), and the
// honest commands after it work (no refusal for a node that "has not caught up" with a height no
// block showed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chain/json_read.h"
#include "chain/scan_memory.h"
#include "chain_moves.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "support/cli_wallet.h"
#include "support/regtest_coins.h"
#include "support/rpc_count_proxy.h"
#include "support/scripted_rpc.h"
#include "tx/block.h"
#include "wallet/swap/runner.h"

namespace quorvane::cli_regtest::chain_claims_test {
namespace {

namespace fs = std::filesystem;
using chain::Json;
using Change = testing::RpcCountProxy::ReplyChange;

std::pair<std::string, uint32_t> split_outpoint(const std::string& op) {
  return {op.substr(0, 64), static_cast<uint32_t>(std::stoul(op.substr(65)))};
}

bool asks_about(const std::vector<Json>& p, const std::pair<std::string, uint32_t>& op) {
  return p.size() >= 2 && p[0] == op.first && p[1] == op.second;
}

// Whether `p` asks for the verbose form (1 or true) of a transaction.
bool verbose_asked(const std::vector<Json>& p) {
  return p.size() >= 2 && ((p[1].is_boolean() && p[1].get<bool>()) ||
                           (p[1].is_number_integer() && p[1].get<int64_t>() > 0));
}

// A transaction spending `op` into one output of `sats` to `spk` (never signed: no node would
// take it, but a lying reply may name it).
tx::Transaction made_up_spend(const std::pair<std::string, uint32_t>& op, uint64_t sats,
                              const tx::Bytes& spk) {
  tx::Transaction t = testing::spend_to({*tx::txid_from_hex(op.first), op.second}, sats, spk);
  t.inputs[0].witness = {std::vector<uint8_t>(64, 0x11)};
  return t;
}

// The verbose form of `t` as the node writes it, naming the block `block` (when not empty).
Json verbose_tx(const tx::Transaction& t, const std::string& hex_bytes, const std::string& block) {
  Json vin = Json::array();
  for (const auto& in : t.inputs)
    vin.push_back({{"txid", tx::txid_hex(in.prevout.txid)}, {"vout", in.prevout.vout}});
  Json vout = Json::array();
  for (size_t i = 0; i < t.outputs.size(); ++i)
    vout.push_back({{"value", static_cast<double>(t.outputs[i].value) / 1e8}, {"n", i}});
  Json j = {{"txid", tx::txid_hex(t.txid())},
            {"hash", tx::txid_hex(t.wtxid())},
            {"hex", hex_bytes},
            {"vin", vin},
            {"vout", vout}};
  if (!block.empty()) j["blockhash"] = block;
  return j;
}

// A block holding `t` at `height` on the node's block `parent` (its tip when empty), whole and
// self-consistent (its header's fields hash to its hash, its transactions give the header's merkle
// root, its coinbase commits to their witnesses), with `confirmations` as a node counts them.
Json made_up_block(testing::RegtestNode& node, const tx::Transaction& t, uint32_t height,
                   std::string parent = "", int confirmations = 1) {
  if (parent.empty()) parent = node.rpc("getbestblockhash").get<std::string>();
  Json sketch = {
      {"hash", std::string(64, '0')},
      {"height", height},
      {"previousblockhash", parent},
      {"confirmations", confirmations},
      {"tx", Json::array({Json::object(), Json{{"hex", encoding::to_hex(t.encode())}}})}};
  Json b = testing::seal_block(sketch);
  for (auto& e : b["tx"]) {
    const auto raw = encoding::from_hex(e["hex"].get<std::string>());
    const auto d = tx::Transaction::decode(*raw);
    e["txid"] = tx::txid_hex(d->txid());
  }
  b["nTx"] = b["tx"].size();
  return b;
}

// The header members of a verbose block reply.
Json header_of(const Json& block) {
  Json h = block;
  h.erase("tx");
  return h;
}

// `block` as "getblock" answers at the verbosity `p` asks (1: transaction ids; 2: objects).
Json at_verbosity(Json block, const std::vector<Json>& p) {
  const int64_t v = p.size() >= 2 && p[1].is_number_integer() ? p[1].get<int64_t>() : 1;
  if (v == 1) {
    Json ids = Json::array();
    for (const auto& e : block["tx"]) ids.push_back(e["txid"]);
    block["tx"] = ids;
  }
  return block;
}

// The lies that a spender X of `op` is in the node's mempool (named by
// "gettxspendingprevout", its bytes its own) and then in the block `block`, which is not the
// node's, whose header the node gives `header`.
std::vector<Change> spender_in_a_made_up_block(const std::pair<std::string, uint32_t>& op,
                                               const tx::Transaction& x, const Json& block,
                                               const Json& header) {
  const std::string id = tx::txid_hex(x.txid());
  const std::string raw = encoding::to_hex(x.encode());
  const std::string hash = block["hash"].get<std::string>();
  constexpr int kAlways = 1'000'000;
  return {
      Change{.method = "gettxout",
             .asked = [op](const std::vector<Json>& p) { return asks_about(p, op) && p.size() > 2 &&
                                                                p[2] == true; },
             .change = [](chain::RpcTransport&, const std::vector<Json>&, Json) { return Json(); },
             .times = kAlways},
      Change{.method = "gettxspendingprevout",
             .change =
                 [op, id](chain::RpcTransport&, const std::vector<Json>& p, Json r) {
                   if (p.empty() || !p[0].is_array() || !r.is_array()) return r;
                   for (size_t i = 0; i < p[0].size() && i < r.size(); ++i)
                     if (p[0][i].value("txid", "") == op.first &&
                         p[0][i].value("vout", 0u) == op.second)
                       r[i]["spendingtxid"] = id;
                   return r;
                 },
             .times = kAlways},
      Change{.method = "getrawtransaction",
             .asked = [id](const std::vector<Json>& p) { return !p.empty() && p[0] == id; },
             .change =
                 [x, raw, hash](chain::RpcTransport&, const std::vector<Json>& p, Json) {
                   return verbose_asked(p) ? verbose_tx(x, raw, hash) : Json(raw);
                 },
             .times = kAlways,
             .over_errors = true},
      Change{.method = "getblockheader",
             .asked = [hash](const std::vector<Json>& p) { return !p.empty() && p[0] == hash; },
             .change = [header](chain::RpcTransport&, const std::vector<Json>&,
                                Json) { return header; },
             .times = kAlways,
             .over_errors = true},
      Change{.method = "getblock",
             .asked = [hash](const std::vector<Json>& p) { return !p.empty() && p[0] == hash; },
             .change = [block](chain::RpcTransport&, const std::vector<Json>& p,
                               Json) { return at_verbosity(block, p); },
             .times = kAlways,
             .over_errors = true},
  };
}

// A deposit registered with its split built but never sent (the wallet's sends were lost), as
// "<txid>:<vout>".
std::string registered_unsent(testing::RegtestNode& node, const RegtestWallet& w,
                              testing::RpcCountProxy& proxy) {
  const std::string deposit = w.fund(node);
  proxy.set_dropped_method("sendrawtransaction");
  (void)w.run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
  proxy.set_dropped_method(std::nullopt);
  return deposit;
}

// Sends a deposit's split with an honest `onboard` (registering the deposit first when it is not
// yet), mines it, and lets `recover` finish the onboarding: the deposit is spent by its split.
void onboard_honestly(testing::RegtestNode& node, const RegtestWallet& w,
                      const std::string& deposit) {
  const CliResult sent = w.run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
  node.mine(1);
  const CliResult r = w.run("recover");
  EXPECT_EQ(r.status, 0) << sent.err << r.err;
  EXPECT_EQ(coin_state(w.run("status").out, deposit), "Deposit/Spent") << sent.err << r.err;
}

// The first "<class>/<state>" coin of a `status` listing.
std::string first_coin(const RegtestWallet& w, const std::string& class_state) {
  const auto coins = coins_of(w.run("status").out, {class_state});
  return coins.empty() ? std::string() : coins.front().second;
}

struct Lie {
  const char* what;
  std::vector<std::string> command;
  // Prepares the wallet and the node; answers the lies (and sets any error fault on `proxy`).
  std::function<std::vector<Change>(testing::RegtestNode&, const RegtestWallet&,
                                    testing::RpcCountProxy&, std::string& subject)>
      told;
  // Finishes what the wallet left waiting, honestly.
  std::function<void(testing::RegtestNode&, const RegtestWallet&, const std::string& subject)>
      then;
};

TEST(RegtestChainClaims, ALieAboutTheChainMovesNothingKeepsNothingAndTheNextPassWorks) {
  QV_REGTEST_NODE_OR_SKIP(node);
  constexpr uint32_t kFar = 4'000'000'000u;
  // A spend of our deposit to one of our own unit keys, worth far more than the deposit.
  const auto our_spend = [](const RegtestWallet& w, const std::string& deposit) {
    const auto opened = open_wallet(w);
    const auto spk = wallet::runner::derived_spk(opened->engine.keys(),
                                                 wallet::keys::KeyPurpose::PreEncumbrance,
                                                 opened->engine.ledger().next_key_index() + 1);
    return made_up_spend(split_outpoint(deposit), 64'600'000'000ull, *spk);
  };
  const Lie lies[] = {
      {"watch --once: the deposit's mempool spender in a block at height 4,000,000,000 (a bare "
       "header)",
       {"watch", "--once"},
       [&](testing::RegtestNode& n, const RegtestWallet& w, testing::RpcCountProxy& proxy,
           std::string& deposit) {
         deposit = registered_unsent(n, w, proxy);
         const tx::Transaction x = our_spend(w, deposit);
         const Json block = made_up_block(n, x, kFar);
         const Json bare = {{"hash", block["hash"]}, {"height", kFar}, {"confirmations", 1}};
         return spender_in_a_made_up_block(split_outpoint(deposit), x, block, bare);
       },
       [](testing::RegtestNode& n, const RegtestWallet& w, const std::string& deposit) {
         onboard_honestly(n, w, deposit);
       }},
      {"recover: a reserve's mempool spender in a block 100,000 above the tip (a whole header)",
       {"recover"},
       [&](testing::RegtestNode& n, const RegtestWallet& w, testing::RpcCountProxy&,
           std::string& reserve) {
         w.fund_and_onboard(n);
         (void)w.run("recover");  // reads the chain up to the tip once
         reserve = first_coin(w, "Reserve/Unspent");
         const auto r = split_outpoint(reserve);
         const tx::Transaction x = made_up_spend(r, 1'000, testing::CoinKey(0x92).spk);
         const Json block = made_up_block(n, x, n.height() + 100'000);
         return spender_in_a_made_up_block(r, x, block, header_of(block));
       },
       nullptr},
      {"recover: a reserve's mempool spender read from a node without gettxspendingprevout, its "
       "listed id over another transaction's bytes",
       {"recover"},
       [&](testing::RegtestNode& n, const RegtestWallet& w, testing::RpcCountProxy& proxy,
           std::string& reserve) {
         w.fund_and_onboard(n);
         (void)w.run("recover");  // reads the chain up to the tip once
         reserve = first_coin(w, "Reserve/Unspent");
         const auto r = split_outpoint(reserve);
         const tx::Transaction x = made_up_spend(r, 1'000, testing::CoinKey(0x91).spk);
         const std::string id = tx::txid_hex(x.txid());
         // Bytes of another transaction: the split that made the reserve.
         const std::string other = raw_of(n, r.first);
         proxy.set_error_fault(testing::RpcCountProxy::ErrorFault{
             .method = "gettxspendingprevout", .code = -32601, .message = "Method not found"});
         constexpr int kAlways = 1'000'000;
         return std::vector<Change>{
             Change{.method = "gettxout",
                    .asked = [r](const std::vector<Json>& p) {
                      return asks_about(p, r) && p.size() > 2 && p[2] == true;
                    },
                    .change = [](chain::RpcTransport&, const std::vector<Json>&,
                                 Json) { return Json(); },
                    .times = kAlways},
             Change{.method = "getrawmempool",
                    .change =
                        [id](chain::RpcTransport&, const std::vector<Json>&, Json r) {
                          if (!r.is_array()) r = Json::array();
                          r.push_back(id);
                          return r;
                        },
                    .times = kAlways},
             Change{.method = "getrawtransaction",
                    .asked = [id](const std::vector<Json>& p) { return !p.empty() && p[0] == id; },
                    .change =
                        [x, other](chain::RpcTransport&, const std::vector<Json>& p, Json) {
                          return verbose_asked(p) ? verbose_tx(x, other, "") : Json(other);
                        },
                    .times = kAlways,
                    .over_errors = true},
         };
       },
       nullptr},
      {"onboard: the best block's header (its fields its own) at a height 100,000 above the tip",
       {"onboard", "--accept-phase0", "--wait-secs", "1"},
       [&](testing::RegtestNode& n, const RegtestWallet& w, testing::RpcCountProxy&,
           std::string& deposit) {
         deposit = w.fund(n);
         return std::vector<Change>{Change{
             .method = "getblockheader",
             .change =
                 [](chain::RpcTransport&, const std::vector<Json>&, Json h) {
                   if (h.is_object() && h.contains("height"))
                     h["height"] = h["height"].get<uint32_t>() + 100'000;
                   return h;
                 },
             .times = 1'000'000}};
       },
       [](testing::RegtestNode& n, const RegtestWallet& w, const std::string& deposit) {
         onboard_honestly(n, w, deposit);
       }},
  };
  int tag = 0;
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    std::fprintf(stderr, "%s\n", lie.what);
    testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
    RegtestWallet w(*node, "claims-" + std::to_string(tag++));
    testing::write_cli_config(w.config(), w.data_dir(), "regtest", proxy.node_section());
    std::string subject;
    const std::vector<Change> changes = lie.told(*node, w, proxy, subject);
    std::vector<std::string> command = lie.command;
    if (command.front() == "onboard") command.insert(command.begin() + 1, subject);

    const auto memory = w.data_dir() / chain::ScanMemory::kFileName;
    const std::string memory_before = file_bytes(memory);
    const auto files_before = ledger_and_records(w.data_dir());
    const std::string held_before = held(w.run("status").out);
    proxy.reset();
    proxy.set_reply_changes(changes);
    const CliResult told =
        w.run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    const int changed = proxy.replies_changed();
    const int requests = proxy.total();
    proxy.set_reply_changes({});
    proxy.set_error_fault(std::nullopt);
    show("the lie told", told.err);
    std::fprintf(stderr, "  lying pass: exit %d, %d replies changed, %d requests (%s)\n",
                 told.status, changed, requests, testing::describe_counts(proxy.counts()).c_str());
    EXPECT_GE(changed, 1);
    EXPECT_EQ(told.status, 2) << told.err;
    EXPECT_EQ(told.err.find("counts again"), std::string::npos) << told.err;
    EXPECT_EQ(told.err.find("no longer counts"), std::string::npos) << told.err;
    EXPECT_EQ(changed_files(files_before, ledger_and_records(w.data_dir())),
              std::vector<std::string>{})
        << told.err;
    EXPECT_EQ(file_bytes(memory), memory_before) << "the spend memory changed\n" << told.err;

    // Honest again: the same command and `status` work, and nothing moved.
    proxy.reset();
    const CliResult honest = command.front() == "onboard"
                                 ? CliResult{0, "", ""}
                                 : w.run(command.front(), std::vector<std::string>(
                                                              command.begin() + 1, command.end()));
    const int honest_requests = proxy.total();
    const CliResult status = w.run("status");
    std::fprintf(stderr, "  honest pass: exit %d, %d requests; status exit %d\n", honest.status,
                 honest_requests, status.status);
    EXPECT_EQ(honest.status, 0) << honest.err;
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.find("has not caught up"), std::string::npos) << status.out;
    EXPECT_EQ(held(status.out), held_before) << status.out;
    if (lie.then) lie.then(*node, w, subject);
  }
}

// The txid of the newest build of `deposit` the wallet keeps.
std::string newest_split(const RegtestWallet& w, const std::string& deposit) {
  const auto opened = open_wallet(w);
  if (!opened) return {};
  const auto op = split_outpoint(deposit);
  const auto* dep =
      opened->engine.ledger().find(tx::OutPoint{*tx::txid_from_hex(op.first), op.second});
  if (!dep || dep->attempts.empty()) return {};
  return tx::txid_hex(dep->attempts.back().txid);
}

// One self-consistent lie: during one `watch --once` the node names a made-up spend X of the
// deposit as its spender, in a block at the tip's parent's height whose header's fields hash to
// its hash and whose transactions give its merkle root, while "getblockhash" of that height still
// names the node's own block. The wallet's split SA waits in the mempool, or never reached it. The
// lying pass exits 2 and moves nothing; the honest commands after it hold SA's outputs once SA is
// mined, and `onboard` sends SA, never X. Before, the lying pass exited 0, dropped SA's 66 outputs
// and marked the deposit spent by X: once SA was mined the wallet held none of its outputs, and
// with SA out of the mempool `onboard` sent X, the liar's bytes, as if it were the wallet's build.
TEST(RegtestChainClaims, ABlockTheBestChainDoesNotHoldAtItsHeightMovesNothing) {
  QV_REGTEST_NODE_OR_SKIP(node);
  for (const bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "SA in the mempool" : "SA out of the mempool");
    std::fprintf(stderr, "%s\n", pooled ? "SA in the mempool" : "SA out of the mempool");
    testing::RpcCountProxy proxy(node->rpc_url(), node->cookie_file());
    RegtestWallet w(*node, pooled ? "lie-pooled" : "lie-lost");
    testing::write_cli_config(w.config(), w.data_dir(), "regtest", proxy.node_section());
    const std::string deposit = w.fund(*node);
    if (!pooled) proxy.set_dropped_method("sendrawtransaction");
    const CliResult onboarded = w.run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
    proxy.set_dropped_method(std::nullopt);
    const std::string sa = newest_split(w, deposit);
    ASSERT_FALSE(sa.empty()) << onboarded.err;
    ASSERT_EQ(node->in_mempool(sa), pooled) << onboarded.err;

    const uint32_t tip = node->height();
    const tx::Transaction x =
        made_up_spend(split_outpoint(deposit), 1'000'000, testing::CoinKey(0x93).spk);
    const Json block = made_up_block(*node, x, tip - 1,
                                     node->rpc("getblockhash", {tip - 2}).get<std::string>(), 2);
    ASSERT_NE(block["hash"], node->rpc("getblockhash", {tip - 1}));

    const auto files_before = ledger_and_records(w.data_dir());
    proxy.reset();
    proxy.set_reply_changes(
        spender_in_a_made_up_block(split_outpoint(deposit), x, block, header_of(block)));
    const CliResult told = w.run("watch", {"--once"});
    const int changed = proxy.replies_changed();
    const int requests = proxy.total();
    proxy.set_reply_changes({});
    show("the lie told", told.err);
    const std::vector<std::string> files =
        changed_files(files_before, ledger_and_records(w.data_dir()));
    const std::string status = w.run("status").out;
    std::fprintf(stderr,
                 "  lying watch --once: exit %d, %d replies changed, %d requests; files changed: "
                 "%zu; deposit %s; %zu coins PendingConfirm\n",
                 told.status, changed, requests, files.size(), coin_state(status, deposit).c_str(),
                 coins_of(status, {"PreEncumbrance/PendingConfirm", "Reserve/PendingConfirm",
                                   "OnboardingChange/PendingConfirm"})
                     .size());
    EXPECT_GE(changed, 1);
    EXPECT_EQ(told.status, 2) << told.err;
    EXPECT_EQ(files, std::vector<std::string>{}) << told.err;

    // Honest again. SA waiting in the mempool is mined; SA lost is sent by `onboard`.
    if (pooled) {
      node->mine(1);
    } else {
      const CliResult honest = w.run("recover");
      show("honest recover", honest.err);
      const CliResult again = w.run("onboard", {deposit, "--wait-secs", "1"});
      show("onboard again", again.err);
      // What `onboard` sent: SA reaches the mempool, or the node refuses the bytes it was sent,
      // naming them.
      const std::string x_id = tx::txid_hex(x.txid());
      const bool sent_x = again.err.find(x_id) != std::string::npos;
      const bool sent_sa = node->in_mempool(sa);
      std::fprintf(stderr, "  honest recover: exit %d; onboard: exit %d, sent %s\n", honest.status,
                   again.status,
                   sent_x    ? "X (the liar's bytes; the node refused them)"
                   : sent_sa ? "SA"
                             : "nothing that reached the mempool");
      EXPECT_FALSE(sent_x) << again.err;
      EXPECT_TRUE(sent_sa) << again.err;
      node->mine(1);
    }
    ASSERT_GT(node->confirmations(sa).value_or(0), 0u);
    const CliResult after = w.run("recover");
    show("recover after SA was mined", after.err);
    const std::string held_after = w.run("status").out;
    const auto outputs = node->rpc("getrawtransaction", {sa, true}).at("vout").size();
    const auto held_sa = std::ranges::count_if(
        coins_of(held_after,
                 {"PreEncumbrance/Unspent", "Reserve/Unspent", "OnboardingChange/Unspent"}),
        [&](const auto& c) { return c.second.substr(0, 64) == sa; });
    std::fprintf(stderr, "  recover once SA is mined: exit %d; holds %td of SA's %zu outputs\n",
                 after.status, held_sa, outputs);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(static_cast<size_t>(held_sa), outputs) << held_after;
  }
}

}  // namespace
}  // namespace quorvane::cli_regtest::chain_claims_test
