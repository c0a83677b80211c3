/*
 * Maps key purposes to stored bytes and labels, and derives wallet keys. KeySource's derive_xonly
 * and sign_key_path both get the secret from the virtual derive_seckey and pass it to the Taproot
 * helpers. ModeledKeySource supplies that secret by HKDF from its master secret.
 */
#include "wallet/storage/keys.h"

#include <secp256k1.h>

#include <vector>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "tx/schnorr.h"
#include "tx/taproot.h"

namespace quorvane::wallet::keys {
std::optional<KeyPurpose> key_purpose_from_byte(uint8_t b) {
  // Bytes above 4 have no purpose: 4 gives SwapDestination and 5 gives nothing.
  if (b > static_cast<uint8_t>(KeyPurpose::SwapDestination)) return std::nullopt;
  return static_cast<KeyPurpose>(b);
}

std::optional<std::string_view> key_purpose_label(KeyPurpose p) {
  switch (p) {
    case KeyPurpose::Deposit:
      return "deposit";
    case KeyPurpose::PreEncumbrance:
      return "pre-encumbrance";
    case KeyPurpose::OnboardingChange:
      return "onboarding-change";
    case KeyPurpose::Reserve:
      return "reserve";
    case KeyPurpose::SwapDestination:
      return "swap-destination";
  }
  // Reached only for a value cast from a byte outside the enumeration, since the switch has no
  // default.
  return std::nullopt;
}

Result<XOnly> KeySource::derive_xonly(KeyPurpose purpose, uint32_t index) const {
  const SecretKey sk = QV_TRY(derive_seckey(purpose, index));
  return tx::xonly_public_key(sk.span());
}

Result<Signature> KeySource::sign_key_path(KeyPurpose purpose, uint32_t index,
                                           std::span<const uint8_t, 32> sighash) const {
  const SecretKey sk = QV_TRY(derive_seckey(purpose, index));
  // Key-path-only output: no script tree, no auxiliary randomness.
  return tx::sign_taproot_key_path(sk.span(), std::nullopt, sighash);
}

Result<SecretKey> ModeledKeySource::derive_seckey(KeyPurpose purpose, uint32_t index) const {
  const auto label = key_purpose_label(purpose);
  if (!label) return fail(Error::abort("wallet key derivation failed"));
  static constexpr std::string_view kSalt = "morvel-wallet-keys-v1";
  crypto::SecretArray<32> prk;
  {
    // The extract step takes the fixed salt and uses the master secret as keying material; the
    // temporary hash is wiped once it has been copied into the secret array.
    crypto::Hash32 h = crypto::hkdf_sha256_extract(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size()),
        master_.span());
    prk = crypto::SecretArray<32>(std::span<const uint8_t, 32>(h));
    crypto::wipe(h.data(), h.size());
  }
  // For index 258 this builds the label, 0x00, then 02 01 00 00, then a trailing counter byte that
  // the loop overwrites.
  std::vector<uint8_t> info(label->begin(), label->end());
  info.push_back(0);
  for (int i = 0; i < 4; ++i) info.push_back(static_cast<uint8_t>(index >> (8 * i)));
  info.push_back(0);
  for (unsigned counter = 0; counter < 256; ++counter) {
    info.back() = static_cast<uint8_t>(counter);
    SecretKey candidate;
    crypto::hkdf_sha256_expand(prk.span(), info, candidate.span());
    // A candidate that is zero or not below the group order is rejected, and the next counter is
    // tried.
    if (secp256k1_ec_seckey_verify(crypto::secp_context(), candidate.data())) return candidate;
  }
  return fail(Error::abort("wallet key derivation exhausted attempts"));
}

}  // namespace quorvane::wallet::keys
