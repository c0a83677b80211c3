// The `serve` scheduler: the one loop on the main thread that touches the wallet, the chain view
// and the swaps. Each tick it takes at most one API command, waits on a pending onboarding split,
// steps every swap slot once, keeps the chain bookkeeping and rebuilds the status body; the
// connection threads only ever see what it writes into the shared ApiState.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chain/chain_view.h"
#include "chain/tick_cached_view.h"
#include "cli.h"
#include "net/discovery/status.h"
#include "net/tor/tor_runtime.h"
#include "platform/socket.h"
#include "swap_loop.h"
#include "wallet/api/api.h"
#include "wallet/peer/ticket.h"
#include "wallet/swap/app.h"
#include "wallet/swap/runner_step.h"

namespace quorvane_cli::serve {

using Clock = std::chrono::steady_clock;
using StatePtr = std::shared_ptr<quorvane::wallet::api::ApiState>;

// The states of one slot. A babysit slot re-entered from the store after a restart has no
// application (the swap's peer and in-memory state died with the old process): it is driven from
// its record alone, and no application backstop runs for it.
struct Ended {};
struct Listening {
  bool offering = false;
  quorvane::wallet::ticket::Nonce nonce{};
  quorvane::platform::TcpListener socket;
  Clock::time_point deadline;
};
struct Running {
  quorvane::wallet::runner::StepFlags flags;
  SessionId id{};
  std::unique_ptr<quorvane::wallet::app::SwapApp> app;
  std::unique_ptr<quorvane::wallet::runner::SwapArtifacts> artifacts;
};
struct CompletionBabysit {
  SessionId id{};
  std::unique_ptr<quorvane::wallet::app::SwapApp> app;  // null when re-entered from the store
  std::shared_ptr<RepeatedFailure> failing = std::make_shared<RepeatedFailure>();
};
struct RefundBabysit {
  SessionId id{};
  std::unique_ptr<quorvane::wallet::app::SwapApp> app;  // null when re-entered from the store
};
struct Guard {
  std::unique_ptr<quorvane::wallet::app::SwapApp> app;
};
using Live = std::variant<Ended, Listening, Running, CompletionBabysit, RefundBabysit, Guard>;

// The lines one slot's step said (StepLines): a swap that waits on the chain says the same every
// tick, and the event log shows it once, when it changes.
struct Slot {
  std::optional<std::string> sid;
  Live live;
  StepLines said{};
};

struct PendingOnboard {
  std::vector<uint8_t> tx;
  quorvane::tx::Txid txid{};
  uint64_t started_tick = 0;
};

// Everything the scheduler works with; owned by the main thread alone.
struct Worker {
  quorvane::wallet::engine::SwapEngine& engine;
  const quorvane::chain::ChainView* chain = nullptr;  // none without a [node] section
  // The node client's last RPC error text, for the outage alarm.
  std::function<std::optional<std::string>()> rpc_error = [] { return std::nullopt; };
  // Asks a node that named another chain once more which chain it follows (once per tick), and
  // the refusal that stands meanwhile.
  std::function<void()> ask_chain_again = [] {};
  std::function<std::optional<std::string>()> chain_refusal = [] { return std::nullopt; };
  uint8_t network = 0;
  std::filesystem::path data_dir{};
  StatePtr state{};
  quorvane::wallet::api::CmdReceiver commands{};
  quorvane::wallet::runner::StepOptions driver{};
  std::chrono::milliseconds poll{3000};
  uint64_t poll_secs = 3;
  uint32_t block_x_delta = 144;
  uint32_t jitter = 0;
  uint32_t connect_retries = 4;
  bool reconcile_ok = false;
  std::vector<std::string> alarms{};
  uint64_t max_swaps = 4;
  quorvane::net::tor::TorStatus tor{};
  quorvane::net::discovery::DiscoveryStatus discovery{};

  std::vector<Slot> slots{};
  std::optional<PendingOnboard> pending{};
  uint64_t tick = 0;
  uint64_t pending_counter = 0;
  bool node_was_online = true;
  std::optional<std::string> node_refusal{};
  bool http_gone = false;
  // Every stored swap without a kept exit is checked for reorganisations each tick.
  ReorgWatch reorg{};
  // Swaps whose unit is contested (runner::unit_contested): a bid on our Setup must be answered
  // within a tick, so these are re-entered every tick, not only by the periodic recovery pass.
  std::vector<SessionId> contested{};
  // The recovery pass over the stored swaps no slot steps, at least every kWatchPollSecs
  // whatever the poll: in a tick when it is due, else while the scheduler sleeps or a slot
  // negotiates with its peer. Made with the first tick; null without a chain.
  std::unique_ptr<ChainGuard> passes{};
  // The start-up found the node silent: nothing was recovered and no stored swap took a slot.
  // The first tick that hears from the node runs that start-up recovery and re-enters them.
  bool stored_swaps_waiting = false;
  quorvane::wallet::runner::ProgressSink trace{};
  // The chain as the idle parts of a tick read it: each answer at most once per tick (see
  // tick_cached_view.h). Made with the first tick; null without a chain.
  std::unique_ptr<quorvane::chain::TickCachedView> ticked{};

  bool swaps_allowed() const { return chain != nullptr && reconcile_ok; }
};

// Re-enters every stored swap whose coins are still locked and whose decision needs driving,
// each into a babysit slot of its own, so a swap interrupted by the end of an earlier process is
// stepped every tick and shown by the API until its end. A record that is Completed or Refunded
// never takes a slot, whatever the chain (or a node that does not answer) shows. Only with a
// chain; run once before the first tick, after the start-up reconcile.
void reenter_stored_swaps(Worker& w);

// At start, after the start-up reconcile: the stored swaps take their slots now
// (reenter_stored_swaps), or, when that reconcile found the node silent, in the first tick whose
// node answers, after the start-up recovery it put off has run. The gate on new swaps stays as the
// start-up left it. Only with a chain.
void enter_stored_swaps(Worker& w, bool node_silent);

// One tick without its closing sleep. False when the scheduler has nothing left to do: the HTTP
// side is gone and no slot guards an exposed escrow any more.
bool scheduler_tick(Worker& w);

// Ticks until the HTTP side is gone and every exposed escrow is resolved; then fails with "api
// accept loop died".
Done serve_worker(Worker& w);

}  // namespace quorvane_cli::serve
