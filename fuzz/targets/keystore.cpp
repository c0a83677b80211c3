// keystore.bin: the header checks, then unsealing under a fixed key in place of the passphrase
// key (deriving it would spend up to 60 million PBKDF2 rounds per input). Seeds sealed under the
// same key reach the payload checks; the first byte 0x00 instead seals the rest of the input as
// the payload, so the payload's own check sees every length.
#include "crypto/storage.h"
#include "fuzz_support.h"
#include "wallet/storage/keystore.h"

using namespace quorvane;
namespace keystore = quorvane::wallet::keystore;

namespace {

crypto::SecretArray<32> fixed_key() {
  std::array<uint8_t, 32> k;
  k.fill(0x6B);
  return crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  const auto kek = fixed_key();
  if (auto header = keystore::parse_keystore_file(in)) {
    fuzz::accepted();
    FUZZ_CHECK(header->sealed.size() == keystore::kKeystoreSize - 39);
    FUZZ_CHECK(header->iterations >= 1 && header->iterations <= keystore::kMaxIterations);
    (void)keystore::unseal_keystore(*header, kek);
  }
  if (!in.empty() && in[0] == 0x00 && in.size() <= 257) {
    auto sealed = crypto::storage::seal(kek, in.subspan(1));
    FUZZ_CHECK(sealed.has_value());
    keystore::KeystoreHeader header;
    header.iterations = 1;
    header.sealed = *sealed;
    auto opened = keystore::unseal_keystore(header, kek);
    FUZZ_CHECK(opened.has_value() == (in.size() - 1 == 64));
  }
  // The sealed-blob reader every sealed file goes through.
  if (auto plain = crypto::storage::open(kek, in)) FUZZ_CHECK(plain->size() + 28 == in.size());
  return 0;
}
