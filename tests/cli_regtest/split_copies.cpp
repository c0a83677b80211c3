/*
 * Makes copies of one regtest wallet, each behind its own counting proxy, either by copying its
 * data directory or by running backup and restore. It also compares what a copy's `status` listing
 * holds with the outputs of a transaction on the node. `Held` keeps outpoints in a sorted
 * `std::set`, so `same_coins` and `missing` can compare and subtract them directly. `unsent_split`
 * drops `sendrawtransaction` at the proxy, so a split is built but never reaches the node.
 */
#include "split_copies.h"

#include <cmath>
#include <filesystem>

#include "chain_moves.h"
#include "support/cli_wallet.h"
#include "tx/outpoint.h"

namespace quorvane::cli_regtest {

namespace fs = std::filesystem;

void copy_wallet(const RegtestWallet& from, const RegtestWallet& to) {
  fs::remove_all(to.data_dir());
  fs::copy(from.data_dir(), to.data_dir(), fs::copy_options::recursive);
  // Any entry whose name contains "lock" is removed, so the copy does not start with the source's
  // lock entries.
  for (const auto& e : fs::directory_iterator(to.data_dir()))
    if (e.path().filename().string().find("lock") != std::string::npos) fs::remove(e.path());
}

std::string Held::text() const {
  return std::to_string(coins.size()) + " coins, " + std::to_string(sats) + " sats";
}

namespace {
// "<n> coins listed that the other does not, such as <one of them>", or empty when none.
std::string missing(const Held& a, const Held& b) {
  std::vector<std::string> only;
  // Both sets iterate in sorted order, which `set_difference` requires, so `only.front()` is the
  // smallest outpoint in `a` but not in `b`.
  std::ranges::set_difference(a.coins, b.coins, std::back_inserter(only));
  if (only.empty()) return {};
  return std::to_string(only.size()) + " coin(s) listed that the other does not, such as " +
         only.front();
}
}  // namespace

::testing::AssertionResult same_coins(const Held& held, const Held& chain) {
  // The outpoints and the total must both match; equal sets with different sums still fail.
  if (held.coins == chain.coins && held.sats == chain.sats) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "held " << held.text() << ", the chain " << chain.text()
         << "; held: " << missing(held, chain) << "; on the chain: " << missing(chain, held);
}

Held held_of(const std::string& status) {
  Held h;
  std::vector<std::string> shown;
  // The four classes times the four states give 16 labels; coins listed in any other class or
  // state are not counted.
  for (const char* cls : {"Deposit", "PreEncumbrance", "OnboardingChange", "Reserve"})
    for (const char* state : {"Unspent", "PendingConfirm", "SplitPending", "Leased"})
      shown.push_back(std::string(cls) + "/" + state);
  for (const auto& [sats, op] : coins_of(status, shown)) {
    h.coins.insert(op);
    h.sats += sats;
  }
  return h;
}

Held outputs_of(testing::RegtestNode& node, const std::string& txid) {
  Held h;
  const auto t = node.rpc("getrawtransaction", {txid, true});
  for (const auto& o : t.at("vout")) {
    h.coins.insert(txid + ":" + std::to_string(o.at("n").get<uint32_t>()));
    // `value` is in whole coins as a double; rounding rather than truncating keeps 0.1 * 1e8 =
    // 9999999.99… at 10000000 sats.
    h.sats += static_cast<uint64_t>(std::llround(o.at("value").get<double>() * 1e8));
  }
  return h;
}

Ran counted(testing::RpcCountProxy& proxy, const RegtestWallet& w,
            const std::vector<std::string>& command) {
  // Resetting first makes `total()` count only this command's requests.
  proxy.reset();
  const CliResult r =
      w.run(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  return {r.status, proxy.total(), r.err, testing::describe_counts(proxy.counts())};
}

std::string broadcast_split(const std::string& log) {
  const auto named = txids_after(log, "split broadcast: ");
  // When several lines name a split, the last one is returned.
  return named.empty() ? std::string() : named.back();
}

Copy copy_behind_proxy(testing::RegtestNode& node, const std::string& name) {
  Copy c;
  c.wallet = std::make_unique<RegtestWallet>(node, name);
  c.proxy = std::make_unique<testing::RpcCountProxy>(node.rpc_url(), node.cookie_file());
  testing::write_cli_config(c.wallet->config(), c.wallet->data_dir(), "regtest",
                            c.proxy->node_section());
  return c;
}

Copy copy_of(testing::RegtestNode& node, const RegtestWallet& from, const std::string& name) {
  Copy c = copy_behind_proxy(node, name);
  // `copy_wallet` replaces the whole data directory, so the config is written again to point this
  // copy at its own proxy.
  copy_wallet(from, *c.wallet);
  testing::write_cli_config(c.wallet->config(), c.wallet->data_dir(), "regtest",
                            c.proxy->node_section());
  return c;
}

Copy restored_copy(testing::RegtestNode& node, const RegtestWallet& from, const std::string& name,
                   std::optional<uint32_t> rescan) {
  Copy c;
  c.wallet = std::make_unique<RegtestWallet>(node, name, "", false);
  c.proxy = std::make_unique<testing::RpcCountProxy>(node.rpc_url(), node.cookie_file());
  testing::write_cli_config(c.wallet->config(), c.wallet->data_dir(), "regtest",
                            c.proxy->node_section());
  const auto bundle = c.wallet->home() / "bundle.qvb";
  const CliResult made = from.run("backup", {bundle.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  std::vector<std::string> args{"--from", bundle.string()};
  // `--rescan` is added only when a value is given.
  if (rescan) args.insert(args.end(), {"--rescan", std::to_string(*rescan)});
  const CliResult restored = c.wallet->run("restore", args);
  EXPECT_EQ(restored.status, 0) << restored.err;
  return c;
}

std::string onboard_mined(testing::RegtestNode& node, const RegtestWallet& w,
                          const std::string& deposit) {
  auto s = w.start("onboard", {deposit, "--accept-phase0", "--wait-secs", "120"});
  // The block is mined only after the split has been broadcast, so it can include the split.
  s->wait_err("split broadcast: ");
  node.mine(1);
  const CliResult r = s->finish();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string split = broadcast_split(r.err);
  EXPECT_FALSE(split.empty()) << r.err;
  // If the command failed, the result is empty even when a txid was parsed from the log.
  return r.status == 0 ? split : std::string();
}

std::string unsent_split(Copy& c, const std::string& deposit) {
  // The onboard runs with its send dropped, and the drop is cleared at once so later commands
  // reach the node.
  c.proxy->set_dropped_method("sendrawtransaction");
  const CliResult r = c.wallet->run("onboard", {deposit, "--accept-phase0", "--wait-secs", "1"});
  c.proxy->set_dropped_method(std::nullopt);
  EXPECT_NE(r.status, 0) << r.err;
  const auto opened = open_wallet(*c.wallet);
  if (!opened) return {};
  // `deposit` reads as 64 hex txid characters, a separator, then the index from position 65; bad
  // hex falls back to a default Txid.
  const auto* dep = opened->engine.ledger().find(
      tx::OutPoint{tx::txid_from_hex(deposit.substr(0, 64)).value_or(tx::Txid{}),
                   static_cast<uint32_t>(std::stoul(deposit.substr(65)))});
  if (!dep || dep->attempts.empty()) {
    ADD_FAILURE() << "no split was built for " << deposit << "\n" << r.err;
    return {};
  }
  // The last attempt is the newest build.
  return tx::txid_hex(dep->attempts.back().txid);
}

}  // namespace quorvane::cli_regtest
