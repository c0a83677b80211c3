// Wallets of the built quorvane-cli on a real regtest node: each in its own home directory with
// its own quorvane.toml and data directory, opened with a one-round test keystore and
// --passphrase-stdin, exactly as two users on one machine would run them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../cli_wallet/cli_session.h"
#include "support/finished_swaps.h"
#include "support/program_run.h"
#include "support/regtest_node.h"
#include "support/test_env.h"

namespace quorvane::cli_regtest {

using cli_wallet_test::CliResult;
using cli_wallet_test::CliSession;

inline constexpr const char* kPassphrase = "regtest pass";

class RegtestWallet {
 public:
  // `established`: a wallet with its keystore and ledger; otherwise only the configuration, for
  // a `restore` to fill the data directory.
  RegtestWallet(testing::RegtestNode& node, const std::string& name,
                const std::string& extra_config = "", bool established = true);
  // The end of its use: its ledger is checked against the node (support/ledger_check.h) while the
  // node still runs, unless the test said why it may disagree.
  ~RegtestWallet();
  RegtestWallet(const RegtestWallet&) = delete;
  RegtestWallet& operator=(const RegtestWallet&) = delete;

  // The way out of that check, for a wallet meant to disagree with the node at the end (its data
  // directory deleted on purpose, say): `why` is printed in place of the check. Use sparingly.
  void ledger_may_disagree(const std::string& why) { waived_ = why; }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& config() const { return config_; }

  // `command` with the configuration and --passphrase-stdin, then `args`.
  std::vector<std::string> argv(const std::string& command,
                                const std::vector<std::string>& args = {}) const;
  // Runs the command to its end with the passphrase on standard input.
  CliResult run(const std::string& command, const std::vector<std::string>& args = {}) const;
  // Starts the command and hands it the passphrase; the caller reads its output.
  std::unique_ptr<CliSession> start(const std::string& command,
                                    const std::vector<std::string>& args = {}) const;

  // A fresh deposit address of this wallet.
  std::string address() const;
  // Mines a coinbase to a fresh address and matures it; answers "<txid>:0".
  std::string fund(testing::RegtestNode& node) const;
  // Funds, onboards (mining the split's block) and mines past every unit's maturity height.
  void fund_and_onboard(testing::RegtestNode& node) const;

 private:
  testing::RegtestNode& node_;
  std::string name_;
  testing::TempDir tmp_;
  std::filesystem::path home_, data_dir_, config_;
  std::optional<std::string> waived_;
};

// `args` (a command, then its own arguments) on a finished home's wallet, sealed under `pass`.
testing::ProgramRun run_home(const testing::FinishedHome& h, std::string_view pass,
                             const std::vector<std::string>& args);
// Funds a finished home's wallet with a coinbase, onboards it (the split confirmed) and mines past
// every unit's maturity height.
void onboard_home(testing::RegtestNode& node, const testing::FinishedHome& h,
                  std::string_view pass);

// Every file under `dir` by relative name with its bytes, the lock files aside (a run that opens
// the wallet takes them).
std::map<std::string, std::string> wallet_files(const std::filesystem::path& dir);
// `wallet_files` without the spend lookups' memory, which a test looks at by itself.
std::map<std::string, std::string> ledger_and_records(const std::filesystem::path& dir);
// The bytes of one file (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& p);
// The names whose presence or bytes differ between two listings.
std::vector<std::string> changed_files(const std::map<std::string, std::string>& a,
                                       const std::map<std::string, std::string>& b);

// Swap flags that keep real-node runs short: a one-second tick and the shortest claim hold.
inline const std::vector<std::string> kFast = {"--poll-secs", "1", "--claim-posture", "fast"};

inline std::vector<std::string> with(std::vector<std::string> a,
                                     const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A ticket swap between two wallets: the maker listens on a fresh loopback port, the taker dials
// the ticket the maker printed. Both run with `extra` (default: kFast).
struct TicketSwap {
  std::unique_ptr<CliSession> maker, taker;
};
TicketSwap start_ticket_swap(const RegtestWallet& maker, const RegtestWallet& taker,
                             const std::vector<std::string>& extra = kFast);

// Whether the session's program has ended (both of its output streams closed).
inline bool ended(CliSession& s) {
  return !s.pump(0);
}

// The swap session id a log's "negotiated swap session <64 hex>" line names; empty without one.
std::string session_of(const std::string& log);

// Pumps `s` until the record of the swap its log names is in `w`'s data directory, for at most
// `limit`; whether it is. The record is written just after the "setup broadcast: " line, so a
// program stopped on that line alone may hold only the swap's sidecar.
bool record_written(CliSession& s, const RegtestWallet& w,
                    std::chrono::seconds limit = std::chrono::seconds(60));

// The txids every line "<prefix><64 hex>" of `text` names.
std::vector<std::string> txids_after(const std::string& text, const std::string& prefix);

// The outpoint "<txid>:<vout>" that input 0 of the node's transaction `txid` spends.
std::string first_input(testing::RegtestNode& node, const std::string& txid);
// The transaction that spends the escrow of `setup`: in the node's mempool, or in the best chain
// from the Setup's block on; empty when none does.
std::string escrow_spender(testing::RegtestNode& node, const std::string& setup);
std::string escrow_spender_in_mempool(testing::RegtestNode& node, const std::string& setup);
// The completion `side` (a name for the note) sent: the one its log names ("completion broadcast:
// "). A send the node took without answering in time leaves no such line (the loop says an ALARM
// and sends it again quietly): then the transaction that spends the partner's escrow (of
// `partner_setup`, see escrow_spender), said with the log.
// Empty when the log names two different completions or the node shows none.
std::string completion_of(testing::RegtestNode& node, const std::string& side,
                          const std::string& log, const std::string& partner_setup);
// What a wallet holds as its `status` shows it: the listing without its "chain:" line, which says
// how the node answered this run (the tip, or why it was not asked) rather than what is held.
std::string held(const std::string& status_out);

// "<class>/<state>" of the coin `outpoint` in a `status` listing; empty when it is not listed.
std::string coin_state(const std::string& status_out, const std::string& outpoint);

// The coins a `status` listing shows in one of `class_states` ("<class>/<state>"): (sats,
// outpoint). Coin lines read "  <sats> sats  <class>/<state>  <txid>:<vout>".
std::vector<std::pair<uint64_t, std::string>> coins_of(
    const std::string& status, const std::vector<std::string>& class_states);

// A wallet's log on standard error when QV_SHOW_LOGS is set, headed by `who`.
void show(const char* who, const std::string& err);

// Every transaction the wallets broadcast must be on the node: in its mempool or confirmed.
// Answers the ones that are neither (a refusal the node gave, or a transaction it dropped).
std::vector<std::string> missing_on_node(testing::RegtestNode& node,
                                         const std::vector<std::string>& txids);

}  // namespace quorvane::cli_regtest

namespace quorvane::cli_regtest {

// The blocks of a swap between running wallet processes: it lands the block that leaves both
// escrows confirmed at a height whose role bit is `role_bit` (1: the chain-assigned role agrees
// with the key order, so the swap can complete; 0: it does not, and both sides refund), and
// otherwise mines `blocks_per_round` blocks a round once the escrows are in, or one block while
// anything waits in the mempool before that.
class SwapMiner {
 public:
  SwapMiner(testing::RegtestNode& node, int role_bit) : node_(node), bit_(role_bit) {}

  uint32_t blocks_per_round = 1;
  // Run around the block that confirms the last escrow (to stop or kill a process there).
  std::function<void()> before_role_block, after_role_block;
  // While this holds, no block is mined (to keep a transaction in the mempool for a while).
  std::function<bool()> hold;
  std::chrono::milliseconds round{1000};

  // Pumps the sessions' output and mines a round at a time until `done` holds (checked every
  // 50 ms) or `limit` passes; false on the time limit.
  bool run(const std::vector<CliSession*>& sessions, const std::function<bool()>& done,
           std::chrono::seconds limit = std::chrono::seconds(300));
  // One mining round now.
  void mine_round(const std::vector<CliSession*>& sessions);
  // Whether both escrows are confirmed (the role block is in).
  bool escrows_in() const { return escrows_in_; }
  // The two Setup txids once both wallets broadcast theirs.
  const std::vector<std::string>& setups() const { return setups_; }

 private:
  testing::RegtestNode& node_;
  int bit_;
  bool escrows_in_ = false;
  std::vector<std::string> setups_;
};

// The Setup txids the sessions' logs name so far, each once.
std::vector<std::string> setup_txids(const std::vector<CliSession*>& sessions);

// The baseline manifest at version 1 with a tier of `tier` sats and reserve coins of `reserve`
// (a reserve must be smaller than the tier), composed (every check the manifest tool's
// compose-check runs) and signed by the public test operator. Empty when refused.
std::vector<uint8_t> small_manifest(uint64_t tier, uint64_t reserve);
// `w` takes those parameters (`manifest ingest` of the signed envelope); a test failure when it
// cannot.
void take_small_manifest(const RegtestWallet& w, uint64_t tier, uint64_t reserve);

}  // namespace quorvane::cli_regtest
