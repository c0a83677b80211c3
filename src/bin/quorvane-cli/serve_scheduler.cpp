#include "serve_scheduler.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"
#include "tx/transaction.h"
#include "wallet/api/status.h"
#include "wallet/peer/transport.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/storage/keys.h"
#include "wallet/swap/fee_weather.h"
#include "wallet/swap/negotiate.h"

namespace quorvane_cli::serve {

namespace {

namespace api = quorvane::wallet::api;
namespace app = quorvane::wallet::app;
namespace runner = quorvane::wallet::runner;
namespace ledger = quorvane::wallet::ledger;
namespace ticket = quorvane::wallet::ticket;
namespace transport = quorvane::wallet::transport;
using quorvane::chain::SpendStatus;
using quorvane::tx::OutPoint;
using quorvane::wallet::recovery_driver::RecoveryDriver;
using quorvane::wallet::recovery_driver::RecoveryTick;
using transport::TcpTransport;

constexpr auto kDialPause = std::chrono::seconds(2);
constexpr auto kRendezvousLeash = std::chrono::seconds(10);
constexpr auto kListenWindow = std::chrono::seconds(600);
constexpr auto kAcceptWait = std::chrono::milliseconds(900);
constexpr uint32_t kKeyIndexSearch = 10'000;
constexpr uint64_t kOnboardGiveUpTicks = 400;

// The chain as a negotiation, an onboarding or an end state reads it: straight from the node.
runner::StepContext direct_ctx(const Worker& w) {
  return runner::StepContext{w.engine, *w.chain, w.trace, w.data_dir, w.driver};
}

// The chain as a running swap's idle steps, the periodic recovery pass and the bookkeeping read
// it: each answer once per tick.
runner::StepContext tick_ctx(const Worker& w) {
  return runner::StepContext{w.engine, *w.ticked, w.trace, w.data_dir, w.driver};
}

// The recovery passes write to standard error only, never into the event log.
runner::StepContext quiet_ctx(const Worker& w, const quorvane::chain::ChainView& chain) {
  return runner::StepContext{w.engine, chain, log_sink(), w.data_dir, w.driver};
}

void with_state(const Worker& w, const std::function<void(api::ApiState&)>& f) {
  std::lock_guard lock(w.state->mu);
  f(*w.state);
}

void set_view(const Worker& w, std::optional<std::string>& sid, const std::string& id,
              std::string phase, std::optional<std::string> outcome = std::nullopt) {
  with_state(w, [&](api::ApiState& s) {
    if (sid && *sid != id) s.swap_views.erase(*sid);
    sid = id;
    // An outcome may carry a peer's or a node's words: kept as the event log keeps a line.
    if (outcome) outcome = api::event_text(*outcome);
    s.swap_views[id] = api::SwapView{id, std::move(phase), std::move(outcome)};
  });
}

void clear_busy(const Worker& w) {
  with_state(w, [&](api::ApiState& s) { s.busy.reset(); });
}
void set_offer_ticket(const Worker& w, std::optional<std::string> t) {
  with_state(w, [&](api::ApiState& s) { s.offer_ticket = std::move(t); });
}

std::vector<SessionId> live_ids(const std::vector<Slot>& slots) {
  std::vector<SessionId> ids;
  for (const auto& slot : slots) {
    if (const auto* r = std::get_if<Running>(&slot.live)) ids.push_back(r->id);
    if (const auto* c = std::get_if<CompletionBabysit>(&slot.live)) ids.push_back(c->id);
    if (const auto* b = std::get_if<RefundBabysit>(&slot.live)) ids.push_back(b->id);
  }
  return ids;
}

void heal_orphan_leases(const Worker& w, std::span<const SessionId> keep) {
  if (auto st = w.engine.reconcile_leases_with_chain_keeping(*w.chain, keep); !st)
    w.trace("ALARM: orphan-lease heal failed (" + st.error().display() +
            "); a pre-encumbrance coin may stay leased until the next restart");
}

// ---- opening and stepping slots ---------------------------------------------------------------

Live begin_swap(Worker& w, TcpTransport conn, std::optional<std::string>& sid,
                std::span<const SessionId> live) {
  const std::string pending_id = sid.value_or("");
  if (auto st = conn.set_io_timeout(transport::negotiation_io_timeout(w.poll)); !st) {
    w.trace("transport setup failed: " + st.error().display());
    conn.shutdown();
    return Ended{};
  }
  // A deadline with no room for the blocks that may land while we negotiate could only fail after
  // the partner negotiated and this side leased its unit: refuse before the first word.
  if (auto room = funding_deadline(*w.chain, w.block_x_delta, kFundingDeadlineRoom); !room) {
    w.trace("negotiation refused: " + room.error().message);
    set_view(w, sid, pending_id, "failed", room.error().message);
    conn.shutdown();
    return Ended{};
  }
  set_view(w, sid, pending_id, "negotiating");
  auto secret = draw_session_secret();
  if (!secret) {
    w.trace("negotiation failed: " + secret.error().message);
    conn.shutdown();
    return Ended{};
  }
  const LeaseClock clock(w.network != 0);
  // The other swaps keep their recovery pass while the partner answers (or does not).
  GuardedLink guarded(conn, *w.passes);
  auto negotiated = runner::negotiate_swap(guarded, w.engine, *w.chain, clock, w.network,
                                           w.data_dir, secret->span());
  if (!negotiated) {
    const std::string error = negotiated.error().display();
    w.trace("negotiation failed: " + error);
    heal_orphan_leases(w, live);
    set_view(w, sid, pending_id, "failed", "negotiation: " + error);
    conn.shutdown();
    return Ended{};
  }
  const SessionId id = negotiated->session_id;
  const std::string hex = runner::hex32(id);
  w.trace("negotiated swap session " + hex);
  const auto posture =
      w.engine.claim_posture_override.value_or(w.engine.manifests().active().posture);
  w.trace("claim-delay privacy posture active: " +
          std::string(quorvane::wallet::manifest::posture_name(posture)) +
          " — the SL claim broadcast is held for a randomized, ceiling-clamped delay");
  // Both terms are 32-bit, so the sum fits 64 bits; only a height past 32 bits is refused.
  const uint64_t deadline = uint64_t{w.chain->tip_height()} + w.block_x_delta;
  auto fail_begin = [&](const std::string& error) -> Live {
    w.trace("SwapApp::begin failed: " + error);
    heal_orphan_leases(w, live);
    set_view(w, sid, hex, "failed", "begin: " + error);
    return Ended{};
  };
  if (deadline > std::numeric_limits<uint32_t>::max())
    return fail_begin("funding deadline past the largest block height");
  auto link = std::make_unique<TcpTransport>(std::move(conn));
  auto begun =
      app::SwapApp::begin(w.engine, std::move(negotiated->context),
                          quorvane::settlement::state_machine::PeerSession(std::move(link), id),
                          static_cast<uint32_t>(deadline), w.jitter);
  if (!begun) return fail_begin(begun.error().display());
  set_view(w, sid, hex, "funding");
  return Running{runner::StepFlags{}, id, std::make_unique<app::SwapApp>(std::move(*begun)),
                 std::make_unique<runner::SwapArtifacts>(std::move(negotiated->artifacts))};
}

std::optional<TcpTransport> dial(Worker& w, const std::string& address, std::string_view advice) {
  const transport::LogSink sink = [&w](std::string_view line) { w.trace(std::string(line)); };
  auto peer = TcpTransport::connect_retrying(address, w.connect_retries, kDialPause, sink);
  if (!peer) {
    w.trace("dial " + address + " failed: " + peer.error().display() + " — " + std::string(advice));
    return std::nullopt;
  }
  return std::move(*peer);
}

std::optional<Slot> open_slot(Worker& w, api::ApiCmd cmd, std::string pending_id,
                              std::span<const SessionId> live) {
  Slot slot{pending_id, Ended{}};
  if (auto* begin = std::get_if<api::BeginCmd>(&cmd)) {
    if (begin->connect) {
      auto conn = dial(w, *begin->connect,
                       "is the maker listening and its host:port reachable? (NAT/port-forward: "
                       "the README, section \"Connectivity\")");
      if (!conn) return std::nullopt;
      slot.live = begin_swap(w, std::move(*conn), slot.sid, live);
    } else if (begin->listen) {
      auto listener = bind_address(*begin->listen);
      if (!listener) {
        w.trace("bind " + *begin->listen + " failed: " + listener.error());
        return std::nullopt;
      }
      w.trace("listening on " + *begin->listen + " for a swap peer (10 min)");
      set_view(w, slot.sid, pending_id, "accepting");
      slot.live = Listening{false, {}, std::move(*listener), Clock::now() + kListenWindow};
    }
  } else if (auto* offer = std::get_if<api::OfferCmd>(&cmd)) {
    auto split = split_host_port(offer->listen);
    Res<ticket::Ticket> minted = split ? [&]() -> Res<ticket::Ticket> {
      auto t = ticket::Ticket::mint(w.network, w.engine.params(), split->first, split->second);
      if (!t) return usage_fail(t.error());
      return std::move(*t);
    }()
        : Res<ticket::Ticket>(std::unexpected(split.error()));
    if (!minted) {
      w.trace("swap offer refused: " + minted.error().message);
      return std::nullopt;
    }
    const std::string text = minted->encode();
    auto listener = bind_address(offer->listen);
    if (!listener) {
      w.trace("bind " + offer->listen + " failed: " + listener.error());
      return std::nullopt;
    }
    w.trace("swap ticket offered on " + offer->listen + ": " + text);
    set_offer_ticket(w, text);
    set_view(w, slot.sid, pending_id, "offering");
    slot.live = Listening{true, minted->nonce, std::move(*listener), Clock::now() + kListenWindow};
  } else if (auto* take = std::get_if<api::TakeCmd>(&cmd)) {
    auto decoded = ticket::Ticket::decode(take->ticket);
    quorvane::Status valid = decoded ? decoded->validate(w.network, w.engine.params())
                                     : quorvane::Status(std::unexpected(decoded.error()));
    if (!valid) {
      w.trace("swap take refused: " + valid.error().display());
      return std::nullopt;
    }
    auto conn = dial(w, decoded->addr(),
                     "is the maker listening and reachable? (NAT/port-forward: "
                     "the README, section \"Connectivity\")");
    if (!conn) return std::nullopt;
    if (auto st = conn->set_io_timeout(kRendezvousLeash); !st) {
      w.trace("transport setup failed: " + st.error().display());
      conn->shutdown();
      return std::nullopt;
    }
    if (auto st = ticket::taker_rendezvous(*conn, decoded->nonce); !st) {
      w.trace("swap ticket rendezvous failed: " + st.error().display());
      conn->shutdown();
      return std::nullopt;
    }
    w.trace("ticket rendezvous ok — negotiating");
    slot.live = begin_swap(w, std::move(*conn), slot.sid, live);
  }
  if (std::holds_alternative<Ended>(slot.live)) return std::nullopt;
  return slot;
}

void backstop(const runner::StepContext& ctx, const Worker& w, app::SwapApp* swap,
              std::string_view what) {
  if (!swap) return;
  if (auto st = runner::backstop_step(ctx, *swap); !st)
    w.trace(std::string(what) + st.error().display());
}

// What the chain shows for a guarded escrow whose exit confirmed: our own pre-armed refund, or
// the other side's completion claim.
std::string guard_outcome(const Worker& w, const app::SwapApp& swap) {
  auto refund = quorvane::tx::Transaction::decode(swap.context().pre_armed_refund.signed_tx());
  if (refund && w.chain->funding_height(OutPoint{refund->txid(), 0})) return "refunded";
  if (refund && w.chain->spend_status(OutPoint{refund->txid(), 0}).tag != SpendStatus::Tag::Unspent)
    return "refunded";
  return "completed";
}

// A swap whose record ended with no exit of our escrow to wait for — lost, or unwound (its unit
// went to another transaction than its Setup) — is said and shown as such: true then.
bool ended_without_exit(const Worker& w, Slot& slot, const std::string& id, const SessionId& sid) {
  const auto record = w.engine.store().get(sid);
  if (record && *record && quorvane::wallet::store::ended_lost(**record)) {
    w.trace("ALARM: swap " + runner::hex32(sid) +
            " is LOST: nothing of it can come back (see the ALARM above)");
    set_view(w, slot.sid, id, "lost", "Lost");
    return true;
  }
  if (const auto end = runner::unwound_end(direct_ctx(w), sid)) {
    w.trace(*end);
    set_view(w, slot.sid, id, "unwound", "Refunded");
    return true;
  }
  return false;
}

Live step_slot(Worker& w, Slot& slot, std::span<const SessionId> live) {
  const std::string id = slot.sid.value_or("");
  if (auto* l = std::get_if<Listening>(&slot.live)) {
    auto conn = TcpTransport::accept_timeout(l->socket, kAcceptWait);
    if (!conn) {
      if (Clock::now() < l->deadline) return std::move(slot.live);
      w.trace("no peer connected before the deadline");
      if (l->offering) set_offer_ticket(w, std::nullopt);
      set_view(w, slot.sid, id, "failed", "no peer");
      return Ended{};
    }
    if (l->offering) {
      if (auto st = conn->set_io_timeout(kRendezvousLeash); !st) {
        w.trace("transport setup failed (" + st.error().display() + "); still offering");
        conn->shutdown();
        return std::move(slot.live);
      }
      if (auto st = ticket::maker_rendezvous(*conn, l->nonce); !st) {
        w.trace("ticket rendezvous failed (" + st.error().display() +
                "); connection dropped, still offering");
        conn->shutdown();
        return std::move(slot.live);
      }
      // A connection may have waited in the queue longer than its taker waits for our answer
      // (a tick can outlast it): a taker that gave up has closed its side, and such a
      // connection must not use up the offer that the next taker holds.
      if (conn->stream().peer_closed()) {
        w.trace(
            "ticket rendezvous failed (the taker had already left: it gave up waiting for "
            "this maker); connection dropped, still offering");
        conn->shutdown();
        return std::move(slot.live);
      }
      w.trace("ticket rendezvous ok — negotiating");
      set_offer_ticket(w, std::nullopt);
    } else if (conn->stream().peer_closed()) {
      // The same for a plain listen: a peer that has already left never takes the slot.
      w.trace("a peer connected and left before this side accepted it; still listening");
      conn->shutdown();
      return std::move(slot.live);
    }
    return begin_swap(w, std::move(*conn), slot.sid, live);
  }
  if (auto* r = std::get_if<Running>(&slot.live)) {
    const runner::StepContext ctx = tick_ctx(w);
    backstop(ctx, w, r->app.get(), "backstop pass failed (retrying): ");
    auto outcome = runner::swap_step(ctx, *r->app, *r->artifacts, r->flags);
    if (!outcome) {
      const std::string error = outcome.error().display();
      if (r->flags.setup_on_wire) {
        w.trace("ALARM: swap failed with the escrow exposed: " + error + "; guarding");
        set_view(w, slot.sid, id, "guard");
        return Guard{std::move(r->app)};
      }
      w.trace("swap failed before fund exposure: " + error);
      std::vector<SessionId> keep;
      for (const auto& other : live)
        if (other != r->id) keep.push_back(other);
      heal_orphan_leases(w, keep);
      set_view(w, slot.sid, id, "failed", error);
      return Ended{};
    }
    using Kind = runner::StepOutcome::Kind;
    // Setups a reorganisation took out go back as recovery sends them, or our unit comes home;
    // a swap that ended so is over.
    if (r->flags.setup_on_wire && outcome->kind != Kind::CompletionBroadcast &&
        outcome->kind != Kind::Refunding) {
      if (auto st = runner::live_setups_step(ctx, r->id); !st)
        w.trace("setup check failed (retrying next tick): " + st.error().display());
      if (ended_without_exit(w, slot, id, r->id)) return Ended{};
    }
    switch (outcome->kind) {
      case Kind::CompletionBroadcast:
        set_view(w, slot.sid, id, "babysit-completion");
        return CompletionBabysit{r->id, std::move(r->app), std::make_shared<RepeatedFailure>()};
      case Kind::Refunding:
        w.trace("refund exit: " + outcome->reason);
        set_view(w, slot.sid, id, "babysit-refund");
        return RefundBabysit{r->id, std::move(r->app)};
      case Kind::Aborted:
        w.trace("swap aborted cleanly: " + outcome->reason);
        set_view(w, slot.sid, id, "aborted", outcome->reason);
        return Ended{};
      case Kind::Holding:
        set_view(w, slot.sid, id,
                 "holding-claim(until " + std::to_string(outcome->broadcast_at_height) + ")");
        return std::move(slot.live);
      case Kind::Tick:
        set_view(w, slot.sid, id, app::AppTick::of(outcome->tick).debug());
        return std::move(slot.live);
    }
    return std::move(slot.live);
  }
  if (auto* c = std::get_if<CompletionBabysit>(&slot.live)) {
    backstop(direct_ctx(w), w, c->app.get(), "backstop pass failed (retrying): ");
    auto done = runner::completion_babysit_step(direct_ctx(w), c->id);
    if (ended_without_exit(w, slot, id, c->id)) return Ended{};
    const auto failed = [&](const quorvane::Error& e) {
      if (c->failing->first_failure())
        w.trace(
            "completion babysit failed (retrying each pass, said again once it gets "
            "through): " +
            completion_failure_text(e));
    };
    if (done && c->failing->ends_failures()) w.trace("completion babysit gets through again");
    if (!done) {
      failed(done.error());
    } else if (*done) {
      // The watch also settles a swap whose completion never confirmed (refused for its fee, or
      // it lost the race) and whose own refund then did: that one is no completion.
      const auto end = runner::settled_by(direct_ctx(w), c->id);
      if (!end) {
        failed(end.error());
      } else if (*end == runner::SettledBy::OurCompletion) {
        w.trace("SWAP COMPLETED — completion confirmed on chain");
        set_view(w, slot.sid, id, "completed", "completed");
        return Ended{};
      } else if (*end == runner::SettledBy::OurRefund) {
        w.trace("refund resolved — record terminal Refunded");
        set_view(w, slot.sid, id, "refunded", "Refunded");
        return Ended{};
      }
    }
    return std::move(slot.live);
  }
  if (auto* b = std::get_if<RefundBabysit>(&slot.live)) {
    backstop(direct_ctx(w), w, b->app.get(), "backstop pass failed (retrying): ");
    auto phase = runner::refund_babysit_step(direct_ctx(w), b->id);
    if (!phase) {
      w.trace("refund babysit failed (retrying): " + phase.error().display());
    } else if (*phase && ended_without_exit(w, slot, id, b->id)) {
      return Ended{};
    } else if (*phase) {
      const std::string name(quorvane::wallet::store::to_string(**phase));
      w.trace("refund resolved — record terminal " + name);
      set_view(w, slot.sid, id, "refunded", name);
      return Ended{};
    }
    return std::move(slot.live);
  }
  if (auto* g = std::get_if<Guard>(&slot.live)) {
    backstop(direct_ctx(w), w, g->app.get(), "guard backstop failed (retrying): ");
    runner::StepContext quiet = quiet_ctx(w, *w.chain);
    quiet.sink = slot.said.filter(quiet.sink);
    recovery_pass(quiet, live);
    if (const auto sid = g->app->context().swap_session_id();
        sid && ended_without_exit(w, slot, id, *sid))
      return Ended{};
    if (w.chain->spend_status(g->app->context().our_escrow).tag == SpendStatus::Tag::Confirmed) {
      w.trace("escrow exit confirmed; run recover to reconcile records");
      set_view(w, slot.sid, id, "guard-resolved", guard_outcome(w, *g->app));
      return Ended{};
    }
    return std::move(slot.live);
  }
  return Ended{};
}

// ---- onboarding -------------------------------------------------------------------------------

// Builds (or resumes) the deposit's split at a fee the node relays, sends it and waits for it.
std::expected<void, std::string> send_split_of(Worker& w, const OutPoint& deposit,
                                               std::optional<uint64_t> asked) {
  const auto say = [&w](const std::string& line) { w.trace(line); };
  auto split = split_to_send(w.engine, *w.chain, deposit, asked, say);
  if (!split) return std::unexpected(split.error().display());
  if (auto sent = send_split(*w.chain, *split, "POST /onboard again with the same deposit", say);
      !sent)
    return std::unexpected(sent.error().display());
  w.trace("split broadcast " + quorvane::tx::txid_hex(split->txid) + ": fee " +
          std::to_string(split->fee) + " sats for " + std::to_string(split->vsize) + " vB");
  w.pending = PendingOnboard{split->tx, split->txid, w.tick};
  return {};
}

// Sub-steps of one onboarding request; the first failure's text is returned.
std::expected<void, std::string> onboard(Worker& w, const api::OnboardCmd& cmd) {
  auto deposit = parse_outpoint(cmd.deposit);
  if (!deposit) return std::unexpected(deposit.error().message);
  auto& engine = w.engine;
  if (const ledger::CoinRecord* coin = engine.ledger().find(*deposit)) {
    if (coin->state == ledger::CoinState::SplitPending && !coin->attempts.empty()) {
      w.trace("deposit mid-split — resuming");
      return send_split_of(w, *deposit, cmd.split_fee);
    }
    if (!(coin->state == ledger::CoinState::Unspent &&
          coin->coin_class == ledger::CoinClass::Deposit))
      return std::unexpected("deposit already tracked");
    w.trace("deposit registered but unsplit — resuming at the split");
  } else {
    const uint64_t unanswered = w.chain->unanswered_requests();
    const auto height = w.chain->funding_height(*deposit);
    // A node that did not answer has said nothing of the deposit: not that it is not there.
    if (!height && w.chain->unanswered_requests() != unanswered)
      return std::unexpected(
          with_node_cause("deposit not checked against the chain", *w.chain, unanswered));
    if (!height) return std::unexpected("deposit not found or not confirmed");
    const auto amount = w.chain->funding_amount(*deposit);
    if (!amount)
      return std::unexpected(
          with_node_cause("node did not report the amount", *w.chain, unanswered));
    const auto spk = w.chain->funding_spk(*deposit);
    if (!spk)
      return std::unexpected(with_node_cause("node did not report the spk", *w.chain, unanswered));
    // A deposit that could never be split is not tracked at all.
    if (auto fits = ledger::check_deposit_splits(*amount, engine.params(),
                                                 cmd.split_fee.value_or(kDefaultSplitFee));
        !fits)
      return std::unexpected(fits.error().display());
    std::optional<uint32_t> index;
    for (uint32_t i = 0; i < kKeyIndexSearch && !index; ++i) {
      auto derived =
          runner::derived_spk(engine.keys(), quorvane::wallet::keys::KeyPurpose::Deposit, i);
      if (!derived) return std::unexpected(derived.error().display());
      if (std::ranges::equal(*derived, *spk)) index = i;
    }
    if (!index) return std::unexpected("deposit does not pay any address of this wallet");
    if (auto st = engine.register_deposit(*deposit, *amount, *height, *index, *spk, true); !st)
      return std::unexpected(st.error().display());
    w.trace("deposit registered: " + std::to_string(*amount) + " sats at height " +
            std::to_string(*height));
  }
  return send_split_of(w, *deposit, cmd.split_fee);
}

void wait_for_split(Worker& w) {
  const std::string shown = quorvane::tx::txid_hex(w.pending->txid);
  if (auto h = w.chain->funding_height(OutPoint{w.pending->txid, 0})) {
    if (auto st = w.engine.ledger().confirm_split(w.pending->txid, *h, ledger::SystemClock()); st)
      w.trace("split " + shown + " confirmed at " + std::to_string(*h) + "; delays anchored");
    else
      w.trace("confirm_split failed: " + st.error().display());
    w.pending.reset();
    clear_busy(w);
    return;
  }
  const uint64_t elapsed = w.tick >= w.pending->started_tick ? w.tick - w.pending->started_tick : 0;
  if (elapsed > kOnboardGiveUpTicks) {
    w.trace("onboard timed out waiting for split " + shown +
            " to confirm; POST /onboard again with the same deposit to resume");
    w.pending.reset();
    clear_busy(w);
    return;
  }
  if (elapsed % 10 == 9) {
    if (auto sent = w.chain->broadcast(w.pending->tx); !sent)
      w.trace("split rebroadcast refused (" + sent.error().display() + "); still waiting");
  }
}

// ---- the scheduler ----------------------------------------------------------------------------

void take_swap_command(Worker& w, api::ApiCmd cmd) {
  if (w.slots.size() >= w.max_swaps) {
    w.trace("swap refused: concurrency cap reached (" + std::to_string(w.slots.size()) + " of " +
            std::to_string(w.max_swaps) + " active)");
  } else if (!w.swaps_allowed()) {
    w.trace("swap refused: node offline or reconcile failed");
  } else if (const auto refusal = quorvane::wallet::fee_weather::setup_below_floor(
                 w.chain->fee_reading().floor, w.engine.params())) {
    w.trace("swap refused: " + *refusal);
  } else {
    const auto weather = quorvane::wallet::fee_weather::FeeWeather::assess(
        w.chain->estimated_feerate_sat_vb(), w.engine.params());
    w.trace(weather.log_line());
    const auto live = live_ids(w.slots);
    const std::string name = "pending-" + std::to_string(++w.pending_counter);
    if (auto slot = open_slot(w, std::move(cmd), name, live)) w.slots.push_back(std::move(*slot));
  }
  with_state(w, [&](api::ApiState& s) {
    s.busy.reset();
    s.active_count = w.slots.size();
  });
}

// A slot whose swap can still lose coins if nobody steps it.
bool guards_escrow(const Slot& slot) {
  if (const auto* r = std::get_if<Running>(&slot.live)) return r->flags.setup_on_wire;
  return std::holds_alternative<CompletionBabysit>(slot.live) ||
         std::holds_alternative<RefundBabysit>(slot.live) ||
         std::holds_alternative<Guard>(slot.live);
}

void step_all(Worker& w) {
  const auto live = live_ids(w.slots);
  std::vector<Slot> kept;
  kept.reserve(w.slots.size());
  for (auto& slot : w.slots) {
    const bool listening = std::holds_alternative<Listening>(slot.live);
    // Every line of this slot's step, its swap's own and the library's, goes through the slot's
    // filter; the scheduler's own sink is back in place before the next slot steps.
    runner::ProgressSink scheduler_sink = std::move(w.trace);
    w.trace = slot.said.filter(scheduler_sink);
    Live next = step_slot(w, slot, live);
    w.trace = std::move(scheduler_sink);
    slot.said.step_done();
    // A peer that knocked was negotiated with inside this step, for up to minutes: the slots
    // after it read the chain afresh.
    if (listening && !std::holds_alternative<Listening>(next)) w.ticked->begin_tick();
    if (std::holds_alternative<Ended>(next)) continue;
    slot.live = std::move(next);
    kept.push_back(std::move(slot));
  }
  w.slots = std::move(kept);
}

// Between the recovery passes, the swaps whose unit is contested are re-entered and driven every
// tick, as `watch` drives its guards: a bid the counterparty hangs on our Setup stands one tick at
// most. A swap a slot steps is left to its slot; one no longer contested drops out.
void contest_pass(Worker& w) {
  const auto live = live_ids(w.slots);
  const runner::StepContext ctx = quiet_ctx(w, *w.ticked);
  std::vector<SessionId> still;
  for (const auto& id : w.contested) {
    if (std::ranges::find(live, id) != live.end()) continue;
    const auto record = w.engine.store().get(id);
    if (!record) {
      log("contest check for " + runner::hex32(id) + " failed: " + record.error().display());
      still.push_back(id);
      continue;
    }
    if (!*record) continue;
    const auto tick = RecoveryDriver::reenter_one(w.engine.store(), **record, *w.ticked);
    if (!tick) {
      log("contest check for " + runner::hex32(id) + " failed: " + tick.error().display());
      still.push_back(id);
      continue;
    }
    if (!tick->is<RecoveryTick::Settled>())
      if (auto st = runner::apply_recovery_tick(ctx, id, *tick); !st)
        log("recovery tick for " + runner::hex32(id) + " failed: " + st.error().display());
    if (runner::unit_contested(ctx, id, *tick)) still.push_back(id);
  }
  w.contested = std::move(still);
}

// The recovery pass over every stored swap no slot steps, read through `chain`.
void recovery_pass_of(Worker& w, const quorvane::chain::ChainView& chain) {
  const auto live = live_ids(w.slots);
  w.contested.clear();
  recovery_pass(quiet_ctx(w, chain), live, &w.contested);
}

void chain_bookkeeping(Worker& w, std::optional<uint32_t>& tip, bool& online,
                       std::optional<uint64_t>& fee) {
  if (w.passes->due()) {
    recovery_pass_of(w, *w.ticked);
    w.passes->ran();
  } else if (!w.contested.empty()) {
    contest_pass(w);
  }
  w.reorg.check(w.engine.store(), *w.ticked, w.trace);
  tip = w.ticked->tip_height();
  fee = w.ticked->estimated_feerate_sat_vb();
  // A node that came back on another chain was sent nothing this tick; ask it again, once.
  w.ask_chain_again();
  online = w.chain->node_online();
  auto refusal = w.chain_refusal();
  const bool newly_refused = refusal && refusal != w.node_refusal && !online;
  w.node_refusal = std::move(refusal);
  if (online != w.node_was_online || newly_refused) {
    if (online)
      w.trace("node RPC recovered — tracking tip " + std::to_string(*tip));
    else
      w.trace("ALARM: node RPC unreachable (" + w.rpc_error().value_or("no detail") +
              "); serving last-seen tip " + std::to_string(*tip) +
              " — frozen time is conservative (no deadline fires early), but nothing can "
              "broadcast until the node returns");
    w.node_was_online = online;
  }
}

void rebuild_status(Worker& w, std::optional<uint32_t> tip, bool online,
                    std::optional<uint64_t> fee) {
  std::lock_guard lock(w.state->mu);
  api::ApiState& s = *w.state;
  s.active_count = w.slots.size();
  api::StatusInputs in;
  in.params = &w.engine.params();
  in.testnet = w.network != 0;
  in.tip = tip;
  in.node_online = online;
  in.node_configured = w.chain != nullptr;
  for (const auto& slot : w.slots) {
    if (!slot.sid) continue;
    if (auto it = s.swap_views.find(*slot.sid); it != s.swap_views.end())
      in.active_views.push_back(it->second);
  }
  in.busy = s.busy;
  in.alarms = w.alarms;
  in.offer_ticket = s.offer_ticket;
  in.max_swaps = w.max_swaps;
  in.fee_estimate = fee;
  in.tor = w.tor;
  in.discovery = w.discovery;
  in.version = version_text();
  s.status_json = api::status_snapshot(w.engine, in);
}

void take_command(Worker& w) {
  std::optional<api::ApiCmd> cmd;
  switch (w.commands.try_recv(cmd)) {
    case api::CmdReceiver::Poll::Empty:
      return;
    case api::CmdReceiver::Poll::Disconnected:
      w.http_gone = true;
      std::erase_if(w.slots, [](const Slot& s) { return !guards_escrow(s); });
      if (w.chain) heal_orphan_leases(w, live_ids(w.slots));
      w.trace("ALARM: api accept loop died; still guarding " + std::to_string(w.slots.size()) +
              " exposed swap(s) until they resolve");
      return;
    case api::CmdReceiver::Poll::Got:
      if (auto* ob = std::get_if<api::OnboardCmd>(&*cmd)) {
        if (!w.chain) {
          w.trace("onboard refused: no [node] configured");
          clear_busy(w);
        } else if (auto st = onboard(w, *ob); !st) {
          w.trace("onboard failed: " + st.error());
          clear_busy(w);
        }
      } else {
        take_swap_command(w, std::move(*cmd));
      }
      return;
  }
}

// The first tick's decision for a stored record: the slot it re-enters as, or nothing when the
// record has nothing locked to drive (settled, nothing funded yet, or waiting for the store's
// own repair).
std::optional<Live> reentered_live(const SessionId& id, const RecoveryTick& tick) {
  if (tick.is<RecoveryTick::Settled>() || tick.is<RecoveryTick::AwaitingAbortRewrite>())
    return std::nullopt;
  if (const auto* f = tick.get<RecoveryTick::FundingPhase>(); f && !f->action) return std::nullopt;
  const auto* claim = tick.get<RecoveryTick::ExtractedClaim>();
  if (tick.is<RecoveryTick::Completion>() || (claim && claim->extracted))
    return Live{CompletionBabysit{id, nullptr, std::make_shared<RepeatedFailure>()}};
  return Live{RefundBabysit{id, nullptr}};
}

// Whether the stored record, as the start-up scan left it, is Completed or Refunded. Such a swap
// is over: with the node down its chain reading says nothing, and a slot would only hold a
// --max-swaps place and log a failed babysit every tick. The periodic recovery passes still look
// at it. A record that cannot be read counts as not terminal, so a live swap is never dropped.
bool is_terminal(const Worker& w, const SessionId& id) {
  auto record = w.engine.store().get(id);
  if (!record || !*record) return false;
  const auto phase = (*record)->phase;
  return phase == quorvane::wallet::store::SwapPhase::Completed ||
         phase == quorvane::wallet::store::SwapPhase::Refunded;
}

}  // namespace

void enter_stored_swaps(Worker& w, bool node_silent) {
  if (!w.chain) return;
  if (node_silent) {
    w.stored_swaps_waiting = true;
    return;
  }
  reenter_stored_swaps(w);
}

void reenter_stored_swaps(Worker& w) {
  if (!w.chain) return;
  auto scan = RecoveryDriver::reenter_all(w.engine.store(), *w.chain);
  if (!scan) {
    w.trace("stored swaps not re-entered (" + scan.error().display() +
            "); the recovery passes carry them");
    return;
  }
  for (const auto& [id, tick] : scan->decisions) {
    auto live = reentered_live(id, tick);
    if (!live || is_terminal(w, id)) continue;
    const std::string hex = runner::hex32(id);
    const bool completing = std::holds_alternative<CompletionBabysit>(*live);
    w.trace("re-entered stored swap " + hex + " from the store (" + tick.debug() +
            "); driving it to its end");
    Slot slot{std::nullopt, std::move(*live)};
    set_view(w, slot.sid, hex, completing ? "babysit-completion" : "babysit-refund");
    w.slots.push_back(std::move(slot));
  }
  with_state(w, [&](api::ApiState& s) { s.active_count = w.slots.size(); });
}

namespace {

// The start-up recovery that a silent node put off, once the node answers: the same reconcile and
// recovery scan as at start (its lines go to standard error like any start-up line), then the
// stored swaps take their slots. A node that falls silent again puts it off to a later tick.
void resume_startup(Worker& w) {
  auto started = startup_with_alarms(w.engine, w.data_dir, *w.chain, w.driver);
  if (!started) {
    log("start-up recovery failed (" + started.error().message + "); retrying next tick");
    return;
  }
  if (started->node_silent) return;
  w.contested = started->contested;
  w.stored_swaps_waiting = false;
  reenter_stored_swaps(w);
}

}  // namespace

bool scheduler_tick(Worker& w) {
  if (!w.pending && !w.http_gone) take_command(w);
  if (w.http_gone && w.slots.empty()) return false;
  std::optional<uint32_t> tip;
  bool online = false;
  std::optional<uint64_t> fee;
  if (w.chain) {
    if (!w.ticked) w.ticked = std::make_unique<quorvane::chain::TickCachedView>(*w.chain);
    if (!w.passes)
      w.passes = std::make_unique<ChainGuard>([&w] { recovery_pass_of(w, *w.chain); },
                                              std::chrono::seconds(kWatchPollSecs));
    w.ticked->begin_tick();
    if (w.pending) wait_for_split(w);
    step_all(w);
    chain_bookkeeping(w, tip, online, fee);
    if (w.stored_swaps_waiting && online) resume_startup(w);
  }
  rebuild_status(w, tip, online, fee);
  ++w.tick;
  return true;
}

Done serve_worker(Worker& w) {
  while (scheduler_tick(w)) {
    if (w.passes)
      w.passes->sleep(w.poll);
    else
      quorvane::platform::sleep_for(w.poll);
  }
  return usage_fail("api accept loop died");
}

}  // namespace quorvane_cli::serve
