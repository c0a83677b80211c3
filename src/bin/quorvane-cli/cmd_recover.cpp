// `recover` (one startup reconcile and recovery scan, optionally a dry run) and `watch` (the
// standalone watchtower that guards every unfinished swap of this wallet until its exit is
// settled deep).
#include <algorithm>
#include <map>
#include <set>

#include "commands.h"
#include "platform/clock.h"
#include "swap_loop.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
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
  const auto chain = QV_USAGE_TRY(node_view(flags));
  // The run is one pass: once the node leaves a request unanswered, it is asked nothing more.
  chain->begin_pass();
  auto wallet =
      QV_USAGE_TRY(open_ready(flags, driver.dry_run ? quorvane::wallet::WriteMode::DryRun
                                                    : quorvane::wallet::WriteMode::Durable));
  require_caught_up(*chain, *wallet);
  // A failed chain reconcile is only the routine's ALARM line here and recovery goes on; but a
  // node that did not answer leaves nothing to recover from.
  const auto started = QV_USAGE_TRY(startup_with_alarms(*wallet, *chain, driver));
  if (started.node_silent)
    return usage_fail("recover could not read the chain (" + started.failure +
                      ") — nothing was recovered; start the node and re-run");
  if (chain->pass_unanswered())
    return usage_fail("recover: the node did not answer during the pass (" +
                      chain->last_rpc_error().value_or("no detail") +
                      ") — nothing that rests on its answer was done; re-run once it answers");
  if (!started.lost.empty())
    return usage_fail("recover: " + std::to_string(started.lost.size()) +
                      " swap(s) LOST — nothing of them can come back (see the ALARM above)");
  if (!started.blocked.empty()) return usage_fail(blocked_text("recover", started.blocked.size()));
  if (!started.setup_lost.empty())
    return usage_fail(setup_lost_text("recover", started.setup_lost.size()));
  if (started.unguarded_possessions > 0)
    return usage_fail(unguarded_possessions_text("recover", started.unguarded_possessions));
  if (!started.contested.empty()) {
    for (const auto& id : started.contested)
      log(hex32(id) + ": our unit is in a contest — keep a loop running (see below)");
    log("ALARM: recover: " + contested_units_text(started.contested.size()));
    return {};
  }
  log("recovery scan driven; re-run as the chain advances until every swap is terminal");
  return {};
}

Done cmd_watch(const Flags& flags) {
  using Kind = quorvane::wallet::sidecar_adoption::Unrecorded::Kind;
  if (flags.has_switch("dry-run"))
    return usage_fail(
        "watch does not support --dry-run (a tick fires the dead-device refund); use `recover "
        "--dry-run` to observe decisions");
  auto poll_secs = QV_USAGE_TRY(flags.num<uint64_t>("poll-secs", kWatchPollSecs));
  auto poll = QV_USAGE_TRY(poll_interval(poll_secs));
  const bool once = flags.has_switch("once");

  auto chain = QV_USAGE_TRY(node_view(flags, NodeStart::WaitForIt));
  // Each pass (the first one with the start-up reads) stops asking once the node failed it.
  chain->begin_pass();
  auto opened = QV_USAGE_TRY(open_ready(flags));
  auto& wallet = *opened;
  require_caught_up(*chain, wallet);
  const auto& view = *chain;

  for (const auto& action : wallet.engine.recovery_actions())
    log("ALARM (store open): " + action.debug());
  auto reconciled = wallet.engine.reconcile_with_chain(view);
  if (reconciled) {
    if (const size_t swept = reconciled->swept_reserves.size(); swept > 0)
      log("reconcile: swept " + std::to_string(swept) + " phantom reserve(s)");
  } else {
    log("ALARM: chain reconcile failed (" + reconciled.error().display() +
        "); reserve CPFP bumps are gated off — refund fires are unaffected");
  }

  // Read only now: a malformed fee rate is reported after the wallet opened and reconciled.
  auto feerate = QV_USAGE_TRY(flags.num_opt<uint64_t>("feerate"));
  const watch::WatchOptions options{.feerate_override = feerate,
                                    .assume_congested = flags.has_switch("assume-congested"),
                                    .reserve_bumps_allowed = reconciled.has_value()};

  // Swaps known only from their sidecar get a record to guard once the node says their escrow
  // exists; until then (node silent, sidecar unreadable, record not written) they are asked about
  // again on every pass. Each one's line is written when what is known of it changes.
  std::map<SessionId, std::pair<Kind, std::string>> sidecars;
  const auto adopt = [&]() -> Res<std::vector<SessionId>> {
    auto found = QV_USAGE_TRY(
        quorvane::wallet::sidecar_adoption::adopt_unrecorded(wallet.engine, view, false));
    std::map<SessionId, std::pair<Kind, std::string>> now;
    std::vector<quorvane::wallet::sidecar_adoption::Unrecorded> changed;
    std::vector<SessionId> adopted;
    for (auto& u : found) {
      if (u.kind == Kind::Adopted) adopted.push_back(u.id);
      const auto it = sidecars.find(u.id);
      if (it == sidecars.end() || it->second != std::pair(u.kind, u.detail)) changed.push_back(u);
      if (u.kind != Kind::Adopted) now[u.id] = {u.kind, u.detail};
    }
    report_unrecorded(changed);
    sidecars = std::move(now);
    return adopted;
  };
  const auto awaiting = [&](Kind kind) {
    return static_cast<size_t>(
        std::ranges::count_if(sidecars, [&](const auto& s) { return s.second.first == kind; }));
  };

  // Swaps known only from their possession record, the same way: rebuilt once the chain proves
  // them, each one's line written when what is known of it changes.
  using Rebuild = quorvane::wallet::possession_rebuild::Rebuild;
  std::map<SessionId, std::pair<Rebuild::Kind, std::string>> orphans;
  const auto rebuild = [&]() -> Res<std::vector<SessionId>> {
    auto found = QV_USAGE_TRY(
        quorvane::wallet::possession_rebuild::rebuild_from_possessions(wallet.engine, view, false));
    std::map<SessionId, std::pair<Rebuild::Kind, std::string>> now;
    std::vector<Rebuild> changed;
    std::vector<SessionId> rebuilt;
    for (auto& r : found) {
      if (r.kind == Rebuild::Kind::Rebuilt) rebuilt.push_back(r.id);
      const bool orphan =
          r.kind != Rebuild::Kind::Rebuilt && r.kind != Rebuild::Kind::SidecarRebuilt;
      const auto it = orphans.find(r.id);
      if (!orphan || it == orphans.end() || it->second != std::pair(r.kind, r.detail))
        changed.push_back(r);
      if (orphan) now[r.id] = {r.kind, r.detail};
    }
    report_possessions(changed);
    orphans = std::move(now);
    return rebuilt;
  };

  QV_USAGE_TRY(adopt());
  // Settled swaps whose block left the chain are guarded again like any other.
  size_t unproven = 0;
  if (auto listing = wallet.engine.store().list()) {
    const auto exits = quorvane::wallet::recovery_driver::RecoveryDriver::check_settled_exits(
        wallet.engine.store(), listing->records, view);
    report_reopened(exits.reopened);
    // One cause (a node that did not answer) is said once, with the count of swaps it left
    // unchecked.
    std::map<std::string, std::vector<SessionId>> by_cause;
    for (const auto& [id, error] : exits.unproven) by_cause[error.display()].push_back(id);
    for (const auto& [cause, ids] : by_cause)
      log(ids.size() == 1 ? "ALARM: settled swap " + hex32(ids.front()) +
                                " not checked against the chain: " + cause
                          : "ALARM: " + std::to_string(ids.size()) +
                                " settled swaps not checked against the chain: " + cause);
    unproven = exits.unproven.size();
    // A swap that ended before this watch (its guard may never arm) registers what its exit paid
    // us all the same, as recovery does.
    const auto step = step_context(wallet, view, wallet.config.data_dir, {});
    for (const auto& r : listing->records)
      if (std::ranges::none_of(exits.unproven,
                               [&](const auto& u) { return u.first == r.swap_session_id; }))
        quorvane::wallet::runner::register_exit_output(step, r.swap_session_id);
  }
  QV_USAGE_TRY(rebuild());
  // Exits settled deep were just checked (one request for all of them): nothing to guard there.
  const auto tip = view.tip_height();
  auto armed = QV_USAGE_TRY(watch::arm_guards(
      wallet.engine, view.node_online() ? std::optional(tip) : std::nullopt));
  for (const auto& path : armed.unreadable) log("ALARM: unreadable swap record " + path.string());
  for (const auto& [id, reason] : armed.skipped)
    log("ALARM: cannot guard " + hex32(id) + ": " + reason);
  auto& guards = armed.guards;
  const auto announce = [](const std::vector<watch::WatchGuard>& added) {
    if (added.empty()) return;
    log("watchtower armed: guarding " + std::to_string(added.size()) +
        " escrow(s) — this process fires ONLY this wallet's own pre-armed refunds and stands "
        "down on completions");
    for (const auto& g : added)
      log("  guarding " + hex32(g.swap_session_id) + " escrow " +
          quorvane::tx::txid_hex(g.escrow.txid) + ":" + std::to_string(g.escrow.vout) + " (" +
          std::string(quorvane::wallet::store::to_string(g.phase)) + ")");
  };
  announce(guards);
  bool guarded_any = !guards.empty();

  const auto sink = log_sink();
  ReorgWatch reorg;
  NodeAlarm node(
      "the tower is BLIND until the node returns — it cannot observe spends or fire refunds");
  size_t left = guards.size();
  std::vector<SessionId> lost;
  bool silent_pass = false;
  std::set<SessionId> blocked;
  for (bool first = true;; first = false) {
    if (!first) chain->begin_pass();
    // Every pass checks the settled exits against the chain (one request): a swap whose end a
    // reorganisation took out is guarded again, whatever state this watch found it in.
    if (!first) {
      if (auto listing = wallet.engine.store().list()) {
        const auto exits = quorvane::wallet::recovery_driver::RecoveryDriver::check_settled_exits(
            wallet.engine.store(), listing->records, view);
        report_reopened(exits.reopened);
        if (!exits.reopened.empty()) {
          auto fresh = QV_USAGE_TRY(watch::arm_guards(wallet.engine));
          std::erase_if(fresh.guards, [&](const watch::WatchGuard& g) {
            return std::ranges::any_of(guards, [&](const watch::WatchGuard& held) {
              return held.swap_session_id == g.swap_session_id;
            });
          });
          announce(fresh.guards);
          guarded_any = guarded_any || !fresh.guards.empty();
          for (auto& g : fresh.guards) guards.push_back(std::move(g));
        }
      }
    }
    if (!first && (!sidecars.empty() || !orphans.empty())) {
      auto adopted = sidecars.empty() ? std::vector<SessionId>() : QV_USAGE_TRY(adopt());
      if (!orphans.empty())
        for (const auto& id : QV_USAGE_TRY(rebuild())) adopted.push_back(id);
      if (!adopted.empty()) {
        auto fresh = QV_USAGE_TRY(watch::arm_guards(wallet.engine));
        std::erase_if(fresh.guards, [&](const watch::WatchGuard& g) {
          return std::ranges::find(adopted, g.swap_session_id) == adopted.end();
        });
        announce(fresh.guards);
        guarded_any = guarded_any || !fresh.guards.empty();
        for (auto& g : fresh.guards) guards.push_back(std::move(g));
      }
    }
    follow_coins(wallet.engine, view, sink);
    std::vector<SessionId> blocked_now;
    left = watch::watch_pass(guards, wallet.engine, view, wallet.config.data_dir, options, sink,
                             &lost, &blocked_now);
    blocked.insert(blocked_now.begin(), blocked_now.end());
    reorg.check(wallet.engine.store(), view, sink);
    node.observe(view);
    // Nothing stays to guard only when every swap is guarded to its end and no sidecar waits for
    // the node or for its record to be written.
    const bool waiting = awaiting(Kind::Unasked) > 0 || awaiting(Kind::Failed) > 0 ||
                         std::ranges::any_of(orphans, [](const auto& o) {
                           return o.second.first == Rebuild::Kind::Unasked ||
                                  o.second.first == Rebuild::Kind::Failed;
                         });
    // The coins the pass's own broadcasts brought back count again before the tower stands down;
    // it never stands down on a pass the node did not answer.
    if ((left == 0 && !waiting && !chain->pass_unanswered()) || once) {
      follow_coins(wallet.engine, view, sink);
      silent_pass = chain->pass_unanswered();
      break;
    }
    quorvane::platform::sleep_for(poll);
  }
  const auto unasked = awaiting(Kind::Unasked), unwritten = awaiting(Kind::Failed);
  const auto unreadable = awaiting(Kind::Unreadable) + armed.unreadable.size();
  if (unasked > 0 || silent_pass || (once && left > 0 && !view.node_online()))
    return usage_fail("watch: the node did not answer (" +
                      view.last_rpc_error().value_or("no detail") + ") — " + std::to_string(left) +
                      " escrow(s) and " + std::to_string(unasked) +
                      " swap(s) known only from their sidecar are unguarded until it does; "
                      "re-run `watch` once the node is back");
  if (unproven > 0)
    return usage_fail("watch: " + std::to_string(unproven) +
                      " settled swap(s) could not be checked against the chain — re-run `watch` "
                      "once the node answers and has caught up");
  if (unwritten > 0)
    return usage_fail("watch: " + std::to_string(unwritten) +
                      " swap(s) known only from their sidecar could not be recorded — re-run "
                      "`watch`");
  if (!orphans.empty()) return usage_fail(unguarded_possessions_text("watch", orphans.size()));
  // What stands at the end: a loss a reorganisation undid since (the record was opened again
  // and driven on) is no loss, and a blocked completion that can go out again is not blocked.
  const auto record_of = [&](const SessionId& id) {
    auto r = wallet.engine.store().get(id);
    return r ? *r : std::nullopt;
  };
  std::ranges::sort(lost);
  lost.erase(std::ranges::unique(lost).begin(), lost.end());
  std::erase_if(lost, [&](const SessionId& id) {
    const auto r = record_of(id);
    return !r || !quorvane::wallet::store::ended_lost(*r);
  });
  std::erase_if(blocked, [&](const SessionId& id) {
    const auto r = record_of(id);
    return !r || !quorvane::wallet::recovery_driver::RecoveryDriver::completion_blocked(*r, view);
  });
  if (!lost.empty())
    return usage_fail("watch: " + std::to_string(lost.size()) +
                      " swap(s) LOST — nothing of them can come back (see the ALARM above)");
  if (!blocked.empty()) return usage_fail(blocked_text("watch", blocked.size()));
  if (left > 0) {
    log("--once: " + std::to_string(left) + " escrow(s) still guarded — re-run to keep guarding");
    return {};
  }
  if (unreadable > 0)
    return usage_fail("watch: " + std::to_string(unreadable) +
                      " swap(s) cannot be read (a record or recovery sidecar that does not "
                      "load) — their escrows cannot be guarded; restore them from a backup "
                      "bundle");
  if (guarded_any) {
    log("every guarded swap's exit is " +
        std::to_string(quorvane::wallet::recovery_driver::kSettledExitDepth) +
        " blocks deep — watchtower standing down");
  } else {
    log("no guardable swaps in the store — nothing to watch");
  }
  return {};
}

}  // namespace quorvane_cli
