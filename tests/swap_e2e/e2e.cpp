#include "swap_e2e/e2e.h"

#include <gtest/gtest.h>

#include "wallet/ledger.h"

namespace quorvane::e2e {

using namespace wallet;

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

std::optional<store::SwapRecord> Party::record() {
  if (!w.engine || !n) return std::nullopt;
  auto r = w.engine->store().get(n->session_id);
  return r ? *r : std::nullopt;
}

std::function<void(std::string)> Party::sink() {
  return [this](std::string line) { lines.push_back(std::move(line)); };
}

namespace {

std::array<uint8_t, 32> secret_of(uint8_t fill) {
  std::array<uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// The party goes down: it leaves the lock-step, its link is cut and everything it owns is
// dropped, the engine last (its lock files go with it).
void go_down(World& world, Party& p) {
  p.phase_when_down = p.record() ? std::optional(p.record()->phase) : std::nullopt;
  p.end = LiveEnd::Down;
  if (p.link) p.link->cut();
  p.app.reset();
  p.link.reset();
  p.w.engine.reset();
  world.gate.leave(p.index);
}

// Runs `step` once per lock-step turn until it answers true or the budget runs out.
bool lockstep(World& world, Party& p, const std::function<bool()>& step) {
  for (uint32_t i = 0; i < p.max_steps; ++i) {
    const uint64_t epoch = world.gate.begin_step();
    const bool done = step();
    world.gate.end_step(p.index, epoch);
    if (done) return true;
    world.gate.wait_next(epoch);
  }
  return false;
}

// Watches our completion until the chain confirms it, then registers what it paid us.
bool watch_completion(World& world, Party& p) {
  auto sink = p.sink();
  const auto rec = p.record();
  if (!rec || !rec->completion || rec->completion->size() != 64) {
    p.error = "completion watch: no completion signature on record";
    return false;
  }
  std::array<uint8_t, 64> sig;
  std::copy(rec->completion->begin(), rec->completion->end(), sig.begin());
  auto bytes = runner::recovered_completion_bytes(p.engine().store(), p.w.data_dir,
                                                  p.n->session_id, sig);
  if (!bytes || !*bytes) {
    p.error = "completion watch: cannot rebuild our completion";
    return false;
  }
  auto tx = tx::Transaction::decode(**bytes);
  const tx::OutPoint swept = tx->inputs.at(0).prevout;
  return lockstep(world, p, [&] {
    if (world.chain.spend_status(swept).tag != chain::SpendStatus::Tag::Confirmed) {
      (void)p.view->broadcast(**bytes);
      return false;
    }
    runner::register_settlement_output(p.engine(), *p.view, sink, p.w.data_dir,
                                       p.n->session_id, **bytes);
    return true;
  });
}

// Fires the pre-armed refund once it matures and waits for it to confirm, then moves the record
// to Refunded and registers the refund's output.
bool watch_refund(World& world, Party& p) {
  auto sink = p.sink();
  auto refund = runner::rec_refund_bytes(p.engine().store(), p.n->session_id);
  if (!refund || refund->empty()) {
    p.error = "refund watch: no refund on record";
    return false;
  }
  const uint32_t maturity = p.record()->refund->maturity();
  return lockstep(world, p, [&] {
    const auto st = world.chain.spend_status(p.our_escrow);
    if (st.tag == chain::SpendStatus::Tag::Unspent) {
      if (world.chain.tip_height() >= maturity) (void)p.view->broadcast(*refund);
      return false;
    }
    if (st.tag != chain::SpendStatus::Tag::Confirmed) return false;
    if (auto a = runner::advance_to_refunded(p.engine().store(), p.n->session_id); !a) {
      p.error = a.error().message();
      return true;
    }
    runner::register_settlement_output(p.engine(), *p.view, sink, p.w.data_dir,
                                       p.n->session_id, *refund);
    return true;
  });
}

}  // namespace

void run_live(World& world, Party& p) {
  auto sink = p.sink();
  auto neg = runner::negotiate_swap(*p.link, p.engine(), *p.view, world.clock, 0, p.w.data_dir,
                                    secret_of(p.secret_fill));
  if (!neg) {
    p.error = neg.error().message();
    p.end = LiveEnd::NegotiationFailed;
    p.link.reset();
    world.gate.leave(p.index);
    return;
  }
  p.n.emplace(std::move(*neg));
  p.holds_t = p.n->context.adaptor_secret.has_value();
  p.our_escrow = p.n->context.our_escrow;
  p.their_escrow = p.n->context.their_escrow;
  p.leased_coin = p.n->context.leased_coin;
  p.negotiated = true;
  if (p.down_before_begin) return go_down(world, p);

  auto app = app::SwapApp::begin(
      p.engine(), std::move(p.n->context),
      settlement::state_machine::PeerSession(std::move(p.link), p.n->session_id),
      world.chain.tip_height() + 144, 0);
  if (!app) {
    p.error = app.error().message();
    p.end = LiveEnd::Failed;
    world.gate.leave(p.index);
    return;
  }
  p.app.emplace(std::move(*app));

  runner::StepFlags flags;
  StepOutcome last;
  bool down = false;
  const bool ended = lockstep(world, p, [&] {
    auto out = runner::swap_step(p.engine(), *p.view, sink, *p.app, p.n->artifacts, flags,
                                 p.options);
    if (!out) {
      p.error = out.error().message();
      return true;
    }
    last = *out;
    if (auto b = runner::backstop_step(p.engine(), *p.view, sink, *p.app, p.options); !b)
      sink("backstop error: " + b.error().message());
    if (p.down_after_step && p.down_after_step(p, last)) {
      down = true;
      return true;
    }
    return last.kind == StepOutcome::Kind::CompletionBroadcast ||
           last.kind == StepOutcome::Kind::Refunding || last.kind == StepOutcome::Kind::Aborted;
  });
  if (down) return go_down(world, p);
  if (!p.error.empty() || !ended) {
    if (p.error.empty()) p.error = "live step budget exhausted";
    p.end = LiveEnd::Failed;
    world.gate.leave(p.index);
    return;
  }
  if (last.kind == StepOutcome::Kind::Aborted) {
    p.end = LiveEnd::Aborted;
    world.gate.leave(p.index);
    return;
  }
  const bool completing = last.kind == StepOutcome::Kind::CompletionBroadcast;
  const bool watched = completing ? watch_completion(world, p) : watch_refund(world, p);
  if (!watched || !p.error.empty()) {
    if (p.error.empty()) p.error = "watch budget exhausted";
    p.end = LiveEnd::Failed;
  } else {
    p.end = completing ? LiveEnd::Completed : LiveEnd::Refunded;
  }
  world.gate.leave(p.index);
}

Status World::build(uint8_t first_seed) {
  for (int i = 0; i < 2; ++i) {
    Party& p = party[i];
    p.index = i;
    p.seed = static_cast<uint8_t>(first_seed + i);
    p.secret_fill = static_cast<uint8_t>(first_seed + 0x20 + i);
    p.w = QV_TRY(testing::make_funded_wallet(dir / ("w" + std::to_string(i)), chain, clock, p.seed));
    p.view = std::make_unique<testing::WalletView>(chain, log);
  }
  auto links = QV_TRY(testing::loopback_pair(std::chrono::seconds(30)));
  party[0].link = std::move(links.first);
  party[1].link = std::move(links.second);
  return {};
}

void World::start_live() {
  for (int i = 0; i < 2; ++i) {
    gate.join(i);
    threads[i] = std::thread([this, i] { run_live(*this, party[i]); });
  }
}

bool World::mine_live(int role_bit, uint32_t max_blocks) {
  bool picked = false;
  const bool ok = miner.run_until(
      [&] {
        if (!picked && party[0].negotiated && party[1].negotiated) {
          miner.pick_role_bit({party[0].our_escrow, party[0].leased_coin},
                              {party[1].our_escrow, party[1].leased_coin}, role_bit);
          picked = true;
        }
        return gate.live() == 0;
      },
      max_blocks);
  if (!ok) {
    // Out of budget: cut the links so no thread stays blocked on its peer.
    for (auto& p : party)
      if (p.link) p.link->cut();
  }
  return ok;
}

void World::join() {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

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
