/*
 * Keeps one sealed file per swap, "<hex id>.swap", in a locked directory, each sealed under a key
 * derived from the platform key and the swap id. SwapRecord::to_bytes and from_bytes define a
 * versioned binary form; the writer picks the lowest version able to hold the fields present, and
 * the reader refuses any other form. check() holds the per-phase rules, and put adds the
 * old-against-new rules of check_rules under a shared gate before writing durably, or, under
 * WriteMode::DryRun, keeping the record in held_, which get and list read first. open takes the
 * single-instance lock, moves aside files that do not decode, and rewrites any record caught in
 * Signing to Released or AbortRefund, reporting each step as a RecoveryAction.
 */
#include "wallet/storage/store.h"

#include <algorithm>
#include <exception>

#include "crypto/storage.h"
#include "encoding/bytes.h"
#include "encoding/utf8.h"
#include "platform/fs.h"
#include "tx/transaction.h"

namespace quorvane::wallet::store {

namespace fs = std::filesystem;

namespace {

// Bits of the first flags byte. Each set bit means its field follows the fixed header, in the
// order to_bytes writes them rather than bit order: the exit (0x40) comes after the counterparty's
// Setup (0x80).
constexpr uint8_t kFlagOurEscrow = 0x01;
constexpr uint8_t kFlagTheirEscrow = 0x02;
constexpr uint8_t kFlagRefund = 0x04;
constexpr uint8_t kFlagPossession = 0x08;
constexpr uint8_t kFlagCompletion = 0x10;
constexpr uint8_t kFlagSetup = 0x20;
constexpr uint8_t kFlagExit = 0x40;        // versions 6 and 7
constexpr uint8_t kFlagTheirSetup = 0x80;  // version 7 only
// Upper bounds on the first flags byte for the older forms: the base version refuses 0x40 and
// above, version 6 refuses 0x80 and above; versions 7 and 8 use all eight bits.
constexpr uint8_t kFlagLimit = 0x40;
constexpr uint8_t kFlagLimitExit = 0x80;
// Version 8's second flags byte, after the exit.
constexpr uint8_t kOwedAccepted = 0x01;
// Bits of version 8's second flags byte; rebuilt carries no data of its own, and only their
// completion adds a length-prefixed body.
constexpr uint8_t kOwedTheirCompletion = 0x02;
constexpr uint8_t kOwedRebuilt = 0x04;
// The second flags byte is refused at this value or above, so an unknown bit fails the decode
// instead of being dropped.
constexpr uint8_t kOwedLimit = 0x08;

constexpr std::string_view kRecordSuffix = ".swap";
// Passed to move_aside as the number of quarantine names it may try for one record file.
constexpr unsigned kQuarantineSlots = 1000;

Error truncated() {
  return Error::validation("swap record truncated");
}

bool is_valid_utf8(const std::string& s) {
  return encoding::is_valid_utf8(s);
}

// The sealing key depends on the swap id as well as the platform key; decode_file still checks the
// decrypted id against the filename.
crypto::storage::FileKey record_key(const crypto::SecretArray<32>& platform_key, const SwapId& id) {
  return crypto::storage::derive_tek(platform_key.span(), id);
}

// The length goes out as a u32 LE; take_len_prefixed reads the same form back.
void write_len_prefixed(encoding::Writer& w, std::span<const uint8_t> bytes) {
  w.u32le(static_cast<uint32_t>(bytes.size()));
  w.bytes(bytes);
}

// A u32 length and that many bytes: "swap record truncated" for a missing length, `short_body`
// for a body that runs past the end.
Result<std::span<const uint8_t>> take_len_prefixed(encoding::Reader& r, const char* short_body) {
  auto len = r.u32le();
  if (!len) return fail(truncated());
  auto body = r.bytes(*len);
  if (!body) return fail(Error::validation(short_body));
  return *body;
}

// 32-byte txid then u32 LE vout, 36 bytes in all; nullopt when either runs past the end, which
// callers turn into "swap record truncated".
std::optional<OutPoint> read_outpoint(encoding::Reader& r) {
  auto txid = r.array<32>();
  if (!txid) return std::nullopt;
  auto vout = r.u32le();
  if (!vout) return std::nullopt;
  return OutPoint{*txid, *vout};
}

void write_outpoint(encoding::Writer& w, const OutPoint& op) {
  w.bytes(op.txid);
  w.u32le(op.vout);
}

// Marks the gate when an exception leaves a put while it holds the gate.
class PoisonGuard {
 public:
  // Counts the exceptions already in flight, so only an exception thrown while the guard lives
  // poisons the gate; after that, every put fails with "store gate poisoned".
  explicit PoisonGuard(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

// A value outside the listed enumerators yields an empty string.
std::string_view to_string(SwapPhase p) {
  switch (p) {
    case SwapPhase::Funding:
      return "Funding";
    case SwapPhase::Signing:
      return "Signing";
    case SwapPhase::Released:
      return "Released";
    case SwapPhase::Completing:
      return "Completing";
    case SwapPhase::Completed:
      return "Completed";
    case SwapPhase::AbortRefund:
      return "AbortRefund";
    case SwapPhase::Refunded:
      return "Refunded";
  }
  return "";
}

// Direct edges only: Funding to Released is refused, as the record must pass through Signing
// first.
bool phase_transition_allowed(SwapPhase from, SwapPhase to) {
  using P = SwapPhase;
  // Re-putting the same live phase is allowed; a Completed or Refunded re-put never reaches here,
  // because check_rules settles it in its own branch first.
  if (from == to) return from != P::Completed && from != P::Refunded;
  switch (from) {
    case P::Funding:
      return to == P::Signing || to == P::AbortRefund;
    case P::Signing:
      return to == P::Released || to == P::Completing || to == P::AbortRefund;
    case P::Released:
      return to == P::Completing || to == P::Completed || to == P::AbortRefund;
    case P::Completing:
      return to == P::Completed || to == P::AbortRefund;
    case P::Completed:
      // Completing again when our completion left the chain (a reorganisation): it is ours to
      // re-broadcast, and the record says Completed only while the chain holds it.
      return to == P::AbortRefund || to == P::Completing;
    case P::AbortRefund:
      return to == P::Completing || to == P::Completed || to == P::Refunded;
    case P::Refunded:
      // AbortRefund again when our refund left the chain (a reorganisation).
      return to == P::Completing || to == P::AbortRefund;
  }
  return false;
}

// One line per action for logs: swap-keyed kinds print the hex session id, file-keyed kinds print
// the path.
std::string RecoveryAction::debug() const {
  switch (kind) {
    case Kind::AbortedLiveSigning:
      return "AbortedLiveSigning { swap_session_id: " + hex32(swap_session_id) + " }";
    case Kind::RestoredPostRelease:
      return "RestoredPostRelease { swap_session_id: " + hex32(swap_session_id) + " }";
    case Kind::RewriteFailed:
      return "RewriteFailed { swap_session_id: " + hex32(swap_session_id) + " }";
    case Kind::Quarantined:
      return "Quarantined { path: \"" + path.string() + "\" }";
    case Kind::Unreadable:
      return "Unreadable { path: \"" + path.string() + "\" }";
  }
  return "";
}

// ---- Record ----------------------------------------------------------------------------------

std::optional<OutPoint> setup_unit(const SwapRecord& record) {
  // The unit is the first input's prevout of our Setup; nullopt when there is no Setup, it does
  // not decode, or it has no inputs.
  if (!record.setup_tx) return std::nullopt;
  auto setup = tx::Transaction::decode(*record.setup_tx);
  if (!setup || setup->inputs.empty()) return std::nullopt;
  return setup->inputs[0].prevout;
}

namespace {

// Whether the record's kept exit is an input of the counterparty's Setup.
bool spends_their_setup_input(const SwapRecord& record) {
  // Needs both a kept exit and the counterparty's Setup; false when that Setup does not decode.
  if (!record.settled_exit || !record.their_setup_tx) return false;
  const auto theirs = tx::Transaction::decode(*record.their_setup_tx);
  return theirs && std::ranges::any_of(theirs->inputs, [&](const auto& in) {
           return in.prevout == record.settled_exit->escrow;
         });
}

}  // namespace

// A refunded swap counts as lost when its exit sits on their escrow, or on our escrow when no
// refund is stored, the refund does not decode, or the refund's txid is not the exit's spender.
// Example: exit on our escrow spent by our own refund is not lost; spent by another tx it is.
// Otherwise lost only when the exit is an input of their Setup.
bool ended_lost(const SwapRecord& record) {
  if (record.phase != SwapPhase::Refunded || !record.settled_exit) return false;
  const SettledExit& exit = *record.settled_exit;
  if (record.their_escrow && exit.escrow == *record.their_escrow) return true;
  if (record.our_escrow && exit.escrow == *record.our_escrow) {
    if (!record.refund) return true;
    const auto refund = tx::Transaction::decode(record.refund->signed_tx());
    return !refund || refund->txid() != exit.spender;
  }
  return spends_their_setup_input(record);
}

// Unwound means the kept exit is the unit our own Setup spends, so the swap ended before its
// escrow was funded on chain.
bool ended_unwound(const SwapRecord& record) {
  if (record.phase != SwapPhase::Refunded || !record.settled_exit) return false;
  const auto unit = setup_unit(record);
  return unit && record.settled_exit->escrow == *unit;
}

// Called by put before anything else and at the end of from_bytes, so no record that breaks these
// rules is written or read.
Status SwapRecord::check() const {
  QV_CHECK(params.validate());
  // Any phase with our escrow funded must already hold the refund that can reclaim it.
  if (our_escrow && !refund) {
    return fail(Error::deadline("swap record has a funded escrow but no pre-armed refund (G2)"));
  }
  if (phase == SwapPhase::Signing || phase == SwapPhase::Released ||
      phase == SwapPhase::Completing) {
    if (!refund) {
      return fail(
          Error::deadline("cannot enter a signing phase without the pre-armed refund (G2)"));
    }
    if (!our_escrow || !their_escrow) {
      return fail(Error::ordering(
          "signing phases require both escrow outpoints (funding precedes Phase 5)"));
    }
    // Zero stands for "not yet set", the same meaning check_rules gives it for the write-once
    // rule.
    if (s_height == 0) {
      return fail(Error::ordering("signing phases require the co-funding baseline S"));
    }
    if (phase == SwapPhase::Completing && !completion) {
      return fail(Error::ordering("Completing requires the finalized completion tx in the record"));
    }
    if (phase == SwapPhase::Released && role == Role::SH) {
      return fail(Error::ordering("Released is an SL-only phase"));
    }
    if (phase == SwapPhase::Released && !possession_path) {
      return fail(Error::ordering(
          "Released requires a persisted possession record (G1 persist-then-release)"));
    }
    if (phase == SwapPhase::Signing && role == Role::SL && !possession_path) {
      return fail(Error::ordering(
          "SL must register the possession-record path at put(Signing) (G1 pointer)"));
    }
  }
  // Optional byte fields, when present, are non-empty; absence is the only way to say "none".
  if (completion && completion->empty()) {
    return fail(Error::validation("completion tx must not be empty"));
  }
  if (setup_tx && setup_tx->empty()) return fail(Error::validation("setup tx must not be empty"));
  if (their_setup_tx && their_setup_tx->empty())
    return fail(Error::validation("counterparty setup tx must not be empty"));
  // The counterparty's completion is kept as a 64-byte signature, nothing else.
  if (their_completion && their_completion->size() != 64)
    return fail(Error::validation("counterparty completion signature must be 64 bytes"));
  if (possession_path && !is_valid_utf8(*possession_path)) {
    return fail(Error::validation("possession record path must be valid UTF-8"));
  }
  // An exit is kept only on a finished record, and must name an escrow or unit this record can
  // trace, as the conditions below list.
  if (settled_exit) {
    if (phase != SwapPhase::Completed && phase != SwapPhase::Refunded)
      return fail(Error::validation("a settled exit belongs to a finished record"));
    // The escrow our completion or refund spent; for a swap that ended before its Setup could
    // confirm, the unit our Setup spends; for one lost while the counterparty's escrow never came
    // back, the input of their Setup that was spent elsewhere.
    if (settled_exit->escrow != our_escrow && settled_exit->escrow != their_escrow &&
        settled_exit->escrow != setup_unit(*this) && !spends_their_setup_input(*this))
      return fail(Error::validation("settled exit names an escrow the record does not hold"));
    // Only the earlier builds' form holds an exit without its block, and it has no room for the
    // counterparty's Setup.
    if (!settled_exit->block_hash && their_setup_tx)
      return fail(Error::validation("settled exit does not name its block"));
  }
  return {};
}

// Byte 0 is the version, then the 32-byte id, role, phase, params, s_height and sweep height as
// u32 LE, and the first flags byte. Example: a record whose only extra is their_setup_tx is
// written as version 7; adding completion_accepted makes it version 8; an exit without its block
// and no other extras gives version 6.
std::vector<uint8_t> SwapRecord::to_bytes() const {
  encoding::Writer w;
  // Version 8 is chosen whenever any of its three fields is set, even if version 7 fields are also
  // present.
  const bool v8 = completion_accepted || their_completion || rebuilt;
  const bool v7 = !v8 && (their_setup_tx || (settled_exit && settled_exit->block_hash));
  w.u8(v8             ? kSwapRecordOwedVersion
       : v7           ? kSwapRecordBlockVersion
       : settled_exit ? kSwapRecordExitVersion
                      : kSwapRecordVersion);
  w.bytes(swap_session_id);
  w.u8(static_cast<uint8_t>(role));
  w.u8(static_cast<uint8_t>(phase));
  w.bytes(params.serialize());
  w.u32le(s_height);
  w.u32le(sweep_escrow_height);
  // Bit 0x80 is set only with their_setup_tx, which forces version 7 or 8, so version 6 never
  // carries it.
  uint8_t flags = 0;
  if (our_escrow) flags |= kFlagOurEscrow;
  if (their_escrow) flags |= kFlagTheirEscrow;
  if (refund) flags |= kFlagRefund;
  if (possession_path) flags |= kFlagPossession;
  if (completion) flags |= kFlagCompletion;
  if (setup_tx) flags |= kFlagSetup;
  if (settled_exit) flags |= kFlagExit;
  if (their_setup_tx) flags |= kFlagTheirSetup;
  w.u8(flags);
  if (our_escrow) write_outpoint(w, *our_escrow);
  if (their_escrow) write_outpoint(w, *their_escrow);
  // The refund is stored as its maturity followed by the length-prefixed signed tx, which
  // from_bytes hands to PreArmedRefund::from_signed_tx.
  if (refund) {
    w.u32le(refund->maturity());
    write_len_prefixed(w, refund->signed_tx());
  }
  if (possession_path) {
    write_len_prefixed(w, std::span(reinterpret_cast<const uint8_t*>(possession_path->data()),
                                    possession_path->size()));
  }
  if (completion) write_len_prefixed(w, *completion);
  if (setup_tx) write_len_prefixed(w, *setup_tx);
  if (their_setup_tx) write_len_prefixed(w, *their_setup_tx);
  if (settled_exit) {
    write_outpoint(w, settled_exit->escrow);
    w.bytes(settled_exit->spender);
    w.u32le(settled_exit->height);
    // Version 7 writes the block with no presence byte; check() refuses their Setup beside an exit
    // without its block, which keeps this dereference within a validated record.
    if (v7) w.bytes(*settled_exit->block_hash);
    if (v8) {
      // Version 8 says whether the block follows with one byte, 0 or 1.
      w.u8(settled_exit->block_hash ? 1 : 0);
      if (settled_exit->block_hash) w.bytes(*settled_exit->block_hash);
    }
  }
  // The second flags byte comes last, after the exit, followed by their completion when its bit is
  // set.
  if (v8) {
    w.u8((completion_accepted ? kOwedAccepted : 0) | (their_completion ? kOwedTheirCompletion : 0) |
         (rebuilt ? kOwedRebuilt : 0));
    if (their_completion) write_len_prefixed(w, *their_completion);
  }
  return w.take();
}

// Validates the header field by field so a short buffer reports "truncated" while a bad role or
// phase reports its own error; the dereferences of the fixed fields below rely on the length check
// against kSwapRecordFixedSize.
Result<SwapRecord> SwapRecord::from_bytes(std::span<const uint8_t> p) {
  if (p.empty()) return fail(truncated());
  if (p[0] != kSwapRecordVersion && p[0] != kSwapRecordExitVersion &&
      p[0] != kSwapRecordBlockVersion && p[0] != kSwapRecordOwedVersion)
    return fail(Error::validation("swap record: unknown version"));
  const bool v6 = p[0] == kSwapRecordExitVersion;
  const bool v7 = p[0] == kSwapRecordBlockVersion;
  const bool v8 = p[0] == kSwapRecordOwedVersion;
  // 34 bytes cover version, id and role.
  if (p.size() < 34) return fail(truncated());
  if (p[33] > 1) return fail(Error::validation("swap record: unknown role"));
  if (p.size() < 35) return fail(truncated());
  // Phases 0 through 6 are the seven SwapPhase values.
  if (p[34] > 6) return fail(Error::validation("swap record: unknown phase"));
  if (p.size() < kSwapRecordFixedSize) return fail(truncated());
  // Flags sit at byte 111, right after the params slice and the two heights read from byte 103.
  if (!v7 && !v8 && p[111] >= (v6 ? kFlagLimitExit : kFlagLimit))
    return fail(Error::validation("swap record: unknown flag bits"));
  // One stored form per record: version 6 exactly when an exit without its block is there,
  // version 7 exactly when the counterparty's Setup or an exit with its block is.
  if (v6 && !(p[111] & kFlagExit))
    return fail(Error::validation("swap record: version 6 must carry its settled exit"));
  // Together with the version 6 check above, a record is refused unless it uses the lowest version
  // able to hold its fields, mirroring the choice in to_bytes.
  if (v7 && !(p[111] & (kFlagExit | kFlagTheirSetup)))
    return fail(Error::validation(
        "swap record: version 7 must carry a settled exit or the counterparty's Setup"));

  SwapRecord rec;
  std::copy_n(p.begin() + 1, 32, rec.swap_session_id.begin());
  rec.role = static_cast<Role>(p[33]);  // 0 or 1, checked above
  rec.phase = static_cast<SwapPhase>(p[34]);
  // The params occupy the fixed slice from byte 35; the reader picks up at 103, after them.
  rec.params = Params::deserialize(p.subspan(35).first<Params::kSerializedSize>());
  encoding::Reader r(p.subspan(103));
  rec.s_height = *r.u32le();
  rec.sweep_escrow_height = *r.u32le();
  const uint8_t flags = *r.u8();

  if (flags & kFlagOurEscrow) {
    rec.our_escrow = read_outpoint(r);
    if (!rec.our_escrow) return fail(truncated());
  }
  if (flags & kFlagTheirEscrow) {
    rec.their_escrow = read_outpoint(r);
    if (!rec.their_escrow) return fail(truncated());
  }
  // A refund whose signed tx does not parse fails the whole decode with the error from
  // from_signed_tx.
  if (flags & kFlagRefund) {
    auto maturity = r.u32le();
    if (!maturity) return fail(truncated());
    auto body = QV_TRY(take_len_prefixed(r, "swap record truncated (refund)"));
    auto refund = QV_TRY(
        PreArmedRefund::from_signed_tx(std::vector<uint8_t>(body.begin(), body.end()), *maturity));
    rec.refund = std::move(refund);
  }
  // The path is refused here if not UTF-8, the same rule check() applies on write.
  if (flags & kFlagPossession) {
    auto body = QV_TRY(take_len_prefixed(r, "swap record truncated (path)"));
    std::string path(body.begin(), body.end());
    if (!is_valid_utf8(path)) return fail(Error::validation("swap record: path not utf-8"));
    rec.possession_path = std::move(path);
  }
  if (flags & kFlagCompletion) {
    auto body = QV_TRY(take_len_prefixed(r, "swap record truncated (completion)"));
    rec.completion.emplace(body.begin(), body.end());
  }
  if (flags & kFlagSetup) {
    auto body = QV_TRY(take_len_prefixed(r, "swap record truncated (setup)"));
    rec.setup_tx.emplace(body.begin(), body.end());
  }
  if (flags & kFlagTheirSetup) {
    auto body = QV_TRY(take_len_prefixed(r, "swap record truncated (counterparty setup)"));
    rec.their_setup_tx.emplace(body.begin(), body.end());
  }
  // Read last among the first-byte fields, matching to_bytes; version 6 carries no block, version
  // 7 always a 32-byte block, version 8 one presence byte then the block when it is 1.
  if (flags & kFlagExit) {
    auto escrow = read_outpoint(r);
    auto spender = r.array<32>();
    auto height = r.u32le();
    if (!escrow || !spender || !height) return fail(truncated());
    rec.settled_exit = SettledExit{*escrow, *spender, *height, std::nullopt};
    if (v7) {
      auto block = r.array<32>();
      if (!block) return fail(truncated());
      rec.settled_exit->block_hash = *block;
    }
    if (v8) {
      const auto named = r.u8();
      if (!named) return fail(truncated());
      if (*named > 1) return fail(Error::validation("swap record: unknown exit form"));
      if (*named == 1) {
        auto block = r.array<32>();
        if (!block) return fail(truncated());
        rec.settled_exit->block_hash = *block;
      }
    }
  }
  // Example: a second byte of 0x08 or more is an unknown bit; 0x00 is refused because a version 8
  // record must carry one of its fields.
  if (v8) {
    const auto owed = r.u8();
    if (!owed) return fail(truncated());
    if (*owed >= kOwedLimit) return fail(Error::validation("swap record: unknown flag bits"));
    // One stored form per record: version 8 exactly when one of its fields is there.
    if (*owed == 0)
      return fail(Error::validation(
          "swap record: version 8 must carry an accepted completion or the counterparty's"));
    rec.completion_accepted = (*owed & kOwedAccepted) != 0;
    rec.rebuilt = (*owed & kOwedRebuilt) != 0;
    if (*owed & kOwedTheirCompletion) {
      auto body = QV_TRY(take_len_prefixed(r, "swap record truncated (counterparty completion)"));
      rec.their_completion.emplace(body.begin(), body.end());
    }
  }
  // Every byte must be consumed, then check() applies the same rules as put.
  if (!r.at_end()) return fail(Error::validation("swap record: trailing bytes"));
  QV_CHECK(rec.check());
  return rec;
}

// Does nothing for a missing record, an SL record or one already marked; otherwise marks it and
// goes through put, whose rules let the flag turn on but never off.
Status note_completion_accepted(SwapStore& store, const SwapId& id) {
  auto rec = QV_TRY(store.get(id));
  if (!rec || rec->role != Role::SH || rec->completion_accepted) return {};
  rec->completion_accepted = true;
  return store.put(*rec);
}

// ---- Store -----------------------------------------------------------------------------------

fs::path SwapStore::record_path(const SwapId& id) const {
  // "<64 lower-case hex digits>.swap" in the store directory; sid_from_path reads the same form
  // back.
  return dir_ / (hex32(id) + std::string(kRecordSuffix));
}

// 69 = 64 hex digits + ".swap", so ".swap.tmp" and quarantine names are skipped. Example:
// "0a…ff.swap" gives id[0] = 0x0a.
std::optional<SwapId> SwapStore::sid_from_path(const fs::path& path) {
  std::string name = path.filename().string();
  if (!encoding::is_valid_utf8(name) || name.size() != 69 || !name.ends_with(kRecordSuffix)) {
    return std::nullopt;
  }
  SwapId id{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case hex is no record name
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(name[2 * i]);
    int lo = digit(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Fails when the blob does not open under this id's key, does not parse, or holds a different id
// than its filename.
Result<SwapRecord> SwapStore::decode_file(const SwapId& id, std::span<const uint8_t> blob) const {
  auto key = record_key(platform_key_, id);
  auto plain = QV_TRY(crypto::storage::open(key, blob));
  auto rec = QV_TRY(SwapRecord::from_bytes(plain.span()));
  if (rec.swap_session_id != id) {
    return fail(Error::validation("swap record: filename/identity mismatch"));
  }
  return rec;
}

// Dry-run records in held_ win over the file; a missing file is an empty result, other read
// failures abort, and decode errors pass up unchanged.
Result<std::optional<SwapRecord>> SwapStore::get(const SwapId& id) const {
  if (auto held = held_.find(id); held != held_.end())
    return std::optional<SwapRecord>(held->second);
  auto read = platform::read_file(record_path(id));
  if (read.outcome == platform::ReadOutcome::Absent) return std::optional<SwapRecord>{};
  if (read.outcome != platform::ReadOutcome::Ok) {
    return fail(Error::abort("swap record unreadable"));
  }
  return std::optional<SwapRecord>(QV_TRY(decode_file(id, read.bytes)));
}

// In DryRun the record lives only in held_, so later get, put and list see it while the disk stays
// as it was.
Status SwapStore::store_record(const SwapRecord& record) {
  if (mode_ == WriteMode::DryRun) {
    held_.insert_or_assign(record.swap_session_id, record);
    return {};
  }
  return write_record(record);
}

// Seals the encoded record and replaces the file through "<hex id>.swap.tmp".
Status SwapStore::write_record(const SwapRecord& record) const {
  auto key = record_key(platform_key_, record.swap_session_id);
  crypto::SecretBytes plain(std::span<const uint8_t>(record.to_bytes()));
  auto blob = QV_TRY(crypto::storage::seal(key, plain.span()));
  const fs::path target = record_path(record.swap_session_id);
  const fs::path tmp = dir_ / (hex32(record.swap_session_id) + ".swap.tmp");
  // What the file holds now, to put back when the new content lands but cannot be made durable.
  auto before = platform::read_file(target);

  auto written = platform::write_durable_steps(target, blob, tmp);
  if (!written) {
    using platform::FileStep;
    switch (written.error().step) {
      case FileStep::Create:
        return fail(Error::abort("swap record tmp create failed"));
      case FileStep::Rename:
        return fail(Error::abort("swap record rename failed"));
      // The rename landed but the directory sync failed: put back the old content, or remove a
      // file that did not exist before; the result of that undo is ignored and the write still
      // reports failure.
      case FileStep::SyncDir:
        // The caller is told the write failed: do not leave its content behind.
        if (before.outcome == platform::ReadOutcome::Ok) {
          (void)platform::write_durable(target, before.bytes, tmp);
        } else if (before.outcome == platform::ReadOutcome::Absent) {
          platform::remove_quietly(target);
        }
        return fail(Error::abort("swap record write/sync failed"));
      default:
        return fail(Error::abort("swap record write/sync failed"));
    }
  }
  return {};
}

// Compares the stored record with the one being put. A finished record may be re-put only with its
// exit dropped or kept, or with their Setup, completion_accepted or their completion newly added.
// Example: Completed re-put with identical content is refused (old == next); with a different exit
// it is refused too.
Status SwapStore::check_rules(const SwapRecord& old, const SwapRecord& next) const {
  const bool finished = old.phase == SwapPhase::Completed || old.phase == SwapPhase::Refunded;
  if (finished && next.phase == old.phase) {
    // The re-puts a finished record takes: its settled exit kept or dropped (never one exit for
    // another), the counterparty's Setup added; nothing else changed.
    SwapRecord kept = old;
    kept.settled_exit = next.settled_exit;
    if (!old.their_setup_tx) kept.their_setup_tx = next.their_setup_tx;
    if (!old.completion_accepted) kept.completion_accepted = next.completion_accepted;
    if (!old.their_completion) kept.their_completion = next.their_completion;
    const bool replaced =
        old.settled_exit && next.settled_exit && old.settled_exit != next.settled_exit;
    if (replaced || old == next || !(kept == next))
      return fail(Error::ordering("illegal swap phase transition"));
    return {};
  }
  // Past this point the phase is live or being left, and the checks below keep each set field
  // write-once.
  if (!phase_transition_allowed(old.phase, next.phase)) {
    return fail(Error::ordering("illegal swap phase transition"));
  }
  if (old.phase != SwapPhase::Funding && old.role != next.role) {
    return fail(Error::ordering("swap record role is immutable after funding"));
  }
  if (!(old.params == next.params)) {
    return fail(Error::ordering("params snapshot is immutable for a live swap"));
  }
  if (old.our_escrow && old.our_escrow != next.our_escrow) {
    return fail(Error::ordering("our escrow outpoint is write-once"));
  }
  if (old.their_escrow && old.their_escrow != next.their_escrow) {
    return fail(Error::ordering("their escrow outpoint is write-once"));
  }
  if (old.possession_path && old.possession_path != next.possession_path) {
    return fail(Error::ordering("possession record path is write-once"));
  }
  if (old.completion && old.completion != next.completion) {
    return fail(Error::ordering("completion tx is write-once"));
  }
  // Compared only when both are set, so the setup tx may be cleared but not replaced.
  if (old.setup_tx && next.setup_tx && *old.setup_tx != *next.setup_tx) {
    return fail(Error::ordering("setup tx cannot be swapped to a different tx"));
  }
  // Refunds are compared by fingerprint, and once held one can never be removed.
  if (old.refund && (!next.refund || next.refund->fingerprint() != old.refund->fingerprint())) {
    return fail(Error::ordering("pre-armed refund is write-once"));
  }
  // Zero means unset, so the first non-zero height may be written once.
  if (old.s_height != 0 && next.s_height != old.s_height) {
    return fail(Error::ordering("S height is write-once"));
  }
  if (old.sweep_escrow_height != 0 && next.sweep_escrow_height != old.sweep_escrow_height) {
    return fail(Error::ordering("sweep escrow height is write-once"));
  }
  if (old.their_setup_tx && old.their_setup_tx != next.their_setup_tx) {
    return fail(Error::ordering("counterparty setup tx is write-once"));
  }
  if (old.completion_accepted && !next.completion_accepted) {
    return fail(Error::ordering("an accepted completion stays accepted"));
  }
  if (old.rebuilt && !next.rebuilt) {
    return fail(Error::ordering("a rebuilt record stays rebuilt"));
  }
  if (old.their_completion && old.their_completion != next.their_completion) {
    return fail(Error::ordering("counterparty completion is write-once"));
  }
  // Leaving a finished phase drops the exit; no put swaps one exit for another.
  if (old.settled_exit && next.settled_exit && old.settled_exit != next.settled_exit) {
    return fail(Error::ordering("settled exit is write-once"));
  }
  // Entering Released needs the possession file to exist and open under this swap's key.
  if (next.phase == SwapPhase::Released && !possession_record_authenticates(next)) {
    return fail(Error::ordering("Released requires an existing, authenticating possession record"));
  }
  return {};
}

// check() runs before the gate; the read of the old record and the write both run under the gate,
// so puts on the same store cannot interleave.
Status SwapStore::put(const SwapRecord& record) {
  QV_CHECK(record.check());
  std::lock_guard hold(gate_->mutex);
  if (gate_->poisoned) return fail(Error::abort("store gate poisoned"));
  // Placed after the poisoned test so an early return here cannot mark the gate.
  PoisonGuard guard(gate_->poisoned);
  auto old = QV_TRY(get(record.swap_session_id));
  if (!old) {
    if (record.phase != SwapPhase::Funding) {
      return fail(Error::ordering("new swap records must start in Funding"));
    }
    return store_record(record);
  }
  QV_CHECK(check_rules(*old, record));
  return store_record(record);
}

// Records that fail to read or decode go to unreadable by path instead of failing the listing; a
// missing file is skipped.
Result<SwapStore::Listing> SwapStore::list() const {
  auto names = platform::list_files(dir_);
  if (!names) return fail(Error::abort("swap store dir unreadable"));
  Listing out;
  std::vector<SwapId> listed;
  for (const auto& name : *names) {
    auto id = sid_from_path(name);
    if (!id) continue;
    listed.push_back(*id);
    auto rec = get(*id);
    if (!rec) {
      out.unreadable.push_back(dir_ / name);
    } else if (*rec) {
      out.records.push_back(std::move(**rec));
    }
  }
  // Dry run: records a real run would have created, after those on disk.
  for (const auto& [id, rec] : held_)
    if (std::ranges::find(listed, id) == listed.end()) out.records.push_back(rec);
  return out;
}

// Looks at the stored path, falling back to "<hex id>.possession" in this directory only when that
// file is absent; true only when the content opens under the record's key.
bool SwapStore::possession_record_authenticates(const SwapRecord& record) const {
  if (!record.possession_path) return false;
  auto read = platform::read_file(fs::path(*record.possession_path));
  if (read.outcome == platform::ReadOutcome::Absent) {
    // The wallet was moved or restored elsewhere: look where this store keeps the record.
    read = platform::read_file(dir_ / (hex32(record.swap_session_id) + ".possession"));
  }
  if (read.outcome != platform::ReadOutcome::Ok) return false;
  auto key = record_key(platform_key_, record.swap_session_id);
  return crypto::storage::open(key, read.bytes).has_value();
}

// Keeps the stored path when it exists or its existence cannot be checked; otherwise returns the
// local fallback name without checking that it exists.
std::optional<fs::path> SwapStore::possession_file(const SwapRecord& record) const {
  if (!record.possession_path) return std::nullopt;
  fs::path stored(*record.possession_path);
  std::error_code ec;
  if (fs::exists(stored, ec) || ec) return stored;
  return dir_ / (hex32(record.swap_session_id) + ".possession");
}

// Takes the lock before reading anything, so two processes never recover the same directory at
// once.
Result<SwapStore::Opened> SwapStore::open(const fs::path& dir, const EnclaveKeyProvider& keys,
                                          WriteMode mode) {
  if (!platform::ensure_dir(dir)) return fail(Error::abort("swap store dir unavailable"));
  auto lock = platform::FileLock::acquire(dir / kStoreLockFile);
  if (!lock) {
    if (lock.error().failure == platform::FileLock::Failure::Held) {
      return fail(Error::abort("another process holds this swap store (single-instance)"));
    }
    return fail(Error::abort("swap store lock file unavailable"));
  }
  Opened opened{SwapStore(dir, keys.platform_key().clone(), std::move(*lock), mode), {}};
  SwapStore& store = opened.store;
  auto names = platform::list_files(dir);
  if (!names) return fail(Error::abort("swap store dir unreadable"));

  for (const auto& name : *names) {
    auto id = sid_from_path(name);
    if (!id) continue;
    const fs::path path = dir / name;
    auto read = platform::read_file(path);
    // A file that vanished between listing and reading is skipped without an action.
    if (read.outcome == platform::ReadOutcome::Absent) continue;  // gone since the listing
    if (read.outcome != platform::ReadOutcome::Ok) {
      opened.actions.push_back({RecoveryAction::Kind::Unreadable, {}, path});
      continue;
    }
    auto rec = store.decode_file(*id, read.bytes);
    if (!rec) {
      // Dry run moves nothing: the file is only reported as unreadable.
      if (mode == WriteMode::DryRun) {
        opened.actions.push_back({RecoveryAction::Kind::Unreadable, {}, path});
        continue;
      }
      // "<hex id>.swap" moves aside to "<hex id>.swap.quarantine<n>".
      auto target = platform::move_aside(path, ".quarantine", kQuarantineSlots);
      if (!target) {
        opened.actions.push_back({RecoveryAction::Kind::Unreadable, {}, path});
      } else {
        opened.actions.push_back({RecoveryAction::Kind::Quarantined, {}, *target});
      }
      continue;
    }
    // Only Signing is rewritten; every other phase is left as stored.
    if (rec->phase != SwapPhase::Signing) continue;
    // A crash during the adaptor exchange. SL past a durable possession record may already have
    // released its enabling partial; anyone else routes to the refund.
    const bool restored = rec->role == Role::SL && store.possession_record_authenticates(*rec);
    // Example: an SL record whose possession file authenticates becomes Released, which also
    // satisfies check()'s possession_path rule; an SH record, or SL without that file, becomes
    // AbortRefund.
    rec->phase = restored ? SwapPhase::Released : SwapPhase::AbortRefund;
    // Written through store_record, bypassing put's rules; on failure the file stays in Signing
    // and RewriteFailed is reported, and in DryRun the rewrite lands only in held_.
    if (!store.store_record(*rec)) {
      opened.actions.push_back({RecoveryAction::Kind::RewriteFailed, *id, {}});
    } else {
      opened.actions.push_back({restored ? RecoveryAction::Kind::RestoredPostRelease
                                         : RecoveryAction::Kind::AbortedLiveSigning,
                                *id,
                                {}});
    }
  }
  return opened;
}

}  // namespace quorvane::wallet::store
