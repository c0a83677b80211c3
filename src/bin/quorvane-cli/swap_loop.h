// quorvane-cli: the routines that carry swaps to a confirmed end from the command line — the
// run loop of one live swap over a connected peer transport, the startup reconcile that every
// swap-running command performs once, and the quiet recovery pass over the wallet's other swaps.
// Shared by `swap`, `recover` and the settling discovery verbs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "chain/bitcoin_core_view.h"
#include "cli.h"
#include "crypto/secret.h"
#include "platform/socket.h"
#include "wallet/peer/transport.h"
#include "wallet/recovery/possession_rebuild.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/sidecar_adoption.h"
#include "wallet/runtime.h"
#include "wallet/swap/runner.h"

namespace quorvane_cli {

using SessionId = quorvane::wallet::runner::SessionId;

// A sink for the library's progress lines: each line becomes one log line.
quorvane::wallet::runner::ProgressSink log_sink();

// A sink for dial and rendezvous lines: each line becomes one log line.
const quorvane::wallet::transport::LogSink& line_sink();

// "tor socks unavailable: <display text>", for a Tor runtime that cannot name its SOCKS port.
std::string tor_socks_unavailable(const quorvane::Error& error);

// 32 random bytes from the OS that form a valid secp256k1 secret key.
Res<quorvane::crypto::SecretArray<32>> draw_session_secret();

// A listener bound on "host:port" exactly as given (any resolvable host, not only loopback); the
// resolver's or the system's error text.
std::expected<quorvane::platform::TcpListener, std::string> bind_address(std::string_view address);

// The poll interval `watch` runs at by default, in seconds. Every process that holds the wallet
// runs the chain pass over its open swaps at least this often.
inline constexpr uint64_t kWatchPollSecs = 10;

// The lines of one pass over the wallet's swaps, so that the next pass leaves out what it would
// only repeat: a swap that waits on the chain says the same every pass ("completion (re)broadcast
// …", "refund not yet actionable …"), and the log shows it once, when it changes.
class StepLines {
 public:
  // `to`, less the lines that the previous step said too; everything said is remembered for the
  // next step. The sink must not outlive this object.
  quorvane::wallet::runner::ProgressSink filter(quorvane::wallet::runner::ProgressSink to);
  // The step has ended: what it said is what the next one compares against.
  void step_done();

 private:
  std::vector<std::string> last_, now_;
};

// The chain pass of a process that holds the wallet (a swap, a serve), run whenever it comes due,
// whatever else the process waits for meanwhile: a taker at its listener, the peer's next frame
// during the negotiation, the sleep between two steps of its loop. A pass comes due `every` after
// the last one (at most kWatchPollSecs apart). Single-threaded: the pass runs on the caller's
// thread, inside the wait.
class ChainGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // `pass` runs the pass over the wallet's open swaps; `every` is clamped to [1 s,
  // kWatchPollSecs].
  ChainGuard(std::function<void()> pass, std::chrono::milliseconds every);
  // The pass from now on (the loop that drives one swap itself leaves that swap out of it). When
  // it comes due does not change.
  void set_pass(std::function<void()> pass) { pass_ = std::move(pass); }
  // Runs the pass now, and the next comes due `every` later.
  void run();
  // Whether the pass is due now.
  bool due() const { return Clock::now() >= next_; }
  // Runs the pass when it is due.
  void run_if_due();
  // A pass run outside this guard (a loop's own step that includes it): the next comes due
  // `every` from now.
  void ran();
  // How long until the next pass is due: at least one millisecond, at most `every`.
  std::chrono::milliseconds until_due() const;
  // Sleeps `d`, running the pass each time it comes due meanwhile.
  void sleep(std::chrono::milliseconds d);

 private:
  std::function<void()> pass_;
  std::chrono::milliseconds every_;
  Clock::time_point next_;
};

// Runs `work()` (a wait that cannot be cut into slices: Tor's start, dialling the partner with
// its retries, a relay scan) on this thread while a thread of its own runs the guard's pass each
// time it comes due, and returns what `work` returned once the pass in progress, if any, has
// ended. `work` must not touch the wallet: the pass does. It stays on this thread because what it
// starts may be tied to the thread that started it (a child process that dies with its parent
// thread). Where no thread can be started, `work` runs unguarded, and a line says so.
class PassBeside {
 public:
  explicit PassBeside(ChainGuard& guard);
  ~PassBeside();
  PassBeside(const PassBeside&) = delete;
  PassBeside& operator=(const PassBeside&) = delete;

 private:
  ChainGuard& guard_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread runner_;
};

template <class F>
std::invoke_result_t<F&> while_guarded(ChainGuard& guard, F work) {
  const PassBeside beside(guard);
  return work();
}

// A peer link whose reads keep the chain pass going while they wait: each read first waits for the
// peer's next frame to begin, in slices no longer than the time to the guard's next pass, running
// the pass between them, within the link's own i/o time-out; then reads the frame as the link
// does. Writes go straight to the link.
class GuardedLink final : public quorvane::settlement::state_machine::Transport {
 public:
  GuardedLink(quorvane::wallet::transport::TcpTransport& link, ChainGuard& guard)
      : link_(link), guard_(guard) {}
  quorvane::Status send(std::span<const uint8_t> frame) override { return link_.send(frame); }
  quorvane::Result<std::vector<uint8_t>> recv() override;

 private:
  quorvane::wallet::transport::TcpTransport& link_;
  ChainGuard& guard_;
};

// Everything the run loop owns while it drives one swap.
struct SwapRun {
  std::unique_ptr<quorvane::wallet::runtime::Wallet> wallet;
  std::unique_ptr<quorvane::chain::BitcoinCoreChainView> chain;
  uint8_t network = 0;
  std::filesystem::path data_dir;
  quorvane::wallet::transport::TcpTransport transport;
  bool over_tor = false;
  quorvane::wallet::runner::StepOptions driver;
  uint64_t poll_secs = 5;
  uint32_t block_x_delta = 144;
  uint32_t jitter = 0;
  std::string posture_source;  // "flag" or "manifest"
};

// Reports a node that stops answering and comes back, once each, for a loop that polls it
// (`watch`, the swap run loop): "ALARM: node RPC unreachable (<last error>); <blind>" when the
// node goes silent, "node RPC recovered — tracking tip <tip>" when it answers again. `blind`
// says what the loop cannot do meanwhile. A node that comes back on another chain is sent nothing:
// the alarm is given again naming both chains, and the node is asked its chain once per pass
// until it names the wallet's. Nothing while nothing changes.
class NodeAlarm {
 public:
  explicit NodeAlarm(std::string blind) : blind_(std::move(blind)) {}
  // After a pass over the node: logs the line when its reachability changed since the last pass.
  void observe(const quorvane::chain::BitcoinCoreChainView& view);

 private:
  std::string blind_;
  bool online_ = true;
  std::optional<std::string> refusal_;
};

// A step a loop retries each pass that keeps failing for one cause (the node down): its line is
// said at the first failure, and once more when a pass gets through again; nothing in between.
class RepeatedFailure {
 public:
  // Whether this failure is the first since the last pass that got through.
  bool first_failure() { return !failing_.exchange(true); }
  // Whether this pass that got through ends a run of failures.
  bool ends_failures() { return failing_.exchange(false); }

 private:
  std::atomic<bool> failing_{false};
};

// The reorganisation check of a loop that drives or guards swaps, run every tick over every stored
// swap whose exit is not settled deep (Completed and Refunded ones included): a line for each
// swap whose signal changed since the last tick, nothing while nothing changes. A store that
// cannot be listed skips the check.
class ReorgWatch {
 public:
  void check(const quorvane::wallet::store::SwapStore& store,
             const quorvane::chain::ChainView& chain,
             const quorvane::wallet::runner::ProgressSink& sink);

 private:
  std::map<SessionId, std::string> shown_;
};

// The pass a swap process runs over this wallet's swaps (recovery_pass, its lines said once while
// they repeat, and the reorganisation check `reorg`, which the loop that checks each tick shares
// so that no line is said twice), skipping `skip` (a swap its loop drives itself). `reorg` must
// outlive the pass.
std::function<void()> swap_chain_pass(const quorvane::wallet::runner::StepContext& ctx,
                                      ReorgWatch& reorg, std::vector<SessionId> skip = {});

// The poll interval as a duration, refused when it is zero ("--poll-secs must be at least 1": the
// loop would spin) or so large that the negotiation time-out derived from it (up to nine times
// the interval over Tor) leaves the clock's range.
Res<std::chrono::milliseconds> poll_interval(uint64_t poll_secs);

// Blocks that may land between the check made before any partner is contacted and the swap's
// begin after the negotiation (a year of ten-minute blocks): the early check keeps this much room.
inline constexpr uint32_t kFundingDeadlineRoom = 52'560;

// The funding deadline of a swap begun now: the chain's tip plus `block_x_delta`, refused when it
// passes the largest block height, or when fewer than `room` blocks would be left above it.
// Asked with kFundingDeadlineRoom before any partner is contacted, so that a block landing during
// the negotiation never leaves a partner with a swap this side cannot begin, and again (no room)
// when the swap begins.
Res<uint32_t> funding_deadline(const quorvane::chain::ChainView& chain, uint32_t block_x_delta,
                               uint32_t room = 0);

// Negotiates, begins and ticks one swap until the chain confirms its outcome: our completion, a
// resolved refund or a clean abort succeed; a failure with our escrow exposed stays in the
// escrow guard until the escrow's exit confirms and then fails.
// `guard`: the chain pass the process ran while it waited for its partner, which the run loop
// carries on (none: the run loop starts one).
Done run_swap_over_transport(SwapRun run, std::shared_ptr<ChainGuard> guard = nullptr);

// One log line per swap known only from its recovery sidecar: adopted (or, dry-run, would be),
// still unsettled, or in trouble.
void report_unrecorded(const std::vector<quorvane::wallet::sidecar_adoption::Unrecorded>& found);

// One log line per swap known only from its possession record (rebuilt, or dry-run would be, or
// why it cannot be), and per rebuilt swap whose sidecar was written.
void report_possessions(const std::vector<quorvane::wallet::possession_rebuild::Rebuild>& found);

// What the start-up found that its caller decides on.
struct StartupOutcome {
  bool reconciled = false;   // the chain reconcile succeeded
  std::string failure;       // its error's text when it did not
  bool node_silent = false;  // it failed because the node did not answer: nothing was recovered
  std::vector<SessionId> lost;  // swaps ended now as lost: nothing of them can come back
  // Swaps whose completion cannot go out while the counterparty's took our escrow
  // (RecoveryTick::CompletionBlocked): nothing comes back while that stands.
  std::vector<SessionId> blocked;
  // Swaps whose Setup cannot go out while the transaction that made their unit is out of the chain
  // and the mempool (RecoveryTick::SetupLost): nothing of them goes out while that stands.
  std::vector<SessionId> setup_lost;
  // Swaps known only from a possession record that could not rebuild them: nothing guards them.
  size_t unguarded_possessions = 0;
  // Swaps whose unit is contested (runner::unit_contested): only a running loop answers the
  // counterparty's next bid on our Setup.
  std::vector<SessionId> contested;
};

// The end line of a command that leaves `count` swaps' units contested: a loop must keep running.
std::string contested_units_text(size_t count);

// The end line of a command (`verb`) that found `count` swaps whose completion is blocked while
// the counterparty's took our escrow; the records are not ended.
std::string blocked_text(std::string_view verb, size_t count);

// The end line of a command (`verb`) that found `count` swaps whose Setup cannot go out while their
// unit's transaction is out of the chain (RecoveryTick::SetupLost); the records are not ended.
std::string setup_lost_text(std::string_view verb, size_t count);

// The end line of a command that leaves `count` swaps known only from their possession record
// unguarded (`verb` names the command), and whether a possession rebuild left its swap so.
std::string unguarded_possessions_text(std::string_view verb, size_t count);
bool leaves_unguarded(const quorvane::wallet::possession_rebuild::Rebuild& found);

// Once per swap-running command, after the wallet opened: alarms of the store open, the ledger's
// chain reconcile, the swaps known only from their recovery sidecar adopted, and every stored
// record re-entered and its recovery decision carried out (none of it while the node is silent).
// Fails only when the re-entry scan fails as a whole.
Res<StartupOutcome> startup_with_alarms(quorvane::wallet::runtime::Wallet& wallet,
                                        const quorvane::chain::ChainView& chain,
                                        const quorvane::wallet::runner::StepOptions& driver);
// The same for the wallet's engine and data directory (serve runs it again, from its scheduler,
// when the node was silent at start-up).
Res<StartupOutcome> startup_with_alarms(quorvane::wallet::engine::SwapEngine& engine,
                                        const std::filesystem::path& data_dir,
                                        const quorvane::chain::ChainView& chain,
                                        const quorvane::wallet::runner::StepOptions& driver);

// The step context of a command: the wallet's engine, the chain, log lines as the sink, the
// data directory and the driver options. The wallet and the chain must outlive it.
quorvane::wallet::runner::StepContext step_context(
    quorvane::wallet::runtime::Wallet& wallet, const quorvane::chain::ChainView& chain,
    const std::filesystem::path& data_dir, const quorvane::wallet::runner::StepOptions& driver);

// The ledger's coins follow the chain (SwapEngine::coins_follow_chain): one line per coin that
// stops counting or counts again, or one line saying why they were not checked (nothing moved).
void follow_coins(quorvane::wallet::engine::SwapEngine& engine,
                  const quorvane::chain::ChainView& chain,
                  const quorvane::wallet::runner::ProgressSink& sink);

// An error of a completion's watch as its line says it. Nothing there aborts to a refund (once
// sent, our completion is our way out): a storage failure there (a ledger write during its push)
// is said as what it is, without the refund prefix its kind carries elsewhere.
std::string completion_failure_text(const quorvane::Error& error);

// One line for each settled swap a check of kept exits opened again.
void report_reopened(const std::vector<quorvane::wallet::recovery_driver::ReopenedExit>& reopened);

// Writes the sidecars of swaps rebuilt from their possession record once the holder's
// completion shows (and rebuilds the records of such swaps), then re-enters every stored record
// and carries out its decision, skipping the ids in `skip` and settled records; every failure is
// a log line (the pass never fails). `contested`, when given, receives the swaps whose unit the
// pass left contested (runner::unit_contested).
void recovery_pass(const quorvane::wallet::runner::StepContext& ctx,
                   std::span<const SessionId> skip, std::vector<SessionId>* contested = nullptr);

}  // namespace quorvane_cli
