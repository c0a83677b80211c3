// put: the phase-transition table, the write-once rules and the possession check.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "store_fixture.h"

namespace quorvane::wallet::store::test {
namespace {

using P = SwapPhase;

// Opens a fresh store in its own temporary directory under a test platform key and expects the
// open to succeed with no pending actions. Members are built in declaration order, so the
// directory and the key exist before the constructor opens the store. The store is held in an
// optional so it can be emplaced from the open result after those checks.
struct OpenStore {
  TempDir dir;
  TestPlatformKey key;
  std::optional<SwapStore> store;
  OpenStore() {
    auto s = SwapStore::open(dir.path(), key);
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->actions.empty());
    store.emplace(std::move(s->store));
  }
  // Forwards to the store that the constructor emplaced. Precondition: the open succeeded.
  SwapStore* operator->() { return &*store; }
};

// A new record must start in Funding, and a refused first put leaves no record file behind. A
// lookup of an id that was never stored succeeds but holds no record.
TEST(SwapStoreRules, NewRecordsStartInFunding) {
  OpenStore s;
  auto r = full_record(1, s.dir.path(), P::AbortRefund);
  EXPECT_EQ(s->put(r).error(), Error::ordering("new swap records must start in Funding"));
  EXPECT_FALSE(fs::exists(s->record_path(r.swap_session_id)));
  r.phase = P::Funding;
  ASSERT_TRUE(s->put(r).has_value());
  auto got = s->get(r.swap_session_id);
  // get returns a result wrapping an optional. The outer check is success and the inner one is
  // presence, and both must hold before the double dereference below.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, r);
  // sid(2) was never stored, so the lookup succeeds with an empty optional rather than failing.
  EXPECT_FALSE(s->get(sid(2))->has_value());
  // A record that fails its own check is refused before anything is read.
  r.params.margin = 0;
  // Only the error kind is compared here. The record's own check fails with a Deadline-kind error
  // before any phase rule is applied.
  EXPECT_EQ(s->put(r).error().kind(), ErrorKind::Deadline);
}

// Checks all 7×7 = 49 ordered phase pairs against an allowed set of 22 pairs, both through
// phase_transition_allowed and through an actual put. Each phase may be re-put in place except
// Completed and Refunded, whose self-pairs are absent from the set.
TEST(SwapStoreRules, AllFortyNinePhaseTransitions) {
  const P all[] = {P::Funding,   P::Signing,     P::Released, P::Completing,
                   P::Completed, P::AbortRefund, P::Refunded};
  // Written out independently of the store's own table.
  const std::set<std::pair<P, P>> allowed = {
      {P::Funding, P::Funding},         {P::Funding, P::Signing},
      {P::Funding, P::AbortRefund},     {P::Signing, P::Signing},
      {P::Signing, P::Released},        {P::Signing, P::Completing},
      {P::Signing, P::AbortRefund},     {P::Released, P::Released},
      {P::Released, P::Completing},     {P::Released, P::Completed},
      {P::Released, P::AbortRefund},    {P::Completing, P::Completing},
      {P::Completing, P::Completed},    {P::Completing, P::AbortRefund},
      {P::Completed, P::AbortRefund},   {P::Completed, P::Completing},
      {P::AbortRefund, P::AbortRefund}, {P::Refunded, P::AbortRefund},
      {P::AbortRefund, P::Completing},  {P::AbortRefund, P::Completed},
      {P::AbortRefund, P::Refunded},    {P::Refunded, P::Completing},
  };
  OpenStore s;
  int n = 0, ok = 0;
  // Each of the 49 pairs gets its own tag, so every case writes a separate record and no case sees
  // another's state. The last tag is 49, well inside uint8_t.
  uint8_t tag = 1;
  for (P from : all) {
    for (P to : all) {
      // A record that satisfies every phase's requirements, with a possession record that
      // authenticates, so only the table decides.
      auto old = full_record(tag++, s.dir.path(), from);
      // The possession record is sealed under the record's own session id, so a move into Released
      // is not refused for a missing or foreign possession record and only the phase table
      // decides.
      write_possession(*old.possession_path, s.key, old.swap_session_id);
      // Stores `old` as the current record without calling put, so starting phases such as
      // Completed or Refunded can be set up without walking a legal path to them.
      plant_record(s.dir.path(), s.key, old);
      auto next = old;
      next.phase = to;
      auto st = s->put(next);
      // The same expectation is checked twice: against the store's exported table and against the
      // outcome of put.
      const bool expect = allowed.contains({from, to});
      EXPECT_EQ(phase_transition_allowed(from, to), expect)
          << to_string(from) << " -> " << to_string(to);
      if (expect) {
        EXPECT_TRUE(st.has_value())
            << to_string(from) << " -> " << to_string(to) << ": " << st.error();
        EXPECT_EQ((*s->get(old.swap_session_id))->phase, to);
        ++ok;
      } else {
        ASSERT_FALSE(st.has_value()) << to_string(from) << " -> " << to_string(to);
        EXPECT_EQ(st.error(), Error::ordering("illegal swap phase transition"));
        // A refused transition must leave the stored phase at `from`.
        EXPECT_EQ((*s->get(old.swap_session_id))->phase, from);
      }
      ++n;
    }
  }
  // Both totals are asserted so that a loop or set that shrank by mistake cannot pass unnoticed:
  // 49 pairs visited, 22 of them accepted.
  EXPECT_EQ(n, 49);
  EXPECT_EQ(ok, 22);
}

// Each case plants an old record, optionally edited by old_edit, and then puts a freshly built
// full record of the same id and phase with `edit` applied. An edit made only by old_edit is
// therefore also a difference that next does not carry, unless `edit` repeats it. A refused case
// must return its exact ordering error and leave the file byte-for-byte unchanged. An accepted
// case must read back exactly as next.
TEST(SwapStoreRules, WriteOnceTable) {
  struct Case {
    const char* name;
    P old_phase;
    std::function<void(SwapRecord& old)> old_edit;
    std::function<void(SwapRecord& next)> edit;
    // An empty error means the put is expected to be accepted.
    std::optional<Error> error;
  };
  auto none = [](SwapRecord&) {};
  auto ord = [](const char* m) { return std::optional<Error>(Error::ordering(m)); };
  const std::vector<Case> cases = {
      {"identical re-put", P::AbortRefund, none, none, {}},
      {"role after funding", P::AbortRefund, none, [](SwapRecord& r) { r.role = Role::SH; },
       ord("swap record role is immutable after funding")},
      {"role while funding", P::Funding, none, [](SwapRecord& r) { r.role = Role::SH; }, {}},
      {"params", P::AbortRefund, none, [](SwapRecord& r) { r.params.delta_early = 145; },
       ord("params snapshot is immutable for a live swap")},
      {"our escrow vout", P::AbortRefund, none, [](SwapRecord& r) { r.our_escrow->vout = 1; },
       ord("our escrow outpoint is write-once")},
      {"their escrow txid", P::AbortRefund, none,
       [](SwapRecord& r) { r.their_escrow->txid[0] ^= 1; },
       ord("their escrow outpoint is write-once")},
      {"their escrow dropped", P::AbortRefund, none, [](SwapRecord& r) { r.their_escrow.reset(); },
       ord("their escrow outpoint is write-once")},
      {"possession path", P::AbortRefund, none, [](SwapRecord& r) { *r.possession_path += ".x"; },
       ord("possession record path is write-once")},
      {"completion", P::AbortRefund, none, [](SwapRecord& r) { (*r.completion)[0] ^= 1; },
       ord("completion tx is write-once")},
      {"completion dropped", P::AbortRefund, none, [](SwapRecord& r) { r.completion.reset(); },
       ord("completion tx is write-once")},
      {"setup replaced", P::AbortRefund, none, [](SwapRecord& r) { (*r.setup_tx)[1] ^= 1; },
       ord("setup tx cannot be swapped to a different tx")},
      {"setup left out", P::AbortRefund, none, [](SwapRecord& r) { r.setup_tx.reset(); }, {}},
      {"refund byte", P::AbortRefund, none,
       [](SwapRecord& r) {
         // A changed pre-armed refund is refused even though the phase is unchanged.
         r.refund = refund_of({0x02, 0, 0, 0, 0x02}, 844);
       },
       ord("pre-armed refund is write-once")},
      {"refund maturity only",
       P::AbortRefund,
       none,
       [](SwapRecord& r) {
         // This case differs from the previous one only in the arguments passed to refund_of, and
         // this change is expected to be accepted.
         r.refund = refund_of({0x02, 0, 0, 0, 0x01}, 900);
       },
       {}},
      {"refund dropped (no escrow)", P::Funding, [](SwapRecord& r) { r.our_escrow.reset(); },
       [](SwapRecord& r) {
         // Both records drop our escrow, so the only difference left is the dropped refund, and
         // that is refused even in Funding.
         r.our_escrow.reset();
         r.refund.reset();
       },
       ord("pre-armed refund is write-once")},
      {"S height", P::AbortRefund, none, [](SwapRecord& r) { r.s_height = 701; },
       ord("S height is write-once")},
      {"sweep height", P::AbortRefund, none, [](SwapRecord& r) { r.sweep_escrow_height = 1; },
       ord("sweep escrow height is write-once")},
      {"fields may be added",
       P::Funding,
       [](SwapRecord& r) {
         // The old Funding record lacks these fields while next has them. Filling in write-once
         // fields that were never set is accepted.
         r.completion.reset();
         r.s_height = 0;
         r.sweep_escrow_height = 0;
         r.possession_path.reset();
         r.setup_tx.reset();
       },
       none,
       {}},
      {"settled exit kept by a finished record",
       P::Completed,
       none,
       [](SwapRecord& r) {
         // A Completed record re-put with only a settled exit added is accepted, even though an
         // unchanged Completed re-put is refused as an illegal transition.
         r.settled_exit = SettledExit{*r.their_escrow, {}, 900};
       },
       {}},
      {"settled exit with another change", P::Refunded, none,
       [](SwapRecord& r) {
         // Adding the exit together with any other change, here dropping the setup tx, falls back
         // to the phase table and is refused.
         r.settled_exit = SettledExit{*r.our_escrow, {}, 900};
         r.setup_tx.reset();
       },
       ord("illegal swap phase transition")},
      {"settled exit is write-once", P::Completed,
       [](SwapRecord& r) {
         r.settled_exit = SettledExit{*r.their_escrow, {}, 900};
       },
       [](SwapRecord& r) {
         // An existing settled exit cannot be altered; only its last field differs, 900 versus
         // 901.
         r.settled_exit = SettledExit{*r.their_escrow, {}, 901};
       },
       ord("illegal swap phase transition")},
      {"leaving a finished phase drops the exit",
       P::Completed,
       [](SwapRecord& r) {
         // Moving from Completed to Completing is an allowed transition, and next carries no exit,
         // so the stored exit is dropped.
         r.settled_exit = SettledExit{*r.their_escrow, {}, 900};
       },
       [](SwapRecord& r) { r.phase = P::Completing; },
       {}},
      {"a settled exit is dropped (re-opened)",
       P::Refunded,
       [](SwapRecord& r) {
         // The old Refunded record holds an exit that next lacks. The put is accepted, so the exit
         // is dropped in place.
         r.settled_exit = SettledExit{*r.our_escrow, {}, 900, BlockHash{}};
       },
       none,
       {}},
      {"the counterparty's Setup added to a finished record",
       P::Completed,
       none,
       [](SwapRecord& r) {
         // A finished record also accepts the counterparty's Setup being added on its own.
         r.their_setup_tx = std::vector<uint8_t>{0x02, 0x00};
       },
       {}},
      {"the counterparty's Setup and an exit added together",
       P::Completed,
       none,
       [](SwapRecord& r) {
         r.their_setup_tx = std::vector<uint8_t>{0x02, 0x00};
         r.settled_exit = SettledExit{*r.their_escrow, {}, 900, BlockHash{}};
       },
       {}},
      {"the counterparty's Setup is write-once", P::AbortRefund,
       [](SwapRecord& r) {
         // The counterparty's Setup, once stored, cannot be replaced: the bytes here differ from
         // those in the edit below.
         r.their_setup_tx = std::vector<uint8_t>{0x02, 0x00};
       },
       [](SwapRecord& r) {
         r.their_setup_tx = std::vector<uint8_t>{0x02, 0x01};
       },
       ord("counterparty setup tx is write-once")},
      {"a finished record takes the word that its completion was accepted",
       P::Completed,
       none,
       [](SwapRecord& r) { r.completion_accepted = true; },
       {}},
      {"a finished record takes the counterparty's completion",
       P::Completed,
       none,
       [](SwapRecord& r) { r.their_completion = std::vector<uint8_t>(64, 0xB0); },
       {}},
      {"an accepted completion stays accepted", P::Completed,
       [](SwapRecord& r) { r.completion_accepted = true; },
       [](SwapRecord& r) {
         // Old has completion_accepted set and next does not. Even with an exit added, the put is
         // refused as an illegal transition.
         r.settled_exit = SettledExit{*r.their_escrow, {}, 900, BlockHash{}};
       },
       ord("illegal swap phase transition")},
      {"an accepted completion stays accepted on the way back", P::Completed,
       [](SwapRecord& r) { r.completion_accepted = true; },
       [](SwapRecord& r) { r.phase = P::AbortRefund; },
       ord("an accepted completion stays accepted")},
      {"a rebuilt record stays rebuilt", P::AbortRefund, [](SwapRecord& r) { r.rebuilt = true; },
       none, ord("a rebuilt record stays rebuilt")},
      {"a rebuilt record moves on rebuilt",
       P::Funding,
       [](SwapRecord& r) { r.rebuilt = true; },
       [](SwapRecord& r) {
         // next must carry the rebuilt flag itself. The previous case shows that omitting it is
         // refused. Funding to AbortRefund is an allowed move.
         r.rebuilt = true;
         r.phase = P::AbortRefund;
       },
       {}},
      {"the counterparty's completion is write-once", P::AbortRefund,
       [](SwapRecord& r) { r.their_completion = std::vector<uint8_t>(64, 0xB0); },
       [](SwapRecord& r) { r.their_completion = std::vector<uint8_t>(64, 0xB1); },
       ord("counterparty completion is write-once")},
      {"a finished record re-put unchanged", P::Completed, none, none,
       ord("illegal swap phase transition")},
      {"a Refunded record goes back to AbortRefund",
       P::Refunded,
       none,
       [](SwapRecord& r) { r.phase = P::AbortRefund; },
       {}},
      {"phase rule comes first", P::Completed, none,
       [](SwapRecord& r) {
         // Both the phase and the params change. The phase error is the one reported, so the phase
         // check runs before the params check.
         r.phase = P::Funding;
         r.params.margin = 71;
       },
       ord("illegal swap phase transition")},
  };
  OpenStore s;
  uint8_t tag = 1;
  for (const auto& c : cases) {
    auto old = full_record(tag++, s.dir.path(), c.old_phase);
    c.old_edit(old);
    plant_record(s.dir.path(), s.key, old);
    // Rebuilding from the first byte of old's id is what gives next the same session id that the
    // get below reads back.
    auto next = full_record(old.swap_session_id[0], s.dir.path(), c.old_phase);
    c.edit(next);
    // The file bytes are captured first so that a refusal can be shown to have written nothing.
    const auto before = file_bytes(s->record_path(old.swap_session_id));
    auto st = s->put(next);
    if (c.error) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error(), *c.error) << c.name;
      EXPECT_EQ(file_bytes(s->record_path(old.swap_session_id)), before) << c.name;
    } else {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error();
      EXPECT_EQ(**s->get(old.swap_session_id), next) << c.name;
    }
  }
}

// Released needs a possession record that authenticates under this swap. A missing file and a file
// sealed for another session are both refused. The correct file is accepted. Removing it makes
// even a Released-to-Released re-put fail again, so the check runs on every such put.
TEST(SwapStoreRules, ReleasedNeedsAnAuthenticatingPossessionRecord) {
  OpenStore s;
  auto r = full_record(7, s.dir.path(), P::Signing);
  plant_record(s.dir.path(), s.key, r);
  auto next = r;
  next.phase = P::Released;
  const Error refused =
      Error::ordering("Released requires an existing, authenticating possession record");
  EXPECT_EQ(s->put(next).error(), refused);             // no file at all
  write_possession(*r.possession_path, s.key, sid(8));  // sealed under another swap's key
  // The possession check can be called directly, without a put.
  EXPECT_FALSE(s->possession_record_authenticates(next));
  EXPECT_EQ(s->put(next).error(), refused);
  write_possession(*r.possession_path, s.key, r.swap_session_id);
  EXPECT_TRUE(s->possession_record_authenticates(next));
  ASSERT_TRUE(s->put(next).has_value());
  // A Released re-put is checked again.
  fs::remove(*r.possession_path);
  EXPECT_EQ(s->put(next).error(), refused);
}

// When the stored possession path does not exist, the data directory's `<hex32 id>.possession` is
// used instead. When the stored path exists, only that file counts. With no stored path at all the
// check fails, even though the data-directory file written earlier is still there.
TEST(SwapStoreRules, MovedPossessionRecordIsFoundInTheDataDirectory) {
  OpenStore s;
  auto r = full_record(9, s.dir.path(), P::Signing);
  // This path lies in a directory that does not exist, so the data-directory fallback applies.
  r.possession_path = "/nonexistent-wallet-home/old/" + hex32(r.swap_session_id) + ".possession";
  EXPECT_FALSE(s->possession_record_authenticates(r));
  write_possession(s.dir / (hex32(r.swap_session_id) + ".possession"), s.key, r.swap_session_id);
  EXPECT_TRUE(s->possession_record_authenticates(r));
  // A stored path that exists is the one that counts.
  auto elsewhere = s.dir / "elsewhere.possession";
  write_possession(elsewhere, s.key, sid(1));
  r.possession_path = elsewhere.string();
  // elsewhere.possession exists but is sealed for sid(1), so the check fails without falling back.
  EXPECT_FALSE(s->possession_record_authenticates(r));
  r.possession_path.reset();
  EXPECT_FALSE(s->possession_record_authenticates(r));
}

// A directory occupying the `.swap.tmp` name makes the temporary write fail with an abort error.
// The stored bytes and the phase stay as they were. Once the directory is removed, the same put
// succeeds, which shows the refusal came from the clash and not from the record.
TEST(SwapStoreRules, FailedWriteLeavesTheRecordAsItWas) {
  OpenStore s;
  auto r = full_record(3, s.dir.path(), P::Funding);
  ASSERT_TRUE(s->put(r).has_value());
  const auto path = s->record_path(r.swap_session_id);
  const auto before = file_bytes(path);
  fs::create_directory(s.dir / (hex32(r.swap_session_id) + ".swap.tmp"));
  auto next = r;
  next.phase = P::AbortRefund;
  EXPECT_EQ(s->put(next).error(), Error::abort("swap record tmp create failed"));
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ((*s->get(r.swap_session_id))->phase, P::Funding);
  fs::remove(s.dir / (hex32(r.swap_session_id) + ".swap.tmp"));
  ASSERT_TRUE(s->put(next).has_value());
}

}  // namespace
}  // namespace quorvane::wallet::store::test
