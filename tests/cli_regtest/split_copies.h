// Copies of one wallet on a real regtest node, each behind its own counting proxy, and what they
// hold against the chain: the helpers the split-build tests share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regtest_wallets.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::cli_regtest {

// `to` becomes a copy of `from` as a restore from one backup would make it.
void copy_wallet(const RegtestWallet& from, const RegtestWallet& to);

// What a `status` listing shows held: every coin in a state that counts, by outpoint.
struct Held {
  std::set<std::string> coins;
  uint64_t sats = 0;
  std::string text() const;
};
// Whether `held` is exactly what `chain` holds, said briefly when it is not.
::testing::AssertionResult same_coins(const Held& held, const Held& chain);
// The coins a `status` listing shows held (a deposit, unit, change or reserve that counts).
Held held_of(const std::string& status);
// The outputs of transaction `txid` as the node has it.
Held outputs_of(testing::RegtestNode& node, const std::string& txid);

// One command of a copy, counted at its proxy.
struct Ran {
  int status = 0;
  int requests = 0;
  std::string err;
  std::string counts;  // by method
};
Ran counted(testing::RpcCountProxy& proxy, const RegtestWallet& w,
            const std::vector<std::string>& command);

// The split txid a log's "split broadcast: " line names.
std::string broadcast_split(const std::string& log);

// A copy of a wallet behind its own counting proxy.
struct Copy {
  std::unique_ptr<testing::RpcCountProxy> proxy;  // first: the wallet's end-of-use check needs it
  std::unique_ptr<RegtestWallet> wallet;
};
Copy copy_behind_proxy(testing::RegtestNode& node, const std::string& name);
// A copy of `from` (see copy_wallet) behind its own proxy.
Copy copy_of(testing::RegtestNode& node, const RegtestWallet& from, const std::string& name);

// A copy of `from` made by the commands a user runs: `backup` on `from`, then `restore --from`
// that bundle into a fresh data directory behind its own proxy, with `--rescan` when given.
Copy restored_copy(testing::RegtestNode& node, const RegtestWallet& from, const std::string& name,
                   std::optional<uint32_t> rescan = std::nullopt);

// `onboard` of `deposit` by `w` with its split mined in the next block: the split's txid (empty,
// with a failure, when the command did not end well).
std::string onboard_mined(testing::RegtestNode& node, const RegtestWallet& w,
                          const std::string& deposit);

// Builds the copy's own split of `deposit` and loses it: its send never reaches the node.
// Answers the split's txid (empty when none was built).
std::string unsent_split(Copy& c, const std::string& deposit);

}  // namespace quorvane::cli_regtest
