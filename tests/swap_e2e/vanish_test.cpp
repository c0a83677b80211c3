// The peer vanishes at each point of a swap. The survivor carries on alone (refund watch or
// completion watch); the vanished wallet is later reopened and carried to its end by start-up
// and recovery. Whatever the point, both wallets keep their value and no record stays live.
#include <gtest/gtest.h>

#include "swap_e2e/e2e.h"

namespace quorvane::e2e::vanish_test {
namespace {

// Which wallet vanishes. With the chain agreeing with the key order the high-key side is SH and
// funds second; the low-key side is SL and funds first.
enum class Who { High, Low };

struct VanishCase {
  const char* name;
  Who who;
  std::function<void(World&, Party&)> arm;  // makes the vanishing party go down at its point
  LiveEnd survivor_end;
  bool survivor_locked;  // the survivor ends with a received output (refund or completion)
  bool vanisher_locked;  // the vanished one does
  std::optional<SwapPhase> phase_when_gone;  // its record when it went down
};

bool both_escrows_confirmed(const World& w, const Party& p) {
  return p.negotiated && w.chain.funding_height(p.our_escrow) &&
         w.chain.funding_height(p.their_escrow);
}

std::vector<VanishCase> cases() {
  return {
      {"AfterTheHello", Who::High,
       [](World&, Party& p) { p.link->cut_after_sends = 1; },  // the hello, then gone
       LiveEnd::NegotiationFailed, false, false, std::nullopt},
      {"AfterTheOffersSecondFunderGone", Who::High,
       [](World&, Party& p) { p.down_before_begin = true; },
       // The first funder locked alone: Block X passes, it refunds.
       LiveEnd::Refunded, true, false, std::nullopt},
      {"AfterTheOffersFirstFunderGone", Who::Low,
       [](World&, Party& p) { p.down_before_begin = true; },
       // The second funder never locked: it gives up with its unit untouched.
       LiveEnd::Aborted, false, false, std::nullopt},
      {"AfterOneSetupBroadcast", Who::Low,
       [](World&, Party& p) {
         p.down_after_step = [](Party&, const StepOutcome& o) {
           return o.kind == StepOutcome::Kind::Tick &&
                  o.tick == wallet::app::AppTick::Kind::BroadcastSetup;
         };
       },
       LiveEnd::Refunded, true, true, SwapPhase::Funding},
      {"AfterBothEscrowsConfirm", Who::High,
       [](World& w, Party& p) {
         p.down_before_step = [&w](Party& q) { return both_escrows_confirmed(w, q); };
       },
       LiveEnd::Refunded, true, true, SwapPhase::Funding},
      {"InTheMiddleOfTheExchange", Who::High,
       [](World&, Party& p) {
         // Hello, offer, nonce commitment, nonces; then gone before the adaptor point.
         p.link->cut_after_sends = 4;
         p.link->on_cut = [&p] { p.want_down = true; };
       },
       LiveEnd::Refunded, true, true, SwapPhase::AbortRefund},
      {"AfterSlReleasesItsEnablingPartial", Who::Low,
       [](World& w, Party& p) {
         // Hello, offer, nonce commitment, nonces, enabling partial; then gone at once (the
         // SH's completion must not reach this process).
         p.link->cut_after_sends = 5;
         die_on_cut(w, p);
       },
       LiveEnd::Completed, true, true, SwapPhase::Released},
  };
}

class PeerVanishes : public ::testing::TestWithParam<VanishCase> {};

TEST_P(PeerVanishes, BothKeepTheirValue) {
  const VanishCase& c = GetParam();
  World w;
  ASSERT_TRUE(w.build());
  const int gone_index = w.holds_t(0) == (c.who == Who::High) ? 0 : 1;
  Party& gone = w.party[gone_index];
  Party& survivor = w.party[1 - gone_index];
  c.arm(w, gone);

  w.start_live();
  const bool live_ok = w.mine_until(1, [&] { return w.gate.live() == 0; });
  ASSERT_TRUE(live_ok) << dump(gone) << dump(survivor);
  w.join();
  EXPECT_EQ(survivor.end.load(), c.survivor_end) << dump(survivor);
  EXPECT_TRUE(gone.end == LiveEnd::Down || gone.end == LiveEnd::NegotiationFailed) << dump(gone);
  std::optional<SwapPhase> phase = gone.phase_when_down;
  if (gone.crash_image) {
    // What the kill left on disk, not what the dying process went on to write.
    auto opened = wallet::store::SwapStore::open(*gone.crash_image, *gone.w.platform);
    ASSERT_TRUE(opened) << opened.error();
    auto r = opened->store.get(gone.n->session_id);
    ASSERT_TRUE(r && *r);
    phase = (*r)->phase;
  }
  EXPECT_EQ(phase, c.phase_when_gone) << dump(gone);

  // Later the vanished wallet is started again: start-up and recovery carry it to its end.
  ASSERT_TRUE(w.recover(gone)) << dump(gone);
  expect_value_kept(w, survivor, c.survivor_locked);
  expect_value_kept(w, gone, c.vanisher_locked);
  // A swap that settled leaves both sides Completed; every other locked swap, both Refunded.
  if (auto r = gone.record()) {
    EXPECT_EQ(r->phase, c.survivor_end == LiveEnd::Completed ? SwapPhase::Completed
                                                                : SwapPhase::Refunded);
  }

  auto rep = testing::verify_chain_signatures(w.log, w.chain);
  EXPECT_TRUE(rep.failures.empty()) << rep.failures.front();
}

INSTANTIATE_TEST_SUITE_P(Points, PeerVanishes, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::e2e::vanish_test
