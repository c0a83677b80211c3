// `recover` (one startup reconcile and recovery scan, optionally a dry run) and `watch` (the
// standalone watchtower that guards every unfinished swap of this wallet until its escrow's exit
// confirms).
#include "commands.h"
#include "platform/clock.h"
#include "swap_loop.h"
#include "wallet/recovery/watch.h"

namespace quorvane_cli {

namespace watch = quorvane::wallet::watch;
using quorvane::wallet::runner::hex32;

Done cmd_recover(const Flags& flags) {
  // One pass paces nothing, but a zero cadence is refused here as by `watch`.
  QV_USAGE_TRY(poll_secs_flag(flags, "poll-secs", 10));
  quorvane::wallet::runner::StepOptions driver;
  auto feerate = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  driver.feerate_override = feerate;
  driver.dry_run = flags.has_switch("dry-run");
  driver.assume_congested = flags.has_switch("assume-congested");

  // A dry run reports what recovery would do and leaves every file of the data directory as it
  // was: the stores keep the changes a real run would make in memory only.
  auto wallet =
      QV_USAGE_TRY(open_ready(flags, driver.dry_run ? quorvane::wallet::WriteMode::DryRun
                                                    : quorvane::wallet::WriteMode::Durable));
  const auto chain = QV_USAGE_TRY(chain_view(wallet->config));
  // A failed chain reconcile is only the routine's ALARM line here and recovery goes on; but a
  // node that did not answer leaves nothing to recover from.
  const auto started = QV_USAGE_TRY(startup_with_alarms(*wallet, *chain, driver));
  if (started.node_silent)
    return usage_fail("recover could not read the chain (" + started.failure +
                      ") — nothing was recovered; start the node and re-run");
  log("recovery scan driven; re-run as the chain advances until every swap is terminal");
  return {};
}

Done cmd_watch(const Flags& flags) {
  if (flags.has_switch("dry-run"))
    return usage_fail(
        "watch does not support --dry-run (a tick fires the dead-device refund); use `recover "
        "--dry-run` to observe decisions");
  auto poll_secs = QV_USAGE_TRY(flags.num<uint64_t>("poll-secs", 10));
  auto poll = QV_USAGE_TRY(poll_interval(poll_secs));
  const bool once = flags.has_switch("once");

  auto opened = QV_USAGE_TRY(open_ready(flags));
  auto& wallet = *opened;
  auto chain = QV_USAGE_TRY(chain_view(wallet.config));
  const auto& view = *chain;

  for (const auto& action : wallet.engine.recovery_actions())
    log("ALARM (store open): " + action.debug());
  const uint64_t unanswered = view.unanswered_requests();
  auto reconciled = wallet.engine.reconcile_with_chain(view);
  if (reconciled) {
    if (const size_t swept = reconciled->swept_reserves.size(); swept > 0)
      log("reconcile: swept " + std::to_string(swept) + " phantom reserve(s)");
  } else {
    log("ALARM: chain reconcile failed (" + reconciled.error().display() +
        "); reserve CPFP bumps are gated off — refund fires are unaffected");
  }
  // A swap known only from its sidecar gets a record to guard, when the node can say that its
  // escrow exists.
  if (view.unanswered_requests() == unanswered)
    report_unrecorded(QV_USAGE_TRY(
        quorvane::wallet::sidecar_adoption::adopt_unrecorded(wallet.engine, view, false)));

  // Read only now: a malformed fee rate is reported after the wallet opened and reconciled.
  auto feerate = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  const watch::WatchOptions options{.feerate_override = feerate,
                                    .assume_congested = flags.has_switch("assume-congested"),
                                    .reserve_bumps_allowed = reconciled.has_value()};

  auto armed = QV_USAGE_TRY(watch::arm_guards(wallet.engine));
  for (const auto& path : armed.unreadable) log("ALARM: unreadable swap record " + path.string());
  for (const auto& [id, reason] : armed.skipped)
    log("ALARM: cannot guard " + hex32(id) + ": " + reason);
  auto& guards = armed.guards;
  if (guards.empty()) {
    log("no guardable swaps in the store — nothing to watch");
    return {};
  }
  log("watchtower armed: guarding " + std::to_string(guards.size()) +
      " escrow(s) — this process fires ONLY this wallet's own pre-armed refunds and stands down "
      "on completions");
  for (const auto& g : guards)
    log("  guarding " + hex32(g.swap_session_id) + " escrow " +
        quorvane::tx::txid_hex(g.escrow.txid) + ":" + std::to_string(g.escrow.vout) + " (" +
        std::string(quorvane::wallet::store::to_string(g.phase)) + ")");

  const auto sink = log_sink();
  NodeAlarm node(
      "the tower is BLIND until the node returns — it cannot observe spends or fire refunds");
  size_t left = guards.size();
  for (;;) {
    left = watch::watch_pass(guards, wallet.engine, view, wallet.config.data_dir, options, sink);
    node.observe(view);
    if (left == 0 || once) break;
    quorvane::platform::sleep_for(poll);
  }
  if (left == 0) {
    log("every guarded escrow's exit is confirmed — watchtower standing down");
  } else {
    log("--once: " + std::to_string(left) + " escrow(s) still guarded — re-run to keep guarding");
  }
  return {};
}

}  // namespace quorvane_cli
