// The proof-of-work search: its midstate hashing against a plain SHA-256 at every nonce length
// and block alignment, its stop flag, its deadline, and its handling of threads that cannot start.
#include "net/discovery/pow_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "crypto/hash.h"
#include "crypto/sha256_blocks.h"

namespace quorvane::net::discovery::pow {
namespace {

namespace sb = crypto::sha256_blocks;
using std::chrono::milliseconds;

// Makes n printable characters starting from '!', stepping by 7 modulo 90, so each length and seed
// always gives the same text.
std::string text_of(size_t n, char seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + (seed + i * 7) % 90));
  return s;
}

// Reference hash: one plain SHA-256 over prefix, decimal nonce and suffix, which the midstate
// search must agree with.
unsigned ref_bits(std::string_view prefix, uint64_t n, std::string_view suffix) {
  const std::string msg = std::string(prefix) + std::to_string(n) + std::string(suffix);
  return leading_zero_bits(crypto::sha256(msg));
}

// Smallest nonce, counting up from 0, whose reference hash has at least `target` leading zero
// bits.
uint64_t ref_first(std::string_view prefix, std::string_view suffix, unsigned target) {
  for (uint64_t n = 0;; ++n)
    if (ref_bits(prefix, n, suffix) >= target) return n;
}

// Counts the entries of /proc/self/task, one per thread of this process on Linux, to show that no
// worker thread outlives a search.
size_t live_threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every block test runs under both engines, so the selected engine must match the portable code.
const sb::Engine kEngines[] = {sb::Engine::Best, sb::Engine::Portable};

TEST(Sha256Blocks, EveryBlockFunctionMatchesTheOneShotHash) {
  std::mt19937 rng(7);
  // 55 and 56 lie on either side of where padding spills into a second block (55 + 1 + 8 = 64),
  // 119 and 120 do the same for two blocks, and 63, 64 and 65 sit around a block edge.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u, 1000u}) {
    std::vector<uint8_t> a(len), b(len);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const auto pa = sb::pad(a, len), pb = sb::pad(b, len);
    for (auto engine : kEngines) {
      SCOPED_TRACE(testing::Message() << "len " << len << " engine " << int(engine));
      auto s = sb::initial_state();
      // pad returns whole 64-byte blocks, so size / 64 is the block count.
      sb::compress(s, pa.data(), pa.size() / 64, engine);
      EXPECT_EQ(sb::digest(s), crypto::sha256(a));

      auto s1 = sb::initial_state(), s2 = sb::initial_state();
      // Two messages of equal length are hashed side by side into two states, and each must equal
      // its own one-shot hash.
      sb::compress2(s1, pa.data(), s2, pb.data(), pa.size() / 64, engine);
      EXPECT_EQ(sb::digest(s1), crypto::sha256(a));
      EXPECT_EQ(sb::digest(s2), crypto::sha256(b));

      std::vector<sb::Schedule> sched;
      // Each block's message schedule is computed once; compress2_scheduled feeds the same
      // schedules to two states, so both must equal the hash of a.
      for (size_t i = 0; i < pa.size() / 64; ++i) sched.push_back(sb::schedule(pa.data() + 64 * i));
      auto s3 = sb::initial_state(), s4 = sb::initial_state(), s5 = sb::initial_state();
      sb::compress_scheduled(s3, sched, engine);
      sb::compress2_scheduled(s4, s5, sched, engine);
      EXPECT_EQ(sb::digest(s3), crypto::sha256(a));
      EXPECT_EQ(sb::digest(s4), crypto::sha256(a));
      EXPECT_EQ(sb::digest(s5), crypto::sha256(a));
    }
  }
}

// One worker tries 0, 1, 2, ... in order, so it must stop at the smallest winning nonce: that
// checks the midstate hash of every nonce before it, across digit-count changes, with the
// digits at every offset within a block and straddling block boundaries.
TEST(PowSearch, OneWorkerFindsTheSmallestWinningNonceAtEveryAlignment) {
  for (auto engine : kEngines) {
    // Prefix lengths cluster near 55, 64 and 128, so the growing decimal nonce falls before, at
    // and across block boundaries.
    for (size_t plen : {0u, 1u, 30u, 44u, 50u, 54u, 55u, 60u, 63u, 64u, 65u, 127u, 130u, 190u}) {
      for (size_t slen : {0u, 3u, 40u, 200u}) {
        SCOPED_TRACE(testing::Message()
                     << "prefix " << plen << " suffix " << slen << " engine " << int(engine));
        const std::string prefix = text_of(plen, 'a'), suffix = text_of(slen, 'q');
        SearchOptions opts;
        opts.workers = 1;
        opts.engine = engine;
        // An 11-bit target keeps the expected search near 2^11 = 2048 tries per case.
        auto n = search_split(prefix, suffix, 11, opts);
        ASSERT_TRUE(n.has_value()) << n.error().display();
        EXPECT_EQ(*n, ref_first(prefix, suffix, 11));
      }
    }
  }
}

TEST(PowSearch, EveryWorkerCountFindsAVerifyingNonce) {
  const std::string prefix = text_of(170, 'x'), suffix = text_of(330, 'y');
  // With several workers the returned nonce need not be the smallest, so only its 16 bits are
  // checked, and the report must show all w workers in a single run.
  for (unsigned w = 1; w <= 4; ++w) {
    for (auto engine : kEngines) {
      SearchOptions opts;
      opts.workers = w;
      opts.engine = engine;
      SearchReport rep;
      auto n = search_split(prefix, suffix, 16, opts, &rep);
      ASSERT_TRUE(n.has_value()) << n.error().display();
      EXPECT_GE(ref_bits(prefix, *n, suffix), 16u);
      EXPECT_EQ(rep.workers, w);
      EXPECT_EQ(rep.runs, 1u);
    }
  }
}

TEST(PowSearch, TargetZeroWinsAtSomeWorkersFirstNonce) {
  for (unsigned w = 1; w <= 4; ++w) {
    SearchOptions opts;
    opts.workers = w;
    auto n = search_split("abc", "def", 0, opts);
    ASSERT_TRUE(n.has_value());
    // At target 0 every hash wins, so each worker wins on its first nonce, and the result is below
    // w.
    EXPECT_LT(*n, w);
  }
}

// A winner raises the flag and every other worker ends at its next look at it; the call returns
// only after all of them ended, and leaves no thread behind.
TEST(PowSearch, AWinnerStopsEveryWorkerAndNoThreadOutlivesTheCall) {
  const size_t before = live_threads();
  const std::string prefix = text_of(150, 'p'), suffix = text_of(320, 's');
  SearchOptions opts;
  opts.workers = 4;
  SearchReport rep;
  const auto t0 = std::chrono::steady_clock::now();
  auto n = search_split(prefix, suffix, 18, opts, &rep);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
  EXPECT_GE(ref_bits(prefix, *n, suffix), 18u);
  unsigned won = 0;
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_TRUE(rep.ends[i] == WorkerEnd::Won || rep.ends[i] == WorkerEnd::SawStop) << i;
    won += rep.ends[i] == WorkerEnd::Won;
  }
  EXPECT_EQ(won, 1u);
  // The winning nonce modulo 4 must equal the index of the one worker that won; 9 marks "no
  // winner" and can never equal a value modulo 4.
  EXPECT_EQ(*n % 4, [&] {
    for (unsigned i = 0; i < 4; ++i)
      if (rep.ends[i] == WorkerEnd::Won) return i;
    return 9u;
  }());
  // An unchanged thread count after the call shows that every worker was joined.
  EXPECT_EQ(live_threads(), before);
}

TEST(PowSearch, DeadlineEndsEveryWorkerWithTheDeadlineError) {
  const size_t before = live_threads();
  for (unsigned w : {1u, 4u}) {
    SearchOptions opts;
    opts.workers = w;
    opts.time_limit = milliseconds(300);
    SearchReport rep;
    const auto t0 = std::chrono::steady_clock::now();
    // A 256-bit target needs an all-zero hash, so only the 300 ms limit ends this search.
    auto n = search_split(text_of(100, 'd'), text_of(300, 'e'), 256, opts, &rep);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), Error::abort("discovery: proof-of-work search hit its deadline"));
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(30));
    for (unsigned i = 0; i < w; ++i) {
      EXPECT_EQ(rep.ends[i], WorkerEnd::Deadline) << i;
      // Each worker made at least one try before the deadline stopped it.
      EXPECT_GT(rep.tries[i], 0u) << i;
    }
  }
  EXPECT_EQ(live_threads(), before);
}

// refuse_threads_from makes thread creation fail from that worker index on; the expected report
// then shows a second run with fewer workers instead of a gap in the nonce lanes.
TEST(PowSearch, ThreadsThatCannotStartShrinkTheSearchInsteadOfLeavingAGap) {
  const std::string prefix = text_of(120, 'r'), suffix = text_of(200, 't');
  struct Case {
    unsigned refuse_from, runs, workers;
  } cases[] = {{2, 2, 2}, {1, 2, 1}, {0, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse_from);
    SearchOptions opts;
    opts.workers = 4;
    opts.refuse_threads_from = c.refuse_from;
    SearchReport rep;
    auto n = search_split(prefix, suffix, 14, opts, &rep);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_GE(ref_bits(prefix, *n, suffix), 14u);
    if (rep.runs == 1) {
      // A worker that did start found the nonce before the short run was abandoned (on a busy
      // machine the starting thread can wait that long): the find counts, and it lies in the
      // lane of a worker that ran.
      EXPECT_GT(c.refuse_from, 0u);
      EXPECT_EQ(rep.workers, 4u);
      // The winning lane lies below refuse_from, so it belonged to a thread that did start.
      EXPECT_LT(*n % 4, c.refuse_from);
      EXPECT_EQ(rep.ends[*n % 4], WorkerEnd::Won);
    } else {
      EXPECT_EQ(rep.runs, c.runs);
      EXPECT_EQ(rep.workers, c.workers);
    }
  }
  // Without any thread, the calling thread searches alone and still meets the deadline.
  SearchOptions opts;
  opts.workers = 3;
  opts.refuse_threads_from = 0;
  opts.time_limit = milliseconds(200);
  // Target 256 again forces the 200 ms deadline, with only the calling thread searching.
  auto n = search_split(prefix, suffix, 256, opts);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "discovery: proof-of-work search hit its deadline");
}

TEST(PowSearch, SingleThreadSearchTriesInOrderAndMeetsItsDeadline) {
  const std::string prefix = "[0,\"", suffix = "\"]";
  // search_single hashes each decimal candidate through this callback, here the plain hash of
  // prefix, nonce and suffix, so its answer must equal ref_first's.
  auto id_of = [&](std::string_view nonce) {
    return crypto::sha256(prefix + std::string(nonce) + suffix);
  };
  auto n = search_single(id_of, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, ref_first(prefix, suffix, 10));

  // 256 bits within a 100 ms limit can only end at the deadline.
  auto late = search_single(id_of, 256, milliseconds(100));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), Error::abort("discovery: proof-of-work search hit its deadline"));
}

TEST(PowSearch, LeadingZeroBitsCountsAsNostrDoes) {
  std::array<uint8_t, 32> d{};
  EXPECT_EQ(leading_zero_bits(d), 256u);
  // Bytes 0 and 1 give 16 zero bits and 0x0F adds 4 more, for 20.
  d[2] = 0x0F;
  EXPECT_EQ(leading_zero_bits(d), 20u);
  d[0] = 0x80;
  EXPECT_EQ(leading_zero_bits(d), 0u);
  // The test expects a request for 9 workers to become 4, 2 to stay 2, and 0 to give at least one.
  EXPECT_EQ(worker_count(9), 4u);
  EXPECT_EQ(worker_count(2), 2u);
  EXPECT_GE(worker_count(0), 1u);
}

}  // namespace
}  // namespace quorvane::net::discovery::pow
