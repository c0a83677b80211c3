/*
 * Tests the swap runner's artifacts sidecar. persist_artifacts writes the encoded SwapArtifacts to
 * a file named from hex32 of the session id, load_artifacts reads it back, and
 * encode_artifacts/decode_artifacts define the byte image. That image is an 8-byte magic, then
 * five blobs each prefixed by a little-endian u32 length, then 68 fixed bytes ending with the key
 * index. A missing file means no artifacts, an unreadable one an abort error, and a malformed
 * image a validation error. txid_of is checked to accept exactly one encoded transaction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoding/bytes.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "tx/transaction.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::runner {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One input and two outputs; spk_len sets the first output's script length. The two completions in
// sample() therefore encode to different sizes. seed fills both the prevout txid and that script.
tx::Transaction completion_tx(uint8_t seed, size_t spk_len) {
  tx::Transaction t;
  t.version = 3;
  tx::TxIn in;
  in.prevout.txid.fill(seed);
  in.prevout.vout = 0;
  in.sequence = 0xFFFFFFFD;
  t.inputs.push_back(in);
  t.outputs.push_back({100000, std::vector<uint8_t>(spk_len, seed)});
  t.outputs.push_back({240, {0x51, 0x02, 0x4e, 0x73}});
  return t;
}

// Distinct fills per field, so a field read from the wrong offset breaks equality. The 211-byte
// setup gives the length bytes 211,0,0,0, and 0x01020304 shows the key index byte order.
SwapArtifacts sample() {
  SwapArtifacts a;
  a.setup_tx = std::vector<uint8_t>(211, 0x5e);
  a.sh_completion.tx = completion_tx(0xA1, 34);
  a.sh_completion.sighash.fill(0xB1);
  a.sl_completion.tx = completion_tx(0xA2, 22);
  a.sl_completion.sighash.fill(0xB2);
  a.pre_armed_refund = std::vector<uint8_t>(180, 0x7f);
  a.destination_spk = std::vector<uint8_t>(34, 0x51);
  for (uint8_t i = 0; i < 32; ++i) a.session_id[i] = i;
  a.destination_key_index = 0x01020304;
  return a;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// trunc makes a shorter image fully replace any earlier file.
void write_all(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(Hex32, ByteZeroFirstLowerCase) {
  std::array<uint8_t, 32> b;
  // b[i] = 8i + 10: i=0 gives 0x0a, and i=31 gives 258, which wraps to 0x02 in uint8_t and forms
  // the last hex pair.
  for (uint8_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i * 8 + 0xA);
  EXPECT_EQ(hex32(b), "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");
}

TEST(Sidecar, RoundTripWithExactLength) {
  TempDir dir;
  const auto a = sample();
  ASSERT_TRUE(persist_artifacts(dir.path(), a).has_value());

  const fs::path path = artifacts_path(dir.path(), a.session_id);
  // The name is hex32 of the session id plus ".artifacts". The .tmp file used while writing must
  // be gone once the write succeeds.
  EXPECT_EQ(path.filename(),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.artifacts");
  EXPECT_FALSE(fs::exists(dir.path() /
                          "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                          ".artifacts.tmp"));
  const auto bytes = read_all(path);
  const size_t l2 = a.sh_completion.tx.encode().size(), l3 = a.sl_completion.tx.encode().size();
  // 8 bytes of magic, each of the five blobs as 4 length bytes plus its contents, then 68 fixed
  // bytes.
  EXPECT_EQ(bytes.size(), 8 + (4 + 211) + (4 + l2) + (4 + l3) + (4 + 180) + (4 + 34) + 68);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{'Q', 'V', 'A', 'R', 'T', '0', '1', 0, 211, 0, 0, 0}));
  // The key index closes the file, little-endian.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()),
            (std::vector<uint8_t>{4, 3, 2, 1}));

  // The outer expected reports errors; the inner optional reports whether a sidecar exists.
  auto loaded = load_artifacts(dir.path(), a.session_id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, a);

  // A second write replaces the first.
  auto b = a;
  b.destination_key_index = 7;
  b.setup_tx.clear();
  ASSERT_TRUE(persist_artifacts(dir.path(), b).has_value());
  EXPECT_EQ(**load_artifacts(dir.path(), a.session_id), b);
}

TEST(Sidecar, MissingIsNoArtifactsUnreadableIsAnError) {
  TempDir dir;
  // With no file for this id, the load succeeds with an empty optional instead of failing.
  SessionId id{};
  id.fill(0xEE);
  auto none = load_artifacts(dir.path(), id);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A directory where the file should be cannot be read (root ignores file modes).
  fs::create_directory(artifacts_path(dir.path(), id));
  auto r = load_artifacts(dir.path(), id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::abort("artifacts sidecar unreadable"));
}

TEST(Sidecar, MalformedFilesAreRefused) {
  const auto a = sample();
  const auto good = encode_artifacts(a);
  // Blob lengths start right after the magic. The SH completion's length field follows the setup's
  // 4 + 211 bytes.
  const size_t l1_at = 8;
  const size_t sh_at = l1_at + 4 + a.setup_tx.size();  // SH completion length field

  auto with = [&](auto edit) {
    auto v = good;
    edit(v);
    return v;
  };
  auto set_u32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  // The SH completion blob with one byte appended inside its own length.
  auto sh_plus_one = [&] {
    SwapArtifacts b = a;
    encoding::Writer w;
    w.bytes(std::span(reinterpret_cast<const uint8_t*>(kArtifactsMagic), 8));
    w.u32le(static_cast<uint32_t>(b.setup_tx.size()));
    w.bytes(b.setup_tx);
    auto sh = b.sh_completion.tx.encode();
    sh.push_back(0);
    w.u32le(static_cast<uint32_t>(sh.size()));
    w.bytes(sh);
    auto rest = encode_artifacts(b);
    // Start of the SL length field in the good image: the SH length offset, plus 4, plus the SH tx
    // size.
    const size_t rest_at = sh_at + 4 + b.sh_completion.tx.encode().size();
    w.bytes(std::span(rest).subspan(rest_at));
    return w.take();
  }();

  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  };
  // Every image must be refused with the same validation message, whatever check catches it.
  // "eleven bytes" is one short of the magic plus the first length field.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"magic only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"eleven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
      {"eighth magic byte not zero", with([](auto& v) { v[7] = '2'; })},
      {"other magic", with([](auto& v) { v[0] = 'q'; })},
      {"blob length past the end", with([&](auto& v) { set_u32(v, l1_at, 0xFFFFFFF0); })},
      {"one trailing byte", with([](auto& v) { v.push_back(0); })},
      {"one byte of the key index missing", with([](auto& v) { v.pop_back(); })},
      {"zero-length completion", with([&](auto& v) {
         // Shrink the SH blob to nothing: drop its bytes and zero its length.
         const uint32_t len = static_cast<uint32_t>(a.sh_completion.tx.encode().size());
         // Removing the bytes and zeroing the length keeps the framing consistent. The refusal
         // therefore comes from the empty completion itself.
         v.erase(v.begin() + static_cast<long>(sh_at + 4),
                 v.begin() + static_cast<long>(sh_at + 4 + len));
         set_u32(v, sh_at, 0);
       })},
      {"completion with a byte appended", sh_plus_one},
  };
  SessionId id{};
  for (const auto& c : cases) {
    auto r = decode_artifacts(c.image, id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::validation("artifacts sidecar malformed")) << c.name;
  }

  // The same through the file reader.
  TempDir dir;
  // cases[3] is the image with a changed eighth magic byte. Through the file reader it gives the
  // same validation error, not the unreadable-file abort.
  write_all(artifacts_path(dir.path(), id), cases[3].image);
  EXPECT_EQ(load_artifacts(dir.path(), id).error(),
            Error::validation("artifacts sidecar malformed"));
}

// Unlike the completions, the setup, refund and destination blobs may be empty.
TEST(Sidecar, EmptySetupRefundAndDestinationAreAccepted) {
  auto a = sample();
  a.setup_tx.clear();
  a.pre_armed_refund.clear();
  a.destination_spk.clear();
  auto back = decode_artifacts(encode_artifacts(a), a.session_id);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
}

// Writing the .tmp file and renaming it onto the target fail with different messages, so the
// failing step can be told apart.
TEST(Sidecar, WriteFailuresAreReportedByStep) {
  const auto a = sample();
  {
    // Something in the way of the temporary file: nothing can be written.
    TempDir dir;
    // A directory holding the .tmp name blocks the write, and no target file appears.
    fs::create_directory(dir.path() / (hex32(a.session_id) + ".artifacts.tmp"));
    auto r = persist_artifacts(dir.path(), a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::abort("could not write the artifacts sidecar"));
    EXPECT_FALSE(fs::exists(artifacts_path(dir.path(), a.session_id)));
  }
  {
    // A non-empty directory at the target: the rename cannot replace it.
    TempDir dir;
    // A non-empty directory at the target survives the rename, which fails with the commit
    // message.
    fs::create_directories(artifacts_path(dir.path(), a.session_id) / "x");
    auto r = persist_artifacts(dir.path(), a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::abort("could not commit the artifacts sidecar"));
  }
  {
    TempDir dir;
    // A target directory that does not exist fails at the write step.
    auto r = persist_artifacts(dir.path() / "missing", a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::abort("could not write the artifacts sidecar"));
  }
}

// The bytes must decode as exactly one transaction. One trailing byte or empty input gives the
// same validation error.
TEST(TxidOf, ExactlyOneTransaction) {
  const auto t = completion_tx(0x42, 34);
  auto bytes = t.encode();
  auto id = txid_of(bytes);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, t.txid());
  bytes.push_back(0);
  EXPECT_EQ(txid_of(bytes).error(), Error::validation("persisted tx bytes do not decode"));
  EXPECT_EQ(txid_of({}).error(), Error::validation("persisted tx bytes do not decode"));
}

}  // namespace
}  // namespace quorvane::wallet::runner
