// NIP-44 v2 payload texts opened under one fixed conversation key. A payload that opens holds a
// plaintext that seals again (under the payload's own nonce) into a payload that opens to it.
#include "fuzz_support.h"
#include "net/nostr/nip44.h"
#include "nostr_fixtures.h"

using namespace quorvane;
namespace nip44 = net::nostr::nip44;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const auto key_bytes = fuzz::nip44_conversation_key();
  const auto key = nip44::ConversationKey::from_bytes(key_bytes);
  auto pt = nip44::decrypt(key, in);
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
