// keystore.bin: create, reopen, restore, refusals, the probe, and key derivation.
#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "crypto/bip39.h"
#include "crypto/hash.h"
#include "crypto/secp.h"
#include "encoding/hex.h"
#include "platform/random.h"
#include "support/test_env.h"
#include "wallet/storage/keystore.h"

namespace {

using namespace quorvane;
namespace qt = quorvane::testing;
using namespace quorvane::wallet::keystore;
using quorvane::wallet::keys::KeyPurpose;
namespace fs = std::filesystem;

// Views the characters of s as bytes without copying, so the span is only usable while s's storage
// lives; the string literals passed in these tests always outlive the call.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads the whole file into memory; if the file cannot be opened, the stream yields nothing and
// the result is an empty vector rather than an error.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the contents of p with data, creating the file if it is missing; the tests use it to
// plant damaged or hand-built keystore files.
void write_all(const fs::path& p, std::span<const uint8_t> data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Decodes the PBKDF2 iteration count, stored little-endian in bytes 35..38 of the file: 600000 is
// 0x000927C0, stored as C0 27 09 00. The top byte is widened to uint32_t before the 24-bit shift
// so the shift is done on an unsigned value.
uint32_t iterations_of(const std::vector<uint8_t>& file) {
  return file[35] | (file[36] << 8) | (file[37] << 16) | (static_cast<uint32_t>(file[38]) << 24);
}

// Fills the first 64 bytes of a Seed with one value, so different fills give distinct seeds that
// are easy to reproduce.
Seed seed_of(uint8_t fill) {
  Seed s;
  std::fill(s.data(), s.data() + 64, fill);
  return s;
}

// A keystore sealed with one PBKDF2 iteration: the format under test without the cost.
std::vector<uint8_t> cheap_keystore(const fs::path& dir, std::string_view pass, uint8_t fill = 7) {
  Seed seed = seed_of(fill);
  // One iteration keeps the key derivation nearly free while producing the same file layout.
  auto ks = SoftwareKeyStore::seal_new(dir, bytes(pass), 1, seed.span());
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot return a vector; if sealing fails,
  // the read still runs and returns whatever is on disk.
  EXPECT_TRUE(ks) << ks.error();
  return read_all(dir / "keystore.bin");
}

// The one real 600000-iteration wallet of this suite (each such derivation costs about half a
// second under the sanitizers): create, check the file, reopen, refuse to overwrite.
TEST(Keystore, CreateReopenAndNeverOverwrite) {
  qt::TempDir tmp;
  const fs::path data = tmp / "data";
  // create generates a fresh mnemonic and seals its seed with the default iteration count, which
  // the header check below expects to be 600000.
  auto created = SoftwareKeyStore::create(data, bytes("correct horse"));
  ASSERT_TRUE(created) << created.error();
  const auto& keystore = created->keystore;
  const std::string mnemonic(created->mnemonic.view());

  const auto file = read_all(data / "keystore.bin");
  // 131 bytes is the only length accepted; the table test below refuses 130 and 132.
  ASSERT_EQ(file.size(), 131u);
  // The magic is 19 bytes, and its trailing line feed is part of it.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 19), "morvel-keystore-v1\n");
  EXPECT_EQ(iterations_of(file), 600000u);
  struct stat st {};
  ASSERT_EQ(::stat((data / "keystore.bin").c_str(), &st), 0);
  // Only the owner read and write bits may be set on the sealed file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(probe_keystore_file(data), KeystoreProbe::Present);

  // 24 standard words whose seed (empty BIP-39 passphrase) is the keystore's seed.
  EXPECT_EQ(std::count(mnemonic.begin(), mnemonic.end(), ' '), 23);
  // A 24-word mnemonic carries 24 × 11 = 264 bits, of which 256 are entropy and 8 are checksum, so
  // 32 entropy bytes are expected.
  auto entropy = crypto::bip39::mnemonic_to_entropy(mnemonic);
  ASSERT_TRUE(entropy);
  EXPECT_EQ(entropy->size(), 32u);
  EXPECT_TRUE(keystore.seed().equals(crypto::bip39::mnemonic_to_seed(mnemonic, "").span()));

  // Reopening must recover the same secrets. Comparing a derived key as well as the raw seed shows
  // that derivation runs on the decrypted seed.
  auto reopened = SoftwareKeyStore::open(data, bytes("correct horse"));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE(reopened->seed().equals(keystore.seed().span()));
  EXPECT_TRUE(reopened->platform_key().equals(keystore.platform_key().span()));
  EXPECT_EQ(*reopened->derive_xonly(KeyPurpose::Reserve, 3),
            *keystore.derive_xonly(KeyPurpose::Reserve, 3));

  // seal_new is aimed at a directory that already holds a keystore, with a different seed and
  // passphrase.
  Seed other = seed_of(9);
  auto r = SoftwareKeyStore::seal_new(data, bytes("x"), 1, other.span());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::validation("keystore already exists — refusing to overwrite"));
  // A refused seal must leave the existing file byte-for-byte as it was.
  EXPECT_EQ(read_all(data / "keystore.bin"), file);
  // The caller's seed buffer is compared with a default-constructed Seed, which is its wiped
  // state; even a refused call must not leave the secret in the caller's memory.
  EXPECT_TRUE(other.equals(Seed().span())) << "caller's seed must be wiped";
}

TEST(Keystore, CreateDrawsEntropyFromTheOsSource) {
  qt::TempDir dir;
  // A source that always writes zeros makes the generated mnemonic predictable, so the expected
  // word list below shows that create takes its entropy from this source.
  platform::set_random_source_for_tests([](std::span<uint8_t> out) -> Status {
    std::fill(out.begin(), out.end(), 0);
    return {};
  });
  // Two iterations keep the test fast; the header records that count, as checked below.
  auto created = SoftwareKeyStore::create_with_iters(dir.path(), bytes("p"), 2);
  // The source is reset before any assertion can return early, so a failure here cannot leave the
  // fake source in place for later tests.
  platform::set_random_source_for_tests(nullptr);
  ASSERT_TRUE(created) << created.error();
  std::string expected;
  for (int i = 0; i < 23; ++i) expected += "abandon ";
  EXPECT_EQ(created->mnemonic.view(), expected + "art");
  EXPECT_EQ(iterations_of(read_all(dir / "keystore.bin")), 2u);

  // A failing source fails the create and writes nothing.
  qt::TempDir dir2;
  platform::set_random_source_for_tests(
      [](std::span<uint8_t>) -> Status { return fail(Error::abort("OS random source failed")); });
  // The failing source's error must come back unchanged, and dir2 must not gain a keystore file.
  auto failed = SoftwareKeyStore::create_with_iters(dir2.path(), bytes("p"), 2);
  platform::set_random_source_for_tests(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::abort("OS random source failed"));
  EXPECT_EQ(probe_keystore_file(dir2.path()), KeystoreProbe::Absent);
}

TEST(Keystore, SealIterationBounds) {
  qt::TempDir dir;
  // The values just outside the accepted range: 0, and one above 60000000, the ceiling that the
  // table test shows is accepted. Each refusal must still wipe the seed.
  for (uint32_t iters : {0u, 60000001u}) {
    Seed seed = seed_of(3);
    auto r = SoftwareKeyStore::seal_new(dir.path(), bytes("p"), iters, seed.span());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::validation("keystore: pbkdf2 iteration count out of range"));
    EXPECT_TRUE(seed.equals(Seed().span()));
  }
  EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Absent);
}

TEST(Keystore, SealCreatesMissingParentsAndFailsCleanlyOnAFileInTheWay) {
  qt::TempDir dir;
  // None of a, b or c exists yet; seal_new must create the whole chain of directories.
  const auto nested = dir / "a" / "b" / "c";
  cheap_keystore(nested, "p");
  EXPECT_EQ(probe_keystore_file(nested), KeystoreProbe::Present);

  // A regular file where a directory is needed makes directory creation fail. This is reported as
  // an abort, unlike the validation errors for bad input.
  write_all(dir / "plainfile", bytes("x"));
  Seed seed = seed_of(1);
  auto r = SoftwareKeyStore::seal_new(dir / "plainfile" / "sub", bytes("p"), 1, seed.span());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::abort("keystore dir create failed"));
}

TEST(Keystore, FailedWriteLeavesNoKeystore) {
  qt::TempDir dir;
  // The file-size limit belongs to a child process so the test runner keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes is below the 131-byte file, so the write stops partway through.
    struct rlimit lim {
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Seed seed = seed_of(5);
    auto r = SoftwareKeyStore::seal_new(dir.path(), bytes("p"), 1, seed.span());
    // The child reports through its exit status, because gtest assertions made in a forked child
    // would not reach the parent's results.
    const bool ok =
        !r && r.error() == Error::abort("keystore write/sync failed") && seed.equals(Seed().span());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Even a partly written file must not be left behind: the probe must find nothing.
  EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Absent);
}

TEST(Keystore, WrongPassphraseAndDamageGiveOneRefusal) {
  qt::TempDir dir;
  const auto good = cheap_keystore(dir.path(), "right");
  auto opened = SoftwareKeyStore::open(dir.path(), bytes("right"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->seed().equals(seed_of(7).span()));

  // A wrong passphrase and any tampering give the same message, so the error does not reveal which
  // check failed.
  const Error refusal = Error::validation("keystore: wrong passphrase or corrupted file");
  EXPECT_EQ(SoftwareKeyStore::open(dir.path(), bytes("wrong")).error(), refusal);
  EXPECT_EQ(SoftwareKeyStore::open(dir.path(), bytes("")).error(), refusal);
  // One flipped bit in the salt, the nonce, the ciphertext and the tag.
  for (size_t offset : {20u, 40u, 60u, 114u, 115u, 130u}) {
    // Each damage is applied to a fresh copy of the good file, so exactly one bit differs.
    auto bad = good;
    bad[offset] ^= 0x01;
    write_all(dir / "keystore.bin", bad);
    EXPECT_EQ(SoftwareKeyStore::open(dir.path(), bytes("right")).error(), refusal) << offset;
    // The probe does not decrypt, so a damaged payload of the right length still probes as
    // Present.
    EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Present);
    EXPECT_EQ(read_all(dir / "keystore.bin"), bad) << "open changes nothing on disk";
  }
}

TEST(Keystore, OpenAndProbeTable) {
  qt::TempDir dir;
  const auto good = cheap_keystore(dir.path(), "p");
  // Writes n little-endian into bytes 35..38; for example, 60000001 = 0x03938701 is stored as 01
  // 87 93 03.
  auto with_count = [&](uint32_t n) {
    auto f = good;
    for (int i = 0; i < 4; ++i) f[35 + i] = static_cast<uint8_t>(n >> (8 * i));
    return f;
  };
  // Truncates, or pads with zeros, to the given length, to probe lengths around the expected 131.
  auto resized = [&](size_t n) {
    auto f = good;
    f.resize(n, 0);
    return f;
  };
  auto bad_magic = good;
  // Index 18 is the magic's final line feed, replaced here by a carriage return.
  bad_magic[18] = '\r';
  auto other_magic = good;
  other_magic[0] = 'M';

  const std::string magic_msg = "keystore: not a keystore file (bad magic/length)";
  const std::string count_msg = "keystore: iteration count out of range (corrupted header?)";
  const std::string length_msg = "keystore: sealed payload has wrong length";
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string error;  // empty: opens
    KeystoreProbe probe;
  };
  // The rows show the order of the checks. Below 39 bytes, or with a wrong magic, the error is bad
  // magic. At 39 bytes with a good header, it is the length error. The 50-byte file with count 0
  // reports the count error, so the count is checked before the payload length.
  const std::vector<Case> cases = {
      {"empty", {}, magic_msg, KeystoreProbe::Malformed},
      {"38 bytes", resized(38), magic_msg, KeystoreProbe::Malformed},
      {"magic without line feed", bad_magic, magic_msg, KeystoreProbe::Malformed},
      {"other magic", other_magic, magic_msg, KeystoreProbe::Malformed},
      {"39 bytes, good header", resized(39), length_msg, KeystoreProbe::Malformed},
      {"count 0", with_count(0), count_msg, KeystoreProbe::Malformed},
      {"count 60000001", with_count(60000001), count_msg, KeystoreProbe::Malformed},
      {"count 0 and short",
       [&] {
         auto f = with_count(0);
         f.resize(50);
         return f;
       }(),
       count_msg, KeystoreProbe::Malformed},
      {"130 bytes", resized(130), length_msg, KeystoreProbe::Malformed},
      {"132 bytes", resized(132), length_msg, KeystoreProbe::Malformed},
      {"good", good, "", KeystoreProbe::Present},
  };
  // Every case overwrites the same file, and probe and open run on identical bytes, so their
  // verdicts can be compared row by row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir / "keystore.bin", c.file);
    EXPECT_EQ(probe_keystore_file(dir.path()), c.probe);
    auto r = SoftwareKeyStore::open(dir.path(), bytes("p"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::validation(c.error));
    }
  }
  // The ceiling itself is accepted (probe only: opening would run 60 million rounds).
  write_all(dir / "keystore.bin", with_count(60000000));
  EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Present);
}

TEST(Keystore, ProbeAndOpenOfMissingOrUnreadableFiles) {
  qt::TempDir dir;
  // A missing file and a missing directory both probe as Absent. open, however, reports an
  // unreadable file.
  EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Absent);
  EXPECT_EQ(probe_keystore_file(dir / "no-such-dir"), KeystoreProbe::Absent);
  EXPECT_EQ(SoftwareKeyStore::open(dir.path(), bytes("p")).error(),
            Error::abort("keystore file unreadable"));
  // A directory named keystore.bin probes as Present, yet open cannot read it; this shows the
  // probe goes by existence here and not by contents.
  fs::create_directory(dir / "keystore.bin");
  EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Present);
  EXPECT_EQ(SoftwareKeyStore::open(dir.path(), bytes("p")).error(),
            Error::abort("keystore file unreadable"));
  // A directory in the way of the file is not overwritten either.
  Seed seed = seed_of(1);
  // seal_new must refuse, and the directory must survive.
  EXPECT_FALSE(SoftwareKeyStore::seal_new(dir.path(), bytes("p"), 1, seed.span()));
  EXPECT_TRUE(fs::is_directory(dir / "keystore.bin"));
}

TEST(Keystore, HardenedIndexBoundAndDerivationProperties) {
  const auto ks = SoftwareKeyStore::from_seed(seed_of(0x42).span());
  // 0x7FFFFFFF is the largest index accepted. Any index with the top bit set, checked here for
  // 0x80000000 and 0xFFFFFFFF, is refused by both derive calls.
  EXPECT_TRUE(ks.derive_seckey(KeyPurpose::Deposit, 0x7FFFFFFF));
  EXPECT_EQ(ks.derive_seckey(KeyPurpose::Deposit, 0x80000000).error(),
            Error::validation("keystore: key index out of hardened range"));
  EXPECT_EQ(ks.derive_xonly(KeyPurpose::Deposit, 0xFFFFFFFF).error(),
            Error::validation("keystore: key index out of hardened range"));

  const secp256k1_context* ctx = crypto::secp_context();
  std::vector<wallet::keys::XOnly> seen;
  // Purpose bytes 0..4 are all valid, since byte 5 is rejected at the end. That makes 5 purposes ×
  // 3 indices = 15 keys, all of which must differ.
  for (uint8_t p = 0; p <= 4; ++p) {
    const auto purpose = *wallet::keys::key_purpose_from_byte(p);
    for (uint32_t index : {0u, 1u, 1000u}) {
      auto sk = ks.derive_seckey(purpose, index);
      auto x = ks.derive_xonly(purpose, index);
      ASSERT_TRUE(sk && x);
      secp256k1_pubkey pk;
      ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx, &pk, sk->data()));
      std::array<uint8_t, 33> ser{};
      size_t len = 33;
      secp256k1_ec_pubkey_serialize(ctx, ser.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
      // The x-only key must equal the compressed public key of the secret key without its leading
      // parity byte, that is, bytes 1..32.
      EXPECT_TRUE(std::equal(x->begin(), x->end(), ser.begin() + 1));
      EXPECT_EQ(*ks.derive_xonly(purpose, index), *x) << "deterministic";
      EXPECT_EQ(std::find(seen.begin(), seen.end(), *x), seen.end()) << "keys differ";
      seen.push_back(*x);
    }
  }
  EXPECT_FALSE(wallet::keys::key_purpose_from_byte(5));
}

TEST(Keystore, KeyPathSignatureVerifiesUnderTheTweakedOutputKey) {
  const auto ks = SoftwareKeyStore::from_seed(seed_of(0x11).span());
  std::array<uint8_t, 32> msg{};
  msg[0] = 0xAB;
  auto sig = ks.sign_key_path(KeyPurpose::SwapDestination, 9, msg);
  ASSERT_TRUE(sig);
  // Signing the same message twice gives the same signature, which shows that no auxiliary
  // randomness is used.
  EXPECT_EQ(*ks.sign_key_path(KeyPurpose::SwapDestination, 9, msg), *sig) << "no aux randomness";

  const secp256k1_context* ctx = crypto::secp_context();
  const auto internal = *ks.derive_xonly(KeyPurpose::SwapDestination, 9);
  secp256k1_xonly_pubkey ipk, opk;
  secp256k1_pubkey tweaked;
  ASSERT_TRUE(secp256k1_xonly_pubkey_parse(ctx, &ipk, internal.data()));
  // This is the key-path tweak with no script tree: t = tagged_hash("TapTweak", internal key), and
  // the output key is internal + t·G. The signature must verify under that output key.
  const auto tweak = crypto::tagged_hash("TapTweak", internal);
  ASSERT_TRUE(secp256k1_xonly_pubkey_tweak_add(ctx, &tweaked, &ipk, tweak.data()));
  ASSERT_TRUE(secp256k1_xonly_pubkey_from_pubkey(ctx, &opk, nullptr, &tweaked));
  EXPECT_TRUE(secp256k1_schnorrsig_verify(ctx, sig->data(), msg.data(), 32, &opk));
  EXPECT_FALSE(secp256k1_schnorrsig_verify(ctx, sig->data(), msg.data(), 32, &ipk))
      << "must sign with the tweaked key, not the internal one";
}

TEST(Keystore, RestoreMatchesAnIndependentImplementation) {
  // The comparison needs the external script and its installed modules; without them the test is
  // skipped, not failed.
  if (!qt::oracle_dir()) GTEST_SKIP() << "oracle node_modules not installed";
  const std::string words =
      "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
      "fancy gospel tennis maple dilemma loan word shrug inflict delay length";
  // Pairs of (purpose byte, index), including the largest index accepted.
  const std::array<std::pair<uint8_t, uint32_t>, 4> paths = {
      {{0, 0}, {1, 5}, {3, 77}, {4, 0x7FFFFFFF}}};
  const std::string sighash = "5f3c1c1d0a6f5b4e3d2c1b0a99887766554433221100ffeeddccbbaa99887766";
  nlohmann::json in = {{"mnemonic", words}, {"sighash", sighash}};
  for (auto [p, i] : paths) in["derive"].push_back({p, i});
  // The script receives the mnemonic, the sighash and the paths as JSON, and returns the seed, the
  // platform key and, per path, the secret key, the x-only key and the signature.
  auto out = qt::run_oracle("wallet_keys.mjs", in.dump());
  ASSERT_TRUE(out);
  const auto want = nlohmann::json::parse(*out);

  qt::TempDir dir;
  // Extra whitespace in what the user typed does not change the wallet.
  std::string typed = "  " + words + "\n";
  // Replaces the first space at or after position 10 with a tab followed by a space; together with
  // the leading spaces and trailing newline, restore must normalise all of this.
  typed.replace(typed.find(' ', 10), 1, "\t ");
  // restore also seals a keystore in dir; its header is checked at the end of the test.
  auto ks = SoftwareKeyStore::restore(dir.path(), bytes("pw"), typed);
  ASSERT_TRUE(ks) << ks.error();
  EXPECT_EQ(encoding::to_hex(ks->seed().span()), want["seed"].get<std::string>());
  EXPECT_EQ(encoding::to_hex(ks->platform_key().span()), want["platform_key"].get<std::string>());
  const auto msg = *encoding::from_hex_fixed<32>(sighash);
  for (size_t k = 0; k < paths.size(); ++k) {
    const auto purpose = *wallet::keys::key_purpose_from_byte(paths[k].first);
    const auto& w = want["keys"][k];
    EXPECT_EQ(encoding::to_hex(ks->derive_seckey(purpose, paths[k].second)->span()),
              w["seckey"].get<std::string>());
    EXPECT_EQ(encoding::to_hex(*ks->derive_xonly(purpose, paths[k].second)),
              w["xonly"].get<std::string>());
    EXPECT_EQ(encoding::to_hex(*ks->sign_key_path(purpose, paths[k].second, msg)),
              w["sig"].get<std::string>());
  }
  const auto file = read_all(dir / "keystore.bin");
  ASSERT_EQ(file.size(), 131u);
  EXPECT_EQ(iterations_of(file), 600000u);
}

TEST(Keystore, RestoreRefusesABadMnemonicAndWritesNothing) {
  qt::TempDir dir;
  // An empty string, three words and twelve words must all be refused, and nothing may be written.
  for (const char* text : {"", "abandon abandon abandon",
                           "abandon abandon abandon abandon abandon "
                           "abandon abandon abandon abandon abandon "
                           "abandon abandon"}) {
    auto r = SoftwareKeyStore::restore(dir.path(), bytes("pw"), text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    // Only the prefix and the closing parenthesis are checked, so the bip39 library's own wording
    // inside the parentheses may vary.
    EXPECT_TRUE(
        r.error().message().starts_with("keystore restore: not a valid BIP39 mnemonic (bip39: "))
        << r.error();
    EXPECT_TRUE(r.error().message().ends_with(")")) << r.error();
  }
  EXPECT_EQ(probe_keystore_file(dir.path()), KeystoreProbe::Absent);
}

TEST(Keystore, PlatformKeyIsTheHkdfOfTheSeed) {
  // Checked against Python's hmac/hashlib HKDF (RFC 5869) for a seed of 64 bytes 0x07.
  const auto ks = SoftwareKeyStore::from_seed(seed_of(7).span());
  EXPECT_EQ(encoding::to_hex(ks.platform_key().span()),
            "626d95d3f25bdbcc1e7ee34926e7e9f123bdb99e07eb2124f5064a78018b9b0b");
  // A clone must carry both the seed and the derived platform key.
  const auto copy = ks.clone();
  EXPECT_TRUE(copy.platform_key().equals(ks.platform_key().span()));
  EXPECT_TRUE(copy.seed().equals(ks.seed().span()));
}

TEST(ModeledKeySource, HkdfDerivation) {
  std::array<uint8_t, 32> master{};
  // Master bytes 1, 2, …, 32.
  for (int i = 0; i < 32; ++i) master[i] = static_cast<uint8_t>(i + 1);
  const wallet::keys::ModeledKeySource src(master);
  auto sk = src.derive_seckey(KeyPurpose::Reserve, 7);
  ASSERT_TRUE(sk);
  // HKDF-SHA256(salt "morvel-wallet-keys-v1", info "reserve" 00 07000000 00), computed in Python.
  EXPECT_EQ(encoding::to_hex(sk->span()),
            "6b890c165686c413c601d55a32caa5d38586eb7257c40056eab61c76a9d181d9");
  // The purpose is part of the HKDF info, so the same index gives different keys for different
  // purposes.
  EXPECT_NE(*src.derive_xonly(KeyPurpose::Reserve, 7), *src.derive_xonly(KeyPurpose::Deposit, 7));
  std::array<uint8_t, 32> msg{};
  // Unlike SoftwareKeyStore, this source accepts an index with the top bit set.
  EXPECT_TRUE(src.sign_key_path(KeyPurpose::Deposit, 0x80000000u, msg)) << "no hardened bound";
}

}  // namespace
