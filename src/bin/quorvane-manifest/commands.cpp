// sign, compose-check and inspect, the manifest printout and the hex helpers.
#include <sys/stat.h>

#include <cstdio>

#include "encoding/hex.h"
#include "encoding/utf8.h"
#include "platform/fs.h"
#include "tool.h"

namespace quorvane_manifest {

namespace fs = std::filesystem;
namespace manifest = quorvane::wallet::manifest;
namespace platform = quorvane::platform;
using quorvane::crypto::SecretBytes;

// Writes one prefixed line to stderr and flushes it at once.
void log(std::string_view text) {
  std::string line = "[quorvane-manifest] ";
  line += text;
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

// Writes to stdout without a flush; main flushes stdout before it exits.
void out(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string hex_encode(std::span<const uint8_t, 32> bytes) {
  return quorvane::encoding::to_hex(bytes);
}

// Rejects invalid UTF-8 before any hex parsing, trims surrounding whitespace, and needs exactly 32
// decoded bytes. Every failure gives the same message.
Res<XOnlyKey> hex_decode32(std::string_view text) {
  const UsageError bad("expected 64 hex characters (an x-only public key)");
  if (!quorvane::encoding::is_valid_utf8(text)) return usage_fail(bad);
  auto key = quorvane::encoding::from_hex_fixed<32>(quorvane::encoding::trim_whitespace(text));
  if (!key) return usage_fail(bad);
  return *key;
}

// Builds the whole printout in one string and writes it to stdout with a single out call.
void print_manifest(const manifest::SignedManifest& m) {
  const auto& p = m.params;
  auto band = [](const manifest::DelayBand& b) {
    return "(" + std::to_string(b.min) + ", " + std::to_string(b.max) + ")";
  };
  std::string s;
  auto line = [&](std::string_view label, const std::string& value) {
    s += label;
    s += value;
    s += '\n';
  };
  line("manifest version: ", std::to_string(m.version));
  line("id:               ", hex_encode(m.id()));
  // Fixed text, not read from the manifest.
  line("network:          ", "testnet (pre-alpha; the body's network byte is fixed)");
  line("params:", "");
  line("  tier_d_sats:             ", std::to_string(p.tier_d_sats));
  line("  delta_fee_sats:          ", std::to_string(p.delta_fee_sats));
  line("  anchor_sats:             ", std::to_string(p.anchor_sats));
  line("  setup_fee_sats:          ", std::to_string(p.setup_fee_sats));
  line("  cpfp_reserve_sats:       ", std::to_string(p.cpfp_reserve_sats));
  line("  delta_early:             ", std::to_string(p.delta_early));
  line("  margin:                  ", std::to_string(p.margin));
  line("  delta_buffer:            ", std::to_string(p.delta_buffer));
  line("  claim_confirm_allowance: ", std::to_string(p.claim_confirm_allowance));
  line("  cofunding_window:        ", std::to_string(p.cofunding_window));
  line("  onboarding_delay_hours:  ", std::to_string(p.onboarding_delay_hours_lo) + ".." +
                                          std::to_string(p.onboarding_delay_hours_hi));
  line("active posture:   ", std::string(manifest::posture_name(m.posture)));
  line("delay bounds:     ", "minimal " + band(m.minimal) + " | moderate " + band(m.moderate) +
                                 " | aggressive " + band(m.aggressive));
  line("cofunding jitter: ", std::to_string(m.cofunding_jitter_max));
  line("quorum q:         ", std::to_string(m.quorum_q));
  out(s);
}

// Checks the output path before asking for the passphrase, so nothing is typed for a run that
// would be refused anyway. create_exclusive checks again at write time, which covers a file
// created in between.
Done cmd_sign(const Flags& flags) {
  if (flags.positionals.size() != 1) {
    return usage_fail("sign takes exactly one argument: the params TOML file");
  }
  const std::string key_text = QV_USAGE_TRY(flags.required("key"));
  const fs::path out_path(QV_USAGE_TRY(flags.required("out")));
  if (entry_exists(out_path)) {
    return usage_fail(out_path.string() + " already exists — refusing to overwrite");
  }
  const manifest::SignedManifest m = QV_USAGE_TRY(compose_from_file(flags.positionals[0]));
  const SecretBytes pass =
      QV_USAGE_TRY(read_passphrase(flags, "Operator-key passphrase (echoed — pre-alpha): ", false));
  const Secret32 secret = QV_USAGE_TRY(unseal_operator_key(key_text, pass));
  const auto envelope = QV_USAGE_TRY(manifest::sign_manifest(m, secret.span()));
  const XOnlyKey key = QV_USAGE_TRY(xonly_of(secret));
  // Never hand out an envelope that the wallets would refuse.
  if (auto v = manifest::verify_manifest(envelope, manifest::PinnedTrustRoot(key)); !v) {
    return usage_fail("post-sign self-verification failed (" + v.error().display() +
                      ") — nothing written");
  }
  // The envelope is written readable by all (0644), unlike the key file (0600).
  auto created = platform::create_exclusive(out_path, envelope, 0644);
  switch (created.outcome) {
    case platform::CreateOutcome::Created:
      break;
    case platform::CreateOutcome::AlreadyExists:
      return usage_fail(out_path.string() + " already exists — refusing to overwrite");
    case platform::CreateOutcome::Failed:
      // A failure at the create step gets its own message; failures at later file steps are
      // reported as I/O errors.
      if (created.step == platform::FileStep::Create) {
        return usage_fail("output create failed: " + created.detail);
      }
      return usage_fail(UsageError::io(created.detail));
  }
  log("signed manifest v" + std::to_string(m.version) + " written: " + out_path.string() + " (" +
      std::to_string(envelope.size()) + " bytes)");
  log("id: " + hex_encode(m.id()));
  log("distribute to ALL testers promptly (one version per test round)");
  log("testers ingest with: quorvane-cli manifest ingest <file>");
  return {};
}

// Runs the full composition from the params file without a key or passphrase, then prints the
// result.
Done cmd_compose_check(const Flags& flags) {
  if (flags.positionals.size() != 1) {
    return usage_fail("compose-check takes exactly one argument: the params TOML file");
  }
  const manifest::SignedManifest m = QV_USAGE_TRY(compose_from_file(flags.positionals[0]));
  log("OK: composes as manifest v" + std::to_string(m.version) + " (id " + hex_encode(m.id()) +
      ") — every wallet-side invariant holds");
  print_manifest(m);
  return {};
}

// The size is checked with stat before reading, so a file of the wrong size is refused without its
// contents being read.
Done cmd_inspect(const Flags& flags) {
  if (flags.positionals.size() != 1) {
    return usage_fail("inspect takes exactly one argument: the manifest envelope file");
  }
  const std::string& path = flags.positionals[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return usage_fail("envelope " + path + " unreadable: " + platform::errno_text(errno));
  }
  if (static_cast<uint64_t>(st.st_size) != manifest::kEnvelopeSize) {
    return usage_fail("not a manifest envelope: expected exactly " +
                      std::to_string(manifest::kEnvelopeSize) + " bytes, found " +
                      std::to_string(st.st_size));
  }
  auto read = platform::read_file(path);
  if (read.outcome != platform::ReadOutcome::Ok) {
    // Absent here means the file vanished between the stat and the read; it is reported with the
    // ENOENT text.
    return usage_fail(UsageError::io(read.outcome == platform::ReadOutcome::Absent
                                         ? platform::errno_text(ENOENT)
                                         : read.detail));
  }
  // The contents are printed before any signature check, so they still show when the check below
  // fails.
  print_manifest(QV_USAGE_TRY(manifest::inspect_envelope(read.bytes)));
  auto root = flags.values.find("root");
  if (root == flags.values.end()) {
    out("signature:        NOT CHECKED (pass --root <xonly-hex> to verify)\n");
    return {};
  }
  const XOnlyKey key = QV_USAGE_TRY(hex_decode32(root->second));
  // A failed verification returns the error after the printout, so the command exits with an
  // error.
  QV_USAGE_CHECK(manifest::verify_manifest(read.bytes, manifest::PinnedTrustRoot(key)));
  out("signature:        VERIFIES against root " +
      std::string(quorvane::encoding::trim_whitespace(root->second)) + "\n");
  return {};
}

}  // namespace quorvane_manifest
