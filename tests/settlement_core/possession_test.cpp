// The possession record: the writer (once per swap, durable, never replaced) and the reader's
// refusals at every field boundary, for foreign keys, odd versions and trailing bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/storage.h"
#include "platform/fs.h"
#include "settle_fixture.h"

namespace quorvane::settlement::state_machine {
namespace {

// Pre-signatures, T and a refund from one real exchange, shared by the tests of this file.
struct Material {
  // The swap stays owned here next to the SL party's result; `sl` is filled once, by the
  // initializer in material().
  std::unique_ptr<fx::Swap> swap;
  std::optional<Possessing> sl;
};

// The function-local static runs the initializer on the first call only, so every test in this
// file shares one real exchange: build a swap, run both parties, then move the SL party's
// Possessing out of its result.
Material& material() {
  static Material m = [] {
    Material x;
    x.swap = fx::make_swap();
    auto out = fx::run_exchange(*x.swap);
    EXPECT_TRUE(out.result[x.swap->sl()]->has_value());
    x.sl.emplace(std::move(**out.result[x.swap->sl()]));
    return x;
  }();
  return m;
}

// The default heights use four distinct bytes each, so a value read from the wrong offset or in
// the wrong byte order shows up as a different number when ReaderTable checks them.
std::vector<uint8_t> plaintext(uint32_t s = 0x01020304, uint32_t sweep = 0x0a0b0c0d) {
  auto& m = material();
  const Possessing& p = *m.sl;
  return possession_plaintext(s, sweep, p.params(), p.adaptor_point(), p.sh_presig(),
                              *p.sl_presig(), p.pre_armed_refund());
}

// Every byte of the key is `v`; 0x42 serves as the platform key throughout and 0x43 as a different
// one.
crypto::SecretArray<32> key_of(uint8_t v) {
  std::array<uint8_t, 32> k;
  k.fill(v);
  return crypto::SecretArray<32>(std::span<const uint8_t, 32>(k));
}

// Seals `plain` as the record of `sid` under platform key 0x42.. and reads it back.
Result<Possessing> reread(const testing::TempDir& dir, std::span<const uint8_t> plain,
                          const SessionId& sid, const SessionId& seal_sid) {
  // The tek is derived from `seal_sid`, but the read uses `sid`, so passing two different ids
  // gives a record sealed for one session and read as another.
  auto pk = key_of(0x42);
  auto blob = crypto::storage::seal(crypto::storage::derive_tek(pk.span(), seal_sid), plain);
  EXPECT_TRUE(blob.has_value());
  // Every call writes to the same path, so each case replaces the record of the one before.
  const auto path = dir / "record";
  EXPECT_TRUE(platform::write_durable(path, *blob).has_value());
  return Possessing::restore_secret_learner(path, sid, pk.span());
}

TEST(PossessionRecord, ReaderTable) {
  const SessionId sid = fx::random32();
  const auto good = plaintext();
  // The plaintext is a fixed-size part followed by the signed refund bytes, so its total length is
  // the fixed size plus n.
  const size_t n = material().sl->pre_armed_refund().signed_tx().size();
  ASSERT_EQ(good.size(), kPossessionFixedSize + n);
  auto prefix = [&](size_t len) { return std::vector<uint8_t>(good.begin(), good.begin() + len); };
  // Overwrites bytes starting at `off` in a copy of `base`; an empty `base` stands for the good
  // record.
  auto with = [&](size_t off, std::vector<uint8_t> bytes, std::vector<uint8_t> base = {}) {
    if (base.empty()) base = good;
    std::copy(bytes.begin(), bytes.end(), base.begin() + off);
    return base;
  };
  // Params serialized with margin 0, written over the params field, which starts at offset 9.
  auto bad_params = [&] {
    auto p = material().sl->params();
    p.margin = 0;
    auto b = p.serialize();
    return with(9, std::vector<uint8_t>(b.begin(), b.end()));
  }();
  // A fresh adaptor point written over T at offset 77, so the stored pre-signatures no longer
  // belong to the T beside them.
  auto other_t = [&] {
    auto t = crypto::AdaptorSecret::generate()->second.to_bytes();
    return with(77, std::vector<uint8_t>(t.begin(), t.end()));
  }();
  // Only the fixed part, with the four bytes at 574 zeroed: the refund length reads as 0 even
  // though nothing follows it.
  std::vector<uint8_t> zero_refund = with(574, {0, 0, 0, 0}, prefix(kPossessionFixedSize));

  struct Case {
    std::string name;
    std::vector<uint8_t> plain;
    ErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  // Every fixed-field boundary, on both sides.
  for (size_t len : {0, 1, 5, 9, 76, 77, 78, 109, 110, 111, 339, 340, 341, 569, 570, 571, 577})
    cases.push_back({"prefix " + std::to_string(len), prefix(len), ErrorKind::Validation,
                     "possession record truncated"});
  // Running out inside the refund bytes gives the "(refund)" message, as does ending right after
  // the fixed part; a shorter record fails inside the fixed fields with the plain message.
  cases.push_back({"refund one byte short", prefix(good.size() - 1), ErrorKind::Validation,
                   "possession record truncated (refund)"});
  cases.push_back({"fixed part only", prefix(kPossessionFixedSize), ErrorKind::Validation,
                   "possession record truncated (refund)"});
  auto longer = good;
  longer.push_back(0);
  cases.push_back(
      {"one trailing byte", longer, ErrorKind::Validation, "possession record: trailing bytes"});
  cases.push_back(
      {"refund length 0", zero_refund, ErrorKind::Validation, "refund tx must not be empty"});
  cases.push_back(
      {"version 3", with(0, {3}), ErrorKind::Validation, "possession record: unknown version"});
  // A single byte with version 5 is refused as an unknown version, while prefix(1) with the good
  // version byte is refused as truncated, so the version byte is checked before the length of what
  // follows.
  cases.push_back(
      {"version 5, one byte", {5}, ErrorKind::Validation, "possession record: unknown version"});
  // A bad Params value surfaces as the Params validation error, kind Deadline, not as a record
  // format error.
  cases.push_back({"invalid params", bad_params, ErrorKind::Deadline,
                   "margin must be > 0 (delta_late must exceed delta_early)"});
  // 0x04 at offset 77 is neither 0x02 nor 0x03, the two prefixes a compressed point may start
  // with.
  cases.push_back({"T not a point", with(77, {0x04}), ErrorKind::Validation,
                   "not a valid compressed secp256k1 point"});
  cases.push_back({"pre-signatures bound to another T", other_t, ErrorKind::Verification,
                   "pre-signature bound to a different adaptor point"});
  // Offset 110 is the first byte of the SH pre-signature, its own version; the value 1 there gets
  // the same message as a bad record version.
  cases.push_back({"SH pre-signature version", with(110, {1}), ErrorKind::Validation,
                   "possession record: unknown version"});
  auto flipped_message = good;
  // Offset 340 starts the SL pre-signature; the byte 132 further in is part of the message it
  // signs, so the fields still parse but adaptor verification fails.
  flipped_message[340 + 132] ^= 1;
  cases.push_back({"SL pre-signature message changed", flipped_message, ErrorKind::Verification,
                   "complete pre-signature failed adaptor verification"});

  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reread(dir, c.plain, sid, sid);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }

  // The good record restores with S from offset 1 and the sweep height from offset 5.
  auto ok = reread(dir, good, sid, sid);
  // S comes back from offset 1 and the sweep height from offset 5, matching the two values passed
  // to plaintext().
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->role(), Role::SL);
  EXPECT_EQ(ok->baseline_height(), 0x01020304u);
  EXPECT_EQ(ok->sweep_escrow_height(), 0x0a0b0c0du);

  // Foreign key: sealed for another session id, or under another platform key.
  SessionId other = sid;
  // Flipping one bit of the id is enough to derive a different tek.
  other[31] ^= 1;
  auto foreign = reread(dir, good, sid, other);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(),
            "sealed record failed authentication (tampered or wrong key)");
  // The record on disk was just sealed for `other`, so the session id matches here and only the
  // platform key differs.
  auto wrong_platform =
      Possessing::restore_secret_learner(dir / "record", other, key_of(0x43).span());
  EXPECT_EQ(wrong_platform.error().kind(), ErrorKind::Validation);

  // A missing file is Abort, not Validation: unreadable is kept apart from malformed or foreign.
  auto missing = Possessing::restore_secret_learner(dir / "absent", sid, key_of(0x42).span());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Abort);
  EXPECT_EQ(missing.error().message(), "possession record unreadable");
}

// Heights 7 and 8 go into the record, so the restore at the end of
// WrittenOnceSealedAndNeverReplaced can tell them apart.
Result<PossessionWritten> write(const std::filesystem::path& dir, const SessionId& sid) {
  const Possessing& p = *material().sl;
  return write_possession_record(dir, key_of(0x42).span(), sid, 7, 8, p.params(), p.adaptor_point(),
                                 p.sh_presig(), *p.sl_presig(), p.pre_armed_refund());
}

TEST(PossessionRecord, WrittenOnceSealedAndNeverReplaced) {
  testing::TempDir dir;
  const SessionId sid = fx::random32();
  auto w = write(dir.path() / "store" / "nested", sid);  // missing parents are created
  ASSERT_TRUE(w.has_value()) << w.error().display();
  // The file name is the hex session id plus ".possession", which is why a second write for the
  // same session finds the first one.
  EXPECT_EQ(w->path.filename().string(), hex32(sid) + ".possession");
  EXPECT_EQ(w->witness.session_id(), sid);
  EXPECT_EQ(w->witness.sh_message(), material().sl->sh_presig().message());
  // The writer goes through a ".tmp" sibling, as WriterFailures relies on; after a success none is
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(w->path.string() + ".tmp"));
  const auto first = platform::read_file(w->path).bytes;
  EXPECT_EQ(first.size(), plaintext().size() + 28);  // nonce and tag around the plaintext

  // A second write for the same session is refused with Abort, and the check after it confirms the
  // sealed bytes on disk are unchanged.
  auto again = write(dir.path() / "store" / "nested", sid);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Abort);
  EXPECT_EQ(again.error().message(),
            "possession record already exists for this swap_session_id (reused session key?)");
  EXPECT_EQ(platform::read_file(w->path).bytes, first);

  auto back = Possessing::restore_secret_learner(w->path, sid, key_of(0x42).span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->baseline_height(), 7u);
  EXPECT_EQ(back->sweep_escrow_height(), 8u);
}

TEST(PossessionRecord, WriterFailures) {
  testing::TempDir dir;
  const SessionId sid = fx::random32();
  // The store directory is a file.
  std::ofstream(dir / "file") << "x";
  // A regular file where the store directory should be is reported as the store being unavailable.
  auto e1 = write(dir / "file", sid);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().kind(), ErrorKind::Abort);
  EXPECT_EQ(e1.error().message(), "possession store unavailable");

  // A directory planted at the temporary path makes the write fail; no record appears.
  std::filesystem::create_directories(dir / (hex32(sid) + ".possession.tmp") / "x");
  // The directory already sitting at the temporary path makes the write fail, and no final record
  // file appears.
  auto e2 = write(dir.path(), sid);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().kind(), ErrorKind::Abort);
  EXPECT_EQ(e2.error().message(), "possession record write failed");
  EXPECT_FALSE(std::filesystem::exists(possession_path(dir.path(), sid)));
}

// Each byte becomes two lowercase hex digits, in array order: bytes 0, 1, 2 give "000102" and
// bytes 29, 30, 31 give "1d1e1f".
TEST(PossessionRecord, Hex32) {
  std::array<uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = uint8_t(i);
  const auto h = hex32(b);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.substr(0, 6), "000102");
  EXPECT_EQ(h.substr(58), "1d1e1f");
}

}  // namespace
}  // namespace quorvane::settlement::state_machine
