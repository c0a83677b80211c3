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
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/storage/store.h"
#include "wallet/swap/app.h"
#include "wallet/swap/negotiate.h"
#include "wallet/swap/runner_step.h"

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
  int gate_id = 0;  // this run's place in the lock-step (a restart takes a fresh one)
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
  std::atomic<LiveEnd> end{LiveEnd::Running};  // read by the miner's thread
  std::string error;
  std::optional<SwapPhase> phase_when_down;
  std::optional<std::filesystem::path> crash_image;  // a copy of the data dir taken by a hook
  uint32_t max_steps = 2000;

  // Decides before and after each live step whether the wallet goes down at once (it vanishes
  // or crashes: nothing more is sent, broadcast or written by this run).
  std::function<bool(Party&)> down_before_step;
  std::function<bool(Party&, const StepOutcome&)> down_after_step;
  // Set from any hook (a cut link, a refused broadcast): the wallet goes down after its step.
  std::atomic<bool> want_down{false};
  // Goes down right after the negotiation, before the application begins.
  bool down_before_begin = false;
  // A recovery pass that meets this decision goes down before carrying it out.
  std::function<bool(const wallet::recovery_driver::RecoveryTick&)> down_before_apply;

  wallet::engine::SwapEngine& engine() { return *w.engine; }
  std::optional<wallet::store::SwapRecord> record();
  wallet::runner::StepOptions options;
  std::function<void(std::string)> sink();
  // The context of one runner call: this wallet, its view, `lines` and the current options.
  wallet::runner::StepContext step_context(const std::function<void(std::string)>& lines);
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
  int next_gate_id = 2;

  // A test that stopped early still waits for its wallets' threads (their links are cut, and
  // their step budgets end them).
  ~World();

  // Funds both wallets and connects them.
  // With `with_reserve` each wallet also holds a CPFP reserve coin.
  Status build(uint8_t first_seed = 0x51, bool with_reserve = false);
  // Starts both live runs on their threads.
  void start_live();
  // Mines (in lock-step) until both threads are done with their live runs, picking `role_bit`
  // for the block that confirms both escrows. False when the block budget ran out.
  bool mine_live(int role_bit, uint32_t max_blocks = 600);
  // The same until `done()` holds.
  bool mine_until(int role_bit, const std::function<bool()>& done, uint32_t max_blocks = 600);
  void join();

  // Reopens a party that went down (from `data_dir` when given, else from its crash image when
  // it has one) and runs
  // start-up and recovery on its thread while mining, until its every record is settled and
  // every other running wallet is done too. False when the budget ran out or recovery failed.
  bool recover(Party& p, uint32_t max_blocks = 800,
               std::optional<std::filesystem::path> data_dir = std::nullopt);
  // The same for several parties restarted together.
  bool recover_all(std::vector<Party*> parties, uint32_t max_blocks = 800);

  // Whether the party with this index holds the higher session key (known before negotiating).
  bool holds_t(int index) const;

  // The side that holds t (SH by key order) and the other.
  Party& high() { return party[0].holds_t ? party[0] : party[1]; }
  Party& low() { return party[0].holds_t ? party[1] : party[0]; }
};

// The party dies the instant its link is cut (after the count of frames set on the link): the
// data directory is copied as the kill leaves it, the process broadcasts nothing more and goes
// down after its step. A later recover() reopens the copy.
void die_on_cut(World& world, Party& p);

// Runs `step` once per lock-step turn until it answers true or the party's step budget runs out.
bool lockstep(World& world, Party& p, const std::function<bool()>& step);

// Live run of one party (thread body).
void run_live(World& world, Party& p);
// Recovery run of a reopened party (thread body); fills p.error on failure.
void run_recovery(World& world, Party& p, std::atomic<bool>& settled);

// The party's end, error and progress lines, for failure messages.
std::string dump(const Party& p);

// Checks that a party ended with its value and no live record: either its unit is back and
// unspent, or a confirmed, unspent output of the tier at its destination is in its ledger. The
// engine must be open. `swapped` says which of the two is expected.
void expect_value_kept(World& world, Party& p, bool swapped);

}  // namespace quorvane::e2e
