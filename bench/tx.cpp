// Signing throughput of the swap's transactions: the BIP-341 signature hash of a setup
// transaction, the hash plus its deterministic Schnorr signature by the tweaked wallet key, the
// whole signed setup (build, hash, sign, serialize, re-decode), and the refund's script-path hash.
#include <benchmark/benchmark.h>

#include "tx/escrow.h"
#include "tx/sighash.h"
#include "tx/spend.h"

namespace {

using namespace quorvane::tx;

// Returns 32 bytes all equal to tag except the first, which is forced to 0x01. For example,
// secret(0x33) gives 01 33 33 … 33, so each tag yields a distinct secret.
std::array<uint8_t, 32> secret(uint8_t tag) {
  std::array<uint8_t, 32> s{};
  s.fill(tag);
  s[0] = 0x01;
  return s;
}

// Built once per benchmark, outside the timed loop, so only the work inside each loop is measured.
// The setup spends coin (output 3) worth 101000 sats, pays 100000 to the escrow script and 240 to
// the anchor, leaving 101000 − 100000 − 240 = 760 sats unassigned.
struct Fixture {
  std::array<uint8_t, 32> wallet = secret(0x33);
  Escrow escrow =
      *Escrow::create(*xonly_public_key(secret(0x11)), *xonly_public_key(secret(0x22)), 144);
  OutPoint coin{{}, 3};
  uint64_t coin_value = 101000;
  Transaction setup;
  std::vector<TxOut> prevouts;

  Fixture() {
    // The member initializer sets only the output index 3, so the txid is filled here with 0xaa
    // bytes.
    coin.txid.fill(0xaa);
    setup.version = 3;
    setup.inputs.push_back(TxIn{coin, {}, kSequenceRbf, {}});
    setup.outputs.push_back(TxOut{100000, escrow.script_pubkey});
    setup.outputs.push_back(anchor_output(240));
    // This is the output the setup's only input spends, locked to the wallet key's pre-encumbrance
    // script. The sighash and signing calls take the wallet's prevouts from here.
    prevouts.push_back(TxOut{coin_value, *pre_encumbrance_spk(*xonly_public_key(wallet))});
  }
};

// kIsRate divides the counter by the measured time, so 50000 iterations over 0.5 s show as 100000
// per second.
void rate(benchmark::State& state) {
  state.counters["per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SetupSighash(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(key_spend_sighash(f.setup, 0, f.prevouts));
  rate(state);
}
BENCHMARK(BM_SetupSighash);

void BM_SetupSighashAndSign(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto hash = key_spend_sighash(f.setup, 0, f.prevouts);
    // The hash is recomputed in every iteration, so this figure covers hashing plus signing, not
    // signing alone.
    benchmark::DoNotOptimize(sign_key_path_tweaked(f.wallet, *hash));
  }
  rate(state);
}
BENCHMARK(BM_SetupSighashAndSign);

void BM_BuildSignedSetup(benchmark::State& state) {
  Fixture f;
  // build_setup starts from the coin, its value and the amounts rather than from f.setup, so each
  // iteration does the whole build.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        build_setup(f.coin, f.coin_value, 100000, 240, f.escrow.script_pubkey, f.wallet));
  rate(state);
}
BENCHMARK(BM_BuildSignedSetup);

void BM_RefundScriptPathSighash(benchmark::State& state) {
  Fixture f;
  // The refund spends output 0 of a default txid and pays to the wallet script taken from
  // prevouts[0]. Its last two arguments are 99000 and 240.
  OutPoint escrow_op{{}, 0};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        build_refund(f.escrow, escrow_op, 100000, f.prevouts[0].script_pubkey, 99000, 240));
  rate(state);
}
BENCHMARK(BM_RefundScriptPathSighash);

}  // namespace
