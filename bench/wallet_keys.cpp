// Keystore unseal (the full 600000-round PBKDF2), key derivation from the seed, key-path
// signing, BIP-39 seeds and manifest verification.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>

#include "crypto/bip39.h"
#include "wallet/storage/keystore.h"
#include "wallet/storage/manifest.h"

namespace {

using namespace quorvane;
using namespace quorvane::wallet;
namespace fs = std::filesystem;

// kPass is a static constexpr view of a literal, so the returned span still points at valid bytes
// after the call returns.
std::span<const uint8_t> pass() {
  static constexpr std::string_view kPass = "bench passphrase";
  return {reinterpret_cast<const uint8_t*>(kPass.data()), kPass.size()};
}

// Made with from_seed from 64 bytes of 0x33 rather than through open, so the derive and sign
// benchmarks do not include an unseal.
keystore::SoftwareKeyStore bench_keystore() {
  keystore::Seed seed;
  std::fill(seed.data(), seed.data() + 64, 0x33);
  return keystore::SoftwareKeyStore::from_seed(seed.span());
}

void BM_KeystoreOpen(benchmark::State& state) {
  // The process id keeps concurrent runs in separate folders. Removing the folder first lets
  // seal_new start on an empty path.
  const fs::path dir =
      fs::temp_directory_path() / ("quorvane-bench-ks-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  keystore::Seed seed;
  std::fill(seed.data(), seed.data() + 64, 0x33);
  // The file is sealed once, at kWriteIterations, before timing starts. If sealing fails, the
  // benchmark is skipped with an error instead of timing opens of a missing file.
  if (!keystore::SoftwareKeyStore::seal_new(dir, pass(), keystore::kWriteIterations, seed.span())) {
    state.SkipWithError("seal failed");
    return;
  }
  // Each iteration repeats the whole open and unseal of the same file; nothing is cached between
  // iterations.
  for (auto _ : state) {
    auto ks = keystore::SoftwareKeyStore::open(dir, pass());
    benchmark::DoNotOptimize(ks);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_KeystoreOpen)->Unit(benchmark::kMillisecond);

void BM_DeriveSeckey(benchmark::State& state) {
  const auto ks = bench_keystore();
  uint32_t index = 0;
  for (auto _ : state) {
    // The & 0xFFFF mask cycles the index through 0..65535, so consecutive iterations derive
    // different keys and the index wraps back to 0 after 65536 iterations.
    auto sk = ks.derive_seckey(keys::KeyPurpose::PreEncumbrance, index++ & 0xFFFF);
    benchmark::DoNotOptimize(sk);
  }
}
BENCHMARK(BM_DeriveSeckey)->Unit(benchmark::kMicrosecond);

void BM_SignKeyPath(benchmark::State& state) {
  const auto ks = bench_keystore();
  std::array<uint8_t, 32> sighash{};
  sighash.fill(7);
  for (auto _ : state) {
    // Each iteration signs the same 32-byte message of 0x07 bytes with the key at index 1.
    auto sig = ks.sign_key_path(keys::KeyPurpose::SwapDestination, 1, sighash);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SignKeyPath)->Unit(benchmark::kMicrosecond);

void BM_Bip39Seed(benchmark::State& state) {
  const std::string words =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon art";
  for (auto _ : state) {
    // The empty string is the passphrase argument, so each iteration derives the seed from the
    // phrase alone.
    auto seed = crypto::bip39::mnemonic_to_seed(words, "");
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_Bip39Seed)->Unit(benchmark::kMillisecond);

void BM_VerifyManifest(benchmark::State& state) {
  // The envelope is signed once with the test secret outside the loop, so only verify_manifest
  // against the modeled root is timed.
  const auto env = *manifest::sign_manifest(manifest::baseline_manifest(),
                                            manifest::ModeledTrustRoot::test_secret());
  const manifest::ModeledTrustRoot root;
  for (auto _ : state) {
    auto m = manifest::verify_manifest(env, root);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_VerifyManifest)->Unit(benchmark::kMicrosecond);

}  // namespace
