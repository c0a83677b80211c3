// `serve`: the loopback JSON API for a browser page and the scheduler that steps every swap the
// page asks for. The main thread runs the scheduler, the only code that touches the wallet, the
// chain view and the swaps; one accept thread and one short-lived thread per connection answer
// HTTP requests from the shared ApiState and hand wallet work to the scheduler as ApiCmd values.
#include <chrono>
#include <limits>
#include <thread>
#include <variant>

#include "commands.h"
#include "http_server.h"
#include "net/discovery/relays.h"
#include "net/discovery/status.h"
#include "net/tor/external_tor.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "serve_scheduler.h"
#include "swap_loop.h"
#include "wallet/api/api.h"

namespace quorvane_cli {

namespace {

namespace api = quorvane::wallet::api;
namespace runner = quorvane::wallet::runner;
namespace discovery = quorvane::net::discovery;
using quorvane::chain::BitcoinCoreChainView;
using quorvane::platform::TcpListener;
using quorvane::wallet::runtime::Wallet;
using StatePtr = std::shared_ptr<api::ApiState>;

// ---- start-up ---------------------------------------------------------------------------------

discovery::DiscoveryStatus discovery_gate(const Wallet& wallet,
                                          const quorvane::net::tor::TorStatus& tor,
                                          std::vector<std::string>& alarms) {
  const uint64_t relays = wallet.config.discovery_relays.size();
  const uint16_t quorum = wallet.engine.manifests().active().quorum_q;
  const bool custom = discovery::relays::classify_relay_list(
      std::span<const std::string>(wallet.config.discovery_relays));
  std::optional<discovery::Refusal> refusal = discovery_config_refusal(wallet.config, quorum);
  if (!refusal && !tor.bootstrapped) refusal = discovery::Refusal::TorRequired;
  if (!refusal) return discovery::DiscoveryStatus::ready(relays, quorum, custom);
  alarms.push_back("discovery unavailable: " + std::string(discovery::message(*refusal)));
  auto status = discovery::DiscoveryStatus::unavailable(*refusal, relays, quorum);
  status.relay_list_custom = custom;
  return status;
}

}  // namespace

Done cmd_serve(const Flags& flags) {
  if (flags.has_switch("dry-run"))
    return usage_fail("serve does not support --dry-run; use `recover --dry-run`");
  const auto port = QV_USAGE_TRY(flags.num<uint16_t>("port", 3316));
  // The scheduler sleeps this long between ticks; without a sleep it would spin a core.
  const auto poll_secs = QV_USAGE_TRY(poll_secs_flag(flags, "poll-secs", 3));
  runner::StepOptions driver;
  driver.feerate_override = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  driver.assume_congested = flags.has_switch("assume-congested");
  driver.dry_run = false;
  const auto block_x_delta = QV_USAGE_TRY(flags.num<uint32_t>("block-x-delta", 144));
  const auto jitter = QV_USAGE_TRY(flags.num<uint32_t>("jitter", 0));
  const auto max_swaps = QV_USAGE_TRY(flags.num<uint64_t>("max-swaps", 4));
  if (max_swaps == 0) return usage_fail("--max-swaps must be at least 1");
  const auto retries = QV_USAGE_TRY(flags.num<uint32_t>("connect-retries", 4));
  const auto poll = QV_USAGE_TRY(poll_interval(poll_secs));

  // serve runs without a node too (status only); with one, a node on another chain is refused
  // before the wallet opens.
  std::unique_ptr<BitcoinCoreChainView> chain;
  if (QV_USAGE_TRY(load_config(flags)).node)
    chain = QV_USAGE_TRY(node_view(flags, NodeStart::WaitForIt));
  auto opened = QV_USAGE_TRY(open_ready(flags));
  Wallet& wallet = *opened;
  if (chain) require_caught_up(*chain, wallet);
  if (auto name = flags.value("claim-posture"))
    wallet.engine.claim_posture_override = QV_USAGE_TRY(parse_claim_posture(*name));

  std::vector<std::string> alarms;
  for (const auto& action : wallet.engine.recovery_actions())
    alarms.push_back("store open: " + action.debug());
  if (quorvane::wallet::manifest::is_alarm(wallet.engine.manifest_report()))
    alarms.push_back("manifest open: " +
                     quorvane::wallet::manifest::debug_string(wallet.engine.manifest_report()));
  bool reconcile_ok = false;
  bool node_silent = false;
  std::vector<SessionId> contested;
  if (chain) {
    const auto started = QV_USAGE_TRY(startup_with_alarms(wallet, *chain, driver));
    reconcile_ok = started.reconciled;
    node_silent = started.node_silent;
    contested = started.contested;
    if (!reconcile_ok)
      alarms.push_back("chain reconcile failed (" + started.failure +
                       "): lease/bump actions gated off");
    if (started.unguarded_possessions > 0) {
      alarms.push_back(unguarded_possessions_text("serve", started.unguarded_possessions));
      log("ALARM: " + alarms.back());
    }
    // Every swap this serve begins takes its deadline from --block-x-delta: refuse one that can
    // never fit before any partner negotiates.
    QV_USAGE_TRY(funding_deadline(*chain, block_x_delta, kFundingDeadlineRoom));
  } else {
    alarms.push_back("no [node] configured: status-only mode");
  }

  auto tor_runtime = quorvane::net::tor::from_config(wallet.config.tor, wallet.config.data_dir);
  quorvane::net::tor::TorStatus tor = quorvane::net::tor::TorStatus::none();
  if (tor_runtime) {
    log("tor: bootstrapping (up to 180 s)…");
    if (auto st = tor_runtime->bootstrap(); !st) {
      alarms.push_back("tor: bootstrap FAILED: " + st.error().display());
      log("tor bootstrap failed: " + st.error().display() + " — discovery unavailable");
    } else {
      auto socks = tor_runtime->socks_addr();
      log("tor: bootstrapped, socks " + (socks ? *socks : std::string("unknown")));
    }
    tor = tor_runtime->status();
  } else {
    alarms.push_back("tor: no runtime configured — discovery unavailable");
  }
  const auto disc = discovery_gate(wallet, tor, alarms);

  auto state = std::make_shared<api::ApiState>();
  {
    std::lock_guard lock(state->mu);
    state->max_swaps = max_swaps;
  }
  log("swap concurrency cap: " + std::to_string(max_swaps) + " (--max-swaps)");
  auto [sender, receiver] = api::make_channel();
  auto listener = TcpListener::bind_loopback(port);
  if (!listener)
    return usage_fail("bind 127.0.0.1:" + std::to_string(port) + ": " +
                      quorvane::platform::errno_text(listener.error()));
  // --port 0 lets the system choose a free port: the log line must name the port a page can
  // reach, and the Host check must accept exactly that one, never 0.
  const auto bound = listener->local_addr();
  if (!bound)
    return usage_fail("bind 127.0.0.1:" + std::to_string(port) + ": " +
                      quorvane::platform::errno_text(bound.error()));
  const uint16_t serving = bound->port();
  log("serving http://127.0.0.1:" + std::to_string(serving) +
      " — LOOPBACK ONLY, NO AUTH (pre-alpha): any local process can drive this wallet");

  HttpSide side{state, serving};
  try {
    std::thread(accept_loop, std::move(*listener), side, std::move(sender), serve_accept_steps())
        .detach();
  } catch (...) {
    return usage_fail("api accept loop died");
  }

  serve::Worker w{.engine = wallet.engine,
                  .chain = chain.get(),
                  .rpc_error = [node = chain.get()]() -> std::optional<std::string> {
                    return node ? node->last_rpc_error() : std::nullopt;
                  },
                  .ask_chain_again =
                      [node = chain.get()] {
                        if (node) node->ask_chain_again();
                      },
                  .chain_refusal = [node = chain.get()]() -> std::optional<std::string> {
                    return node ? node->chain_refusal() : std::nullopt;
                  },
                  .network = static_cast<uint8_t>(wallet.config.network),
                  .data_dir = wallet.config.data_dir,
                  .state = state,
                  .commands = std::move(receiver),
                  .driver = driver,
                  .poll = poll,
                  .poll_secs = poll_secs,
                  .block_x_delta = block_x_delta,
                  .jitter = jitter,
                  .connect_retries = retries,
                  .reconcile_ok = reconcile_ok,
                  .alarms = std::move(alarms),
                  .max_swaps = max_swaps,
                  .tor = tor,
                  .discovery = disc};
  w.trace = [state](std::string line) {
    // The console shows the line as the event log keeps it: escaped and cut to its bound.
    std::string kept = api::event_text(line);
    log(kept);
    std::lock_guard lock(state->mu);
    state->push_trace(std::move(kept));
  };
  w.contested = std::move(contested);
  serve::enter_stored_swaps(w, node_silent);
  return serve::serve_worker(w);
}

}  // namespace quorvane_cli
