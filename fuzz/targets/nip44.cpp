// NIP-44 v2 payload texts opened under one fixed conversation key. A payload that opens holds a
// plaintext that seals again into a payload that opens to it. An input that starts with the
// version byte 2 is a decoded payload without its MAC: the target appends the right MAC and
// encodes it, so the checks behind the MAC (length against padding) see fuzzed bytes too.
#include "encoding/base64.h"
#include "fuzz_support.h"
#include "net/nostr/nip44.h"
#include "nostr_fixtures.h"

using namespace quorvane;
namespace nip44 = net::nostr::nip44;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const auto key_bytes = fuzz::nip44_conversation_key();
  const auto key = nip44::ConversationKey::from_bytes(key_bytes);
  std::string text(in);
  if (size >= 33 && data[0] == nip44::kVersion) {
    std::array<uint8_t, 32> n;
    std::copy(data + 1, data + 33, n.begin());
    const auto ct = fuzz::bytes(data, size).subspan(33);
    const auto keys = nip44::message_keys(key, n);
    const auto tag = nip44::mac(keys.hmac_key.span(), n, ct);
    std::vector<uint8_t> raw(data, data + size);
    raw.insert(raw.end(), tag.begin(), tag.end());
    text = encoding::base64_encode(raw);
  }
  auto pt = nip44::decrypt(key, text);
  if (!pt) return 0;
  fuzz::accepted();
  FUZZ_CHECK(pt->size() >= nip44::kMinPlaintext && pt->size() <= nip44::kMaxPlaintext);
  std::array<uint8_t, 32> nonce;
  nonce.fill(0x4E);
  auto sealed = nip44::encrypt_with_nonce(key, *pt, nonce);
  FUZZ_CHECK(sealed.has_value());
  auto opened = nip44::decrypt(key, *sealed);
  FUZZ_CHECK(opened.has_value() && *opened == *pt);
  return 0;
}
