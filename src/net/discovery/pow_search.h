// The proof-of-work search over a wrap's serialization, split around its nonce: every try hashes
// prefix ‖ decimal nonce ‖ suffix. The prefix's whole blocks are hashed once (the midstate);
// per try only the blocks from the nonce on are compressed, and the blocks that hold no nonce
// digit reuse a message schedule computed once per nonce length.
//
// Up to four worker threads stride the nonce space (worker i tries i, i+w, i+2w, ...). They share
// one atomic stop flag and one atomic found-nonce slot and take no lock; each reads the flag and
// the clock once per 4096 nonces. The searching call joins every worker before it returns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string_view>

#include "crypto/sha256_blocks.h"
#include "error.h"

namespace quorvane::net::discovery::pow {

// Proof of work every wrap commits to and must achieve.
inline constexpr uint32_t REQUIRED_POW_BITS = 20;
// The largest target a search accepts (a SHA-256 digest has 256 bits).
inline constexpr uint32_t MAX_POW_TARGET = 256;
// Stands in for the nonce while the serialization is split: 21 zeros, one digit longer than any
// 64-bit decimal, so it cannot be mistaken for a real nonce.
inline constexpr std::string_view NONCE_PLACEHOLDER = "000000000000000000000";
inline constexpr unsigned MAX_WORKERS = 4;
inline constexpr std::chrono::seconds SEARCH_DEADLINE{300};
// Nonces between two looks at the stop flag and the clock.
inline constexpr uint64_t THREADED_CHECK_EVERY = 4096;
inline constexpr uint64_t SINGLE_CHECK_EVERY = 1024;

inline constexpr std::string_view kDeadlineMessage =
    "discovery: proof-of-work search hit its deadline";

struct SearchOptions {
  // Worker threads; 0 means the hardware thread count, and never more than MAX_WORKERS.
  unsigned workers = 0;
  // How long the search may run before it fails with the deadline error.
  std::chrono::milliseconds time_limit = SEARCH_DEADLINE;
  crypto::sha256_blocks::Engine engine = crypto::sha256_blocks::Engine::Best;
  // Test seam: starting worker thread number `refuse_threads_from` (and any later one) fails as
  // if the operating system had refused to create it.
  unsigned refuse_threads_from = UINT_MAX;
  // Test seam for `mine`: rewrites the nonce a search found before it is re-checked against the
  // real serialization.
  uint64_t (*found_nonce_hook)(uint64_t) = nullptr;
};

// Why one worker stopped.
enum class WorkerEnd : uint8_t { NotRun = 0, Won, SawStop, Deadline, Exhausted };

// What a search did, for tests and benchmarks.
struct SearchReport {
  unsigned workers = 0;  // workers of the run that decided the outcome
  unsigned runs = 0;     // 1, or more when a thread could not be started and the search restarted
  std::array<uint64_t, MAX_WORKERS> tries{};
  std::array<WorkerEnd, MAX_WORKERS> ends{};
  uint64_t total_tries() const { return tries[0] + tries[1] + tries[2] + tries[3]; }
};

// The number of workers a search uses for a request of `requested` (0: the hardware's count,
// 1 when it is unknown), capped at MAX_WORKERS.
unsigned worker_count(unsigned requested);

// Leading zero bits of a digest, most significant bit of byte 0 first; 256 for all zeros.
unsigned leading_zero_bits(std::span<const uint8_t, 32> digest);

// The threaded search: the first nonce n found by any worker such that
// SHA-256(prefix ‖ decimal(n) ‖ suffix) has at least `target` leading zero bits (it need not be
// the smallest). Fails with Error::Abort "discovery: proof-of-work search hit its deadline" when
// the time limit passes first.
//
// If a worker thread cannot be started, the workers already running are stopped and the search
// starts over with that many workers (on the calling thread alone when none could start); a
// nonce found meanwhile is kept.
Result<uint64_t> search_split(std::string_view prefix, std::string_view suffix, uint32_t target,
                              const SearchOptions& options = {}, SearchReport* report = nullptr);

// The single-thread search over a full re-serialization per try, for serializations in which
// the placeholder cannot be located uniquely: `id_of` gives the id for a nonce text. Tries
// 0, 1, 2, ... and looks at the clock every 1024 nonces.
using IdOfNonce = std::function<std::array<uint8_t, 32>(std::string_view nonce_text)>;
Result<uint64_t> search_single(const IdOfNonce& id_of, uint32_t target,
                               std::chrono::milliseconds time_limit = SEARCH_DEADLINE);

}  // namespace quorvane::net::discovery::pow
