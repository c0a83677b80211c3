// Discovery's per-event costs, each to be read against BM_Bip340Verify of the same run (the
// ratio is what matters across machines): checking a wrap's id and signature, and sealing and
// opening a typical inner payload (a 172-byte take) with NIP-44, with and without deriving the
// conversation key that every seal and open makes afresh.
//
// BM_RelayMessageRead: reading one relay message of about 62 KB whose cost a stranger chooses, per
// arg 0: 0 an event whose content is a text of that length (the yardstick), 1 an event whose
// content is an object of 7,000 members where a text belongs (refused at its first byte), 2 a
// NOTICE carrying such an object of 7,000 members (read whole: its keys are told apart through a
// table), 3 the same whose last key repeats the first. Counters: bytes (the message), MB_per_s.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "net/nostr/event.h"
#include "net/nostr/key.h"
#include "net/nostr/nip44.h"
#include "net/nostr/relay_message.h"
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

// An object of `members` members, three letters a key ("aaa":10,"aab":10,…); with `repeat`, its
// last key is its first.
std::string object_of(size_t members, bool repeat) {
  std::string text = "{";
  for (size_t k = 0; k < members; ++k) {
    const size_t n = repeat && k + 1 == members ? 0 : k;
    const char key[] = {static_cast<char>('a' + n / 676 % 26), static_cast<char>('a' + n / 26 % 26),
                        static_cast<char>('a' + n % 26), '\0'};
    text += (k ? ",\"" : "\"") + std::string(key) + "\":10";
  }
  return text + "}";
}

void BM_RelayMessageRead(benchmark::State& state) {
  const int64_t what = state.range(0);
  const std::string object = object_of(7000, what == 3);
  std::string event = typical_wrap().to_json();
  const std::string content = "\"content\":";
  const size_t at = event.find(content) + content.size();
  const size_t end = event.find("\",\"sig\"", at) + 1;
  event.replace(at, end - at,
                what == 0 ? "\"" + std::string(object.size() - 2, 'x') + "\"" : object);
  const std::string message =
      what >= 2 ? "[\"NOTICE\"," + object + "]" : "[\"EVENT\",\"qv-1\"," + event + "]";
  for (auto _ : state) {
    auto read = quorvane::net::nostr::relay::RelayMessage::parse(message);
    benchmark::DoNotOptimize(read);
  }
  state.counters["bytes"] = static_cast<double>(message.size());
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(message.size()) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayMessageRead)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
