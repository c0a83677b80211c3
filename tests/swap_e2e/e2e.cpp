/*
 * Runs the two-party swap end to end: each party's live run, and its recovery after a crash, works
 * on its own thread in lock-step turns on a shared gate, while the test thread drives the miner
 * until a condition holds. run_live negotiates, begins the swap app, steps it until a terminal
 * outcome or a crash hook, then watches completion or refund; run_recovery reopens the engine and
 * scans until every decision is settled. Every exit path leaves the gate, because the miner loops
 * stop on gate.live() == 0. expect_value_kept then checks that ledger, store and chain agree.
 */
#include "swap_e2e/e2e.h"

#include <gtest/gtest.h>

#include <secp256k1.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/secp.h"
#include "wallet/storage/ledger.h"

namespace quorvane::e2e {

using namespace wallet;

// Any value outside the listed ones prints as "?".
const char* to_string(LiveEnd e) {
  switch (e) {
    case LiveEnd::Running: return "Running";
    case LiveEnd::NegotiationFailed: return "NegotiationFailed";
    case LiveEnd::Aborted: return "Aborted";
    case LiveEnd::Completed: return "Completed";
    case LiveEnd::Refunded: return "Refunded";
    case LiveEnd::Down: return "Down";
    case LiveEnd::Failed: return "Failed";
  }
  return "?";
}

// The header gives index, key side, end state and last error; every progress line follows,
// indented.
std::string dump(const Party& p) {
  std::string s = "party " + std::to_string(p.index) + (p.holds_t ? " (high key)" : " (low key)") +
                  ": end " + to_string(p.end.load()) + ", error '" + p.error + "'\n";
  for (const auto& l : p.lines) s += "  " + l + "\n";
  return s;
}

// Runs `step` once per lock-step turn until it answers true or the budget runs out.
bool lockstep(World& world, Party& p, const std::function<bool()>& step) {
  // Each turn is opened with begin_step and closed with end_step for this party's gate id;
  // wait_next is skipped once the step answers true, so a finished party does not wait for another
  // turn. False means max_steps turns passed without an answer.
  for (uint32_t i = 0; i < p.max_steps; ++i) {
    const uint64_t epoch = world.gate.begin_step();
    const bool done = step();
    world.gate.end_step(p.gate_id, epoch);
    if (done) return true;
    world.gate.wait_next(epoch);
  }
  return false;
}

// The watch that follows a terminal tick, one pass per block: the completion watch until our
// completion confirms, the refund watch until the record reaches its terminal.
bool watch_completion(World& world, Party& p) {
  auto sink = p.sink();
  return lockstep(world, p, [&] {
    auto r = runner::completion_babysit_step(p.step_context(sink), p.n->session_id);
    if (!r) p.error = r.error().message();
    // Stops on a failed step (its message kept in p.error) or when the step reports the watch
    // done.
    return !r || *r;
  });
}

// A step error ends the loop with true, but p.error is then set, and run_live counts that as
// Failed.
bool watch_refund(World& world, Party& p, std::optional<SwapPhase>& terminal) {
  auto sink = p.sink();
  return lockstep(world, p, [&] {
    auto r = runner::refund_babysit_step(p.step_context(sink), p.n->session_id);
    if (!r) {
      p.error = r.error().message();
      return true;
    }
    // Each turn overwrites terminal; the loop ends once it holds a phase.
    terminal = *r;
    return r->has_value();
  });
}

// Empty when the engine was dropped (party down), before negotiation, or when the store lookup
// fails or finds no record.
std::optional<store::SwapRecord> Party::record() {
  if (!w.engine || !n) return std::nullopt;
  auto r = w.engine->store().get(n->session_id);
  return r ? *r : std::nullopt;
}

wallet::runner::StepContext Party::step_context(const std::function<void(std::string)>& lines) {
  return {engine(), *view, lines, w.data_dir, options};
}

// The sink captures this, so it must not outlive the Party.
std::function<void(std::string)> Party::sink() {
  return [this](std::string line) {
    // QV_E2E_LINES=1 echoes every progress line while a run is being debugged.
    if (std::getenv("QV_E2E_LINES")) std::fprintf(stderr, "[w%d] %s\n", index, line.c_str());
    lines.push_back(std::move(line));
  };
}

namespace {

// The same fill is rebuilt in holds_t to derive the party's public key.
std::array<uint8_t, 32> secret_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// The party goes down: it leaves the lock-step, its link is cut and everything it owns is
// dropped, the engine last (its lock files go with it).
void go_down(World& world, Party& p) {
  // The phase is read before the engine is dropped, since record() needs the engine.
  p.phase_when_down = p.record() ? std::optional(p.record()->phase) : std::nullopt;
  if (p.link) p.link->cut();
  // The app goes first, as it holds the peer session built from the link.
  p.app.reset();
  p.link.reset();
  p.w.engine.reset();
  // The test's thread may restart the party as soon as it reads this; the restart takes a
  // fresh place in the lock-step, so the leave below cannot remove it.
  p.end = LiveEnd::Down;
  world.gate.leave(p.gate_id);
}

}  // namespace

void run_live(World& world, Party& p) {
  auto sink = p.sink();
  auto neg = runner::negotiate_swap(*p.link, p.engine(), *p.view, world.clock, 0, p.w.data_dir,
                                    secret_of(p.secret_fill));
  if (!neg) {
    p.error = neg.error().message();
    p.link.reset();
    p.end = LiveEnd::NegotiationFailed;
    world.gate.leave(p.gate_id);
    return;
  }
  p.n.emplace(std::move(*neg));
  // Only the party given the adaptor secret by negotiation holds t.
  p.holds_t = p.n->context.adaptor_secret.has_value();
  p.our_escrow = p.n->context.our_escrow;
  p.their_escrow = p.n->context.their_escrow;
  p.leased_coin = p.n->context.leased_coin;
  p.negotiated = true;
  // A crash right after negotiation: the app never begins.
  if (p.down_before_begin) return go_down(world, p);

  // The link moves into the PeerSession, so p.link is empty from here and later cuts go through
  // the app.
  auto app = app::SwapApp::begin(
      p.engine(), std::move(p.n->context),
      settlement::state_machine::PeerSession(std::move(p.link), p.n->session_id),
      world.chain.tip_height() + 144, 0);
  if (!app) {
    p.error = app.error().message();
    p.end = LiveEnd::Failed;
    world.gate.leave(p.gate_id);
    return;
  }
  p.app.emplace(std::move(*app));

  runner::StepFlags flags;
  StepOutcome last;
  bool down = false;
  // Each turn: the before-step hook, one swap step, the backstop (its errors only logged), then
  // the crash hooks, and finally the terminal check.
  const bool ended = lockstep(world, p, [&] {
    if (p.down_before_step && p.down_before_step(p)) {
      down = true;
      return true;
    }
    auto out = runner::swap_step(p.step_context(sink), *p.app, p.n->artifacts, flags);
    if (!out) {
      p.error = out.error().message();
      return true;
    }
    last = *out;
    if (auto b = runner::backstop_step(p.step_context(sink), *p.app); !b)
      sink("backstop error: " + b.error().message());
    // want_down is raised by die_on_cut or a refuse hook; it takes effect only after the current
    // step and backstop have run.
    if (p.want_down || (p.down_after_step && p.down_after_step(p, last))) {
      down = true;
      return true;
    }
    return last.kind == StepOutcome::Kind::CompletionBroadcast ||
           last.kind == StepOutcome::Kind::Refunding || last.kind == StepOutcome::Kind::Aborted;
  });
  if (down) return go_down(world, p);
  // A step error or a spent budget both end as Failed.
  if (!p.error.empty() || !ended) {
    if (p.error.empty()) p.error = "live step budget exhausted";
    p.end = LiveEnd::Failed;
    world.gate.leave(p.gate_id);
    return;
  }
  if (last.kind == StepOutcome::Kind::Aborted) {
    p.end = LiveEnd::Aborted;
    world.gate.leave(p.gate_id);
    return;
  }
  const bool completing = last.kind == StepOutcome::Kind::CompletionBroadcast;
  // A completion starts with Completed as its terminal; a refund or abort learns its terminal from
  // the refund watch.
  std::optional<SwapPhase> terminal = completing ? std::optional(SwapPhase::Completed) : std::nullopt;
  const bool watched = completing ? watch_completion(world, p) : watch_refund(world, p, terminal);
  if (!watched || !p.error.empty() || !terminal) {
    if (p.error.empty()) p.error = "watch budget exhausted";
    p.end = LiveEnd::Failed;
  } else {
    // Any terminal other than Completed counts as Refunded.
    p.end = *terminal == SwapPhase::Completed ? LiveEnd::Completed : LiveEnd::Refunded;
  }
  world.gate.leave(p.gate_id);
}

namespace {

bool is_settled(const recovery_driver::RecoveryTick& t) {
  return t.is<recovery_driver::RecoveryTick::Settled>();
}

}  // namespace

// The first turn runs SwapApp::startup and takes its recovery scan; later turns rescan with
// reenter_all. A turn finishes the loop only when there are no failures, nothing unreadable, and
// every decision is Settled.
void run_recovery(World& world, Party& p, std::atomic<bool>& settled) {
  auto sink = p.sink();
  auto engine = testing::reopen_engine(p.w, p.seed);
  if (!engine) {
    p.error = "reopen: " + engine.error().message();
    world.gate.leave(p.gate_id);
    return;
  }
  p.w.engine = std::move(*engine);
  p.end = LiveEnd::Running;
  bool first = true;
  bool down = false;
  const bool done = lockstep(world, p, [&] {
    recovery_driver::RecoveryScan scan;
    if (first) {
      // What every command that runs swaps does once at open.
      auto s = app::SwapApp::startup(p.engine(), *p.view);
      if (!s) {
        p.error = "startup: " + s.error().message();
        return true;
      }
      scan = std::move(s->recovery);
      first = false;
    } else {
      auto s = recovery_driver::RecoveryDriver::reenter_all(p.engine().store(), *p.view);
      if (!s) {
        p.error = "reenter_all: " + s.error().message();
        return true;
      }
      scan = std::move(*s);
    }
    bool all_settled = scan.failures.empty() && scan.unreadable.empty();
    for (auto& [id, tick] : scan.decisions) {
      // The hook is checked before applying, so the tick that takes the party down is never
      // applied.
      if (p.down_before_apply && p.down_before_apply(tick)) {
        down = true;
        return true;
      }
      if (!is_settled(tick)) all_settled = false;
      // Apply errors are logged and do not stop the turn; the next scan sees what is still
      // pending.
      if (auto a = runner::apply_recovery_tick(p.step_context(sink), id, tick); !a)
        sink("apply error: " + a.error().message());
    }
    for (auto& [id, e] : scan.failures) sink("recovery failure: " + e.message());
    return all_settled;
  });
  if (down) {
    // Cleared so that the next recovery of this party runs through, as the Completing case needs.
    p.down_before_apply = nullptr;
    go_down(world, p);
    return;
  }
  if (!done && p.error.empty()) p.error = "recovery budget exhausted";
  // A spent budget sets p.error above, so it leaves settled false.
  settled = p.error.empty();
  world.gate.leave(p.gate_id);
}

// With first_seed 1, the parties get seeds 1 and 2 and secret fills 0x21 and 0x22, and wallets in
// dir/w0 and dir/w1 on the shared chain, clock and log.
Status World::build(uint8_t first_seed, bool with_reserve) {
  for (int i = 0; i < 2; ++i) {
    Party& p = party[i];
    p.index = i;
    p.seed = static_cast<uint8_t>(first_seed + i);
    p.secret_fill = static_cast<uint8_t>(first_seed + 0x20 + i);
    p.w = QV_TRY(testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock, p.seed,
                                             with_reserve));
    p.view = std::make_unique<testing::WalletView>(chain, log);
  }
  auto links = QV_TRY(testing::loopback_pair(std::chrono::seconds(30)));
  party[0].link = std::move(links.first);
  party[1].link = std::move(links.second);
  return {};
}

// Live runs take gate ids 0 and 1; restarts draw from next_gate_id.
void World::start_live() {
  for (int i = 0; i < 2; ++i) {
    party[i].gate_id = i;
    gate.join(i);
    threads[i] = std::thread([this, i] { run_live(*this, party[i]); });
  }
}

bool World::mine_live(int role_bit, uint32_t max_blocks) {
  return mine_until(role_bit, [&] { return gate.live() == 0; }, max_blocks);
}

// The role bit is picked once, on the first miner check after both parties have negotiated, from
// each side's escrow and leased coin.
bool World::mine_until(int role_bit, const std::function<bool()>& done, uint32_t max_blocks) {
  bool picked = false;
  const bool ok = miner.run_until(
      [&] {
        if (!picked && party[0].negotiated && party[1].negotiated) {
          miner.pick_role_bit({party[0].our_escrow, party[0].leased_coin},
                              {party[1].our_escrow, party[1].leased_coin}, role_bit);
          picked = true;
        }
        return done();
      },
      max_blocks);
  if (!ok) {
    // Out of budget: cut the links so no thread stays blocked on its peer.
    for (auto& p : party)
      if (p.link) p.link->cut();
  }
  return ok;
}

bool World::recover(Party& p, uint32_t max_blocks, std::optional<std::filesystem::path> data_dir) {
  if (data_dir) p.w.data_dir = *data_dir;
  return recover_all({&p}, max_blocks);
}

bool World::recover_all(std::vector<Party*> parties, uint32_t max_blocks) {
  // Indexed by Party::index, so the parties passed must be drawn from party[0] and party[1].
  std::atomic<bool> settled[2] = {false, false};
  std::vector<std::thread> th;
  for (Party* p : parties) {
    // A crash image replaces the data directory, so recovery opens what the kill left on disk.
    if (p->crash_image) p->w.data_dir = *p->crash_image;
    // A restart: whatever the last run left open is dropped, and the new run broadcasts freely.
    p->app.reset();
    p->link.reset();
    p->w.engine.reset();
    p->view->refuse = nullptr;
    if (!p->error.empty()) p->lines.push_back("live run error: " + p->error);
    p->error.clear();
    // A new id keeps the old run's leave from taking this run out of the gate.
    p->gate_id = next_gate_id++;
    gate.join(p->gate_id);
  }
  for (Party* p : parties)
    th.emplace_back([this, p, &settled] { run_recovery(*this, *p, settled[p->index]); });
  // The miner runs until every recovery thread has left the gate or max_blocks pass.
  const bool ok = miner.run_until([&] { return gate.live() == 0; }, max_blocks);
  if (!ok)
    for (auto& q : party)
      if (q.link) q.link->cut();
  for (auto& t : th) t.join();
  bool all = ok;
  // True only if mining ended in time and every listed party settled.
  for (Party* p : parties) all = all && settled[p->index];
  return all;
}

// Compares the two 33-byte compressed public keys byte by byte; the party whose key sorts higher
// is the high-key side that dump reports.
bool World::holds_t(int index) const {
  auto key = [&](int i) {
    std::array<uint8_t, 32> s;
    s.fill(party[i].secret_fill);
    secp256k1_pubkey pk;
    std::array<uint8_t, 33> out{};
    size_t len = out.size();
    if (secp256k1_ec_pubkey_create(crypto::secp_context(), &pk, s.data()))
      secp256k1_ec_pubkey_serialize(crypto::secp_context(), out.data(), &len, &pk,
                                    SECP256K1_EC_COMPRESSED);
    return out;
  };
  return key(index) > key(1 - index);
}

// At the cut, the data directory is copied to dir/crashN as it stands (a failed copy clears
// crash_image), the party is marked to go down after its current step, and every further broadcast
// is refused so nothing more reaches the chain.
void die_on_cut(World& world, Party& p) {
  p.link->on_cut = [&world, &p] {
    p.crash_image = world.dir / ("crash" + std::to_string(p.index));
    if (!testing::copy_data_dir(p.w.data_dir, *p.crash_image)) p.crash_image.reset();
    p.want_down = true;
    p.view->refuse = [](const tx::Transaction&) { return true; };
  };
}

// Cutting the links unblocks any thread waiting on its peer before the join.
World::~World() {
  for (auto& p : party)
    if (p.link) p.link->cut();
  join();
}

void World::join() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// Reopens the engine if the party was left down, then reconciles before checking: no live lessees,
// only terminal records, and either a confirmed unspent swapped coin of the tier with the unit
// spent, or the unit still unspent.
void expect_value_kept(World& world, Party& p, bool swapped) {
  SCOPED_TRACE("party " + std::to_string(p.index));
  if (!p.w.engine) {
    auto e = testing::reopen_engine(p.w, p.seed);
    ASSERT_TRUE(e) << e.error();
    p.w.engine = std::move(*e);
  }
  auto& eng = p.engine();
  const auto& params = eng.params();
  // What the wallet's next command does first: reconcile the ledger with the chain (a unit
  // whose swap refused to settle is still leased until then).
  auto rec = eng.reconcile_with_chain(*p.view);
  ASSERT_TRUE(rec) << rec.error();
  // No record left live.
  auto live = eng.live_lessees();
  ASSERT_TRUE(live) << live.error();
  EXPECT_TRUE(live->empty());
  auto listing = eng.store().list();
  ASSERT_TRUE(listing) << listing.error();
  for (const auto& r : listing->records)
    EXPECT_TRUE(r.phase == SwapPhase::Completed || r.phase == SwapPhase::Refunded)
        << "record left in phase " << static_cast<int>(r.phase);

  const ledger::CoinRecord* received = nullptr;
  for (const auto& c : eng.ledger().coins())
    if (c.coin_class == ledger::CoinClass::Swapped && c.value_sats == params.tier_d_sats)
      received = &c;
  if (swapped) {
    // A confirmed, unspent output of the tier at our destination, tracked by the ledger.
    ASSERT_NE(received, nullptr) << "no swapped coin in the ledger";
    EXPECT_TRUE(world.chain.funding_height(received->outpoint()));
    EXPECT_EQ(world.chain.funding_amount(received->outpoint()), params.tier_d_sats);
    EXPECT_EQ(world.chain.spend_status(received->outpoint()).tag, chain::SpendStatus::Tag::Unspent);
    // The destination check needs this process's negotiation result, so it is skipped when p.n is
    // empty.
    if (p.n) {
      auto spk = world.chain.funding_spk(received->outpoint());
      ASSERT_TRUE(spk);
      EXPECT_EQ(*spk, p.n->artifacts.destination_spk);
    }
    // The unit the swap leased is spent.
    auto unit = eng.ledger().find(p.w.unit);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->state, ledger::CoinState::Spent);
    EXPECT_NE(world.chain.spend_status(p.w.unit).tag, chain::SpendStatus::Tag::Unspent);
  } else {
    // Nothing was locked: the unit is back, unspent on the chain and in the ledger.
    EXPECT_EQ(received, nullptr);
    auto unit = eng.ledger().find(p.w.unit);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->state, ledger::CoinState::Unspent);
    EXPECT_EQ(world.chain.spend_status(p.w.unit).tag, chain::SpendStatus::Tag::Unspent);
  }
}

}  // namespace quorvane::e2e
