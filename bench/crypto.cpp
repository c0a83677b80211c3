// Hashing throughput and sealed-file cost.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/hash.h"
#include "crypto/storage.h"

namespace {

using namespace quorvane::crypto;

// Hashes one buffer per iteration; DoNotOptimize keeps the digest live so the call is not dropped
// from the loop.
void BM_Sha256(benchmark::State& state) {
  // The buffer repeats one byte, and its length is the benchmark argument: 64, 1024 or 16384
  // bytes, as registered below.
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto h = sha256(data);
    benchmark::DoNotOptimize(h);
  }
  // Bytes processed is iterations times buffer length, so 1000 iterations at 1024 bytes report
  // 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(16 * 1024);

void BM_TaggedHash(benchmark::State& state) {
  std::array<uint8_t, 64> msg{};
  for (auto _ : state) {
    auto h = tagged_hash("BIP0340/challenge", msg);
    benchmark::DoNotOptimize(h);
  }
  // Only the 64-byte message counts as processed; the tag's bytes are not added.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_TaggedHash);

// A fixed key and salt make every call derive the same file key, and both callers derive it before
// their timed loop.
storage::FileKey bench_key() {
  std::array<uint8_t, 32> key{}, salt{};
  key.fill(1);
  salt.fill(2);
  return storage::derive_tek(key, salt);
}

void BM_Seal4K(benchmark::State& state) {
  const auto tek = bench_key();
  std::vector<uint8_t> plain(4096, 0x33);
  for (auto _ : state) {
    auto blob = storage::seal(tek, plain);
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Seal4K);

void BM_Open4K(benchmark::State& state) {
  const auto tek = bench_key();
  std::vector<uint8_t> plain(4096, 0x33);
  // The blob is sealed once, outside the loop, so each iteration times only opening it.
  const auto blob = *storage::seal(tek, plain);
  for (auto _ : state) {
    auto opened = storage::open(tek, blob);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Open4K);

}  // namespace
