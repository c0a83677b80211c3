// Discovery's per-event costs, each to be read against BM_Bip340Verify of the same run (the
// ratio is what matters across machines): checking a wrap's id and signature, and sealing and
// opening a typical inner payload (a 172-byte take) with NIP-44, with and without deriving the
// conversation key that every seal and open makes afresh.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/nip44.h"
#include "tx/schnorr.h"

namespace {

using quorvane::net::nostr::event::Event;
using quorvane::net::nostr::key::EphemeralNostrKey;
namespace nip44 = quorvane::net::nostr::nip44;

constexpr size_t kTakeBytes = 172;

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return a;
}

const EphemeralNostrKey& sender() {
  static const EphemeralNostrKey k = *EphemeralNostrKey::from_secret_bytes(filled(0x21));
  return k;
}
const EphemeralNostrKey& recipient() {
  static const EphemeralNostrKey k = *EphemeralNostrKey::from_secret_bytes(filled(0x42));
  return k;
}

std::vector<uint8_t> take_payload() {
  return std::vector<uint8_t>(kTakeBytes, 0x5c);
}

// A wrap as relays carry it: three tags and a sealed take as content.
Event typical_wrap() {
  auto key = *nip44::ConversationKey::derive(sender().secret(), recipient().xonly_bytes());
  std::string content = *nip44::encrypt(key, take_payload());
  return *Event::sign(sender().keypair(), 4444, 1700000000,
                      {{"p", quorvane::net::nostr::event::hex(recipient().xonly_bytes())},
                       {"expiration", "1700003600"},
                       {"nonce", "123456789", "20"}},
                      std::move(content));
}

void BM_Bip340Verify(benchmark::State& state) {
  const auto msg = filled(0x07);
  const auto sig = *quorvane::tx::bip340_sign(sender().secret(), msg, filled(0x01));
  const auto& pub = sender().xonly_bytes();
  for (auto _ : state) {
    bool ok = quorvane::tx::bip340_verify(pub, msg, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Bip340Verify);

void BM_EventIdAndSignatureVerify(benchmark::State& state) {
  const Event wrap = typical_wrap();
  for (auto _ : state) {
    auto ok = wrap.verify();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_EventIdAndSignatureVerify);

void BM_EventReadAndVerify(benchmark::State& state) {
  const std::string text = typical_wrap().to_json();
  for (auto _ : state) {
    auto ev = Event::from_json(text);
    auto ok = ev->verify();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventReadAndVerify);

void BM_Nip44EncryptTake(benchmark::State& state) {
  const auto plain = take_payload();
  for (auto _ : state) {
    auto key = nip44::ConversationKey::derive(sender().secret(), recipient().xonly_bytes());
    auto payload = nip44::encrypt(*key, plain);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_Nip44EncryptTake);

void BM_Nip44DecryptTake(benchmark::State& state) {
  const auto key = *nip44::ConversationKey::derive(sender().secret(), recipient().xonly_bytes());
  const std::string payload = *nip44::encrypt(key, take_payload());
  for (auto _ : state) {
    auto k = nip44::ConversationKey::derive(recipient().secret(), sender().xonly_bytes());
    auto plain = nip44::decrypt(*k, payload);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_Nip44DecryptTake);

void BM_Nip44EncryptTakeKeyGiven(benchmark::State& state) {
  const auto key = *nip44::ConversationKey::derive(sender().secret(), recipient().xonly_bytes());
  const auto plain = take_payload();
  for (auto _ : state) {
    auto payload = nip44::encrypt(key, plain);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_Nip44EncryptTakeKeyGiven);

void BM_Nip44DecryptTakeKeyGiven(benchmark::State& state) {
  const auto key = *nip44::ConversationKey::derive(sender().secret(), recipient().xonly_bytes());
  const std::string payload = *nip44::encrypt(key, take_payload());
  for (auto _ : state) {
    auto plain = nip44::decrypt(key, payload);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_Nip44DecryptTakeKeyGiven);

}  // namespace
