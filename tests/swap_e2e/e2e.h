// Whole swaps as the front end runs them, two wallets in one process: each wallet on its own
// thread negotiates over loopback TCP, begins the per-swap application and runs the live swap
// step and the backstop each poll until a terminal outcome, then watches its completion or refund
// to confirmation. A wallet that vanished or crashed is later reopened from its data directory
// and carried to its end by start-up and recovery. The miner on the test's thread confirms one
// block whenever every running wallet has stepped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/sim_chain.h"
#include "support/swap_harness.h"
#include "support/test_env.h"
#include "support/wallet_fixture.h"
#include "wallet/app.h"
#include "wallet/negotiate.h"
#include "wallet/runner_step.h"
#include "wallet/store.h"

namespace quorvane::e2e {

using wallet::runner::SessionId;
using wallet::runner::StepOutcome;
using wallet::store::SwapPhase;

// How a wallet's live run ended.
enum class LiveEnd : uint8_t {
  Running = 0,
  NegotiationFailed = 1,  // no swap: the handshake did not finish
  Aborted = 2,            // nothing was locked
  Completed = 3,          // our completion confirmed
  Refunded = 4,           // our refund confirmed (or the swap resolved while refunding)
  Down = 5,               // vanished or crashed on purpose; recovery carries it on
  Failed = 6,             // a step returned an error (see `error`)
};
const char* to_string(LiveEnd e);

// One wallet of a two-party run.
struct Party {
  int index = 0;
  uint8_t seed = 0;
  uint8_t secret_fill = 0;
  testing::FundedWallet w;
  std::unique_ptr<testing::WalletView> view;
  std::unique_ptr<testing::PeerLink> link;
  std::optional<wallet::runner::NegotiatedSwap> n;  // artifacts and id; the context moves on
  std::optional<wallet::app::SwapApp> app;
  bool holds_t = false;  // the higher-key side (SH by key order)
  tx::OutPoint our_escrow{}, their_escrow{}, leased_coin{};
  std::vector<std::string> lines;  // progress lines, written by the party's own thread
  std::atomic<bool> negotiated{false};
  LiveEnd end = LiveEnd::Running;
  std::string error;
  std::optional<SwapPhase> phase_when_down;
  uint32_t max_steps = 2000;

  // Decides after each live step whether the wallet goes down at once (it vanishes or crashes:
  // nothing more is sent, broadcast or written by this run).
  std::function<bool(Party&, const StepOutcome&)> down_after_step;
  // Goes down right after the negotiation, before the application begins.
  bool down_before_begin = false;

  wallet::engine::SwapEngine& engine() { return *w.engine; }
  std::optional<wallet::store::SwapRecord> record();
  wallet::runner::StepOptions options;
  std::function<void(std::string)> sink();
};

// A two-wallet world: the chain, the log of what it accepted, the lock-step gate and the miner.
struct World {
  testing::TempDir dir;
  chain::SimChain chain{100};
  testing::FakeClock clock{1'700'000'000};
  testing::ChainLog log;
  testing::StepGate gate;
  testing::Miner miner{chain, gate};
  Party party[2];
  std::thread threads[2];

  // Funds both wallets and connects them.
  Status build(uint8_t first_seed = 0x51);
  // Starts both live runs on their threads.
  void start_live();
  // Mines (in lock-step) until both threads are done with their live runs, picking `role_bit`
  // for the block that confirms both escrows. False when the block budget ran out.
  bool mine_live(int role_bit, uint32_t max_blocks = 600);
  void join();

  // The side that holds t (SH by key order) and the other.
  Party& high() { return party[0].holds_t ? party[0] : party[1]; }
  Party& low() { return party[0].holds_t ? party[1] : party[0]; }
};

// Live run of one party (thread body).
void run_live(World& world, Party& p);

// Checks that a party ended with its value and no live record: either its unit is back and
// unspent, or a confirmed, unspent output of the tier at its destination is in its ledger. The
// engine must be open. `swapped` says which of the two is expected.
void expect_value_kept(World& world, Party& p, bool swapped);

}  // namespace quorvane::e2e
