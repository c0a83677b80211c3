// The run loop of one live swap, the startup reconcile and the recovery pass.
#include "swap_loop.h"

#include <secp256k1.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include "chain/tick_cached_view.h"
#include "crypto/secp.h"
#include "crypto/secret.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "wallet/peer/transport.h"
#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/app.h"
#include "wallet/swap/negotiate.h"
#include "wallet/swap/reorg.h"
#include "wallet/swap/runner_step.h"

namespace quorvane_cli {

namespace {

namespace runner = quorvane::wallet::runner;
namespace app = quorvane::wallet::app;
namespace store = quorvane::wallet::store;
namespace transport = quorvane::wallet::transport;
using quorvane::chain::ChainView;
using quorvane::chain::SpendStatus;
using quorvane::wallet::recovery_driver::RecoveryDriver;
using quorvane::wallet::recovery_driver::RecoveryTick;
using quorvane::wallet::runtime::Wallet;
using runner::StepOutcome;

constexpr uint64_t kTickLogEvery = 6;
constexpr std::chrono::seconds kWatchPoll{kWatchPollSecs};
constexpr const char* kSwapBlind =
    "the swap is BLIND until the node returns — it cannot observe spends or broadcast";

// The backstop reports its state on every pass; the log shows a state when it differs from the
// last one shown (the fee rate it was judged at aside), and every other line, actions included.
class BackstopLog {
 public:
  runner::ProgressSink sink() {
    return [this](std::string line) {
      if (line.starts_with("backstop: ")) {
        std::string state = line.substr(0, line.find(" [feerate "));
        if (state == shown_) return;
        shown_ = std::move(state);
      } else {
        shown_.clear();
      }
      log(line);
    };
  }

 private:
  std::string shown_;
};

// What the end loops and the guard share with the tick loop: the backstop's log, the node's
// reachability and the reorganisation check, each reported when it changes.
struct LoopLogs {
  BackstopLog backstop;
  NodeAlarm node{kSwapBlind};
  ReorgWatch reorg;
};

void backstop(const runner::StepContext& ctx, app::SwapApp& swap, BackstopLog& shown,
              const char* failed = "backstop pass failed (retrying next poll): ") {
  const runner::StepContext quiet{ctx.engine, ctx.chain, shown.sink(), ctx.data_dir, ctx.options};
  if (auto st = runner::backstop_step(quiet, swap); !st) log(failed + st.error().display());
}

// The swaps an end loop's chain pass leaves to the loop's own step: its own, unless its steps are
// further apart than a pass may be (then the pass re-enters it as recovery does, which is what
// its step does).
std::vector<SessionId> left_to_its_step(std::chrono::milliseconds poll, const SessionId& id) {
  if (poll > kWatchPoll) return {};
  return {id};
}

// Whether the swap's record ended as lost (its ALARM was said when it was written).
bool ended_lost(const runner::StepContext& ctx, const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  return record && *record && store::ended_lost(**record);
}

// A loop ends at its exit's first confirmation or so: until the exit is settled deep a
// reorganisation can undo it, and only `watch` (or `recover` run as blocks come) sends it again.
void exit_depth_note(const runner::StepContext& ctx, const SessionId& id) {
  using quorvane::wallet::recovery_driver::kSettledExitDepth;
  const auto record = ctx.engine.store().get(id);
  std::optional<uint32_t> depth;
  if (record && *record && (*record)->settled_exit) {
    const uint32_t height = (*record)->settled_exit->height, tip = ctx.chain.tip_height();
    if (tip >= height) depth = tip - height + 1;
  }
  if (depth && *depth >= kSettledExitDepth) return;
  log("its exit is " +
      (depth ? std::to_string(*depth) + " block(s) deep" : std::string("not yet kept at a block")) +
      ": keep `watch` running (or run `recover` as blocks come) until it is " +
      std::to_string(kSettledExitDepth) +
      " blocks deep — until then a reorganisation can undo it, and this process no longer "
      "sends it again");
}

// Whether the swap unwound (its unit went to another transaction than its Setup, our spend-back):
// said, with how deep that end lies.
bool said_unwound(const runner::StepContext& ctx, const SessionId& id) {
  const auto end = runner::unwound_end(ctx, id);
  if (!end) return false;
  log(*end);
  exit_depth_note(ctx, id);
  return true;
}

// Whether the swap cannot go on, as a node that answered says it: its Setup cannot go out while
// the transaction that made its unit is out of the chain and the mempool (its ALARM was said by
// the step), and nothing of the swap can still come to us (no completion of ours that may yet
// take their escrow).
bool setup_lost(const runner::StepContext& ctx, const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  if (!record || !*record) return false;
  const uint64_t unanswered = ctx.chain.unanswered_requests();
  const bool lost = RecoveryDriver::setup_lost(**record, ctx.chain) &&
                    !RecoveryDriver::completion_may_take(**record, ctx.chain);
  return lost && ctx.chain.unanswered_requests() == unanswered && ctx.chain.node_online();
}

// Whether our Setup cannot confirm (the transaction that made our unit is out of the chain and
// the mempool): the step then says only that, so how the swap settled is read here.
bool our_setup_out(const runner::StepContext& ctx, const SessionId& id) {
  const auto record = ctx.engine.store().get(id);
  return record && *record && RecoveryDriver::setup_lost(**record, ctx.chain);
}

// `completion`: our completion went out, and their escrow is now beyond it.
Done setup_lost_end(const SessionId& id, bool completion = false) {
  return usage_fail(
      "swap " + runner::hex32(id) +
      " cannot go on: the transaction that made our unit is out of the chain and the mempool, so "
      "our Setup cannot confirm (see the ALARM above)" +
      (completion ? std::string(", and our completion can no longer take their escrow (another "
                                "transaction took it in a block, or it is out of sight and their "
                                "Setup cannot come back)")
                  : std::string()) +
      " — the record is kept; run `recover` as the chain advances");
}

Done swap_lost(const SessionId& id) {
  return usage_fail("swap " + runner::hex32(id) +
                    " is LOST: the counterparty's completion took our escrow and our completion "
                    "cannot take theirs any more (see the ALARM above)");
}

// The end of a swap whose Setup went out and whose step then failed: keep the refund guarded
// until our escrow's exit confirms.
Done escrow_guard(const runner::StepContext& ctx, app::SwapApp& swap, const quorvane::Error& error,
                  std::chrono::milliseconds poll, const quorvane::chain::BitcoinCoreChainView& node,
                  LoopLogs& logs, ChainGuard& guard) {
  log("ALARM: swap loop failed with our escrow exposed: " + error.display());
  log("entering the escrow guard loop: this process keeps the refund guarded until the");
  log("escrow's exit confirms — do NOT kill it unless the refund is already on chain");
  const auto id = swap.context().swap_session_id();
  // Every swap of the wallet, this one included, between the guard's passes too.
  guard.set_pass(swap_chain_pass(ctx, logs.reorg));
  for (;;) {
    backstop(ctx, swap, logs.backstop, "[guard] backstop pass failed (retrying): ");
    recovery_pass(ctx, {});
    guard.ran();
    logs.reorg.check(ctx.engine.store(), ctx.chain, ctx.sink);
    logs.node.observe(node);
    if (ctx.chain.spend_status(swap.context().our_escrow).tag == SpendStatus::Tag::Confirmed)
      break;
    // A swap whose unit went elsewhere never gets an escrow to exit; a lost one keeps none.
    if (id && (ended_lost(ctx, *id) || runner::unwound_end(ctx, *id))) break;
    if (id && setup_lost(ctx, *id)) return setup_lost_end(*id);
    guard.sleep(poll);
  }
  if (id) runner::settle_swap_leases(ctx, *id);
  if (id && ended_lost(ctx, *id)) return swap_lost(*id);
  if (const auto end = id ? runner::unwound_end(ctx, *id) : std::nullopt) {
    log(*end);
    return usage_fail("swap errored after funding; it unwound before its escrow could lock");
  }
  log("escrow exit confirmed; run `recover` to reconcile the records");
  return usage_fail("swap errored after funding; the escrow was resolved via its exit");
}

Done completion_end(const runner::StepContext& ctx, app::SwapApp& swap, const SessionId& id,
                    const StepOutcome& sent, std::chrono::milliseconds poll,
                    const quorvane::chain::BitcoinCoreChainView& node, LoopLogs& logs,
                    ChainGuard& guard) {
  const std::string txid = quorvane::tx::txid_hex(sent.txid);
  if (sent.refused) {
    log("completion " + txid +
        " is not on the wire (the node refused it); sending it again each pass until it "
        "confirms or the swap ends by its refund");
  } else {
    log("completion " + txid + " is on the wire; babysitting until it CONFIRMS");
  }
  // The watch also ends when the swap settled by its refund (our completion never confirmed: the
  // node refused it, or it lost a race): the end line says what the chain shows.
  RepeatedFailure failing;
  const auto failed = [&](const quorvane::Error& e) {
    if (failing.first_failure())
      log("completion babysit failed (retrying each pass, said again once it gets through): " +
          completion_failure_text(e));
  };
  // The wallet's other swaps between this loop's own steps, and this one too when its steps are
  // further apart than a pass may be.
  guard.set_pass(swap_chain_pass(ctx, logs.reorg, left_to_its_step(poll, id)));
  for (;;) {
    backstop(ctx, swap, logs.backstop);
    auto done = runner::completion_babysit_step(ctx, id);
    logs.reorg.check(ctx.engine.store(), ctx.chain, ctx.sink);
    logs.node.observe(node);
    if (ended_lost(ctx, id)) return swap_lost(id);
    if (said_unwound(ctx, id)) return {};
    if (setup_lost(ctx, id)) return setup_lost_end(id, true);
    if (!done) {
      failed(done.error());
    } else if (*done || our_setup_out(ctx, id)) {
      const auto end = runner::settled_by(ctx, id);
      if (!end) {
        failed(end.error());
      } else if (*end == runner::SettledBy::OurCompletion) {
        log("SWAP COMPLETED — our completion is confirmed on chain");
        exit_depth_note(ctx, id);
        return {};
      } else if (*end == runner::SettledBy::OurRefund) {
        log("our completion did not confirm — the swap ended by its refund");
        log("refund path resolved — record terminal: Refunded");
        exit_depth_note(ctx, id);
        return {};
      }
      // Settled with neither of ours in a block (a reorganisation took it out since): go on.
    }
    if (done && failing.ends_failures()) log("completion babysit gets through again");
    guard.sleep(poll);
  }
}

Done refund_end(const runner::StepContext& ctx, app::SwapApp& swap, const SessionId& id,
                const std::string& why, std::chrono::milliseconds poll,
                const quorvane::chain::BitcoinCoreChainView& node, LoopLogs& logs,
                ChainGuard& guard) {
  log("swap routed to the refund exit: " + why);
  log("babysitting the refund until it confirms (Ctrl-C is safe; `recover` resumes)");
  store::SwapPhase terminal;
  // The wallet's other swaps between this loop's own steps, and this one too when its steps are
  // further apart than a pass may be.
  guard.set_pass(swap_chain_pass(ctx, logs.reorg, left_to_its_step(poll, id)));
  for (;;) {
    backstop(ctx, swap, logs.backstop);
    auto phase = runner::refund_babysit_step(ctx, id);
    logs.reorg.check(ctx.engine.store(), ctx.chain, ctx.sink);
    logs.node.observe(node);
    if (setup_lost(ctx, id)) return setup_lost_end(id);
    if (!phase) {
      log("babysit step failed (retrying next poll): " + phase.error().display());
    } else if (*phase) {
      terminal = **phase;
      break;
    }
    guard.sleep(poll);
  }
  if (ended_lost(ctx, id)) return swap_lost(id);
  if (said_unwound(ctx, id)) return {};
  log("refund path resolved — record terminal: " + std::string(store::to_string(terminal)));
  exit_depth_note(ctx, id);
  return {};
}

// Once recovery has decided, before it acts: units whose spender the chain no longer holds go back
// to their swap (or to spendable), one line each; a Setup that goes out again keeps its unit leased
// until it confirms, as any Setup does.
void follow_units(const runner::StepContext& ctx) {
  auto back = ctx.engine.units_follow_chain(ctx.chain);
  if (!back) {
    ctx.sink("ledger: units not checked against the chain (" + back.error().display() + ")");
    return;
  }
  follow_coins(ctx.engine, ctx.chain, ctx.sink);
  for (const auto& u : *back) {
    ctx.sink(
        "ledger: unit " + u.unit.to_string() +
        " is no longer spent on the chain (its spender is neither in a block nor in the "
        "node's mempool) — " +
        (u.swap ? "leased back to swap " + runner::hex32(*u.swap) + ", whose Setup may go out again"
                : std::string("spendable again")));
  }
}

}  // namespace

quorvane::wallet::runner::ProgressSink StepLines::filter(
    quorvane::wallet::runner::ProgressSink to) {
  return [this, to = std::move(to)](std::string line) {
    const bool repeated = std::ranges::find(last_, line) != last_.end();
    now_.push_back(line);
    if (!repeated) to(std::move(line));
  };
}

void StepLines::step_done() {
  last_ = std::move(now_);
  now_.clear();
}

ChainGuard::ChainGuard(std::function<void()> pass, std::chrono::milliseconds every)
    : pass_(std::move(pass)),
      every_(std::clamp<std::chrono::milliseconds>(every, std::chrono::seconds(1), kWatchPoll)),
      next_(quorvane::platform::deadline_after(Clock::now(), every_)) {}

void ChainGuard::run() {
  if (pass_) pass_();
  next_ = quorvane::platform::deadline_after(Clock::now(), every_);
}

void ChainGuard::ran() {
  next_ = quorvane::platform::deadline_after(Clock::now(), every_);
}

void ChainGuard::run_if_due() {
  if (Clock::now() >= next_) run();
}

std::chrono::milliseconds ChainGuard::until_due() const {
  const auto left = quorvane::platform::millis_until(next_, Clock::now());
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1), every_);
}

void ChainGuard::sleep(std::chrono::milliseconds d) {
  const auto end = quorvane::platform::deadline_after(Clock::now(), d);
  for (;;) {
    run_if_due();
    const auto left = quorvane::platform::millis_until(end, Clock::now());
    if (left.count() <= 0) return;
    quorvane::platform::sleep_for(std::min(left, until_due()));
  }
}

PassBeside::PassBeside(ChainGuard& guard) : guard_(guard) {
  try {
    runner_ = std::thread([this] {
      std::unique_lock lock(m_);
      for (;;) {
        wake_.wait_for(lock, guard_.until_due(), [this] { return stop_; });
        if (stop_) return;
        lock.unlock();
        guard_.run_if_due();
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    log(std::string("no thread for the chain pass to run beside this wait (") + e.what() +
        "); waiting without it");
  }
}

PassBeside::~PassBeside() {
  {
    const std::lock_guard lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (runner_.joinable()) runner_.join();
}

std::function<void()> swap_chain_pass(const runner::StepContext& ctx, ReorgWatch& reorg,
                                      std::vector<SessionId> skip) {
  auto said = std::make_shared<StepLines>();
  return [ctx, &reorg, skip = std::move(skip), said] {
    const runner::StepContext quiet{ctx.engine, ctx.chain, said->filter(ctx.sink), ctx.data_dir,
                                    ctx.options};
    recovery_pass(quiet, skip);
    reorg.check(ctx.engine.store(), ctx.chain, ctx.sink);
    said->step_done();
  };
}

quorvane::Result<std::vector<uint8_t>> GuardedLink::recv() {
  using quorvane::platform::PollItem;
  const auto limit = link_.io_timeout();
  const auto until = limit ? quorvane::platform::deadline_after(ChainGuard::Clock::now(), *limit)
                           : ChainGuard::Clock::time_point::max();
  for (;;) {
    guard_.run_if_due();
    auto slice = guard_.until_due();
    if (limit) {
      const auto left = quorvane::platform::millis_until(until, ChainGuard::Clock::now());
      // The link's own time-out, as its read would have said it.
      if (left.count() <= 0) return quorvane::fail(transport::map_io(ETIMEDOUT));
      slice = std::min(slice, left);
    }
    PollItem item{link_.stream().fd(), true, false};
    const auto ready = quorvane::platform::poll_items(std::span(&item, 1), slice);
    if (!ready) return quorvane::fail(transport::map_io(ready.error()));
    if (*ready > 0) return link_.recv();
  }
}

std::string completion_failure_text(const quorvane::Error& error) {
  return error.kind() == quorvane::ErrorKind::Abort ? error.message() : error.display();
}

void follow_coins(quorvane::wallet::engine::SwapEngine& engine, const ChainView& chain,
                  const runner::ProgressSink& sink) {
  // One process follows one wallet's coins: said once per run of failures, then once when they
  // are checked again.
  static RepeatedFailure failing;
  auto moved = engine.coins_follow_chain(chain);
  if (!moved) {
    if (failing.first_failure())
      sink("ledger: coins not checked against the chain (" + moved.error().display() +
           "); said again once they are");
    return;
  }
  if (failing.ends_failures()) sink("ledger: coins checked against the chain again");
  for (const auto& m : *moved) {
    if (m.alarm) {
      sink(m.why);
      continue;
    }
    const std::string coin = "ledger: " + std::string(to_string(m.coin_class)) + " " +
                             m.coin.to_string() + " (" + std::to_string(m.value_sats) + " sats)";
    if (m.counts)
      sink(coin + " counts again — " + m.why + " (" + std::string(to_string(m.state)) + ")");
    else
      sink(coin + " no longer counts — " + m.why);
  }
}

Res<quorvane::crypto::SecretArray<32>> draw_session_secret() {
  quorvane::crypto::SecretArray<32> secret;
  for (;;) {
    QV_USAGE_CHECK(quorvane::platform::fill_random(secret.span()));
    if (secp256k1_ec_seckey_verify(quorvane::crypto::secp_context(), secret.data())) return secret;
  }
}

std::expected<quorvane::platform::TcpListener, std::string> bind_address(std::string_view address) {
  auto addrs = quorvane::platform::resolve(address);
  if (!addrs) return std::unexpected(addrs.error());
  int last = 0;
  for (const auto& a : *addrs) {
    auto listener = quorvane::platform::TcpListener::bind(a);
    if (listener) return std::move(*listener);
    last = listener.error();
  }
  return std::unexpected(quorvane::platform::errno_text(last));
}

void ReorgWatch::check(const store::SwapStore& store, const ChainView& chain,
                       const runner::ProgressSink& sink) {
  auto listing = store.list();
  if (!listing) return;
  // One tip for the whole check: a settled-deep exit then costs nothing more.
  const quorvane::chain::TickCachedView ticked(chain);
  std::map<SessionId, std::string> now;
  for (const auto& r : listing->records) {
    const auto signal = quorvane::wallet::reorg::observe(
        r, ticked, quorvane::wallet::recovery_driver::kSettledExitDepth);
    if (!signal) continue;
    std::string line = signal->describe(r.swap_session_id);
    const auto before = shown_.find(r.swap_session_id);
    if (before == shown_.end() || before->second != line) sink(line);
    now.emplace(r.swap_session_id, std::move(line));
  }
  shown_ = std::move(now);
}

void NodeAlarm::observe(const quorvane::chain::BitcoinCoreChainView& view) {
  // A node that came back on another chain was sent nothing this pass; ask it again, once.
  view.ask_chain_again();
  const bool now = view.node_online();
  auto refusal = view.chain_refusal();
  const bool newly_refused = refusal && refusal != refusal_;
  refusal_ = std::move(refusal);
  if (now == online_ && !(newly_refused && !now)) return;
  online_ = now;
  if (now) {
    log("node RPC recovered — tracking tip " + std::to_string(view.tip_height()));
  } else {
    log("ALARM: node RPC unreachable (" + view.last_rpc_error().value_or("no detail") + "); " +
        blind_);
  }
}

quorvane::wallet::runner::ProgressSink log_sink() {
  return [](std::string line) { log(line); };
}

const transport::LogSink& line_sink() {
  static const transport::LogSink sink = [](std::string_view line) { log(line); };
  return sink;
}

std::string tor_socks_unavailable(const quorvane::Error& error) {
  return "tor socks unavailable: " + error.display();
}

runner::StepContext step_context(Wallet& wallet, const ChainView& chain,
                                 const std::filesystem::path& data_dir,
                                 const runner::StepOptions& driver) {
  return runner::StepContext{wallet.engine, chain, log_sink(), data_dir, driver};
}

Res<std::chrono::milliseconds> poll_interval(uint64_t poll_secs) {
  // A loop paced by a zero interval would spin.
  if (poll_secs == 0) return usage_fail("--poll-secs must be at least 1");
  // Nine times the interval (the Tor negotiation time-out) must still be a duration.
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()) / 1000 / 9;
  if (poll_secs > kMaxSecs) return usage_fail("--poll-secs is too large");
  return std::chrono::milliseconds(static_cast<int64_t>(poll_secs) * 1000);
}

Res<uint32_t> funding_deadline(const ChainView& chain, uint32_t block_x_delta, uint32_t room) {
  // Every term is 32-bit, so the sums fit 64 bits; only a height past 32 bits is refused.
  constexpr uint64_t kLargest = std::numeric_limits<uint32_t>::max();
  const uint64_t deadline = uint64_t{chain.tip_height()} + block_x_delta;
  if (deadline > kLargest)
    return usage_fail("--block-x-delta puts the funding deadline past the largest block height");
  if (deadline + room > kLargest)
    return usage_fail(
        "--block-x-delta leaves the funding deadline too close to the largest block height "
        "(blocks that land before the swap begins would push it past)");
  return static_cast<uint32_t>(deadline);
}

Done run_swap_over_transport(SwapRun run, std::shared_ptr<ChainGuard> shared_guard) {
  const auto poll = QV_USAGE_TRY(poll_interval(run.poll_secs));
  const auto io_timeout = run.over_tor ? transport::tor_negotiation_io_timeout(poll)
                                       : transport::negotiation_io_timeout(poll);
  QV_USAGE_CHECK(run.transport.set_io_timeout(io_timeout));

  const auto secret = QV_USAGE_TRY(draw_session_secret());
  auto& engine = run.wallet->engine;
  const LeaseClock clock(run.network != 0);
  // The end loops below read the node directly; only the idle ticks of this loop share answers.
  const runner::StepContext ctx = step_context(*run.wallet, *run.chain, run.data_dir, run.driver);
  LoopLogs logs;
  // The wallet's swaps keep their chain pass while the partner answers (or does not).
  if (!shared_guard)
    shared_guard = std::make_shared<ChainGuard>(
        nullptr, std::min<std::chrono::milliseconds>(poll, kWatchPoll));
  ChainGuard& guard = *shared_guard;
  guard.set_pass(swap_chain_pass(ctx, logs.reorg));
  GuardedLink guarded(run.transport, guard);
  auto negotiated = runner::negotiate_swap(guarded, engine, *run.chain, clock, run.network,
                                           run.data_dir, secret.span());
  if (!negotiated) {
    run.transport.shutdown();
    return usage_fail(negotiated.error());
  }
  const SessionId id = negotiated->session_id;
  log("negotiated swap session " + runner::hex32(id));

  const uint32_t deadline = QV_USAGE_TRY(funding_deadline(*run.chain, run.block_x_delta));
  auto link = std::make_unique<transport::TcpTransport>(std::move(run.transport));
  auto swap = QV_USAGE_TRY(app::SwapApp::begin(
      engine, std::move(negotiated->context),
      quorvane::settlement::state_machine::PeerSession(std::move(link), id), deadline, run.jitter));
  const runner::SwapArtifacts& artifacts = negotiated->artifacts;

  if (const auto* driver = swap.funding_driver()) {
    std::ostringstream order;
    order << driver->order();
    log("funding order: " + order.str() + " (Block X at height " + std::to_string(deadline) + ")");
  }
  const auto posture =
      engine.claim_posture_override.value_or(engine.manifests().active().posture);
  log("claim-delay privacy posture active: " +
      std::string(quorvane::wallet::manifest::posture_name(posture)) + " (" + run.posture_source +
      ") — the SL claim broadcast is held for a randomized, ceiling-clamped delay");

  const quorvane::chain::TickCachedView ticked(*run.chain);
  const runner::StepContext tick_ctx = step_context(*run.wallet, ticked, run.data_dir, run.driver);
  runner::StepFlags flags;
  // Between two ticks: the wallet's other swaps, and, when the ticks are further apart than a pass
  // may be, this one's Setups as each tick checks them.
  const auto others = swap_chain_pass(ctx, logs.reorg, {id});
  guard.set_pass([&, others] {
    others();
    if (poll > kWatchPoll && flags.setup_on_wire)
      if (auto st = runner::live_setups_step(ctx, id); !st)
        log("setup check failed (retrying next poll): " + st.error().display());
  });
  for (uint64_t n = 0;; ++n) {
    ticked.begin_tick();
    auto outcome = runner::swap_step(tick_ctx, swap, artifacts, flags);
    logs.node.observe(*run.chain);
    if (!outcome) {
      if (flags.setup_on_wire)
        return escrow_guard(ctx, swap, outcome.error(), poll, *run.chain, logs, guard);
      return usage_fail(outcome.error());
    }
    const bool every6 = n % kTickLogEvery == 0;
    switch (outcome->kind) {
      case StepOutcome::Kind::Tick:
        if (every6) log("tick: " + app::AppTick::of(outcome->tick).debug());
        break;
      case StepOutcome::Kind::Holding:
        if (every6)
          log("holding the SL claim until height " +
              std::to_string(outcome->broadcast_at_height) + " (tip " +
              std::to_string(ticked.tip_height()) + ")");
        break;
      case StepOutcome::Kind::CompletionBroadcast:
        return completion_end(ctx, swap, id, *outcome, poll, *run.chain, logs, guard);
      case StepOutcome::Kind::Refunding:
        return refund_end(ctx, swap, id, outcome->reason, poll, *run.chain, logs, guard);
      case StepOutcome::Kind::Aborted:
        log("swap aborted cleanly, nothing was locked: " + outcome->reason);
        // No Setup went out, so the unit is free now; later it would take a chain reconcile.
        (void)engine.ledger().release_lease(swap.context().leased_coin);
        return {};
    }
    logs.reorg.check(engine.store(), ticked, tick_ctx.sink);
    // Setups a reorganisation took out go back as recovery sends them, or our unit comes home.
    if (flags.setup_on_wire) {
      if (auto st = runner::live_setups_step(tick_ctx, id); !st)
        log("setup check failed (retrying next poll): " + st.error().display());
      // Our unit went elsewhere (our spend-back) or nothing can come back: the swap is over.
      if (ended_lost(ctx, id)) return swap_lost(id);
      if (said_unwound(ctx, id)) return {};
    }
    backstop(tick_ctx, swap, logs.backstop);
    logs.node.observe(*run.chain);
    guard.sleep(poll);
  }
}

void report_reopened(const std::vector<quorvane::wallet::recovery_driver::ReopenedExit>& reopened) {
  for (const auto& r : reopened) {
    if (r.unnamed) {
      log(runner::hex32(r.id) +
          ": settled exit kept without its block (an earlier build) — re-checked against the "
          "chain");
    } else {
      log(runner::hex32(r.id) + ": ALARM — the block at height " + std::to_string(r.height) +
          " that settled this swap left the chain (a reorganisation) — the swap is open again "
          "and `recover` drives it back to its end (a running swap or serve process of this "
          "wallet does so by itself)");
    }
  }
}

void report_unrecorded(const std::vector<quorvane::wallet::sidecar_adoption::Unrecorded>& found) {
  using Kind = quorvane::wallet::sidecar_adoption::Unrecorded::Kind;
  for (const auto& u : found) {
    const std::string sid = runner::hex32(u.id);
    // Where the chain shows it: an escrow in a block, or only its Setup in the mempool.
    const std::string where = u.confirmed ? "its escrow is on the chain"
                                          : "its Setup is in the node's mempool (its escrow is "
                                            "not confirmed)";
    switch (u.kind) {
      case Kind::Adopted:
        log(sid + ": ALARM — swap known only from its recovery sidecar (no readable record); " +
            where +
            " — record rebuilt from the sidecar, guarded and carried to its end (our claim or "
            "completion; else our unit spent back while our escrow is out of the chain, or the "
            "refund at maturity)");
        break;
      case Kind::WouldAdopt:
        log(sid + ": dry-run — swap known only from its recovery sidecar; " + where +
            " — would rebuild its record from the sidecar");
        break;
      case Kind::Unsettled:
        log(sid +
            ": ALARM — swap known only from its recovery sidecar; its unit is still leased to it "
            "but the chain does not show its Setup (" +
            u.detail + ") — re-run `recover` as the chain advances");
        break;
      case Kind::Unreadable:
        log(sid + ": ALARM — recovery sidecar of a swap without a record does not load (" +
            u.detail + ")");
        break;
      case Kind::Unasked:
        log(sid + ": ALARM — swap known only from its recovery sidecar; the node did not answer (" +
            u.detail + "), so whether its escrow is on the chain is not known yet");
        break;
      case Kind::Foreign:
        log(sid +
            ": ALARM — recovery sidecar of a swap that is not this wallet's (its unit is not in "
            "our ledger and its destination is not our key) — never adopted; remove it if it was "
            "copied here by mistake");
        break;
      case Kind::Failed:
        log(sid + ": ALARM — swap known only from its recovery sidecar; " + where +
            " but its record could not be written (" + u.detail + ") — re-run `recover`");
        break;
    }
  }
}

void report_possessions(const std::vector<quorvane::wallet::possession_rebuild::Rebuild>& found) {
  using Kind = quorvane::wallet::possession_rebuild::Rebuild::Kind;
  for (const auto& p : found) {
    const std::string sid = runner::hex32(p.id);
    const std::string file = p.path.string();
    switch (p.kind) {
      case Kind::Rebuilt:
        log(sid + ": ALARM — swap known only from its possession record " + file +
            " (its swap record is gone); the chain and our keys prove it — record rebuilt "
            "as the secret learner, guarded and carried to its end (our claim once the "
            "counterparty's completion reveals the secret, else the refund at maturity)");
        if (p.with_sidecar)
          log(sid +
              ": recovery sidecar rebuilt from the possession record and the "
              "counterparty's completion on the chain");
        else if (!p.detail.empty())
          log(sid + ": ALARM — its recovery sidecar could not be rebuilt (" + p.detail + ")");
        break;
      case Kind::WouldRebuild:
        log(sid + ": dry-run — swap known only from its possession record " + file +
            "; the chain and our keys prove it — would rebuild its record");
        break;
      case Kind::SidecarRebuilt:
        log(sid +
            ": recovery sidecar rebuilt from the possession record and the counterparty's "
            "completion on the chain");
        break;
      case Kind::Unopenable:
        log(sid + ": ALARM — possession record " + file +
            " has no swap record and cannot be used (" + p.detail +
            ") — its swap is NOT guarded; restore the record from a backup bundle");
        break;
      case Kind::Unproven:
        log(sid + ": ALARM — possession record " + file +
            " has no swap record and the chain does not prove its swap (" + p.detail +
            ") — its swap is NOT guarded yet; re-run `recover` as the chain advances, or restore "
            "the record from a backup bundle");
        break;
      case Kind::Unasked:
        log(sid + ": ALARM — swap known only from its possession record " + file +
            "; the node did not answer (" + p.detail + "), so it is not rebuilt yet");
        break;
      case Kind::Failed:
        log(sid + ": ALARM — swap known only from its possession record " + file +
            "; its record or sidecar could not be written (" + p.detail + ") — re-run `recover`");
        break;
    }
  }
}

bool leaves_unguarded(const quorvane::wallet::possession_rebuild::Rebuild& found) {
  using Kind = quorvane::wallet::possession_rebuild::Rebuild::Kind;
  return found.kind != Kind::Rebuilt && found.kind != Kind::WouldRebuild &&
         found.kind != Kind::SidecarRebuilt;
}

std::string unguarded_possessions_text(std::string_view verb, size_t count) {
  return std::string(verb) + ": " + std::to_string(count) +
         " swap(s) known only from their possession record could not be rebuilt — their "
         "escrows are not guarded (see the ALARM lines); re-run `watch` or `recover` as the chain "
         "advances, or restore their records from a backup bundle";
}

std::string blocked_text(std::string_view verb, size_t count) {
  return std::string(verb) + ": " + std::to_string(count) +
         " swap(s) BLOCKED — the counterparty's completion took our escrow and their Setup cannot "
         "come back now, so nothing of them comes back while that stands (see the ALARM above); "
         "re-run `recover` or `watch` as the chain advances: a reorganisation may still bring it "
         "back";
}

std::string setup_lost_text(std::string_view verb, size_t count) {
  return std::string(verb) + ": " + std::to_string(count) +
         " swap(s) cannot go on — the transaction that made their unit is out of the chain and the "
         "mempool, so their Setup cannot confirm and nothing of them goes out while that stands "
         "(see the ALARM above); re-run `recover` as the chain advances";
}

Res<StartupOutcome> startup_with_alarms(Wallet& wallet, const ChainView& chain,
                                        const runner::StepOptions& driver) {
  for (const auto& action : wallet.engine.recovery_actions())
    log("ALARM (store open): " + action.debug());
  return startup_with_alarms(wallet.engine, wallet.config.data_dir, chain, driver);
}

Res<StartupOutcome> startup_with_alarms(quorvane::wallet::engine::SwapEngine& engine,
                                        const std::filesystem::path& data_dir,
                                        const ChainView& chain, const runner::StepOptions& driver) {
  const auto report = QV_USAGE_TRY(app::SwapApp::startup(engine, chain, driver.dry_run));
  StartupOutcome outcome;
  outcome.reconciled = report.reconcile.has_value();
  outcome.node_silent = report.node_silent;
  if (outcome.reconciled) {
    if (const size_t swept = report.reconcile->swept_reserves.size(); swept > 0)
      log("reconcile: swept " + std::to_string(swept) + " phantom reserve(s)");
  } else {
    outcome.failure = report.reconcile.error().display();
    log("ALARM: chain reconcile failed (" + outcome.failure +
        "); lease/bump actions are gated off");
  }
  if (report.node_silent) {
    log("ALARM: the node did not answer — stored swaps are not re-entered until it does");
    return outcome;
  }
  report_unrecorded(report.unrecorded);
  report_possessions(report.possessions);
  outcome.unguarded_possessions =
      static_cast<size_t>(std::ranges::count_if(report.possessions, leaves_unguarded));
  const auto& scan = report.recovery;
  report_reopened(scan.reopened);
  for (const auto& path : scan.unreadable) log("ALARM: unreadable swap record " + path.string());
  for (const auto& [id, error] : scan.failures)
    log("ALARM: recovery re-entry failed for " + runner::hex32(id) + ": " + error.display());
  const runner::StepContext ctx{engine, chain, log_sink(), data_dir, driver};
  follow_units(ctx);
  for (const auto& [id, tick] : scan.decisions) {
    if (tick.is<RecoveryTick::Lost>()) outcome.lost.push_back(id);
    if (tick.is<RecoveryTick::CompletionBlocked>()) outcome.blocked.push_back(id);
    if (tick.is<RecoveryTick::SetupLost>()) outcome.setup_lost.push_back(id);
    if (auto st = runner::apply_recovery_tick(ctx, id, tick); !st)
      log("ALARM: driving recovery tick for " + runner::hex32(id) +
          " failed: " + st.error().display());
    if (runner::unit_contested(ctx, id, tick)) outcome.contested.push_back(id);
  }
  return outcome;
}

std::string contested_units_text(size_t count) {
  return std::to_string(count) +
         " swap(s) have their unit in a contest: the counterparty can bid for our Setup (a "
         "package with a child on it) over our spend-back at any moment, and a bid left standing "
         "until the next block takes the unit — only a loop answers in time: keep `watch` (or "
         "`serve`) running until the spend-back is " +
         std::to_string(quorvane::wallet::recovery_driver::kSettledExitDepth) +
         " blocks deep; a `recover` run once a block does not";
}

void recovery_pass(const runner::StepContext& ctx, std::span<const SessionId> skip,
                   std::vector<SessionId>* contested) {
  // A rebuilt secret learner's sidecar must exist before its claim goes out. What cannot be
  // rebuilt was said at start-up; only what changes is said here.
  using Kind = quorvane::wallet::possession_rebuild::Rebuild::Kind;
  if (auto rebuilt = quorvane::wallet::possession_rebuild::rebuild_from_possessions(
          ctx.engine, ctx.chain, ctx.options.dry_run)) {
    std::erase_if(*rebuilt, [](const auto& r) {
      return r.kind != Kind::Rebuilt && r.kind != Kind::SidecarRebuilt && r.kind != Kind::Failed;
    });
    report_possessions(*rebuilt);
  } else {
    log("recovery pass failed: " + rebuilt.error().display());
  }
  auto scan = RecoveryDriver::reenter_all(ctx.engine.store(), ctx.chain);
  if (!scan) {
    log("recovery pass failed: " + scan.error().display());
    return;
  }
  report_reopened(scan->reopened);
  follow_units(ctx);
  for (const auto& [id, tick] : scan->decisions) {
    if (std::ranges::find(skip, id) != skip.end()) continue;
    if (tick.is<RecoveryTick::Settled>()) {
      // Quiet once its coin is home; a settled swap whose coin no command registered yet (its
      // loop ended before) gets it now, with the one line that says so.
      runner::register_exit_output(ctx, id);
      // A spend-back confirmed but not yet deep is still watched.
      if (contested && runner::unit_contested(ctx, id, tick)) contested->push_back(id);
      continue;
    }
    if (auto st = runner::apply_recovery_tick(ctx, id, tick); !st)
      log("recovery tick for " + runner::hex32(id) + " failed: " + st.error().display());
    if (contested && runner::unit_contested(ctx, id, tick)) contested->push_back(id);
  }
}

}  // namespace quorvane_cli
