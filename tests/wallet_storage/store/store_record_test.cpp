// The version-5 record layout, its strict parser and the record invariants.
#include <gtest/gtest.h>

#include <functional>

#include "store_fixture.h"

namespace quorvane::wallet::store::test {
namespace {

// The fixed head is 112 bytes: version, 32-byte id, role at 33, phase at 34, params from 35, two
// u32 heights at 103 and 107 (both zero here), and the flags byte at 111.
TEST(SwapRecordLayout, BareRecordIs112BytesAndRoundTrips) {
  auto r = bare_record(0x11);
  auto bytes = r.to_bytes();
  ASSERT_EQ(bytes.size(), 112u);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes[1], 0x11);
  EXPECT_EQ(bytes[33], 0);  // role
  EXPECT_EQ(bytes[34], 0);  // phase
  auto params = r.params.serialize();
  EXPECT_TRUE(std::equal(params.begin(), params.end(), bytes.begin() + 35));
  EXPECT_EQ(bytes[111], 0);
  auto back = SwapRecord::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);

  // The parser is strict. One extra byte is refused, and so is bit 0x40, which version 5 does not
  // define.
  auto extra = bytes;
  extra.push_back(0);
  EXPECT_EQ(SwapRecord::from_bytes(extra).error(),
            Error::validation("swap record: trailing bytes"));
  auto flag40 = bytes;
  flag40[111] = 0x40;
  EXPECT_EQ(SwapRecord::from_bytes(flag40).error(),
            Error::validation("swap record: unknown flag bits"));
}

TEST(SwapRecordLayout, EveryOptionalFieldRoundTripsInBitOrder) {
  TempDir dir;
  auto r = full_record(0x22, dir.path(), SwapPhase::Completing);
  auto bytes = r.to_bytes();
  // 0x3F sets bits 0 to 5, one per optional field in full_record. The masks in ParseRefusals show
  // the order: our escrow, their escrow, refund, possession path, completion, Setup. The heights
  // are little-endian, with their low byte first.
  EXPECT_EQ(bytes[111], 0x3F);
  EXPECT_EQ(bytes[103], 700 & 0xFF);  // S height
  EXPECT_EQ(bytes[107], 698 & 0xFF);  // sweep escrow height
  EXPECT_EQ(bytes[112], 0xE1);        // our escrow first
  EXPECT_EQ(bytes[148], 0xE2);        // then theirs
  // Each escrow outpoint takes 36 bytes (32-byte txid plus u32 vout). The refund therefore starts
  // at 112 + 72 = 184 with its u32 maturity, followed by its u32 length at 188.
  EXPECT_EQ(bytes[184], 844 & 0xFF);  // refund maturity
  EXPECT_EQ(bytes[188], 5);           // refund length
  auto back = SwapRecord::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
}

// A finished record that keeps its settled exit is stored as version 6: the version-5 form with
// flag bit 6 and the exit (escrow outpoint, spender txid, u32 height) after the other fields.
// Every other record keeps its version-5 bytes, and version-5 records read as before.
TEST(SwapRecordLayout, SettledExitIsVersionSixAndOnlyThere) {
  TempDir dir;
  auto r = full_record(0x23, dir.path(), SwapPhase::Completed);
  const auto v5 = r.to_bytes();
  ASSERT_EQ(v5[0], 5);
  r.settled_exit = SettledExit{*r.their_escrow, {}, 0x0A0B0C0D};
  r.settled_exit->spender.fill(0x5E);
  const auto v6 = r.to_bytes();
  // The 72 extra bytes are a 36-byte outpoint, a 32-byte spender txid and a u32 height, so the
  // spender sits at +36 and the height at +68.
  ASSERT_EQ(v6.size(), v5.size() + 72);
  EXPECT_EQ(v6[0], 6);
  EXPECT_EQ(v6[111], 0x7F);
  // Only the version byte and the flags byte differ within the shared prefix. 0x7F is 0x3F plus
  // bit 6 (0x40) for the exit.
  EXPECT_TRUE(std::equal(v5.begin() + 1, v5.begin() + 111, v6.begin() + 1));
  EXPECT_TRUE(std::equal(v5.begin() + 112, v5.end(), v6.begin() + 112));
  const size_t at = v5.size();
  EXPECT_EQ(v6[at], 0xE2);       // the escrow's txid
  EXPECT_EQ(v6[at + 36], 0x5E);  // the spender
  EXPECT_EQ(v6[at + 68], 0x0D);  // the height, little-endian
  auto back = SwapRecord::from_bytes(v6);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);

  // Version and flag must agree in both directions: version 6 without bit 6 is refused, and
  // version 5 with it reads as an unknown flag.
  auto v6_without_exit = v5;
  v6_without_exit[0] = 6;
  EXPECT_EQ(SwapRecord::from_bytes(v6_without_exit).error(),
            Error::validation("swap record: version 6 must carry its settled exit"));
  auto v5_with_exit = v6;
  v5_with_exit[0] = 5;
  EXPECT_EQ(SwapRecord::from_bytes(v5_with_exit).error(),
            Error::validation("swap record: unknown flag bits"));
  auto v6_flag80 = v6;
  // 0xFF also sets bit 7, which version 6 does not define.
  v6_flag80[111] = 0xFF;
  EXPECT_EQ(SwapRecord::from_bytes(v6_flag80).error(),
            Error::validation("swap record: unknown flag bits"));
  EXPECT_EQ(SwapRecord::from_bytes(std::span(v6).first(v6.size() - 1)).error(),
            Error::validation("swap record truncated"));
  // The version-6 form read as version 7 lacks the block hash of its exit.
  auto v6_as_v7 = v6;
  // Version 7 expects a 32-byte block hash after the exit's height, so the version-6 bytes run
  // out.
  v6_as_v7[0] = 7;
  EXPECT_EQ(SwapRecord::from_bytes(v6_as_v7).error(), Error::validation("swap record truncated"));
  auto version9 = v6;
  version9[0] = 9;
  EXPECT_EQ(SwapRecord::from_bytes(version9).error(),
            Error::validation("swap record: unknown version"));
}

// An exit that names its block, and the counterparty's raw Setup, are stored as version 7: the
// version-5 form with flag bit 7 and the Setup (length-prefixed) after our Setup, then the exit
// with the block's hash after its height. An earlier build's version-6 exit still reads, naming
// no block.
TEST(SwapRecordLayout, ExitWithItsBlockAndTheCounterpartySetupAreVersionSeven) {
  TempDir dir;
  auto r = full_record(0x24, dir.path(), SwapPhase::Completed);
  const auto v5 = r.to_bytes();
  r.settled_exit = SettledExit{*r.their_escrow, {}, 0x0A0B0C0D, std::nullopt};
  const auto v6 = r.to_bytes();
  ASSERT_EQ(v6[0], 6);
  // An exit with no block hash still serializes as version 6.
  EXPECT_EQ(SwapRecord::from_bytes(v6)->settled_exit->block_hash, std::nullopt);

  BlockHash block;
  block.fill(0xB1);
  r.settled_exit->block_hash = block;
  const auto exit_only = r.to_bytes();
  ASSERT_EQ(exit_only[0], 7);
  // Naming the block moves the record to version 7 and appends the 32-byte hash at the very end,
  // hence the 0xB1 last byte.
  EXPECT_EQ(exit_only.size(), v6.size() + 32);
  EXPECT_EQ(exit_only.back(), 0xB1);
  EXPECT_EQ(*SwapRecord::from_bytes(exit_only), r);

  r.their_setup_tx = std::vector<uint8_t>{0x03, 0x00, 0x00};
  const auto both = r.to_bytes();
  // Bit 7 (0x80) marks the counterparty Setup, which adds a u32 length and its 3 bytes.
  EXPECT_EQ(both[111], 0xFF);
  EXPECT_EQ(both.size(), exit_only.size() + 4 + 3);
  EXPECT_EQ(*SwapRecord::from_bytes(both), r);

  r.settled_exit.reset();
  const auto setup_only = r.to_bytes();
  EXPECT_EQ(setup_only[0], 7);
  // Without the exit, the Setup alone keeps version 7 and adds only its 4 + 3 bytes over the
  // version-5 form.
  EXPECT_EQ(setup_only.size(), v5.size() + 4 + 3);
  EXPECT_EQ(*SwapRecord::from_bytes(setup_only), r);

  // Version 7 carries one of the two; an exit without its block has no place beside the Setup.
  auto bare7 = v5;
  // These are version-5 bytes relabelled 7, carrying neither field.
  bare7[0] = 7;
  EXPECT_EQ(SwapRecord::from_bytes(bare7).error(),
            Error::validation(
                "swap record: version 7 must carry a settled exit or the counterparty's Setup"));
  r.settled_exit = SettledExit{*r.their_escrow, {}, 5, std::nullopt};
  // A record holding the counterparty Setup needs version 7, where the exit must name its block,
  // so check refuses a block-less exit.
  EXPECT_EQ(r.check().error(), Error::validation("settled exit does not name its block"));
}

// Whether the node accepted our completion, the counterparty's completion signature, and whether
// the record was rebuilt from its sidecar are stored as version 8: the version-7 form (its exit's
// block behind a one-byte marker) followed by a flags byte and the signature (length-prefixed). A
// record without them keeps its earlier version and bytes, so earlier builds still read it.
TEST(SwapRecordLayout, AnAcceptedCompletionAndTheirCompletionAreVersionEight) {
  TempDir dir;
  auto r = full_record(0x25, dir.path(), SwapPhase::Completed);
  BlockHash block;
  block.fill(0xB1);
  r.settled_exit = SettledExit{*r.their_escrow, {}, 0x0A0B0C0D, block};
  const auto v7 = r.to_bytes();
  ASSERT_EQ(v7[0], 7);

  r.completion_accepted = true;
  const auto accepted = r.to_bytes();
  ASSERT_EQ(accepted[0], 8);
  // The two extra bytes are the marker in front of the exit's block hash and the trailing flags
  // byte. Bit 0x01 of that byte marks the accepted completion.
  EXPECT_EQ(accepted.size(), v7.size() + 2);
  EXPECT_EQ(accepted.back(), 0x01);
  EXPECT_EQ(*SwapRecord::from_bytes(accepted), r);

  r.their_completion = std::vector<uint8_t>(64, 0xC4);
  const auto both = r.to_bytes();
  // The signature adds a u32 length and 64 bytes.
  EXPECT_EQ(both.size(), accepted.size() + 4 + 64);
  EXPECT_EQ(*SwapRecord::from_bytes(both), r);

  // An earlier build's exit that names no block.
  r.settled_exit->block_hash.reset();
  // With no block hash the marker records its absence, and the record still round-trips at version
  // 8.
  EXPECT_EQ(*SwapRecord::from_bytes(r.to_bytes()), r);

  // Without them, the bytes an earlier build wrote and reads.
  r.settled_exit->block_hash = block;
  r.completion_accepted = false;
  r.their_completion.reset();
  // With every version-8 field cleared, the bytes are exactly the version-7 ones.
  EXPECT_EQ(r.to_bytes(), v7);

  auto refused = accepted;
  // A version-8 flags byte of 0 carries nothing, so it is refused. Bit 0x08 is undefined.
  refused.back() = 0;
  EXPECT_EQ(SwapRecord::from_bytes(refused).error(),
            Error::validation(
                "swap record: version 8 must carry an accepted completion or the counterparty's"));
  refused.back() = 0x08;
  EXPECT_EQ(SwapRecord::from_bytes(refused).error(),
            Error::validation("swap record: unknown flag bits"));
  // A record rebuilt from its sidecar says so with the same byte's third bit.
  refused.back() = 0x04;
  const auto rebuilt = SwapRecord::from_bytes(refused);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_TRUE(rebuilt->rebuilt);
  EXPECT_FALSE(rebuilt->completion_accepted);
  // The rebuilt bit alone is a valid version 8 and re-serializes to the same bytes.
  EXPECT_EQ(rebuilt->to_bytes(), refused);
  r.their_completion = std::vector<uint8_t>(63, 0xC4);
  // check requires exactly 64 bytes, so a 63-byte signature is refused.
  EXPECT_EQ(r.check().error(),
            Error::validation("counterparty completion signature must be 64 bytes"));
}

TEST(SwapRecordLayout, ParseRefusals) {
  TempDir dir;
  const auto full = full_record(0x33, dir.path(), SwapPhase::Completing).to_bytes();
  const auto bare = bare_record(0x33).to_bytes();
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](const std::vector<uint8_t>& b, size_t n) {
    return std::vector<uint8_t>(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
  };
  // Offsets of the optional fields in `full`.
  const size_t refund = 112 + 36 + 36;
  const size_t path = refund + 8 + 5;
  const size_t path_len = full[path];
  const size_t completion = path + 4 + path_len;
  const size_t setup = completion + 4 + 64;
  // The buffer is cut short while the flags still declare every field up to the cut point, so the
  // parser must fail inside the last declared field.
  auto only = [&](uint8_t flags, size_t keep) {
    auto b = cut(full, keep);
    b[111] = flags;
    return b;
  };
  auto empty_refund = [&] {
    auto b = cut(bare, 112);
    b[111] = 0x04;
    // The bytes are maturity 1 and a zero length, so the length check passes and the emptiness
    // check reports.
    for (uint8_t v : {1, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);
    return b;
  }();
  auto bad_path = [&] {
    auto b = cut(bare, 112);
    b[111] = 0x08;
    // This declares a 2-byte path whose second byte is not a UTF-8 continuation byte.
    for (uint8_t v : {2, 0, 0, 0, 0xC3, 0x28}) b.push_back(v);
    return b;
  }();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Plain "truncated" means a fixed-size piece is missing. The suffixed messages mean a declared
  // length exceeds the bytes left.
  const std::vector<Case> cases = {
      {"empty", {}, "swap record truncated"},
      {"version 4", with(bare, 0, 4), "swap record: unknown version"},
      {"33 bytes", cut(bare, 33), "swap record truncated"},
      {"role 2", with(bare, 33, 2), "swap record: unknown role"},
      {"34 bytes", cut(bare, 34), "swap record truncated"},
      {"phase 7", with(bare, 34, 7), "swap record: unknown phase"},
      {"111 bytes", cut(bare, 111), "swap record truncated"},
      {"flags 0x80", with(bare, 111, 0x80), "swap record: unknown flag bits"},
      {"our escrow cut", cut(full, 112 + 35), "swap record truncated"},
      {"their escrow cut", only(0x03, 112 + 36 + 20), "swap record truncated"},
      {"refund header cut", only(0x07, refund + 6), "swap record truncated"},
      {"refund body short", only(0x07, refund + 8 + 4), "swap record truncated (refund)"},
      {"refund empty", empty_refund, "refund tx must not be empty"},
      {"path length cut", only(0x0F, path + 3), "swap record truncated"},
      {"path body short", only(0x0F, path + 4 + 1), "swap record truncated (path)"},
      {"path not utf-8", bad_path, "swap record: path not utf-8"},
      {"completion length cut", only(0x1F, completion + 2), "swap record truncated"},
      {"completion short", only(0x1F, completion + 4 + 63), "swap record truncated (completion)"},
      {"setup length cut", cut(full, setup + 1), "swap record truncated"},
      {"setup short", cut(full, full.size() - 1), "swap record truncated (setup)"},
      {"trailing",
       [&] {
         auto b = full;
         b.push_back(9);
         return b;
       }(),
       "swap record: trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = SwapRecord::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::validation(c.message)) << c.name;
  }
  // The parser runs the record check last.
  auto bad_params = bare;
  // Margin is the 2-byte field at params offset 44. Parsing succeeds, and the error returned is
  // the check's, which shows that check runs after parsing.
  bad_params[35 + 44] = 0;  // margin = 0
  bad_params[35 + 45] = 0;
  EXPECT_EQ(SwapRecord::from_bytes(bad_params).error(),
            Error::deadline("margin must be > 0 (delta_late must exceed delta_early)"));
}

// Every case edits a complete SL record in Completing. The earliest failing rule must be the one
// reported, so cases also remove the fields that would trip earlier rules.
TEST(SwapRecordCheck, InvariantsInOrder) {
  TempDir dir;
  using P = SwapPhase;
  struct Case {
    const char* name;
    std::function<void(SwapRecord&)> edit;
    std::optional<Error> error;
  };
  const std::vector<Case> cases = {
      {"complete SL record in Released", [](SwapRecord& r) { r.phase = P::Released; }, {}},
      {"params", [](SwapRecord& r) { r.params.margin = 0; },
       Error::deadline("margin must be > 0 (delta_late must exceed delta_early)")},
      {"escrow without refund",
       [](SwapRecord& r) {
         r.phase = P::Funding;
         r.refund.reset();
       },
       Error::deadline("swap record has a funded escrow but no pre-armed refund (G2)")},
      {"signing without refund",
       [](SwapRecord& r) {
         r.phase = P::Signing;
         // Our escrow is removed too, so that the earlier escrow-needs-refund rule does not report
         // first.
         r.our_escrow.reset();
         r.refund.reset();
       },
       Error::deadline("cannot enter a signing phase without the pre-armed refund (G2)")},
      {"signing without their escrow",
       [](SwapRecord& r) {
         r.phase = P::Signing;
         // The refund stays, so it is the escrow rule that fails.
         r.their_escrow.reset();
       },
       Error::ordering("signing phases require both escrow outpoints (funding precedes Phase 5)")},
      {"signing without S",
       [](SwapRecord& r) {
         r.phase = P::Completing;
         r.s_height = 0;
       },
       Error::ordering("signing phases require the co-funding baseline S")},
      {"completing without completion",
       [](SwapRecord& r) {
         r.phase = P::Completing;
         r.completion.reset();
       },
       Error::ordering("Completing requires the finalized completion tx in the record")},
      {"released by SH",
       [](SwapRecord& r) {
         r.phase = P::Released;
         r.role = Role::SH;
       },
       Error::ordering("Released is an SL-only phase")},
      {"released without possession",
       [](SwapRecord& r) {
         r.phase = P::Released;
         r.possession_path.reset();
       },
       Error::ordering(
           "Released requires a persisted possession record (G1 persist-then-release)")},
      {"SL signing without possession",
       [](SwapRecord& r) {
         r.phase = P::Signing;
         r.possession_path.reset();
       },
       Error::ordering("SL must register the possession-record path at put(Signing) (G1 pointer)")},
      {"SH signing without possession",
       [](SwapRecord& r) {
         // SH may sign without a possession path, because the path is required of SL only.
         r.phase = P::Signing;
         r.role = Role::SH;
         r.possession_path.reset();
       },
       {}},
      {"refunds need no signing fields",
       [](SwapRecord& r) {
         r.phase = P::AbortRefund;
         // AbortRefund requires neither S nor their escrow.
         r.s_height = 0;
         r.their_escrow.reset();
       },
       {}},
      {"empty completion",
       [](SwapRecord& r) {
         r.phase = P::AbortRefund;
         // emplace makes the field present but empty, and that is refused.
         r.completion.emplace();
       },
       Error::validation("completion tx must not be empty")},
      {"empty setup", [](SwapRecord& r) { r.setup_tx.emplace(); },
       Error::validation("setup tx must not be empty")},
      {"path not utf-8", [](SwapRecord& r) { r.possession_path = std::string("\xC3\x28"); },
       Error::validation("possession record path must be valid UTF-8")},
      {"settled exit of a finished record",
       [](SwapRecord& r) {
         r.phase = P::Refunded;
         r.settled_exit = SettledExit{*r.our_escrow, {}, 900};
       },
       {}},
      {"settled exit of an unfinished record",
       [](SwapRecord& r) {
         // Completing is not finished, while Refunded and Completed are accepted above and in the
         // layout tests.
         r.settled_exit = SettledExit{*r.their_escrow, {}, 900};
       },
       Error::validation("a settled exit belongs to a finished record")},
      {"settled exit of a foreign escrow",
       [](SwapRecord& r) {
         r.phase = P::Completed;
         // 0xE3 matches neither of the record's escrows (0xE1 and 0xE2).
         r.settled_exit = SettledExit{outpoint(0xE3, 0), {}, 900};
       },
       Error::validation("settled exit names an escrow the record does not hold")},
  };
  for (const auto& c : cases) {
    auto r = full_record(0x44, dir.path(), SwapPhase::Completing);
    c.edit(r);
    auto st = r.check();
    if (c.error) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error();
    }
  }
}

TEST(SwapRecordNames, PhasesActionsAndFileNames) {
  EXPECT_EQ(to_string(SwapPhase::AbortRefund), "AbortRefund");
  EXPECT_EQ(to_string(SwapPhase::Refunded), "Refunded");
  std::array<uint8_t, 32> seq;
  for (int i = 0; i < 32; ++i) seq[i] = static_cast<uint8_t>(i);
  // hex32 writes lower case, first byte first.
  auto h = hex32(seq);
  EXPECT_TRUE(h.starts_with("000102"));
  EXPECT_TRUE(h.ends_with("1d1e1f"));
  EXPECT_EQ(SwapStore::sid_from_path(fs::path("/x") / (h + ".swap")), seq);
  std::string upper = h;
  // Index 61 is the 'e' of the final "1e1f", so the whole name stops being lower case.
  upper[61] = 'E';
  EXPECT_FALSE(SwapStore::sid_from_path(upper + ".swap").has_value());
  // sid_from_path accepts only a name of exactly 64 lower-case hex digits plus ".swap", whatever
  // directory it sits in.
  EXPECT_FALSE(SwapStore::sid_from_path(h + ".swap.tmp").has_value());
  EXPECT_FALSE(SwapStore::sid_from_path(h.substr(1) + ".swap").has_value());
  EXPECT_FALSE(SwapStore::sid_from_path(h.substr(2) + "zz.swap").has_value());
  RecoveryAction a{RecoveryAction::Kind::AbortedLiveSigning, sid(0xAB), {}};
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  // The id prints as 64 hex digits. A quarantine action prints its path in quotes instead.
  EXPECT_EQ(a.debug(), "AbortedLiveSigning { swap_session_id: " + ab + " }");
  RecoveryAction q{RecoveryAction::Kind::Quarantined, {}, "/d/x.swap.quarantine0"};
  EXPECT_EQ(q.debug(), "Quarantined { path: \"/d/x.swap.quarantine0\" }");
}

}  // namespace
}  // namespace quorvane::wallet::store::test
