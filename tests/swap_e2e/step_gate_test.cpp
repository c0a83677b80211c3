// The lock-step the end-to-end tests run on: no wallet step spans a block. A step that began on
// one chain and read the next block half-way through took decisions the test never meant, such as
// entering the hand-off while its peer, stepping on the new block, went down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chain/sim_chain.h"
#include "support/swap_harness.h"

namespace quorvane::step_gate_test {
namespace {

// One wallet's loop: each step reads the tip at its start and at its end, taking `work` in
// between; a wallet that waits on nothing steps again in the same block after the gate's idle.
void stepping_wallet(testing::StepGate& gate, int id, const chain::SimChain& chain,
                     std::chrono::milliseconds work, const std::atomic<bool>& stop,
                     std::atomic<int>& spanning, std::atomic<int>& steps) {
  while (!stop) {
    const uint64_t epoch = gate.begin_step();
    const uint32_t at_start = chain.tip_height();
    std::this_thread::sleep_for(work);
    if (chain.tip_height() != at_start) ++spanning;
    ++steps;
    gate.end_step(id, epoch);
    gate.wait_next(epoch);
  }
  gate.leave(id);
}

TEST(StepGate, NoStepSpansABlock) {
  chain::SimChain chain(100);
  testing::StepGate gate;
  testing::Miner miner(chain, gate);
  std::atomic<bool> stop{false};
  std::atomic<int> spanning{0}, steps{0};
  // A short step and a long one: the short one steps again while the long one is still under
  // way, so it is mid-step whenever the miner has seen both finish a step.
  const std::chrono::milliseconds work[2] = {std::chrono::milliseconds(1),
                                             std::chrono::milliseconds(6)};
  gate.join(0);
  gate.join(1);
  std::thread th[2];
  for (int i = 0; i < 2; ++i)
    th[i] = std::thread([&, i] { stepping_wallet(gate, i, chain, work[i], stop, spanning, steps); });
  const uint32_t start = chain.tip_height();
  const bool mined = miner.run_until([&] { return chain.tip_height() >= start + 40; }, 40);
  stop = true;
  for (auto& t : th) t.join();
  ASSERT_TRUE(mined);
  EXPECT_GE(steps.load(), 80);  // each of the 40 blocks waited for a step of each wallet
  EXPECT_EQ(spanning.load(), 0) << "steps that saw a block mined under them, of " << steps.load();
}

}  // namespace
}  // namespace quorvane::step_gate_test
