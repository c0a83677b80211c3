// Shared pieces of the swap-record store tests: a platform key, complete records, planting files
// that bypass the store's rules, and possession records.
#pragma once

#include <gtest/gtest.h>

#include "wallet/storage/manifest.h"
#include "crypto/storage.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "wallet/storage/keys.h"
#include "wallet/storage/store.h"

namespace quorvane::wallet::store::test {

namespace fs = std::filesystem;
using testing::TempDir;

class TestPlatformKey final : public EnclaveKeyProvider {
 public:
  explicit TestPlatformKey(uint8_t fill = 0x42) {
    std::array<uint8_t, 32> k;
    k.fill(fill);
    key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
  }
  const crypto::SecretArray<32>& platform_key() const override { return key_; }

 private:
  crypto::SecretArray<32> key_;
};

inline SwapId sid(uint8_t tag) {
  SwapId s;
  s.fill(tag);
  return s;
}

inline OutPoint outpoint(uint8_t tag, uint32_t vout) {
  OutPoint o;
  o.txid.fill(tag);
  o.vout = vout;
  return o;
}

// The compiled-in version-0 parameter set.
inline Params baseline_params() { return manifest::baseline_params(); }

inline PreArmedRefund refund_of(std::vector<uint8_t> bytes, uint32_t maturity) {
  return *PreArmedRefund::from_signed_tx(std::move(bytes), maturity);
}

// A new record: Funding, no optional fields.
inline SwapRecord bare_record(uint8_t tag, Role role = Role::SH) {
  SwapRecord r;
  r.swap_session_id = sid(tag);
  r.role = role;
  r.phase = SwapPhase::Funding;
  r.params = baseline_params();
  return r;
}

// A record with every field, valid in every phase for role SL (the possession path points into
// `dir`; write_possession makes it authenticate).
inline SwapRecord full_record(uint8_t tag, const fs::path& dir, SwapPhase phase,
                              Role role = Role::SL) {
  SwapRecord r = bare_record(tag, role);
  r.phase = phase;
  r.s_height = 700;
  r.sweep_escrow_height = 698;
  r.our_escrow = outpoint(0xE1, 0);
  r.their_escrow = outpoint(0xE2, 0);
  r.refund = refund_of({0x02, 0x00, 0x00, 0x00, 0x01}, 844);
  r.possession_path = (dir / (hex32(r.swap_session_id) + ".possession")).string();
  r.completion = std::vector<uint8_t>(64, 0xC0);
  r.setup_tx = std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00, 0x5E};
  return r;
}

// Seals `plaintext` under the key of `key_id` and writes it at `path`, bypassing the store.
inline void plant(const fs::path& path, const TestPlatformKey& key, const SwapId& key_id,
                  std::span<const uint8_t> plaintext) {
  auto blob = crypto::storage::seal(crypto::storage::derive_tek(key.platform_key().span(), key_id),
                                    plaintext);
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(platform::write_durable(path, *blob).has_value());
}

inline void plant_record(const fs::path& dir, const TestPlatformKey& key, const SwapRecord& r) {
  plant(dir / (hex32(r.swap_session_id) + ".swap"), key, r.swap_session_id, r.to_bytes());
}

// A possession record for `id` at `path`, sealed under the key of `key_id`.
inline void write_possession(const fs::path& path, const TestPlatformKey& key,
                             const SwapId& key_id) {
  std::vector<uint8_t> plaintext(600, 4);
  plant(path, key, key_id, plaintext);
}

inline std::vector<uint8_t> file_bytes(const fs::path& p) {
  return platform::read_file(p).bytes;
}

}  // namespace quorvane::wallet::store::test
