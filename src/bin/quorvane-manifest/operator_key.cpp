// The sealed operator key: operator.key (102 bytes: magic, salt, PBKDF2 count, AES-256-GCM
// sealed secret under the PBKDF2 key itself) and operator.pub (x-only key as hex + LF), and the
// two commands that own them, keygen and reseal.
#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "crypto/hash.h"
#include "crypto/passphrase.h"
#include "crypto/storage.h"
#include "encoding/bytes.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "tool.h"
#include "tx/schnorr.h"

namespace quorvane_manifest {

namespace fs = std::filesystem;
using quorvane::crypto::SecretBytes;
namespace platform = quorvane::platform;

namespace {

// The file layout is magic, then a 16-byte salt at 22, a 4-byte iteration count at 38 (22 + 16),
// and the sealed payload from 42 (38 + 4). seal_operator_key must write the fields in this order.
constexpr size_t kSaltOffset = 22;
constexpr size_t kCountOffset = 38;
constexpr size_t kSealedOffset = 42;

// Little-endian: the bytes 10 27 00 00 read as 0x2710 = 10000.
uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// lstat does not follow symlinks, so a dangling symlink at the path still counts as existing.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Empty passphrases are refused, with their own message. repeat asks for the passphrase a second
// time as a confirmation.
Res<SecretBytes> read_passphrase(const Flags& flags, std::string_view prompt, bool repeat) {
  namespace pp = quorvane::crypto::passphrase;
  auto r = pp::read_passphrase({.prompt = prompt,
                                .from_stdin = flags.has_switch("passphrase-stdin"),
                                .confirm = repeat,
                                .refuse_empty = true});
  if (!r) {
    if (r.error().kind == pp::ConsoleError::Kind::Empty) {
      return usage_fail("empty operator-key passphrase refused");
    }
    return usage_fail(r.error().message());
  }
  return std::move(*r);
}

// Stretches the passphrase with PBKDF2 over SHA-256, using the given salt and count, into a
// 32-byte key-encryption key.
Secret32 derive_kek(const SecretBytes& passphrase, std::span<const uint8_t, 16> salt,
                    uint32_t iterations) {
  Secret32 kek;
  quorvane::crypto::pbkdf2_sha256(passphrase.span(), salt, iterations, kek.span());
  return kek;
}

// Each seal draws a fresh salt, so sealing the same secret under the same passphrase twice gives
// different files.
Done seal_operator_key(const fs::path& path, const Secret32& secret,
                       const SecretBytes& passphrase) {
  std::array<uint8_t, 16> salt{};
  QV_USAGE_CHECK(platform::fill_random(salt));
  std::vector<uint8_t> sealed;
  {
    // The derived key lives only inside this block; it goes out of scope before the file bytes are
    // assembled.
    Secret32 kek = derive_kek(passphrase, salt, kSealIterations);
    sealed = QV_USAGE_TRY(quorvane::crypto::storage::seal(kek, secret.span()));
  }
  std::vector<uint8_t> file;
  file.reserve(kKeyFileSize);
  file.insert(file.end(), kKeyMagic.begin(), kKeyMagic.end());
  file.insert(file.end(), salt.begin(), salt.end());
  // The count is written low byte first, the order read_le32 reads it back in.
  for (int shift = 0; shift < 32; shift += 8) {
    file.push_back(static_cast<uint8_t>(kSealIterations >> shift));
  }
  file.insert(file.end(), sealed.begin(), sealed.end());

  // Owner-only mode 0600. The exclusive create refuses an existing path instead of replacing it.
  auto created = platform::create_exclusive(path, file, 0600);
  switch (created.outcome) {
    case platform::CreateOutcome::Created:
      return {};
    case platform::CreateOutcome::AlreadyExists:
      return usage_fail(path.string() + " already exists — refusing to overwrite a signing key");
    case platform::CreateOutcome::Failed:
      break;
  }
  if (created.step == platform::FileStep::Create) {
    return usage_fail("operator key file create failed: " + created.detail);
  }
  return usage_fail(UsageError::io(created.detail));
}

// Cheap checks run before the PBKDF2 work: readability, header length and magic, then the
// iteration count, and only then the exact file size. The count is taken from the file rather than
// kSealIterations, but kMaxIterations caps the work a header can ask for.
Res<Secret32> unseal_operator_key(const fs::path& path, const SecretBytes& passphrase) {
  auto read = platform::read_file(path);
  if (read.outcome != platform::ReadOutcome::Ok) {
    const std::string detail =
        read.outcome == platform::ReadOutcome::Absent ? platform::errno_text(ENOENT) : read.detail;
    return usage_fail("operator key file " + path.string() + " unreadable: " + detail);
  }
  const std::vector<uint8_t>& bytes = read.bytes;
  if (bytes.size() < kSealedOffset ||
      std::memcmp(bytes.data(), kKeyMagic.data(), kKeyMagic.size()) != 0) {
    return usage_fail("not an operator key file (bad magic/length)");
  }
  const uint32_t iterations = read_le32(bytes.data() + kCountOffset);
  if (iterations == 0 || iterations > kMaxIterations) {
    return usage_fail("operator key: iteration count out of range (corrupted header?)");
  }
  if (bytes.size() != kKeyFileSize) {
    return usage_fail("operator key: sealed payload has wrong length");
  }
  Secret32 kek = derive_kek(
      passphrase, std::span<const uint8_t, 16>(bytes.data() + kSaltOffset, 16), iterations);
  auto plain =
      quorvane::crypto::storage::open(kek, std::span<const uint8_t>(bytes).subspan(kSealedOffset));
  // A wrong passphrase and damaged bytes both end here; the open does not tell them apart.
  if (!plain) return usage_fail("operator key: wrong passphrase or corrupted file");
  if (plain->size() != 32) {
    return usage_fail("operator key: sealed payload has wrong secret length");
  }
  return Secret32(std::span<const uint8_t, 32>(plain->data(), 32));
}

// Fails when tx::xonly_public_key rejects the 32 bytes as a secret key.
Res<XOnlyKey> xonly_of(const Secret32& secret) {
  auto key = quorvane::tx::xonly_public_key(secret.span());
  if (!key) return usage_fail("operator secret is not a valid scalar");
  return *key;
}

// The order is: create the directory, refuse an existing key, read the new passphrase twice, draw
// a secret, write operator.pub, then seal operator.key.
Done cmd_keygen(const Flags& flags) {
  if (!flags.positionals.empty()) return usage_fail("keygen takes no positional arguments");
  const fs::path dir(QV_USAGE_TRY(flags.required("out-dir")));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return usage_fail(UsageError::io(platform::errno_text(ec.value())));
  const fs::path key_path = dir / "operator.key";
  const fs::path pub_path = dir / "operator.pub";
  if (entry_exists(key_path)) {
    return usage_fail(key_path.string() +
                      " already exists — refusing to overwrite a signing key (use `reseal` to "
                      "change its passphrase)");
  }
  const SecretBytes pass = QV_USAGE_TRY(
      read_passphrase(flags, "New operator-key passphrase (echoed — pre-alpha): ", true));

  Secret32 secret;
  std::optional<XOnlyKey> xonly;
  // Each draw overwrites secret in place; at most 8 draws are tried.
  for (int draw = 0; draw < 8 && !xonly; ++draw) {
    QV_USAGE_CHECK(platform::fill_random(secret.span()));
    if (auto k = xonly_of(secret)) xonly = *k;
  }
  if (!xonly) {
    return usage_fail("OS randomness produced no valid key in 8 draws — refusing (broken RNG?)");
  }
  // The same line is written to operator.pub and printed to stdout.
  const std::string pub_line = hex_encode(*xonly) + "\n";
  // The public key file is replaced whole, never left half-written.
  if (auto r = platform::write_durable(
          pub_path,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pub_line.data()),
                                   pub_line.size()),
          std::nullopt, 0644);
      !r) {
    return usage_fail(UsageError::io(r.error().message()));
  }
  QV_USAGE_CHECK(seal_operator_key(key_path, secret, pass));

  log("sealed operator key written: " + key_path.string());
  log("KEEP IT OUT OF EVERY REPO; the passphrase is unrecoverable");
  log("x-only public key (pin this in the wallet binary):");
  out(pub_line);
  return {};
}

// The current passphrase is proven by unsealing before the new one is asked for. The new seal goes
// to a temporary file that is then renamed over the key.
Done cmd_reseal(const Flags& flags) {
  if (!flags.positionals.empty()) return usage_fail("reseal takes no positional arguments");
  const fs::path key_path(QV_USAGE_TRY(flags.required("key")));
  const SecretBytes current =
      QV_USAGE_TRY(read_passphrase(flags, "Current operator-key passphrase (echoed): ", false));
  const Secret32 secret = QV_USAGE_TRY(unseal_operator_key(key_path, current));
  const SecretBytes fresh =
      QV_USAGE_TRY(read_passphrase(flags, "New operator-key passphrase (echoed): ", true));

  fs::path tmp_path = key_path;
  // operator.key becomes operator.key.tmp; a path with no extension, such as mykey, becomes
  // mykey.key.tmp.
  tmp_path.replace_extension("key.tmp");
  if (entry_exists(tmp_path)) {
    return usage_fail(tmp_path.string() +
                      " exists (an interrupted reseal?) — inspect and remove it first");
  }
  // seal_operator_key creates the file exclusively, which is why a leftover temp file was refused
  // above with its own message.
  QV_USAGE_CHECK(seal_operator_key(tmp_path, secret, fresh));
  std::error_code ec;
  fs::rename(tmp_path, key_path, ec);
  if (ec) {
    // When the rename fails, the temporary file with the new seal stays in place, and the message
    // names it.
    return usage_fail("reseal rename failed: " + platform::errno_text(ec.value()) +
                      " (the re-sealed key is at " + tmp_path.string() + ")");
  }
  // The rename must survive a power cut before we call the old passphrase retired.
  fs::path parent = key_path.parent_path();
  // A bare file name has an empty parent, so the current directory is synced instead.
  if (parent.empty()) parent = ".";
  if (auto r = platform::sync_dir(parent); !r)
    return usage_fail(UsageError::io(r.error().message()));

  log("operator key re-sealed under the new passphrase: " + key_path.string());
  log("the keypair is unchanged — no re-pin, no re-issue needed");
  return {};
}

}  // namespace quorvane_manifest
