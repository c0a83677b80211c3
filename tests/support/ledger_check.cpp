#include "support/ledger_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "encoding/hex.h"
#include "support/cli_wallet.h"
#include "support/program_run.h"
#include "support/test_env.h"
#include "support/wallet_open.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/ledger.h"
#include "wallet/swap/runner.h"

namespace quorvane::testing {

namespace {

using nlohmann::json;
using wallet::keys::KeyPurpose;

// Past the highest index the ledger issued: a coin paid to a key the counter never reached is a
// disagreement too.
constexpr uint32_t kIndexMargin = 8;
// No test issues more keys than this; a stored index above it is not scanned up to.
constexpr uint32_t kIndexCeiling = 5000;

// The states in which a coin counts as the wallet's.
bool held_state(const std::string& state) {
  return state == "Unspent" || state == "Leased" || state == "PendingConfirm" ||
         state == "SplitPending";
}

struct Listed {
  uint64_t sats = 0;
  std::string class_state;  // "<class>/<state>"
  std::string state() const { return class_state.substr(class_state.find('/') + 1); }
};

// The coin lines of a `status` listing: "  <sats> sats  <class>/<state>  <txid>:<vout>...".
std::multimap<std::string, Listed> listed_coins(const std::string& status) {
  std::multimap<std::string, Listed> out;
  std::istringstream in(status);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string sats, unit, class_state, outpoint;
    if (!(words >> sats >> unit >> class_state >> outpoint) || unit != "sats" ||
        class_state.find('/') == std::string::npos)
      continue;
    out.emplace(outpoint, Listed{std::stoull(sats), class_state});
  }
  return out;
}

uint64_t sats_of(const json& btc) {
  return static_cast<uint64_t>(std::llround(btc.get<double>() * 1e8));
}

std::string purpose_name(KeyPurpose p) {
  return std::string(wallet::keys::key_purpose_label(p).value_or("?"));
}

// "<txid>:<vout>" split in two.
std::pair<std::string, uint32_t> split_outpoint(const std::string& op) {
  const size_t colon = op.find(':');
  return {op.substr(0, colon), static_cast<uint32_t>(std::stoul(op.substr(colon + 1)))};
}

// gettxout of `op`, counting the mempool or not; null when the node holds no such unspent output.
json txout(RegtestNode& node, const std::string& op, bool mempool) {
  const auto [txid, vout] = split_outpoint(op);
  auto r = node.try_rpc("gettxout", {txid, vout, mempool});
  return r ? *r : json();
}

void check_at_end(RegtestNode& node, const WalletUse& w) {
  if (w.waived) {
    std::fprintf(stderr, "[ ledger check ] %s: skipped — %s\n", w.name.c_str(), w.waived->c_str());
    return;
  }
  // A test that already stopped on a fatal failure left its processes and files wherever it
  // stopped: that failure is the one to read.
  if (::testing::Test::HasFatalFailure()) return;
  const auto found = ledger_disagreements(node, w);
  if (found.empty()) {
    std::fprintf(stderr, "[ ledger check ] %s: agrees with the node\n", w.name.c_str());
    return;
  }
  std::string lines;
  for (const auto& l : found) lines += "  " + l + "\n";
  ADD_FAILURE() << "the ledger of wallet '" << w.name << "' (" << w.data_dir.string()
                << ") disagrees with the node at the end of its use (a wallet meant to "
                   "disagree says why with RegtestWallet::ledger_may_disagree):\n"
                << lines;
}

[[maybe_unused]] const bool kInstalled = (install_wallet_end_check(&check_at_end), true);

}  // namespace

void install_ledger_check() {
  install_wallet_end_check(&check_at_end);
}

std::vector<std::string> ledger_disagreements(RegtestNode& node, const WalletUse& w) {
  namespace fs = std::filesystem;
  // A wallet that never got its keystore (a restore that never ran) holds nothing.
  if (!fs::exists(w.data_dir / "keystore.bin")) return {};
  std::vector<std::string> out;

  // What the wallet lists, read from the node itself (whatever proxy the test put in between).
  const TempDir tmp;
  const fs::path config = tmp / "quorvane.toml";
  write_cli_config(config, w.data_dir, "regtest", node.node_section());
  const ProgramRun status = run_program(
      built_program("quorvane-cli"), {"status", "--config", config.string(), "--passphrase-stdin"},
      w.passphrase + "\n", tmp.path());
  if (status.status != 0)
    return {"`status` failed (exit " + std::to_string(status.status) + "): " + status.err};
  const std::string whole = "coins and swaps as its best chain and mempool hold them";
  if (status.out.find(whole) == std::string::npos) {
    const size_t at = status.out.find("chain:");
    return {"`status` did not read the whole chain: " +
            (at == std::string::npos ? status.out
                                     : status.out.substr(at, status.out.find('\n', at) - at))};
  }
  const auto listed = listed_coins(status.out);

  // The wallet's keys, and the key the ledger names for each coin it stores.
  auto keys = wallet::keystore::SoftwareKeyStore::open(w.data_dir, pass(w.passphrase));
  if (!keys) return {"keystore did not open: " + keys.error().display()};
  uint32_t next = 0;
  std::map<std::string, std::pair<KeyPurpose, uint32_t>> key_of;
  {
    auto ledger = wallet::ledger::Ledger::open(w.data_dir, *keys, wallet::WriteMode::DryRun);
    if (!ledger) return {"ledger did not open: " + ledger.error().display()};
    next = ledger->next_key_index();
    for (const auto& c : ledger->coins()) {
      key_of[c.outpoint().to_string()] = {c.purpose, c.key_index};
      next = std::max(next, std::min(c.key_index, kIndexCeiling) + 1);
    }
  }
  std::map<std::string, std::pair<KeyPurpose, uint32_t>> ours;  // script hex -> key
  json descriptors = json::array();
  for (uint8_t p = 0; p <= static_cast<uint8_t>(KeyPurpose::SwapDestination); ++p) {
    const auto purpose = static_cast<KeyPurpose>(p);
    for (uint32_t i = 0; i < next + kIndexMargin; ++i) {
      auto spk = wallet::runner::derived_spk(*keys, purpose, i);
      if (!spk)
        return {"key " + purpose_name(purpose) + "/" + std::to_string(i) +
                " does not derive: " + spk.error().display()};
      const std::string hex = encoding::to_hex(*spk);
      ours[hex] = {purpose, i};
      descriptors.push_back("raw(" + hex + ")");
    }
  }

  // Every output of those keys the node holds unspent: the UTXO set, then the mempool, each
  // asked once more with the mempool counted (a mempool spend takes an output out).
  std::map<std::string, std::pair<uint64_t, std::pair<KeyPurpose, uint32_t>>> unspent;
  const auto consider = [&](const std::string& op, const std::string& spk_hex) {
    const auto key = ours.find(spk_hex);
    if (key == ours.end() || unspent.contains(op)) return;
    const json now = txout(node, op, true);
    if (!now.is_null()) unspent[op] = {sats_of(now.at("value")), key->second};
  };
  auto scan = node.try_rpc("scantxoutset", {"start", descriptors});
  if (!scan) return {"scantxoutset failed: " + scan.error().display()};
  for (const auto& u : (*scan).at("unspents"))
    consider(u.at("txid").get<std::string>() + ":" + std::to_string(u.at("vout").get<uint32_t>()),
             u.at("scriptPubKey").get<std::string>());
  for (const auto& id : node.rpc("getrawmempool")) {
    auto t = node.try_rpc("getrawtransaction", {id, true});
    if (!t) continue;  // mined or evicted since the listing
    for (const auto& o : (*t).at("vout"))
      consider(id.get<std::string>() + ":" + std::to_string(o.at("n").get<uint32_t>()),
               o.at("scriptPubKey").at("hex").get<std::string>());
  }

  // Each coin listed as held is on the node, unspent in its best chain or made in its mempool.
  std::set<std::string> seen;
  for (const auto& [op, coin] : listed) {
    if (!held_state(coin.state())) continue;
    if (!seen.insert(op).second) {
      out.push_back(op + " is listed as held more than once");
      continue;
    }
    json at = txout(node, op, true);
    if (at.is_null()) at = txout(node, op, false);
    const std::string what =
        op + " (" + coin.class_state + ", " + std::to_string(coin.sats) + " sats)";
    if (at.is_null()) {
      out.push_back(what +
                    " is listed as held, but the node holds no such output unspent "
                    "(in a block of its best chain or in its mempool)");
      continue;
    }
    if (const uint64_t sats = sats_of(at.at("value")); sats != coin.sats)
      out.push_back(what + " is listed with " + std::to_string(coin.sats) +
                    " sats; the node says " + std::to_string(sats));
    if (const auto k = key_of.find(op); k != key_of.end()) {
      const auto spk = wallet::runner::derived_spk(*keys, k->second.first, k->second.second);
      const std::string paid = at.at("scriptPubKey").at("hex").get<std::string>();
      if (!spk || encoding::to_hex(*spk) != paid)
        out.push_back(what + " pays " + paid + ", not the ledger's key " +
                      purpose_name(k->second.first) + "/" + std::to_string(k->second.second));
    }
  }
  // Each output of our keys the node shows unspent is listed as held.
  for (const auto& [op, found] : unspent) {
    const auto& [sats, key] = found;
    const std::string what = op + " (" + std::to_string(sats) + " sats to our " +
                             purpose_name(key.first) + " key " + std::to_string(key.second) + ")";
    const auto range = listed.equal_range(op);
    if (range.first == range.second) {
      if (key.first == KeyPurpose::Deposit) continue;  // not registered yet: the user's to onboard
      out.push_back(what + " is unspent on the node but not listed");
      continue;
    }
    bool held = false;
    std::string shown;
    for (auto it = range.first; it != range.second; ++it) {
      held = held || held_state(it->second.state());
      shown += (shown.empty() ? "" : ", ") + it->second.class_state;
    }
    if (!held) out.push_back(what + " is unspent on the node but listed as " + shown);
  }
  if (!out.empty()) {
    out.push_back("status:");
    std::istringstream in(status.out);
    for (std::string l; std::getline(in, l);) out.push_back("| " + l);
  }
  return out;
}

}  // namespace quorvane::testing
