// quorvane-manifest: the operator's console program, the only one that ever holds the
// manifest-signing secret. Shared declarations of its command modules.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/common/usage_error.h"
#include "crypto/secret.h"
#include "error.h"
#include "wallet/storage/manifest.h"

namespace quorvane_manifest {

// The error type and early-return helpers shared with quorvane-cli.
using quorvane_programs::Done;
using quorvane_programs::Res;
using quorvane_programs::usage_fail;
using quorvane_programs::UsageError;

// The parsed command line after the command word.
struct Flags {
  std::vector<std::string> positionals;
  std::vector<std::string> switches;  // names without "--", repeats kept
  std::map<std::string, std::string> values;

  // The value of a value flag, or "--<name> is required".
  Res<std::string> required(const std::string& name) const;
  bool has_switch(std::string_view name) const;
};

// Parses the arguments that follow the command word.
Res<Flags> parse_flags(std::span<const std::string> args);

// Operator key file (operator.key / operator.pub).
using Secret32 = quorvane::crypto::SecretArray<32>;
using XOnlyKey = quorvane::wallet::manifest::XOnlyKey;

inline constexpr std::string_view kKeyMagic = "morvel-operator-key-v1";
inline constexpr size_t kKeyFileSize = 102;
inline constexpr uint32_t kSealIterations = 600000;
inline constexpr uint32_t kMaxIterations = 60000000;

Res<quorvane::crypto::SecretBytes> read_passphrase(const Flags& flags, std::string_view prompt,
                                                   bool repeat);
Secret32 derive_kek(const quorvane::crypto::SecretBytes& passphrase,
                    std::span<const uint8_t, 16> salt, uint32_t iterations);
Done seal_operator_key(const std::filesystem::path& path, const Secret32& secret,
                       const quorvane::crypto::SecretBytes& passphrase);
Res<Secret32> unseal_operator_key(const std::filesystem::path& path,
                                  const quorvane::crypto::SecretBytes& passphrase);
Res<XOnlyKey> xonly_of(const Secret32& secret);
Done cmd_keygen(const Flags& flags);
Done cmd_reseal(const Flags& flags);

// Parameters file.
Res<quorvane::wallet::manifest::SignedManifest> compose_from_file(const std::string& path);
// The same over the file's text once read and checked as UTF-8 (a leading byte-order mark is
// skipped).
Res<quorvane::wallet::manifest::SignedManifest> compose_from_text(std::string_view text);

// Issuance commands.
Done cmd_sign(const Flags& flags);
Done cmd_compose_check(const Flags& flags);
Done cmd_inspect(const Flags& flags);
void print_manifest(const quorvane::wallet::manifest::SignedManifest& m);
std::string hex_encode(std::span<const uint8_t, 32> bytes);
Res<XOnlyKey> hex_decode32(std::string_view text);

// Progress line "[quorvane-manifest] <text>" on standard error.
void log(std::string_view text);
// Result text on standard output.
void out(std::string_view text);

// True when something (of any kind, a dangling symlink included) exists at the path; a failed
// query counts as absent.
bool entry_exists(const std::filesystem::path& path);

}  // namespace quorvane_manifest
