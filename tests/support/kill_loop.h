// Durability tests: a forked writer that keeps changing a file and reports each change once it
// returned, killed with SIGKILL at an arbitrary point.
#pragma once

#include <functional>
#include <optional>
#include <random>
#include <string>

namespace quorvane::testing {

struct KilledWriter {
  std::string failure;           // empty when the round went as planned
  std::optional<uint64_t> last;  // the last number the writer reported, if any this round
};

// Forks; the child runs `writer(report_fd)`, which must write "R\n" once it is ready, then one
// decimal number and "\n" after each completed change, forever. The parent waits for "R", lets a
// random 0-2 changes complete (so a slow disk still sees kills past the first change), sleeps a
// random 0-`max_sleep_us` microseconds and kills the child with SIGKILL.
KilledWriter run_and_kill(const std::function<void(int report_fd)>& writer, std::mt19937& rng,
                          int max_sleep_us = 3000);

}  // namespace quorvane::testing
