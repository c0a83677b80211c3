/*
 * Builds the two input files of the manifest tool for tests. params_text writes the compiled
 * baseline manifest as key = "value" lines: top-level keys, then a [params] and a [delays]
 * section, with overrides and omissions looked up by the full dotted key name. key_file_image lays
 * out, in order, a magic string, a 16-byte salt, a 4-byte iteration count and the secret sealed
 * under a key stretched from the passphrase with PBKDF2-SHA256.
 */
#include "support/manifest_files.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "crypto/hash.h"
#include "crypto/storage.h"
#include "wallet/storage/manifest.h"

namespace quorvane::testing {

std::string params_text(const std::map<std::string, std::string>& overrides,
                        const std::set<std::string>& omit) {
  const auto m = wallet::manifest::baseline_manifest();
  const auto& p = m.params;
  using KV = std::pair<std::string, std::string>;
  const std::vector<KV> top = {{"version", "1"}, {"posture", "moderate"}, {"quorum_q", "3"}};
  const std::vector<KV> params = {
      {"tier_d_sats", std::to_string(p.tier_d_sats)},
      {"delta_fee_sats", std::to_string(p.delta_fee_sats)},
      {"anchor_sats", std::to_string(p.anchor_sats)},
      {"setup_fee_sats", std::to_string(p.setup_fee_sats)},
      {"cpfp_reserve_sats", std::to_string(p.cpfp_reserve_sats)},
      {"delta_early", std::to_string(p.delta_early)},
      {"margin", std::to_string(p.margin)},
      {"delta_buffer", std::to_string(p.delta_buffer)},
      {"claim_confirm_allowance", std::to_string(p.claim_confirm_allowance)},
      {"cofunding_window", std::to_string(p.cofunding_window)},
      {"onboarding_delay_lo_hours", std::to_string(p.onboarding_delay_hours_lo)},
      {"onboarding_delay_hi_hours", std::to_string(p.onboarding_delay_hours_hi)}};
  const std::vector<KV> delays = {{"minimal_min", std::to_string(m.minimal.min)},
                                  {"minimal_max", std::to_string(m.minimal.max)},
                                  {"moderate_min", std::to_string(m.moderate.min)},
                                  {"moderate_max", std::to_string(m.moderate.max)},
                                  {"aggressive_min", std::to_string(m.aggressive.min)},
                                  {"aggressive_max", std::to_string(m.aggressive.max)},
                                  {"cofunding_jitter_max", std::to_string(m.cofunding_jitter_max)}};
  std::ostringstream s;
  auto emit = [&](const std::string& prefix, const std::vector<KV>& kvs) {
    for (const auto& [k, v] : kvs) {
      // Top-level keys have no prefix, so "version" is its own full name, while margin under
      // [params] is matched as "params.margin".
      const std::string full = prefix.empty() ? k : prefix + "." + k;
      if (omit.contains(full)) continue;
      auto o = overrides.find(full);
      // The line keeps the short key, since the section header above it supplies the prefix;
      // numbers are quoted like any other value.
      s << k << " = \"" << (o == overrides.end() ? v : o->second) << "\"\n";
    }
  };
  s << "# test manifest\n";
  emit("", top);
  s << "\n[params]\n";
  emit("params", params);
  s << "\n[delays]\n";
  emit("delays", delays);
  return s.str();
}

std::vector<uint8_t> key_file_image(const std::array<uint8_t, 32>& secret,
                                    const std::string& passphrase, uint32_t iterations) {
  std::vector<uint8_t> out;
  const std::string magic = "morvel-operator-key-v1";
  out.insert(out.end(), magic.begin(), magic.end());
  std::array<uint8_t, 16> salt{};
  // The salt follows a fixed pattern rather than coming from a random source.
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  out.insert(out.end(), salt.begin(), salt.end());
  // The count goes out least significant byte first: 1 is written as 01 00 00 00.
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<uint8_t>(iterations >> shift));
  crypto::storage::FileKey kek;
  // The key-encryption key is derived over the same salt bytes written into the image, so a reader
  // can derive it again from the passphrase and the stored count.
  crypto::pbkdf2_sha256(std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()),
                        salt, iterations, kek.span());
  auto sealed = crypto::storage::seal(kek, secret);
  // A seal failure throws rather than returning a partial image.
  if (!sealed) throw std::runtime_error("seal failed");
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace quorvane::testing
