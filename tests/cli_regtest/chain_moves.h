// Moves a real-node test makes on the chain around a swap: where a transaction stands, a
// reorganisation from a height, and a wallet's units spent elsewhere (what a wallet restored
// elsewhere, or a hostile partner, could send at any time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "regtest_wallets.h"
#include "wallet/runtime.h"

namespace quorvane::cli_regtest {

// The height of the block that holds `txid`; 0 when it is in none.
uint32_t block_height_of(testing::RegtestNode& node, const std::string& txid);

// The raw hex of a transaction the node holds (its transaction index included).
std::string raw_of(testing::RegtestNode& node, const std::string& txid);

// In the mempool or in a block of the best chain (the transaction index still knows transactions
// of blocks that left it, with no confirmation).
bool on_node(testing::RegtestNode& node, const std::string& txid);

// Every block from `height` on leaves the best chain; the node restarts with an empty mempool, so
// no transaction of those blocks is relayed again; then a longer branch of empty blocks.
void reorganise_from(testing::RegtestNode& node, uint32_t height);

// The coin of `outpoint` in a `status` listing: "<class>/<state>" and its sats.
std::pair<std::string, uint64_t> coin_of(const std::string& status, const std::string& outpoint);

// A wallet's own process-free view of its data directory (its program must not be running).
std::unique_ptr<wallet::runtime::Wallet> open_wallet(const RegtestWallet& w);

// Each of the wallet's units spent to a fresh deposit key of its own at `fee` sats, signed, as hex
// by the unit's "<txid>:<vout>": what a wallet restored elsewhere could send at any time.
std::map<std::string, std::string> unit_double_spends(const RegtestWallet& w, uint64_t fee = 5'000);

// The unit `unit_text` of `w` spent by another transaction of `w`'s (as a wallet restored
// elsewhere could do), sent to the node: a Setup on that unit can never confirm.
void spend_unit_elsewhere(testing::RegtestNode& node, const RegtestWallet& w,
                          const std::string& unit_text);

// Two onboarded wallets that ran one swap by ticket to its end on both sides, with what the
// swap put on the chain.
struct SettledSwap {
  std::unique_ptr<RegtestWallet> maker, taker;
  std::string sid;
  std::string maker_setup, taker_setup;            // txids
  std::string maker_completion, taker_completion;  // txids
  std::string maker_unit, taker_unit;              // outpoints the Setups spend
  std::string logs;
};

// `taker_first`: the taker's deposit and units are made before the maker's, so that a
// reorganisation from the maker's deposit takes only the maker's ancestry out. `taker_deposit`:
// the taker is onboarded from one deposit of that many sats (onboard_deposit) rather than a
// coinbase, so that it holds only what that deposit splits into.
void settled_swap(testing::RegtestNode& node, SettledSwap& s, bool taker_first = false,
                  uint64_t taker_deposit = 0);

// Onboards `w` from one deposit of exactly `sats` (paid to a fresh address of the wallet from a
// coin of a key of the test's own), mining the split's block and past every unit's maturity: a
// wallet that holds what that deposit splits into and nothing else (one unit, its fee reserve and
// the change, for a deposit a little over one unit).
void onboard_deposit(testing::RegtestNode& node, const RegtestWallet& w, uint64_t sats);

// Every block from the first of the swap's Setups on leaves the chain (see reorganise_from).
void reorganise_below_setups(testing::RegtestNode& node, const SettledSwap& s);

// A side's pre-armed refund as its record keeps it, as hex; empty when it cannot be read.
std::string refund_raw_of(const RegtestWallet& w, const std::string& sid);

// A swap by ticket between two onboarded wallets whose loops were both killed as the secret
// holder's completion reached the node (a block may hold it already).
struct KilledAtCompletion {
  bool maker_holds = false;  // the maker broadcast the completion: it held the secret
  std::string sid;
  std::string completion;           // txid of the holder's completion
  std::vector<std::string> setups;  // txids of both Setups
  std::string logs;                 // both loops' logs
};

// Onboards `maker` and `taker`, runs their swap a block a second and kills both loops once the
// holder said "completion broadcast: ".
void kill_at_holders_completion(testing::RegtestNode& node, const RegtestWallet& maker,
                                const RegtestWallet& taker, KilledAtCompletion& out);

}  // namespace quorvane::cli_regtest
