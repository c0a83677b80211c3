// `serve`: the loopback JSON API for a browser page and the scheduler that steps every swap the
// page asks for. The main thread runs the scheduler, the only code that touches the wallet, the
// chain view and the swaps; one accept thread and one short-lived thread per connection answer
// HTTP requests from the shared ApiState and hand wallet work to the scheduler as ApiCmd values.
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <variant>

#include "commands.h"
#include "net/discovery/relays.h"
#include "net/discovery/status.h"
#include "net/tor/external_tor.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "swap_loop.h"
#include "tx/transaction.h"
#include "wallet/api/api.h"
#include "wallet/api/http.h"
#include "wallet/api/status.h"
#include "wallet/peer/ticket.h"
#include "wallet/peer/transport.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/storage/keys.h"
#include "wallet/swap/app.h"
#include "wallet/swap/fee_weather.h"
#include "wallet/swap/negotiate.h"

namespace quorvane_cli {

namespace {

namespace api = quorvane::wallet::api;
namespace app = quorvane::wallet::app;
namespace runner = quorvane::wallet::runner;
namespace ledger = quorvane::wallet::ledger;
namespace ticket = quorvane::wallet::ticket;
namespace transport = quorvane::wallet::transport;
namespace discovery = quorvane::net::discovery;
using quorvane::chain::BitcoinCoreChainView;
using quorvane::chain::SpendStatus;
using quorvane::platform::TcpListener;
using quorvane::platform::TcpStream;
using quorvane::tx::OutPoint;
using quorvane::tx::Txid;
using quorvane::wallet::runtime::Wallet;
using transport::TcpTransport;
using Clock = std::chrono::steady_clock;
using StatePtr = std::shared_ptr<api::ApiState>;

constexpr auto kDialPause = std::chrono::seconds(2);
constexpr auto kRendezvousLeash = std::chrono::seconds(10);
constexpr auto kListenWindow = std::chrono::seconds(600);
constexpr auto kAcceptWait = std::chrono::milliseconds(900);
constexpr auto kConnTimeout = std::chrono::seconds(5);
constexpr uint32_t kKeyIndexSearch = 10'000;
constexpr uint64_t kOnboardGiveUpTicks = 400;
constexpr uint64_t kRecoveryEveryTicks = 10;
// Connection threads alive at once; past this a connection is answered 503 and closed, so a
// local flood cannot exhaust threads and stall the scheduler that guards escrows.
constexpr int kMaxConnections = 64;
// Pause of the accept loop when the process or the system is out of descriptors.
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);

// ---- HTTP side --------------------------------------------------------------------------------

struct HttpSide {
  StatePtr state;
  uint16_t port = 0;
  std::shared_ptr<std::atomic<int>> live_conns = std::make_shared<std::atomic<int>>(0);
};

void handle_conn(TcpStream stream, const HttpSide& side, const api::CmdSender& sender) {
  if (!stream.set_read_timeout(kConnTimeout) || !stream.set_write_timeout(kConnTimeout)) return;
  auto request = api::read_request(stream);
  api::Response answer{400, R"({"error":"bad request"})"};
  if (request) {
    if (!api::origin_allowed(*request, side.port))
      answer = {403, api::err_json("forbidden origin")};
    else
      answer = api::route(*side.state, sender, request->method, request->path, request->body);
  }
  (void)api::write_response(stream, answer.status, answer.body);
  stream.shutdown_both();
}

// Runs until the listener fails for good; every handle it holds is released when it returns.
void accept_loop(TcpListener listener, HttpSide side, api::CmdSender sender) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (conn.error() == EMFILE || conn.error() == ENFILE) std::this_thread::sleep_for(kDescriptorPause);
      continue;
    }
    if (side.live_conns->load() >= kMaxConnections) {
      (void)conn->set_write_timeout(std::chrono::seconds(1));
      (void)api::write_response(*conn, 503, api::err_json("too many connections"));
      conn->shutdown_both();
      continue;
    }
    side.live_conns->fetch_add(1);
    try {
      std::thread([stream = std::move(*conn), side, sender]() mutable {
        handle_conn(std::move(stream), side, sender);
        side.live_conns->fetch_sub(1);
      }).detach();
    } catch (...) {
      // The system refused a thread: stop serving; the scheduler notices once the running
      // connections have finished.
      side.live_conns->fetch_sub(1);
      return;
    }
  }
}

// ---- scheduler state --------------------------------------------------------------------------

struct Ended {};
struct Listening {
  bool offering = false;
  ticket::Nonce nonce{};
  TcpListener socket;
  Clock::time_point deadline;
};
struct Running {
  runner::StepFlags flags;
  SessionId id{};
  std::unique_ptr<app::SwapApp> app;
  std::unique_ptr<runner::SwapArtifacts> artifacts;
};
struct CompletionBabysit {
  SessionId id{};
  std::unique_ptr<app::SwapApp> app;
};
struct RefundBabysit {
  SessionId id{};
  std::unique_ptr<app::SwapApp> app;
};
struct Guard {
  std::unique_ptr<app::SwapApp> app;
};
using Live = std::variant<Ended, Listening, Running, CompletionBabysit, RefundBabysit, Guard>;

struct Slot {
  std::optional<std::string> sid;
  Live live;
};

struct PendingOnboard {
  std::vector<uint8_t> tx;
  Txid txid{};
  uint64_t started_tick = 0;
};

// Everything the scheduler works with; owned by the main thread alone.
struct Worker {
  Wallet& wallet;
  BitcoinCoreChainView* chain;  // none without a [node] section
  uint8_t network = 0;
  std::filesystem::path data_dir;
  StatePtr state;
  api::CmdReceiver commands;
  runner::StepOptions driver;
  std::chrono::milliseconds poll{3000};
  uint64_t poll_secs = 3;
  uint32_t block_x_delta = 144;
  uint32_t jitter = 0;
  uint32_t connect_retries = 4;
  bool reconcile_ok = false;
  std::vector<std::string> alarms;
  uint64_t max_swaps = 4;
  quorvane::net::tor::TorStatus tor;
  discovery::DiscoveryStatus discovery;

  std::vector<Slot> slots;
  std::optional<PendingOnboard> pending;
  uint64_t tick = 0;
  uint64_t pending_counter = 0;
  bool node_was_online = true;
  runner::ProgressSink trace;

  bool swaps_allowed() const { return chain != nullptr && reconcile_ok; }

  runner::StepContext ctx() const {
    return runner::StepContext{wallet.engine, *chain, trace, data_dir, driver};
  }

  void with_state(const std::function<void(api::ApiState&)>& f) const {
    std::lock_guard lock(state->mu);
    f(*state);
  }

  void set_view(std::optional<std::string>& sid, const std::string& id, std::string phase,
                std::optional<std::string> outcome = std::nullopt) const {
    with_state([&](api::ApiState& s) {
      if (sid && *sid != id) s.swap_views.erase(*sid);
      sid = id;
      s.swap_views[id] = api::SwapView{id, std::move(phase), std::move(outcome)};
    });
  }

  void clear_busy() const {
    with_state([&](api::ApiState& s) { s.busy.reset(); });
  }
  void set_offer_ticket(std::optional<std::string> t) const {
    with_state([&](api::ApiState& s) { s.offer_ticket = std::move(t); });
  }
};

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
  if (auto st = w.wallet.engine.reconcile_leases_with_chain_keeping(*w.chain, keep); !st)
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
  w.set_view(sid, pending_id, "negotiating");
  auto secret = draw_session_secret();
  if (!secret) {
    w.trace("negotiation failed: " + secret.error().message);
    conn.shutdown();
    return Ended{};
  }
  const LeaseClock clock(w.network != 0);
  auto negotiated = runner::negotiate_swap(conn, w.wallet.engine, *w.chain, clock, w.network,
                                           w.data_dir, secret->span());
  if (!negotiated) {
    const std::string error = negotiated.error().display();
    w.trace("negotiation failed: " + error);
    heal_orphan_leases(w, live);
    w.set_view(sid, pending_id, "failed", "negotiation: " + error);
    conn.shutdown();
    return Ended{};
  }
  const SessionId id = negotiated->session_id;
  const std::string hex = runner::hex32(id);
  w.trace("negotiated swap session " + hex);
  const auto posture = w.wallet.engine.claim_posture_override.value_or(
      w.wallet.engine.manifests().active().posture);
  w.trace("claim-delay privacy posture active: " +
          std::string(quorvane::wallet::manifest::posture_name(posture)) +
          " — the SL claim broadcast is held for a randomized, ceiling-clamped delay");
  // The delta was checked against the largest height at start-up; the tip cannot make the sum
  // overflow 64 bits, only 32.
  const uint64_t deadline = uint64_t{w.chain->tip_height()} + w.block_x_delta;
  auto fail_begin = [&](const std::string& error) -> Live {
    w.trace("SwapApp::begin failed: " + error);
    heal_orphan_leases(w, live);
    w.set_view(sid, hex, "failed", "begin: " + error);
    return Ended{};
  };
  if (deadline > std::numeric_limits<uint32_t>::max())
    return fail_begin("funding deadline past the largest block height");
  auto link = std::make_unique<TcpTransport>(std::move(conn));
  auto begun = app::SwapApp::begin(
      w.wallet.engine, std::move(negotiated->context),
      quorvane::settlement::state_machine::PeerSession(std::move(link), id),
      static_cast<uint32_t>(deadline), w.jitter);
  if (!begun) return fail_begin(begun.error().display());
  w.set_view(sid, hex, "funding");
  return Running{runner::StepFlags{}, id, std::make_unique<app::SwapApp>(std::move(*begun)),
                 std::make_unique<runner::SwapArtifacts>(std::move(negotiated->artifacts))};
}

std::optional<TcpTransport> dial(Worker& w, const std::string& address, std::string_view advice) {
  const transport::LogSink sink = [&w](std::string_view line) { w.trace(std::string(line)); };
  auto peer = TcpTransport::connect_retrying(address, w.connect_retries, kDialPause, sink);
  if (!peer) {
    w.trace("dial " + address + " failed: " + peer.error().display() + " — " +
            std::string(advice));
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
                       "TESTER-GUIDE Connectivity)");
      if (!conn) return std::nullopt;
      slot.live = begin_swap(w, std::move(*conn), slot.sid, live);
    } else if (begin->listen) {
      auto listener = bind_address(*begin->listen);
      if (!listener) {
        w.trace("bind " + *begin->listen + " failed: " + listener.error());
        return std::nullopt;
      }
      w.trace("listening on " + *begin->listen + " for a swap peer (10 min)");
      w.set_view(slot.sid, pending_id, "accepting");
      slot.live = Listening{false, {}, std::move(*listener), Clock::now() + kListenWindow};
    }
  } else if (auto* offer = std::get_if<api::OfferCmd>(&cmd)) {
    auto split = split_host_port(offer->listen);
    Res<ticket::Ticket> minted = split ? [&]() -> Res<ticket::Ticket> {
      auto t = ticket::Ticket::mint(w.network, w.wallet.engine.params(), split->first,
                                    split->second);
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
    w.set_offer_ticket(text);
    w.set_view(slot.sid, pending_id, "offering");
    slot.live = Listening{true, minted->nonce, std::move(*listener), Clock::now() + kListenWindow};
  } else if (auto* take = std::get_if<api::TakeCmd>(&cmd)) {
    auto decoded = ticket::Ticket::decode(take->ticket);
    quorvane::Status valid = decoded ? decoded->validate(w.network, w.wallet.engine.params())
                                     : quorvane::Status(std::unexpected(decoded.error()));
    if (!valid) {
      w.trace("swap take refused: " + valid.error().display());
      return std::nullopt;
    }
    auto conn = dial(w, decoded->addr(),
                     "is the maker listening and reachable? (NAT/port-forward: TESTER-GUIDE "
                     "Connectivity)");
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

void backstop(const Worker& w, app::SwapApp& swap, std::string_view what) {
  if (auto st = runner::backstop_step(w.ctx(), swap); !st)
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

Live step_slot(Worker& w, Slot& slot, std::span<const SessionId> live) {
  const std::string id = slot.sid.value_or("");
  if (auto* l = std::get_if<Listening>(&slot.live)) {
    auto conn = TcpTransport::accept_timeout(l->socket, kAcceptWait);
    if (!conn) {
      if (Clock::now() < l->deadline) return std::move(slot.live);
      w.trace("no peer connected before the deadline");
      if (l->offering) w.set_offer_ticket(std::nullopt);
      w.set_view(slot.sid, id, "failed", "no peer");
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
      w.trace("ticket rendezvous ok — negotiating");
      w.set_offer_ticket(std::nullopt);
    }
    return begin_swap(w, std::move(*conn), slot.sid, live);
  }
  if (auto* r = std::get_if<Running>(&slot.live)) {
    backstop(w, *r->app, "backstop pass failed (retrying): ");
    auto outcome = runner::swap_step(w.ctx(), *r->app, *r->artifacts, r->flags);
    if (!outcome) {
      const std::string error = outcome.error().display();
      if (r->flags.setup_on_wire) {
        w.trace("ALARM: swap failed with the escrow exposed: " + error + "; guarding");
        w.set_view(slot.sid, id, "guard");
        return Guard{std::move(r->app)};
      }
      w.trace("swap failed before fund exposure: " + error);
      std::vector<SessionId> keep;
      for (const auto& other : live)
        if (other != r->id) keep.push_back(other);
      heal_orphan_leases(w, keep);
      w.set_view(slot.sid, id, "failed", error);
      return Ended{};
    }
    using Kind = runner::StepOutcome::Kind;
    switch (outcome->kind) {
      case Kind::CompletionBroadcast:
        w.set_view(slot.sid, id, "babysit-completion");
        return CompletionBabysit{r->id, std::move(r->app)};
      case Kind::Refunding:
        w.trace("refund exit: " + outcome->reason);
        w.set_view(slot.sid, id, "babysit-refund");
        return RefundBabysit{r->id, std::move(r->app)};
      case Kind::Aborted:
        w.trace("swap aborted cleanly: " + outcome->reason);
        w.set_view(slot.sid, id, "aborted", outcome->reason);
        return Ended{};
      case Kind::Holding:
        w.set_view(slot.sid, id,
                   "holding-claim(until " + std::to_string(outcome->broadcast_at_height) + ")");
        return std::move(slot.live);
      case Kind::Tick:
        w.set_view(slot.sid, id, app::AppTick::of(outcome->tick).debug());
        return std::move(slot.live);
    }
    return std::move(slot.live);
  }
  if (auto* c = std::get_if<CompletionBabysit>(&slot.live)) {
    backstop(w, *c->app, "backstop pass failed (retrying): ");
    auto done = runner::completion_babysit_step(w.ctx(), c->id);
    if (!done) {
      w.trace("completion babysit failed (retrying): " + done.error().display());
    } else if (*done) {
      w.trace("SWAP COMPLETED — completion confirmed on chain");
      w.set_view(slot.sid, id, "completed", "completed");
      return Ended{};
    }
    return std::move(slot.live);
  }
  if (auto* b = std::get_if<RefundBabysit>(&slot.live)) {
    backstop(w, *b->app, "backstop pass failed (retrying): ");
    auto phase = runner::refund_babysit_step(w.ctx(), b->id);
    if (!phase) {
      w.trace("refund babysit failed (retrying): " + phase.error().display());
    } else if (*phase) {
      const std::string name(quorvane::wallet::store::to_string(**phase));
      w.trace("refund resolved — record terminal " + name);
      w.set_view(slot.sid, id, "refunded", name);
      return Ended{};
    }
    return std::move(slot.live);
  }
  if (auto* g = std::get_if<Guard>(&slot.live)) {
    backstop(w, *g->app, "guard backstop failed (retrying): ");
    recovery_pass(step_context(w.wallet, *w.chain, w.data_dir, w.driver), live);
    if (w.chain->spend_status(g->app->context().our_escrow).tag == SpendStatus::Tag::Confirmed) {
      const std::string outcome = guard_outcome(w, *g->app);
      w.trace("escrow exit confirmed (" + outcome + "); run recover to reconcile records");
      w.set_view(slot.sid, id, "guard-resolved", outcome);
      return Ended{};
    }
    return std::move(slot.live);
  }
  return Ended{};
}

// ---- onboarding -------------------------------------------------------------------------------

// Sub-steps of one onboarding request; the first failure's text is returned.
std::expected<void, std::string> onboard(Worker& w, const api::OnboardCmd& cmd) {
  auto deposit = parse_outpoint(cmd.deposit);
  if (!deposit) return std::unexpected(deposit.error().message);
  auto& engine = w.wallet.engine;
  if (const ledger::CoinRecord* coin = engine.ledger().find(*deposit)) {
    if (coin->state == ledger::CoinState::SplitPending && !coin->attempts.empty()) {
      w.trace("deposit mid-split — resuming");
      const ledger::SplitAttempt newest = coin->attempts.back();
      if (auto sent = w.chain->broadcast(newest.tx); !sent)
        return std::unexpected(sent.error().display());
      w.pending = PendingOnboard{newest.tx, newest.txid, w.tick};
      return {};
    }
    if (!(coin->state == ledger::CoinState::Unspent &&
          coin->coin_class == ledger::CoinClass::Deposit))
      return std::unexpected("deposit already tracked");
    w.trace("deposit registered but unsplit — resuming at the split");
  } else {
    const auto height = w.chain->funding_height(*deposit);
    if (!height) return std::unexpected("deposit not found or not confirmed");
    const auto amount = w.chain->funding_amount(*deposit);
    if (!amount) return std::unexpected("node did not report the amount");
    const auto spk = w.chain->funding_spk(*deposit);
    if (!spk) return std::unexpected("node did not report the spk");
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
  auto plan = engine.split_deposit(*deposit, engine.params(), cmd.split_fee);
  if (!plan) return std::unexpected(plan.error().display());
  if (auto sent = w.chain->broadcast(plan->tx); !sent) return std::unexpected(sent.error().display());
  w.trace("split broadcast " + quorvane::tx::txid_hex(plan->txid) + ": " +
          std::to_string(plan->units) + " unit(s), reserve " + std::to_string(plan->reserve_sats) +
          " sats");
  w.pending = PendingOnboard{plan->tx, plan->txid, w.tick};
  return {};
}

void wait_for_split(Worker& w) {
  const std::string shown = quorvane::tx::txid_hex(w.pending->txid);
  if (auto h = w.chain->funding_height(OutPoint{w.pending->txid, 0})) {
    if (auto st = w.wallet.engine.ledger().confirm_split(w.pending->txid, *h, ledger::SystemClock());
        st)
      w.trace("split " + shown + " confirmed at " + std::to_string(*h) + "; delays anchored");
    else
      w.trace("confirm_split failed: " + st.error().display());
    w.pending.reset();
    w.clear_busy();
    return;
  }
  const uint64_t elapsed = w.tick >= w.pending->started_tick ? w.tick - w.pending->started_tick : 0;
  if (elapsed > kOnboardGiveUpTicks) {
    w.trace("onboard timed out waiting for split " + shown +
            " to confirm; POST /onboard again with the same deposit to resume");
    w.pending.reset();
    w.clear_busy();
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
  } else {
    const auto weather = quorvane::wallet::fee_weather::FeeWeather::assess(
        w.chain->estimated_feerate_sat_vb(), w.wallet.engine.params());
    w.trace(weather.log_line());
    const auto live = live_ids(w.slots);
    const std::string name = "pending-" + std::to_string(++w.pending_counter);
    if (auto slot = open_slot(w, std::move(cmd), name, live)) w.slots.push_back(std::move(*slot));
  }
  w.with_state([&](api::ApiState& s) {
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
    Live next = step_slot(w, slot, live);
    if (std::holds_alternative<Ended>(next)) continue;
    slot.live = std::move(next);
    kept.push_back(std::move(slot));
  }
  w.slots = std::move(kept);
}

void chain_bookkeeping(Worker& w, std::optional<uint32_t>& tip, bool& online,
                       std::optional<uint64_t>& fee) {
  if (w.tick != 0 && w.tick % kRecoveryEveryTicks == 0) {
    const auto live = live_ids(w.slots);
    recovery_pass(step_context(w.wallet, *w.chain, w.data_dir, w.driver), live);
  }
  tip = w.chain->tip_height();
  fee = w.chain->estimated_feerate_sat_vb();
  online = w.chain->node_online();
  if (online != w.node_was_online) {
    if (online)
      w.trace("node RPC recovered — tracking tip " + std::to_string(*tip));
    else
      w.trace("ALARM: node RPC unreachable (" + w.chain->last_rpc_error().value_or("no detail") +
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
  in.params = &w.wallet.engine.params();
  in.testnet = w.network != 0;
  in.tip = tip;
  in.node_online = online;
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
  s.status_json = api::status_snapshot(w.wallet.engine, in);
}

// Runs until the HTTP side is gone; then keeps stepping the slots that guard an exposed escrow
// until each has resolved, and fails.
Done serve_worker(Worker& w) {
  bool http_gone = false;
  for (;;) {
    if (!w.pending && !http_gone) {
      std::optional<api::ApiCmd> cmd;
      switch (w.commands.try_recv(cmd)) {
        case api::CmdReceiver::Poll::Empty: break;
        case api::CmdReceiver::Poll::Disconnected: {
          http_gone = true;
          std::erase_if(w.slots, [](const Slot& s) { return !guards_escrow(s); });
          if (w.chain) heal_orphan_leases(w, live_ids(w.slots));
          w.trace("ALARM: api accept loop died; still guarding " +
                  std::to_string(w.slots.size()) + " exposed swap(s) until they resolve");
          break;
        }
        case api::CmdReceiver::Poll::Got:
          if (auto* ob = std::get_if<api::OnboardCmd>(&*cmd)) {
            if (!w.chain) {
              w.trace("onboard refused: no [node] configured");
              w.clear_busy();
            } else if (auto st = onboard(w, *ob); !st) {
              w.trace("onboard failed: " + st.error());
              w.clear_busy();
            }
          } else {
            take_swap_command(w, std::move(*cmd));
          }
          break;
      }
    }
    if (http_gone && w.slots.empty()) return usage_fail("api accept loop died");
    std::optional<uint32_t> tip;
    bool online = false;
    std::optional<uint64_t> fee;
    if (w.chain) {
      if (w.pending) wait_for_split(w);
      step_all(w);
      chain_bookkeeping(w, tip, online, fee);
    }
    rebuild_status(w, tip, online, fee);
    ++w.tick;
    quorvane::platform::sleep_for(w.poll);
  }
}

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
  const auto poll_secs = QV_USAGE_TRY(flags.num<uint64_t>("poll-secs", 3));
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

  auto opened = QV_USAGE_TRY(open_ready(flags));
  Wallet& wallet = *opened;
  if (auto name = flags.value("claim-posture"))
    wallet.engine.claim_posture_override = QV_USAGE_TRY(parse_claim_posture(*name));
  std::unique_ptr<BitcoinCoreChainView> chain;
  if (wallet.config.node) chain = QV_USAGE_TRY(chain_view(wallet.config));

  std::vector<std::string> alarms;
  for (const auto& action : wallet.engine.recovery_actions())
    alarms.push_back("store open: " + action.debug());
  if (quorvane::wallet::manifest::is_alarm(wallet.engine.manifest_report()))
    alarms.push_back("manifest open: " +
                     quorvane::wallet::manifest::debug_string(wallet.engine.manifest_report()));
  bool reconcile_ok = false;
  if (chain) {
    reconcile_ok = QV_USAGE_TRY(startup_with_alarms(wallet, *chain, driver));
    if (!reconcile_ok) alarms.push_back("chain reconcile failed: lease/bump actions gated off");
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
  log("serving http://127.0.0.1:" + std::to_string(port) +
      " — LOOPBACK ONLY, NO AUTH (pre-alpha): any local process can drive this wallet");

  HttpSide side{state, port};
  try {
    std::thread(accept_loop, std::move(*listener), side, std::move(sender)).detach();
  } catch (...) {
    return usage_fail("api accept loop died");
  }

  Worker w{.wallet = wallet,
           .chain = chain.get(),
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
    log(line);
    std::lock_guard lock(state->mu);
    state->push_trace(std::move(line));
  };
  return serve_worker(w);
}

}  // namespace quorvane_cli
