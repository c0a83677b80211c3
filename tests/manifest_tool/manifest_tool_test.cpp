// quorvane-manifest driven as an operator drives it: real program, real files, passphrases on
// standard input. Only keygen, reseal and the signs that follow them pay for 600000 PBKDF2
// rounds; every other key file here is sealed with one round.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "encoding/hex.h"
#include "encoding/utf8.h"
#include "support/test_env.h"
#include "tool_runner.h"
#include "tx/schnorr.h"
#include "wallet/storage/manifest.h"
#include "wallet/storage/manifest_store.h"

namespace quorvane::manifest_tool_test {
namespace {

namespace fs = std::filesystem;
namespace manifest = wallet::manifest;
using testing::TempDir;

// The second line of every error the tool prints on stderr.
const std::string kHint = "run `quorvane-manifest help` for usage\n";

// Expected stderr for a refusal: "error: ", the message, a line feed, then the usage hint.
std::string error_text(const std::string& message) {
  return "error: " + message + "\n" + kHint;
}

// Splits on line feeds only. A final line feed adds no empty element, but an empty line inside the
// text does: "a\n\nb\n" gives {"a", "", "b"}, and "" gives no lines. Carriage returns stay in
// their line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

// Upper-cases ASCII letters. The cast to unsigned char keeps std::toupper defined for bytes above
// 0x7f.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A 32-byte secret with every byte set to fill; each test that needs one uses its own fill.
std::array<uint8_t, 32> test_secret(uint8_t fill) {
  std::array<uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

// The manifest the tool should compose from params_text(): the library baseline with version set
// to 1. Signed output is verified equal to it, and its id and params fill the expected printouts.
manifest::SignedManifest expected_manifest() {
  auto m = manifest::baseline_manifest();
  m.version = 1;
  return m;
}

TEST(ManifestToolCli, ArgumentGrammarAndDispatch) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Among these cases, `--flag=value` is refused even for an unknown flag name. A flag placed
  // before the subcommand is taken as the subcommand. Positional arguments are checked before
  // required flags. For sign, --key is reported missing before --out.
  const std::vector<Case> cases = {
      {{}, "no subcommand"},
      {{"keygen", "--out-dir=x"}, "--out-dir=x: use `--flag value`, not `--flag=value`"},
      {{"keygen", "--nope=1"}, "--nope=1: use `--flag value`, not `--flag=value`"},
      {{"sign", "p.toml", "--out", "a", "--out", "b"}, "--out given twice"},
      {{"sign", "p.toml", "--key"}, "--key needs a value"},
      {{"help", "--verbose"}, "unknown flag `--verbose`"},
      {{"keygen", "--"}, "unknown flag `--`"},
      {{"--out-dir", "keys", "keygen"}, "unknown subcommand `--out-dir`"},
      {{"frobnicate"}, "unknown subcommand `frobnicate`"},
      {{"keygen"}, "--out-dir is required"},
      {{"keygen", "extra", "--out-dir", "d"}, "keygen takes no positional arguments"},
      {{"reseal", "-"}, "reseal takes no positional arguments"},
      {{"reseal"}, "--key is required"},
      {{"sign", "--key", "k", "--out", "o"},
       "sign takes exactly one argument: the params TOML file"},
      {{"sign", "p.toml", "--out", "o"}, "--key is required"},
      {{"sign", "p.toml", "--key", "k"}, "--out is required"},
      {{"compose-check"}, "compose-check takes exactly one argument: the params TOML file"},
      {{"inspect", "a", "b"}, "inspect takes exactly one argument: the manifest envelope file"},
  };
  // Every grammar refusal exits with status 2 and writes nothing to stdout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, error_text(c.message));
    EXPECT_EQ(r.out, "");
  }

  // `--key` directly followed by `--out` takes "--out" as the key path.
  TempDir dir;
  write_text(dir / "p.toml", params_text());
  // Since the first --out is consumed as --key's value, the second is not a duplicate. The run
  // gets past parsing and fails only when it opens a key file literally named "--out" in dir.
  auto r = run_tool({"sign", "p.toml", "--key", "--out", "--out", "env", "--passphrase-stdin"},
                    "pw\n", dir.path());
  EXPECT_EQ(r.err, error_text("operator key file --out unreadable: No such file or directory (os "
                              "error 2)"));
}

// Each spelling prints the same 28-line usage with status 0. That includes help followed by a
// positional and the known flag --passphrase-stdin, whereas help with the unknown --verbose is
// refused. Only the first, ninth and last lines are pinned.
TEST(ManifestToolCli, HelpPrintsTheUsageText) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help"}, {"--help"}, {"-h"}, {"help", "topic", "--passphrase-stdin"}}) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(lines[0],
              "quorvane-manifest — Quorvane manifest issuance (OPERATOR ops tooling; the only");
    EXPECT_EQ(lines[8],
              "            <dir>/operator.pub and stdout — pin THAT in the wallet binary.");
    EXPECT_EQ(lines[27], "                      passphrase as an argument.");
  }
}

// keygen -> sign -> inspect -> verify -> a wallet pinned to the new key ingests the envelope.
TEST(ManifestToolKeys, KeygenSignInspectAndWalletIngest) {
  TempDir dir;
  // This nested directory does not exist beforehand; keygen succeeds and writes into it.
  const fs::path keys = dir / "ops/keys/round1";
  auto gen =
      run_tool({"keygen", "--out-dir", keys.string(), "--passphrase-stdin"}, "correct horse\n");
  ASSERT_EQ(gen.status, 0) << gen.err;
  const fs::path key_path = keys / "operator.key";
  // Progress and warnings go to stderr. Stdout carries only the public key line, which the next
  // checks compare with operator.pub.
  EXPECT_EQ(gen.err, "[quorvane-manifest] sealed operator key written: " + key_path.string() +
                         "\n[quorvane-manifest] KEEP IT OUT OF EVERY REPO; the passphrase is "
                         "unrecoverable\n[quorvane-manifest] x-only public key (pin this in the "
                         "wallet binary):\n");
  const auto pub_bytes = read_bytes(keys / "operator.pub");
  const std::string pub(pub_bytes.begin(), pub_bytes.end());
  // 65 bytes: 64 lower-case hex digits of the x-only key, then a line feed.
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub, gen.out);
  EXPECT_EQ(pub.back(), '\n');
  const std::string pub_hex = pub.substr(0, 64);
  EXPECT_TRUE(std::all_of(pub_hex.begin(), pub_hex.end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  const auto key_bytes = read_bytes(key_path);
  // The sealed key file is 102 bytes: a 22-byte ASCII magic, header fields up to byte 42, then the
  // sealed payload. KeyFileAndPassphraseChecks shows a 41-byte file failing the magic/length check
  // while a 42-byte one reaches the payload length check.
  ASSERT_EQ(key_bytes.size(), 102u);
  EXPECT_EQ(std::string(key_bytes.begin(), key_bytes.begin() + 22), "morvel-operator-key-v1");
  // Bytes 38 to 41 hold the iteration count, little-endian, in the same place with_count writes
  // it; here it is the count keygen seals with.
  EXPECT_EQ(std::vector<uint8_t>(key_bytes.begin() + 38, key_bytes.begin() + 42),
            (std::vector<uint8_t>{0xC0, 0x27, 0x09, 0x00}));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // Owner read/write only; every group and other bit must be clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second keygen refuses before it asks for anything: with no input at all it would
  // otherwise fail with "stdin closed".
  auto again = run_tool({"keygen", "--out-dir", keys.string(), "--passphrase-stdin"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err, error_text(key_path.string() +
                                  " already exists — refusing to overwrite a signing key (use "
                                  "`reseal` to change its passphrase)"));
  // The refusal leaves the existing key byte for byte as it was.
  EXPECT_EQ(read_bytes(key_path), key_bytes);

  write_text(dir / "round1.toml", params_text());
  const fs::path env_path = dir / "m1.bin";
  // sign runs with dir as its working directory, so round1.toml and m1.bin resolve there and the
  // message echoes m1.bin as given.
  auto sign = run_tool(
      {"sign", "round1.toml", "--key", key_path.string(), "--out", "m1.bin", "--passphrase-stdin"},
      "correct horse\n", dir.path());
  ASSERT_EQ(sign.status, 0) << sign.err;
  EXPECT_EQ(sign.out, "");
  const auto m = expected_manifest();
  // sign writes nothing to stdout. Stderr names the file and its 169-byte size, and gives the
  // manifest id in lower-case hex.
  EXPECT_EQ(
      sign.err,
      "[quorvane-manifest] signed manifest v1 written: m1.bin (169 bytes)\n"
      "[quorvane-manifest] id: " +
          encoding::to_hex(m.id()) +
          "\n"
          "[quorvane-manifest] distribute to ALL testers promptly (one version per test round)\n"
          "[quorvane-manifest] testers ingest with: quorvane-cli manifest ingest <file>\n");
  const auto envelope = read_bytes(env_path);
  ASSERT_EQ(envelope.size(), 169u);
  const auto body = m.body_bytes();
  // The envelope begins with exactly the body bytes of expected_manifest(), so the tool composed
  // the same manifest from the params file.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), envelope.begin()));

  // The library accepts it under the printed key, and refuses it under any other.
  const auto root_key = *encoding::from_hex_fixed<32>(pub_hex);
  const manifest::PinnedTrustRoot root(root_key);
  auto verified = manifest::verify_manifest(envelope, root);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(*verified, m);
  EXPECT_FALSE(manifest::verify_manifest(envelope, manifest::ModeledTrustRoot()));

  // inspect with the root in lower case, upper case, and padded with white space.
  for (const std::string& given : {pub_hex, upper(pub_hex), "  " + upper(pub_hex) + " \t"}) {
    // --root accepts either case and surrounding spaces or tabs. The last output line echoes the
    // trimmed text as typed, upper case included.
    auto r = run_tool({"inspect", env_path.string(), "--root", given});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    // 20 lines: the 19-line printout, then the signature verdict.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "manifest version: 1");
    EXPECT_EQ(lines[19], "signature:        VERIFIES against root " +
                             std::string(encoding::trim_whitespace(given)));
  }
  // Without --root the run still succeeds and reports the signature as not checked.
  auto unchecked = run_tool({"inspect", env_path.string()});
  EXPECT_EQ(unchecked.status, 0);
  EXPECT_EQ(lines_of(unchecked.out).back(),
            "signature:        NOT CHECKED (pass --root <xonly-hex> to verify)");
  auto other_root = run_tool({"inspect", env_path.string(), "--root",
                              encoding::to_hex(manifest::ModeledTrustRoot().operator_xonly())});
  // A root that does not match ends with status 2, and only after the printout.
  EXPECT_EQ(other_root.status, 2);
  EXPECT_EQ(lines_of(other_root.out).size(), 19u);  // the printout came first
  EXPECT_EQ(other_root.err,
            error_text("partial/adaptor verification failed: manifest: signature does not verify"));

  // A flipped byte anywhere is refused: in the signature by the signature check, in the body
  // by the body checks or the signature.
  for (size_t at : {size_t{2}, size_t{40}, size_t{104}, size_t{105}, size_t{168}}) {
    SCOPED_TRACE(at);
    auto bad = envelope;
    bad[at] ^= 0x01;
    write_bytes(dir / "bad.bin", bad);
    auto r = run_tool({"inspect", (dir / "bad.bin").string(), "--root", pub_hex});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(manifest::verify_manifest(bad, root));
  }

  // A wallet whose pinned key is this operator key ingests the envelope through its manifest
  // store, keeps it across a reopen; a wallet pinned to the public test key refuses it.
  {
    TempDir data;
    // A store opened in an empty directory under the operator root ingests version 1 and raises
    // its floor to 1.
    auto opened = manifest::ManifestStore::open(data.path(), root);
    ASSERT_TRUE(opened);
    auto ingested = opened->store.ingest(envelope, root);
    ASSERT_TRUE(ingested) << ingested.error().display();
    EXPECT_EQ(ingested->version, 1u);
    EXPECT_EQ(opened->store.floor(), 1u);
  }
  {
    TempDir data;
    auto opened = manifest::ManifestStore::open(data.path(), manifest::ModeledTrustRoot());
    ASSERT_TRUE(opened);
    // The store pinned to the modeled root refuses with the library's message, without the tool's
    // prefix.
    auto refused = opened->store.ingest(envelope, manifest::ModeledTrustRoot());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "manifest: signature does not verify");
  }

  // An existing --out is refused before the parameters file is read or a passphrase asked.
  auto exists = run_tool(
      {"sign", "missing.toml", "--key", key_path.string(), "--out", "m1.bin", "--passphrase-stdin"},
      "", dir.path());
  // Only the --out check can have fired: missing.toml does not exist and stdin is empty, yet
  // neither is reported.
  EXPECT_EQ(exists.err, error_text("m1.bin already exists — refusing to overwrite"));
  // The refused run leaves the earlier envelope unchanged.
  EXPECT_EQ(read_bytes(env_path), envelope);
}

// reseal keeps the key pair and moves it to a new passphrase; the old one stops working.
TEST(ManifestToolKeys, ResealChangesOnlyThePassphrase) {
  TempDir dir;
  const auto secret = test_secret(0x42);
  const fs::path key_path = dir / "operator.key";
  // A one-round key file with a known secret, so the expected public key can be derived here
  // without a slow keygen.
  write_bytes(key_path, key_file_image(secret, "old words", 1));
  write_text(dir / "p.toml", params_text());

  // The first stdin line is the current passphrase and the second is the new one.
  auto r = run_tool({"reseal", "--key", key_path.string(), "--passphrase-stdin"},
                    "old words\nnew words\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[quorvane-manifest] operator key re-sealed under the new passphrase: " +
                       key_path.string() +
                       "\n[quorvane-manifest] the keypair is unchanged — no re-pin, no re-issue "
                       "needed\n");
  // No .tmp file is left behind after a successful reseal.
  EXPECT_FALSE(fs::exists(dir / "operator.key.tmp"));
  const auto resealed = read_bytes(key_path);
  ASSERT_EQ(resealed.size(), 102u);
  // The header now carries the same count bytes as a fresh keygen, not the single round the file
  // was written with.
  EXPECT_EQ(std::vector<uint8_t>(resealed.begin() + 38, resealed.begin() + 42),
            (std::vector<uint8_t>{0xC0, 0x27, 0x09, 0x00}));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The rewritten file is still owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto with_new = run_tool(
      {"sign", "p.toml", "--key", key_path.string(), "--out", "new.bin", "--passphrase-stdin"},
      "new words\n", dir.path());
  ASSERT_EQ(with_new.status, 0) << with_new.err;
  const auto envelope = read_bytes(dir / "new.bin");
  // The root comes straight from the original secret, so a verifying envelope proves the key pair
  // survived the reseal.
  const manifest::PinnedTrustRoot root(*tx::xonly_public_key(secret));
  EXPECT_TRUE(manifest::verify_manifest(envelope, root));

  auto with_old = run_tool(
      {"sign", "p.toml", "--key", key_path.string(), "--out", "old.bin", "--passphrase-stdin"},
      "old words\n", dir.path());
  // The old passphrase no longer opens the file, and the failed sign writes no envelope.
  EXPECT_EQ(with_old.err, error_text("operator key: wrong passphrase or corrupted file"));
  EXPECT_FALSE(fs::exists(dir / "old.bin"));
}

TEST(ManifestToolKeys, ResealRefusalsLeaveTheKeyUntouched) {
  TempDir dir;
  // One image serves every key file here; its single round keeps these refusals fast.
  const auto image = key_file_image(test_secret(0x11), "right", 1);

  // Wrong current passphrase: nothing changes.
  write_bytes(dir / "operator.key", image);
  auto wrong = run_tool({"reseal", "--key", (dir / "operator.key").string(), "--passphrase-stdin"},
                        "wrong\nnew\n");
  // A wrong current passphrase is refused before anything is written: the key keeps its bytes and
  // no .tmp appears.
  EXPECT_EQ(wrong.err, error_text("operator key: wrong passphrase or corrupted file"));
  EXPECT_EQ(read_bytes(dir / "operator.key"), image);
  EXPECT_FALSE(fs::exists(dir / "operator.key.tmp"));

  // A left-over temporary file (extension-less key: "signer" -> "signer.key.tmp") is refused
  // after both passphrases were read and before anything is written.
  write_bytes(dir / "signer", image);
  write_text(dir / "signer.key.tmp", "left over");
  auto tmp = run_tool({"reseal", "--key", (dir / "signer").string(), "--passphrase-stdin"},
                      "right\nnew\n");
  // Both passphrases were right and present, so only the stale .tmp stops the reseal. The stale
  // file is neither overwritten nor removed.
  EXPECT_EQ(tmp.err, error_text((dir / "signer.key.tmp").string() +
                                " exists (an interrupted reseal?) — inspect and remove it first"));
  EXPECT_EQ(read_bytes(dir / "signer"), image);
  EXPECT_EQ(read_bytes(dir / "signer.key.tmp"),
            std::vector<uint8_t>({'l', 'e', 'f', 't', ' ', 'o', 'v', 'e', 'r'}));
  // Only one line: the new passphrase is missing.
  auto closed = run_tool({"reseal", "--key", (dir / "operator.key").string(), "--passphrase-stdin"},
                         "right\n");
  // A missing second line is reported as stdin closed, the same text an empty stdin gives in
  // KeyFileAndPassphraseChecks.
  EXPECT_EQ(closed.err, error_text("stdin closed"));
}

// The key file reader and the passphrase line, through `sign` with one-round key files.
TEST(ManifestToolKeys, KeyFileAndPassphraseChecks) {
  TempDir dir;
  write_text(dir / "p.toml", params_text());
  const auto secret = test_secret(0x07);
  // A one-round image sealed under "pw"; every malformed case below is derived from it.
  const auto good = key_file_image(secret, "pw", 1);
  // Builds an image of exactly size bytes: the start of good, zero-padded past good's length, with
  // count written little-endian into bytes 38 to 41. size must be at least 42 for those writes,
  // which is why the 41-byte case is built directly.
  auto with_count = [&](uint32_t count, size_t size) {
    std::vector<uint8_t> v(good.begin(),
                           good.begin() + static_cast<long>(std::min(size, good.size())));
    v.resize(size, 0);
    for (int i = 0; i < 4; ++i) v[38 + i] = static_cast<uint8_t>(count >> (8 * i));
    return v;
  };
  auto flipped = good;
  // Byte 60 lies past the 42-byte header, inside the sealed payload, so the flip is reported like
  // a wrong passphrase rather than as a format error.
  flipped[60] ^= 0x04;
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    std::string input;
    std::string message;  // empty: success
  };
  // The order of checks shown is magic and minimum length, then the iteration count range, then
  // payload length. A count of 60000001 is refused even in a 50-byte file, while 60000000 is in
  // range, so the 103-byte file fails on length. A passphrase line may end in extra carriage
  // returns or have no line feed.
  const std::vector<Case> cases = {
      {"41 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 41), "pw\n",
       "not an operator key file (bad magic/length)"},
      {"bad magic",
       [&] {
         auto v = good;
         v[0] = 'M';
         return v;
       }(),
       "pw\n", "not an operator key file (bad magic/length)"},
      {"42 bytes", with_count(600000, 42), "pw\n", "operator key: sealed payload has wrong length"},
      {"count 0", with_count(0, 102), "pw\n",
       "operator key: iteration count out of range (corrupted header?)"},
      {"count 60000001 short", with_count(60000001, 50), "pw\n",
       "operator key: iteration count out of range (corrupted header?)"},
      {"count 60000000 long", with_count(60000000, 103), "pw\n",
       "operator key: sealed payload has wrong length"},
      {"flipped ciphertext", flipped, "pw\n", "operator key: wrong passphrase or corrupted file"},
      {"wrong passphrase", good, "pw2\n", "operator key: wrong passphrase or corrupted file"},
      {"empty line", good, "\n", "empty operator-key passphrase refused"},
      {"no input", good, "", "stdin closed"},
      {"crlf endings", good, "pw\r\r\n", ""},
      {"no final line feed", good, "pw", ""},
  };
  // n gives each case its own key and output names, so an envelope left by a passing case cannot
  // trigger the existing --out refusal in a later one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(n), out = "e" + std::to_string(n++);
    write_bytes(dir / key, c.image);
    auto r = run_tool({"sign", "p.toml", "--key", key, "--out", out, "--passphrase-stdin"}, c.input,
                      dir.path());
    // Passing cases write a full 169-byte envelope. Failing ones exit 2 and leave no output file.
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_bytes(dir / out).size(), 169u);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, error_text(c.message));
      EXPECT_FALSE(fs::exists(dir / out));
    }
  }

  // A key path that does not exist is reported with the operating system's error text.
  auto missing = run_tool({"sign", "p.toml", "--key", "nokey", "--out", "x", "--passphrase-stdin"},
                          "pw\n", dir.path());
  EXPECT_EQ(missing.err, error_text("operator key file nokey unreadable: No such file or "
                                    "directory (os error 2)"));

  // Spaces are part of the passphrase, and a decomposed accent equals the precomposed one.
  write_bytes(dir / "nfc.key", key_file_image(secret, "  caf\xC3\xA9 ", 1));
  // The file is sealed under a precomposed é with leading and trailing spaces. The typed line uses
  // e plus a combining accent and ends in CR LF.
  auto decomposed =
      run_tool({"sign", "p.toml", "--key", "nfc.key", "--out", "nfc.bin", "--passphrase-stdin"},
               "  cafe\xCC\x81 \r\n", dir.path());
  EXPECT_EQ(decomposed.status, 0) << decomposed.err;
  // Without the spaces it is a different passphrase, so the same key file refuses it.
  auto trimmed =
      run_tool({"sign", "p.toml", "--key", "nfc.key", "--out", "nfc2.bin", "--passphrase-stdin"},
               "caf\xC3\xA9\n", dir.path());
  EXPECT_EQ(trimmed.err, error_text("operator key: wrong passphrase or corrupted file"));
}

TEST(ManifestToolParams, ComposeCheckPrintsTheManifest) {
  TempDir dir;
  write_text(dir / "p.toml", params_text());
  // compose-check needs no key or passphrase; it only builds and validates the manifest from the
  // params file.
  auto r = run_tool({"compose-check", "p.toml"}, "", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto m = expected_manifest();
  const std::string id = encoding::to_hex(m.id());
  // The OK line with the id goes to stderr, while the printout goes to stdout.
  EXPECT_EQ(r.err, "[quorvane-manifest] OK: composes as manifest v1 (id " + id +
                       ") — every wallet-side invariant holds\n");
  // Expected stdout, line for line. The onboarding bounds are taken from expected_manifest()
  // rather than fixed here.
  const std::vector<std::string> expected = {
      "manifest version: 1",
      "id:               " + id,
      "network:          testnet (pre-alpha; the body's network byte is fixed)",
      "params:",
      "  tier_d_sats:             1000000",
      "  delta_fee_sats:          5000",
      "  anchor_sats:             240",
      "  setup_fee_sats:          1200",
      "  cpfp_reserve_sats:       25000",
      "  delta_early:             144",
      "  margin:                  72",
      "  delta_buffer:            24",
      "  claim_confirm_allowance: 6",
      "  cofunding_window:        12",
      "  onboarding_delay_hours:  " + std::to_string(m.params.onboarding_delay_hours_lo) + ".." +
          std::to_string(m.params.onboarding_delay_hours_hi),
      "active posture:   Moderate",
      "delay bounds:     minimal (0, 6) | moderate (6, 36) | aggressive (12, 72)",
      "cofunding jitter: 6",
      "quorum q:         3",
  };
  EXPECT_EQ(lines_of(r.out), expected);
  EXPECT_EQ(r.out.back(), '\n');

  // Byte-order mark, CRLF line ends, comments after values, "+" and leading zeros, single
  // quotes: the same manifest.
  std::string crlf;
  // quorum_q written as +0003 must still compose as quorum 3, and each line is re-ended with CR
  // LF.
  for (const auto& line : lines_of(params_text({{"quorum_q", "+0003"}}))) crlf += line + "\r\n";
  // A UTF-8 byte-order mark goes in front of the first line.
  crlf = "\xEF\xBB\xBF" + crlf;
  const std::string from = "posture = \"moderate\"";
  // The double-quoted posture becomes a single-quoted one followed by spaces and a comment.
  crlf.replace(crlf.find(from), from.size(), "posture = 'moderate'   # active band");
  write_text(dir / "crlf.toml", crlf);
  auto same = run_tool({"compose-check", "crlf.toml"}, "", dir.path());
  EXPECT_EQ(same.status, 0) << same.err;
  // All of those spellings yield stdout identical to the plain file's.
  EXPECT_EQ(same.out, r.out);

  // The posture decides the active band; the bands print in fixed order.
  write_text(dir / "aggr.toml", params_text({{"posture", "aggressive"}}));
  auto aggr = run_tool({"compose-check", "aggr.toml"}, "", dir.path());
  // Index 15 is the active posture line; the value from the file appears capitalised.
  EXPECT_EQ(lines_of(aggr.out)[15], "active posture:   Aggressive");
}

TEST(ManifestToolParams, ParametersFileRefusals) {
  TempDir dir;
  const std::string base = params_text();
  // Line numbers in params_text(): 1 comment, 2-4 top level, 5 blank, 6 [params], 7-18 params,
  // 19 blank, 20 [delays], 21-27 delays.
  auto replace_line = [&](int number, const std::string& text) {
    auto lines = lines_of(base);
    lines[static_cast<size_t>(number - 1)] = text;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  // Inserts text so that it becomes line `before`; the following lines move down by one.
  auto insert_line = [&](int before, const std::string& text) {
    auto lines = lines_of(base);
    lines.insert(lines.begin() + (before - 1), text);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Prefix that the timelock/deadline checks put on their messages.
  const std::string dl = "timelock/deadline invariant violated: ";
  const std::vector<Case> cases = {
      {"empty file", "",
       "missing key `version` — every manifest field must be explicit (no silent defaults)"},
      {"missing posture and margin", params_text({}, {"posture", "params.margin"}),
       "missing key `posture` — every manifest field must be explicit (no silent defaults)"},
      {"missing jitter", params_text({}, {"delays.cofunding_jitter_max"}),
       "missing key `delays.cofunding_jitter_max` — every manifest field must be explicit (no "
       "silent defaults)"},
      {"duplicate key", insert_line(10, "margin = \"72\""),
       "line 14: duplicate key `params.margin`"},
      {"version under [params]", insert_line(7, "version = \"1\""),
       "line 7: unknown key `params.version`"},
      {"unknown key", replace_line(3, "colour = \"blue\""), "line 3: unknown key `colour`"},
      {"unquoted value", replace_line(2, "version = 1"), "line 2: values must be quoted strings"},
      {"trailing word", replace_line(2, "version = \"1\" two"),
       "line 2: unexpected trailing characters after string value"},
      {"header comment", replace_line(6, "[params] # money"),
       "line 6: unterminated section header"},
      {"empty header", replace_line(6, "[ ]"),
       "line 6: unknown section [] (expected [params] or [delays])"},
      {"other header", replace_line(6, "[ fees ]"),
       "line 6: unknown section [fees] (expected [params] or [delays])"},
      {"no equals", replace_line(2, "version"), "line 2: expected `key = \"value\"`"},
      {"quoted key", replace_line(2, "\"version\" = \"1\""), "line 2: bad key name"},
      {"bad escape", replace_line(3, "posture = \"mod\\xerate\""), "line 3: unsupported escape"},
      {"open string", replace_line(2, "version = \"1"), "line 2: unterminated string"},
      {"posture case", params_text({{"posture", "Moderate"}}),
       "`posture` must be minimal, moderate, or aggressive"},
      {"literal string keeps backslash", replace_line(3, "posture = 'mod\\xerate'"),
       "`posture` must be minimal, moderate, or aggressive"},
      {"version 0", params_text({{"version", "0"}}),
       "version 0 is reserved for the compiled provisional baseline — signed manifests start at "
       "version 1"},
      {"version 0 and bad band", params_text({{"version", "0"}, {"delays.minimal_min", "7"}}),
       dl + "manifest: delay bound min exceeds max"},
      {"minus sign", params_text({{"params.margin", "-1"}}),
       "`params.margin` is not a valid number in range"},
      {"inner space", params_text({{"params.tier_d_sats", "1 000"}}),
       "`params.tier_d_sats` is not a valid number in range"},
      {"lone plus", params_text({{"version", "+"}}), "`version` is not a valid number in range"},
      {"u64 overflow", params_text({{"params.anchor_sats", "18446744073709551616"}}),
       "`params.anchor_sats` is not a valid number in range"},
      {"u32 overflow", params_text({{"delays.aggressive_max", "4294967296"}}),
       "`delays.aggressive_max` is not a valid number in range"},
      {"quorum 65536", params_text({{"quorum_q", "65536"}}),
       "`quorum_q` is not a valid number in range"},
      {"numbers in conversion order", params_text({{"version", "x"}, {"params.margin", "y"}}),
       "`params.margin` is not a valid number in range"},
      {"quorum 0", params_text({{"quorum_q", "0"}}),
       "validation failed: manifest: quorum must be >= 1"},
      {"margin 0", params_text({{"params.margin", "0"}}),
       dl + "margin must be > 0 (delta_late must exceed delta_early)"},
      {"delta_fee 0", params_text({{"params.delta_fee_sats", "0"}}), dl + "delta_fee must be > 0"},
      {"onboarding lo > hi",
       params_text({{"params.onboarding_delay_lo_hours", "100"},
                    {"params.onboarding_delay_hi_hours", "99"}}),
       dl + "onboarding delay bounds must satisfy 0 < lo <= hi"},
      {"band past the claim window", params_text({{"delays.aggressive_max", "78"}}),
       dl + "manifest: delay bound must stay strictly inside the worst-case claim window"},
      {"decreasing bands", params_text({{"delays.aggressive_min", "5"}}),
       dl + "manifest: posture bounds must be non-decreasing"},
      {"jitter too large", params_text({{"delays.cofunding_jitter_max", "7"}}),
       dl + "manifest: two-sided funding jitter exceeds the co-funding window"},
  };
  // Every parameter refusal exits 2 with an empty stdout, so no partial printout comes before the
  // error.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "case" + std::to_string(n++) + ".toml";
    write_text(dir / file, c.text);
    auto r = run_tool({"compose-check", file}, "", dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, error_text(c.message));
    EXPECT_EQ(r.out, "");
  }

  // An absent params file is reported with the operating system's error text.
  auto missing = run_tool({"compose-check", "nope.toml"}, "", dir.path());
  EXPECT_EQ(missing.err,
            error_text("params file nope.toml unreadable: No such file or directory (os error 2)"));
  // A single Latin-1 byte, even inside a comment line, makes the whole file refused as not UTF-8.
  write_text(dir / "latin1.toml", "# caf\xE9\n" + base);
  auto latin1 = run_tool({"compose-check", "latin1.toml"}, "", dir.path());
  EXPECT_EQ(latin1.err, error_text("params file latin1.toml unreadable: stream did not contain "
                                   "valid UTF-8"));
}

TEST(ManifestToolInspect, EnvelopeFileChecks) {
  TempDir dir;
  // One byte short of 169 is refused by length alone, and the message gives both counts.
  write_bytes(dir / "short.bin", std::vector<uint8_t>(168, 0));
  auto r = run_tool({"inspect", "short.bin"}, "", dir.path());
  EXPECT_EQ(r.err, error_text("not a manifest envelope: expected exactly 169 bytes, found 168"));
  auto missing = run_tool({"inspect", "none.bin"}, "", dir.path());
  EXPECT_EQ(missing.err,
            error_text("envelope none.bin unreadable: No such file or directory (os error 2)"));

  // A well-formed envelope signed by the modeled key; a bad --root is refused after the printout.
  auto m = expected_manifest();
  // Signed with the modeled root's test secret, so the body is valid and only the --root handling
  // differs.
  auto env = manifest::sign_manifest(m, manifest::ModeledTrustRoot::test_secret());
  ASSERT_TRUE(env);
  write_bytes(dir / "m.bin", std::vector<uint8_t>(env->begin(), env->end()));
  // "abc" is not 64 hex digits. The full printout still comes first, then status 2.
  auto bad_root = run_tool({"inspect", "m.bin", "--root", "abc"}, "", dir.path());
  EXPECT_EQ(bad_root.status, 2);
  EXPECT_EQ(lines_of(bad_root.out).size(), 19u);
  EXPECT_EQ(bad_root.err, error_text("expected 64 hex characters (an x-only public key)"));

  auto bad_network = *env;
  // Setting byte 1 to 1 is reported as the wrong network. It is refused before anything is
  // printed, so stdout stays empty.
  bad_network[1] = 1;
  write_bytes(dir / "net.bin", std::vector<uint8_t>(bad_network.begin(), bad_network.end()));
  auto net = run_tool({"inspect", "net.bin"}, "", dir.path());
  EXPECT_EQ(net.err, error_text("validation failed: manifest: wrong network"));
  EXPECT_EQ(net.out, "");
}

}  // namespace
}  // namespace quorvane::manifest_tool_test
