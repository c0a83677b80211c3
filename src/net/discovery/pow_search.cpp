#include "net/discovery/pow_search.h"

#include <bit>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvane::net::discovery::pow {

namespace sb = crypto::sha256_blocks;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kMaxDigits = 20;  // 18446744073709551615

unsigned state_zero_bits(const sb::State& s) {
  unsigned bits = 0;
  for (uint32_t w : s) {
    if (w != 0) return bits + static_cast<unsigned>(std::countl_zero(w));
    bits += 32;
  }
  return bits;
}

// The padded tail of the message for one nonce length: the prefix bytes after its last whole
// block, room for the digits, the suffix and SHA-256 padding. The blocks after the last digit
// never change, so their schedules are computed once.
struct Shape {
  std::vector<uint8_t> image;
  size_t var_blocks = 0;
  std::vector<sb::Schedule> fixed;
};

class SplitHasher {
 public:
  SplitHasher(std::string_view prefix, std::string_view suffix, sb::Engine engine)
      : engine_(sb::resolve(engine)), mid_(sb::initial_state()) {
    const size_t whole = prefix.size() / 64 * 64;
    const auto* p = reinterpret_cast<const uint8_t*>(prefix.data());
    sb::compress(mid_, p, whole / 64, engine_);
    tail_len_ = prefix.size() - whole;
    for (unsigned d = 1; d <= kMaxDigits; ++d) {
      std::vector<uint8_t> msg(p + whole, p + prefix.size());
      msg.resize(msg.size() + d, '0');
      msg.insert(msg.end(), suffix.begin(), suffix.end());
      Shape& sh = shapes_[d];
      sh.image = sb::pad(msg, prefix.size() + d + suffix.size());
      // OpenSSL's block function takes no schedule: there every block is compressed whole.
      sh.var_blocks =
          engine_ == sb::Engine::Best ? (tail_len_ + d - 1) / 64 + 1 : sh.image.size() / 64;
      for (size_t b = sh.var_blocks; b < sh.image.size() / 64; ++b)
        sh.fixed.push_back(sb::schedule(sh.image.data() + 64 * b));
    }
  }

  const Shape& shape(unsigned digits) const { return shapes_[digits]; }
  size_t tail_len() const { return tail_len_; }

  unsigned zero_bits(const uint8_t* image, const Shape& sh) const {
    sb::State s = mid_;
    sb::compress(s, image, sh.var_blocks, engine_);
    sb::compress_scheduled(s, sh.fixed, engine_);
    return state_zero_bits(s);
  }

  std::pair<unsigned, unsigned> zero_bits2(const uint8_t* a, const uint8_t* b,
                                           const Shape& sh) const {
    sb::State sa = mid_, sbb = mid_;
    sb::compress2(sa, a, sbb, b, sh.var_blocks, engine_);
    sb::compress2_scheduled(sa, sbb, sh.fixed, engine_);
    return {state_zero_bits(sa), state_zero_bits(sbb)};
  }

 private:
  sb::Engine engine_;
  sb::State mid_;
  size_t tail_len_ = 0;
  std::array<Shape, kMaxDigits + 1> shapes_;
};

// A nonce as decimal digits that can be stepped without reformatting.
struct Decimal {
  char digits[kMaxDigits];
  unsigned len = 0;

  void set(uint64_t v) {
    char tmp[kMaxDigits];
    unsigned n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    len = n;
    for (unsigned i = 0; i < n; ++i) digits[i] = tmp[n - 1 - i];
  }

  // Adds a step below 10; the caller never steps past the largest 64-bit value.
  void add(unsigned step) {
    unsigned carry = step;
    for (int i = static_cast<int>(len) - 1; i >= 0 && carry != 0; --i) {
      const unsigned x = static_cast<unsigned>(digits[i] - '0') + carry;
      digits[i] = static_cast<char>('0' + x % 10);
      carry = x / 10;
    }
    if (carry != 0) {
      std::memmove(digits + 1, digits, len);
      digits[0] = static_cast<char>('0' + carry);
      ++len;
    }
  }
};

// One lane's copy of the message image, with its digits written in.
struct Lane {
  std::vector<uint8_t> buf;
  unsigned shape_len = 0;

  const uint8_t* load(const SplitHasher& h, const Decimal& dec) {
    if (shape_len != dec.len) {
      buf = h.shape(dec.len).image;
      shape_len = dec.len;
    }
    std::memcpy(buf.data() + h.tail_len(), dec.digits, dec.len);
    return buf.data();
  }
};

struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> found{0};
  Clock::time_point deadline;
  const SplitHasher* hasher = nullptr;
  uint32_t target = 0;
  unsigned workers = 1;
};

struct WorkerResult {
  uint64_t tries = 0;
  WorkerEnd end = WorkerEnd::NotRun;
};

// The first nonce after `n` (a checkpoint of worker `i`) at which worker `i` looks at the flag
// and the clock again: the next one of its nonces whose remainder mod 4096 is below w. Nothing
// when that would pass the largest 64-bit value.
std::optional<uint64_t> next_checkpoint(uint64_t n, uint64_t w, uint64_t i) {
  const uint64_t base = n - n % THREADED_CHECK_EVERY;
  if (base > UINT64_MAX - THREADED_CHECK_EVERY - w) return std::nullopt;
  const uint64_t next = base + THREADED_CHECK_EVERY;
  return next + (i + w - next % w) % w;
}

void run_worker(Shared& sh, unsigned i, WorkerResult& out) {
  const SplitHasher& h = *sh.hasher;
  const uint64_t w = sh.workers;
  Lane lanes[2];
  Decimal dec[2];
  uint64_t n = i;
  uint64_t tries = 0;
  auto finish = [&](WorkerEnd end) {
    out.tries = tries;
    out.end = end;
  };
  // Only the worker whose exchange finds the flag clear writes the slot; a later finder lost.
  auto win = [&](uint64_t nonce) {
    if (!sh.stop.exchange(true, std::memory_order_acq_rel)) {
      sh.found.store(nonce, std::memory_order_relaxed);
      return finish(WorkerEnd::Won);
    }
    finish(WorkerEnd::SawStop);
  };
  for (;;) {
    if (sh.stop.load(std::memory_order_relaxed)) return finish(WorkerEnd::SawStop);
    if (Clock::now() > sh.deadline) return finish(WorkerEnd::Deadline);
    const auto stop_at = next_checkpoint(n, w, i);
    if (!stop_at) return finish(WorkerEnd::Exhausted);
    uint64_t count = (*stop_at - n) / w;
    dec[0].set(n);
    dec[1].set(n + w);
    while (count >= 2) {
      if (dec[0].len == dec[1].len) {
        const uint8_t* a = lanes[0].load(h, dec[0]);
        const uint8_t* b = lanes[1].load(h, dec[1]);
        const auto [za, zb] = h.zero_bits2(a, b, h.shape(dec[0].len));
        tries += 2;
        if (za >= sh.target) return win(n);
        if (zb >= sh.target) return win(n + w);
      } else {
        tries += 2;
        if (h.zero_bits(lanes[0].load(h, dec[0]), h.shape(dec[0].len)) >= sh.target) return win(n);
        if (h.zero_bits(lanes[1].load(h, dec[1]), h.shape(dec[1].len)) >= sh.target)
          return win(n + w);
      }
      n += 2 * w;
      count -= 2;
      dec[0].add(static_cast<unsigned>(2 * w));
      dec[1].add(static_cast<unsigned>(2 * w));
    }
    if (count == 1) {
      ++tries;
      if (h.zero_bits(lanes[0].load(h, dec[0]), h.shape(dec[0].len)) >= sh.target) return win(n);
      n += w;
    }
  }
}

}  // namespace

unsigned worker_count(unsigned requested) {
  unsigned w = requested;
  if (w == 0) w = std::thread::hardware_concurrency();
  if (w == 0) w = 1;
  return w > MAX_WORKERS ? MAX_WORKERS : w;
}

unsigned leading_zero_bits(std::span<const uint8_t, 32> digest) {
  unsigned bits = 0;
  for (uint8_t b : digest) {
    if (b != 0) return bits + static_cast<unsigned>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

Result<uint64_t> search_split(std::string_view prefix, std::string_view suffix, uint32_t target,
                              const SearchOptions& options, SearchReport* report) {
  const SplitHasher hasher(prefix, suffix, options.engine);
  const auto deadline = Clock::now() + options.time_limit;
  SearchReport local;
  SearchReport& rep = report != nullptr ? *report : local;
  rep = SearchReport{};

  unsigned workers = worker_count(options.workers);
  bool threads_allowed = true;
  for (;;) {
    Shared sh;
    sh.deadline = deadline;
    sh.hasher = &hasher;
    sh.target = target;
    sh.workers = workers;
    std::array<WorkerResult, MAX_WORKERS> results{};
    ++rep.runs;
    rep.workers = workers;

    unsigned started = 0;
    std::vector<std::thread> threads;
    if (!threads_allowed) {
      run_worker(sh, 0, results[0]);
      started = 1;
    } else {
      threads.reserve(workers);
      for (; started < workers && started < options.refuse_threads_from; ++started) {
        try {
          threads.emplace_back(run_worker, std::ref(sh), started, std::ref(results[started]));
        } catch (const std::system_error&) {
          break;
        }
      }
    }
    const bool short_of_workers = started < workers;
    // Abandoning a partial run: a nonce some worker found before the flag was raised still counts.
    const bool won_before_abandon = short_of_workers && sh.stop.exchange(true);
    for (auto& t : threads) t.join();

    for (unsigned k = 0; k < MAX_WORKERS; ++k) {
      rep.tries[k] = results[k].tries;
      rep.ends[k] = results[k].end;
    }
    if (short_of_workers && !won_before_abandon) {
      // Start over with the workers the system gave us; with none, on the calling thread. The
      // restarted workers look at the deadline before their first try.
      if (started == 0) threads_allowed = false;
      workers = started == 0 ? 1 : started;
      continue;
    }
    if (sh.stop.load()) return sh.found.load();
    return fail(Error::abort(std::string(kDeadlineMessage)));
  }
}

Result<uint64_t> search_single(const IdOfNonce& id_of, uint32_t target,
                               std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  for (uint64_t n = 0;; ++n) {
    if (n % SINGLE_CHECK_EVERY == 0 && Clock::now() > deadline)
      return fail(Error::abort(std::string(kDeadlineMessage)));
    const auto id = id_of(std::to_string(n));
    if (leading_zero_bits(id) >= target) return n;
    if (n == UINT64_MAX) return fail(Error::abort(std::string(kDeadlineMessage)));
  }
}

}  // namespace quorvane::net::discovery::pow
