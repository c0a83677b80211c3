// The text encodings: hex, base64, bech32/bech32m (plain and as segwit and Taproot addresses).
// Each is strict, so an accepted text encodes back to itself (up to the case the format
// ignores). The first byte picks the decoder; the rest is the text.
#include "encoding/base64.h"
#include "encoding/bech32.h"
#include "encoding/hex.h"
#include "fuzz_support.h"
#include "tx/address.h"

using namespace quorvane;
using namespace quorvane::encoding;

namespace {

void hex(std::string_view in) {
  auto b = from_hex(in);
  if (!b) return;
  fuzz::accepted();
  FUZZ_CHECK(to_hex(*b) == fuzz::ascii_lower(in));
}

void base64(std::string_view in) {
  auto b = base64_decode(in);
  if (!b) return;
  fuzz::accepted();
  FUZZ_CHECK(base64_encode(*b) == in);
}

void bech32(std::string_view in, size_t max_len) {
  auto d = bech32_decode(in, max_len);
  if (!d) return;
  fuzz::accepted();
  FUZZ_CHECK(bech32_encode(d->variant, d->hrp, d->data) == fuzz::ascii_lower(in));
  for (uint8_t v : d->data) FUZZ_CHECK(v < 32);
  // 5-bit groups regrouped to bytes and back give the groups again when no padding was dropped.
  if (auto bytes = convert_bits(d->data, 5, 8, false)) {
    auto back = convert_bits(*bytes, 8, 5, true);
    FUZZ_CHECK(back.has_value() && *back == d->data);
  }
}

void segwit(std::string_view in) {
  for (std::string_view hrp : {"tb", "bcrt", "bc"}) {
    auto p = segwit_decode(hrp, in);
    if (!p) continue;
    fuzz::accepted();
    auto again = segwit_encode(hrp, *p);
    FUZZ_CHECK(again.has_value() && *again == fuzz::ascii_lower(in));
  }
  for (std::string_view hrp : {"tb", "bcrt"}) {
    auto key = tx::p2tr_address_key(hrp, in);
    if (!key) continue;
    fuzz::accepted();
    auto again = tx::p2tr_address(hrp, *key);
    FUZZ_CHECK(again.has_value() && *again == fuzz::ascii_lower(in));
    FUZZ_CHECK(tx::p2tr_address_script(hrp, in).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto in = fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      hex(in);
      break;
    case 1:
      base64(in);
      break;
    case 2:
      bech32(in, 90);
      break;
    case 3:
      bech32(in, 1023);
      break;
    case 4:
      segwit(in);
      break;
  }
  return 0;
}
