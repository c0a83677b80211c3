// The runner's handshake frames from the peer: the hello and the offer. An accepted frame is
// the one our encoder writes for what was read.
#include "fuzz_support.h"
#include "wallet/swap/negotiate.h"

using namespace quorvane;
namespace runner = quorvane::wallet::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  std::array<uint8_t, 32> digest;
  digest.fill(0xD1);
  for (uint8_t network : {0, 1}) {
    if (auto key = runner::decode_hello(in, network, digest)) {
      fuzz::accepted();
      const auto again = runner::encode_hello(network, digest, *key);
      FUZZ_CHECK(fuzz::same_bytes(again, in));
    }
  }
  if (auto offer = runner::decode_offer(in)) {
    fuzz::accepted();
    auto again = runner::encode_offer(offer->first, offer->second);
    FUZZ_CHECK(again.has_value() && *again == std::vector<uint8_t>(in.begin(), in.end()));
  }
  return 0;
}
