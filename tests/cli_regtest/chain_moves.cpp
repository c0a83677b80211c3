/*
 * Helpers for real-node swap tests. They ask a regtest node where a transaction stands and force a
 * reorganisation. They open a wallet's data directory in-process to sign spends of its
 * pre-encumbrance units. They also drive whole swaps through the CLI and pull txids out of its
 * logs. The gtest ASSERTs here return only from the helper that fails, so a caller must check for
 * a fatal failure before relying on any output it filled in.
 */
#include "chain_moves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "encoding/hex.h"
#include "support/regtest_coins.h"
#include "support/wallet_open.h"
#include "tx/escrow.h"
#include "tx/spend.h"
#include "tx/transaction.h"
#include "wallet/storage/ledger.h"

namespace quorvane::cli_regtest {

// Verbose lookup: a transaction with no "blockhash" is only in the mempool or the transaction
// index, so it reports 0.
uint32_t block_height_of(testing::RegtestNode& node, const std::string& txid) {
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  if (!tx.contains("blockhash")) return 0;
  return node.rpc("getblockheader", {tx.at("blockhash")}).at("height").get<uint32_t>();
}

std::string raw_of(testing::RegtestNode& node, const std::string& txid) {
  return node.rpc("getrawtransaction", {txid, false}).get<std::string>();
}

bool on_node(testing::RegtestNode& node, const std::string& txid) {
  // A transaction whose block left the best chain is still found by the index but has no
  // confirmations, so value_or(0) makes it count as absent.
  return node.in_mempool(txid) || node.confirmations(txid).value_or(0) > 0;
}

// Example: tip 110, height 105 gives 6 blocks deep. The node is back at 104 after the restart, and
// mining 7 reaches 111, one past the old tip. Without -persistmempool=0 the dropped transactions
// would reload and could be mined again.
void reorganise_from(testing::RegtestNode& node, uint32_t height) {
  const uint32_t tip = node.height();
  std::cerr << "[ reorg ] " << tip - height + 1 << " blocks deep (from height " << height << ")\n";
  node.rpc("invalidateblock", {node.rpc("getblockhash", {height})});
  ASSERT_TRUE(node.restart({"-persistmempool=0"}));
  ASSERT_EQ(node.height(), height - 1);
  node.mine_empty(tip - height + 2);
}

// Wallet::open yields a variant. A failure is recorded as a non-fatal EXPECT and gives nullptr, so
// callers return early.
std::unique_ptr<wallet::runtime::Wallet> open_wallet(const RegtestWallet& w) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(w.data_dir()), testing::pass(kPassphrase));
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return nullptr;
  return std::move(std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened));
}

std::map<std::string, std::string> unit_double_spends(const RegtestWallet& w, uint64_t fee) {
  std::map<std::string, std::string> out;
  const auto wallet = open_wallet(w);
  if (!wallet) return out;
  // The pre-encumbrance coins are copied out first; each is then spent on its own key path.
  std::vector<wallet::ledger::CoinRecord> units;
  for (const auto& c : wallet->engine.ledger().coins())
    if (c.coin_class == wallet::ledger::CoinClass::PreEncumbrance) units.push_back(c);
  for (const auto& coin : units) {
    const auto key = wallet->engine.keys().derive_xonly(coin.purpose, coin.key_index).value();
    const auto dest = wallet->engine.issue_deposit_address().value();
    // One output worth the unit less the fee, e.g. 100000 - 5000 = 95000 sats. The subtraction is
    // unsigned, so the fee must not exceed the unit's value.
    const tx::TxOut to{coin.value_sats - fee, dest.second};
    auto spend = tx::unsigned_onboarding_split(coin.outpoint(), coin.value_sats, key,
                                               std::span(&to, 1), fee)
                     .value();
    // The signature covers the sighash the unsigned split returned. Any `.value()` on a failed
    // step throws rather than skipping the unit.
    const auto sig =
        wallet->engine.keys().sign_key_path(coin.purpose, coin.key_index, spend.sighash).value();
    out[coin.outpoint().to_string()] =
        encoding::to_hex(tx::finalize_key_spend(std::move(spend.tx), sig).value());
  }
  return out;
}

void spend_unit_elsewhere(testing::RegtestNode& node, const RegtestWallet& w,
                          const std::string& unit_text) {
  // Builds spends for every unit at the default fee and broadcasts only the one keyed by
  // `unit_text`. An unknown unit is a fatal failure.
  const auto spends = unit_double_spends(w);
  const auto it = spends.find(unit_text);
  ASSERT_NE(it, spends.end()) << unit_text;
  node.rpc("sendrawtransaction", {it->second});
}

void onboard_deposit(testing::RegtestNode& node, const RegtestWallet& w, uint64_t sats) {
  const testing::CoinKey key(0x5D);
  constexpr uint64_t kFee = 2'000;
  // One coin of `sats` plus the fee, so output 0 of `pay` carries exactly `sats` and the
  // difference pays the miner.
  const tx::Txid fan = testing::fan_out(node, key, 1, sats + kFee);
  const std::string address = w.address();
  const auto spk = encoding::from_hex(
      node.rpc("validateaddress", {address}).at("scriptPubKey").get<std::string>());
  ASSERT_TRUE(spk.has_value()) << address;
  const tx::Transaction pay = testing::spend_to({fan, 0}, sats, *spk);
  const std::string txid = testing::send_raw(node, key.sign(pay, {sats + kFee, key.spk}));
  // The deposit must confirm before `onboard` is pointed at "<txid>:0".
  node.mine(1);
  auto s = w.start("onboard", {txid + ":0", "--accept-phase0", "--wait-secs", "120"});
  // The split must be broadcast before the next block is mined, so that block confirms it.
  s->wait_err("split broadcast: ");
  node.mine(1);
  const CliResult r = s->finish();
  ASSERT_EQ(r.status, 0) << r.err;
  // Past every unit's maturity height (up to 72 hours of blocks after the split).
  node.mine(440);
}

void settled_swap(testing::RegtestNode& node, SettledSwap& s, bool taker_first,
                  uint64_t taker_deposit) {
  s.maker = std::make_unique<RegtestWallet>(node, "maker");
  s.taker = std::make_unique<RegtestWallet>(node, "taker");
  const auto onboard_taker = [&] {
    if (taker_deposit == 0)
      s.taker->fund_and_onboard(node);
    else
      onboard_deposit(node, *s.taker, taker_deposit);
  };
  // With `taker_first` the taker's coins land in earlier blocks than the maker's; otherwise the
  // order is reversed.
  if (taker_first) onboard_taker();
  s.maker->fund_and_onboard(node);
  if (!taker_first) onboard_taker();
  // The onboarding helpers' assertions only leave those helpers, so a failure is checked here
  // before the swap starts.
  if (::testing::Test::HasFatalFailure()) return;
  TicketSwap t = start_ticket_swap(*s.maker, *s.taker);
  SwapMiner miner(node, 1);
  ASSERT_TRUE(
      miner.run({t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(k.status, 0) << k.err;
  s.logs = "maker:\n" + m.err + "taker:\n" + k.err;
  s.sid = session_of(m.err);
  // The session id is taken as 64 hex characters.
  ASSERT_EQ(s.sid.size(), 64u);
  const auto setups_m = txids_after(m.err, "setup broadcast: ");
  const auto setups_k = txids_after(k.err, "setup broadcast: ");
  ASSERT_EQ(setups_m.size(), 1u) << s.logs;
  ASSERT_EQ(setups_k.size(), 1u) << s.logs;
  s.maker_setup = setups_m[0];
  s.taker_setup = setups_k[0];
  // Each side's completion takes the other's escrow.
  s.maker_completion = completion_of(node, "maker", m.err, s.taker_setup);
  s.taker_completion = completion_of(node, "taker", k.err, s.maker_setup);
  ASSERT_EQ(s.maker_completion.size(), 64u) << s.logs;
  ASSERT_EQ(s.taker_completion.size(), 64u) << s.logs;
  // Each Setup's first input is the unit it spends.
  s.maker_unit = first_input(node, s.maker_setup);
  s.taker_unit = first_input(node, s.taker_setup);
}

// Each listing line is read as "<sats> sats <class/state> <outpoint>". For example, "100000 sats
// X/Y a:0" with outpoint "a:0" gives {"X/Y", 100000}. No match gives {"", 0}.
std::pair<std::string, uint64_t> coin_of(const std::string& status, const std::string& outpoint) {
  std::istringstream in(status);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string sats, unit, class_state, op;
    if (words >> sats >> unit >> class_state >> op && unit == "sats" && op == outpoint)
      return {class_state, std::stoull(sats)};
  }
  return {};
}

void reorganise_below_setups(testing::RegtestNode& node, const SettledSwap& s) {
  // Both Setups must be confirmed: an unconfirmed one gives height 0, which the min would pick.
  reorganise_from(
      node, std::min(block_height_of(node, s.maker_setup), block_height_of(node, s.taker_setup)));
}

std::string refund_raw_of(const RegtestWallet& w, const std::string& sid) {
  const auto wallet = open_wallet(w);
  if (!wallet) return {};
  wallet::store::SwapId id{};
  const auto bytes = encoding::from_hex(sid);
  // A session id that is not exactly 32 bytes of hex yields an empty result rather than a partial
  // key.
  if (!bytes || bytes->size() != 32) return {};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  const auto rec = wallet->engine.store().get(id);
  // An empty string covers a failed lookup, a missing record and a record without a refund.
  if (!rec || !*rec || !(*rec)->refund) return {};
  return encoding::to_hex((*rec)->refund->signed_tx());
}

void kill_at_holders_completion(testing::RegtestNode& node, const RegtestWallet& maker,
                                const RegtestWallet& taker, KilledAtCompletion& out) {
  maker.fund_and_onboard(node);
  taker.fund_and_onboard(node);
  TicketSwap s = start_ticket_swap(maker, taker);
  SwapMiner miner(node, 1);
  const auto broadcast = [](CliSession& w) {
    return w.err().find("completion broadcast: ") != std::string::npos;
  };
  // The holder's completion is the first transaction to spend an escrow; a send the node took
  // without answering in time leaves no line in its log.
  const auto spent = [&] {
    return miner.escrows_in() && std::ranges::any_of(miner.setups(), [&](const auto& setup) {
             return !escrow_spender(node, setup).empty();
           });
  };
  // Mining stops at the first sign of the completion, whichever side or source shows it.
  ASSERT_TRUE(miner.run({s.maker.get(), s.taker.get()},
                        [&] { return broadcast(*s.maker) || broadcast(*s.taker) || spent(); }))
      << s.maker->err() << s.taker->err();
  // Both loops are killed at once so neither reacts to the completion.
  s.maker->kill();
  s.taker->kill();
  out.logs = "[maker swap]\n" + s.maker->err() + "[taker swap]\n" + s.taker->err();
  out.sid = session_of(s.maker->err());
  ASSERT_EQ(out.sid.size(), 64u) << out.logs;
  // The learner alone keeps a possession file (its claim may be out as well).
  out.maker_holds = !std::filesystem::exists(maker.data_dir() / (out.sid + ".possession"));
  ASSERT_NE(out.maker_holds, !std::filesystem::exists(taker.data_dir() / (out.sid + ".possession")))
      << out.logs;
  out.setups = miner.setups();
  ASSERT_EQ(out.setups.size(), 2u) << out.logs;
  // The holder's completion spends the learner's escrow, so the learner's Setup identifies it.
  const auto learners_setups =
      txids_after((out.maker_holds ? s.taker : s.maker)->err(), "setup broadcast: ");
  ASSERT_FALSE(learners_setups.empty()) << out.logs;
  out.completion = completion_of(node, out.maker_holds ? "maker" : "taker",
                                 (out.maker_holds ? s.maker : s.taker)->err(), learners_setups[0]);
  ASSERT_EQ(out.completion.size(), 64u) << out.logs;
}

}  // namespace quorvane::cli_regtest
