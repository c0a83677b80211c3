// Every real-node test checks the ledger of each wallet it used against the node, when that
// wallet's use ends (RegtestWallet and FinishedHome tell their node in their destructors, while
// the node still runs; see RegtestNode::wallet_use_ended). The wallet's `status` (which reads the
// chain as a pass does and writes nothing) is compared with what the node holds:
// - every coin it lists as held (Unspent, Leased, PendingConfirm, SplitPending) exists on the
//   node, in a block of its best chain or in its mempool, with the listed amount, paid to the key
//   the ledger names for it;
// - every output paid to one of the wallet's own keys (each purpose, each index the ledger issued
//   and a margin past it, found with the node's scantxoutset and in its mempool) that the node
//   shows unspent is listed as held, once, with its amount. Deposit-key outputs count once the
//   ledger tracks them: a deposit nobody onboarded is the user's to register.
// A mismatch fails the running test with one line per coin. A test whose wallet is meant to
// disagree with the node says why with RegtestWallet::ledger_may_disagree; its check is skipped
// with a line saying so.
#pragma once

#include <string>
#include <vector>

#include "support/regtest_node.h"

namespace quorvane::testing {

// What the node shows against the wallet's `status` and its keys: one line per disagreement,
// none when they agree. A `status` that fails or could not read the whole chain is one line.
std::vector<std::string> ledger_disagreements(RegtestNode& node, const WalletUse& wallet);

// Installs the check above as the node's end-of-use check (idempotent; it is also installed at
// program start wherever this file is linked).
void install_ledger_check();

}  // namespace quorvane::testing
