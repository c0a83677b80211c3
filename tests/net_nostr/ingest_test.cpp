// Discovery refusals, the per-pass cap, the replay cache and the tally.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "net/discovery/ingest.h"
#include "net/discovery/refusal.h"

namespace {

using quorvane::net::discovery::Refusal;
namespace discovery = quorvane::net::discovery;
namespace ingest = quorvane::net::discovery::ingest;
using ingest::Ingest;
using ingest::Key32;
using ingest::ReplayCache;
using ingest::ReplayMap;

// Each test key is 32 copies of one byte, so different fill bytes give different keys and the same
// byte always rebuilds an equal key.
Key32 key(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// For each refusal byte from 0 to 23, the byte, name, message, error and streamed text must all
// agree with its row. Bytes past the end map to no refusal.
TEST(Refusal, NamesMessagesAndBytes) {
  struct Row {
    uint8_t byte;
    std::string name;
    std::string message;
  };
  // The texts users and scripts see; a changed word here is a changed interface.
  const std::vector<Row> rows = {
      {0, "WrapOversized", "discovery: wrap event exceeds the 16 KiB cap"},
      {1, "WrapMalformed",
       "discovery: wrap event is not a well-formed kind-4444 wrap (shape, tags, or fields)"},
      {2, "WrapBadTimestamp", "discovery: wrap created_at is further than 600 s in the future"},
      {3, "WrapBadId", "discovery: wrap event id does not match its serialization"},
      {4, "WrapBadSignature", "discovery: wrap signature does not verify"},
      {5, "WrapWrongRecipient", "discovery: wrap is not addressed to this key"},
      {6, "WrapUndecryptable", "discovery: wrap content does not decrypt as NIP-44 v2"},
      {7, "PayloadInvalid",
       "discovery: inner payload failed total parse (length, version, kind, charset, signature, "
       "or outer/inner consistency)"},
      {8, "WrongNetwork", "discovery: offer is for a different network than this wallet"},
      {9, "ParamsDigestMismatch",
       "discovery: offer's signed params differ from this wallet's manifest — refused before any "
       "contact"},
      {10, "Expired", "discovery: offer/take/reply has expired"},
      {11, "ExpiryTooFar", "discovery: expiry exceeds the maximum lifetime"},
      {12, "InsufficientPow",
       "discovery: wrap does not carry the required proof-of-work (20 bits, committed and "
       "achieved)"},
      {13, "WrongTier", "discovery: offer names an unknown tier"},
      {14, "RefMismatch",
       "discovery: take/reply does not reference this offer/take (unknown ref or wrong signer)"},
      {15, "NotAnOnion",
       "discovery: the reply's ticket does not name a v3 onion — discovered peers are never "
       "dialed on clearnet"},
      {16, "RateLimited",
       "discovery: this scan pass reached the ingest cap — the excess events were dropped "
       "unprocessed"},
      {17, "WrapReplayed", "discovery: this wrap event was already processed (replay cache)"},
      {18, "DuplicateReference",
       "discovery: this payload was already processed under another wrap (duplicate collapse)"},
      {19, "OfferCooling",
       "discovery: this offer is in its take-and-vanish cooldown — it will open another "
       "rendezvous window once the cooldown elapses"},
      {20, "TorRequired",
       "discovery requires a bootstrapped Tor — refusing to start (there is no clearnet "
       "fallback for discovered peers)"},
      {21, "TestnetOnly",
       "discovery operates only against testnet signed params — refusing to start"},
      {22, "RelaysTooFew",
       "discovery: fewer relays are configured than the signed quorum_q — configure at least q "
       "relay endpoints (the publish quorum could never be met)"},
      {23, "TakeExpired", "discovery: this take has already expired"},
  };
  // The table must cover every refusal, so a refusal added to the enum without a row here fails
  // the test before any row is checked.
  ASSERT_EQ(rows.size(), discovery::kRefusalCount);
  for (const auto& row : rows) {
    const auto r = discovery::refusal_from_byte(row.byte);
    ASSERT_TRUE(r);
    // Casting back must give the row's byte, which pins each refusal's numeric value to this
    // table.
    EXPECT_EQ(static_cast<uint8_t>(*r), row.byte);
    EXPECT_EQ(discovery::name(*r), row.name);
    EXPECT_EQ(discovery::message(*r), row.message);
    // to_error carries the same message as a validation error, so comparing errors compares these
    // texts.
    EXPECT_EQ(discovery::to_error(*r), quorvane::Error::validation(row.message));
    std::ostringstream os;
    os << *r;
    EXPECT_EQ(os.str(), row.message);
  }
  // 24 is one past the last refusal, the smallest byte that must map to nothing.
  EXPECT_FALSE(discovery::refusal_from_byte(24));
  EXPECT_FALSE(discovery::refusal_from_byte(255));
}

TEST(Ingest, PerPassCapAtItsBoundary) {
  Ingest in;
  EXPECT_EQ(in.per_pass_cap(), 2000u);
  EXPECT_EQ(in.replay_cap(), 4096u);
  // Exactly at the default cap of 2000: everything is admitted and nothing is dropped, tallied or
  // recorded as the last refusal.
  EXPECT_EQ(in.admit(2000), 2000u);
  EXPECT_EQ(in.dropped(), 0u);
  EXPECT_TRUE(in.tally().empty());
  EXPECT_FALSE(in.last_refusal());
  // One event over the cap: admit still returns 2000, and the single excess event counts as one
  // drop and one RateLimited refusal.
  EXPECT_EQ(in.admit(2001), 2000u);
  EXPECT_EQ(in.dropped(), 1u);
  ASSERT_EQ(in.tally().size(), 1u);
  EXPECT_EQ(in.tally()[0], std::make_pair(Refusal::RateLimited, uint64_t{1}));
  EXPECT_EQ(in.last_refusal(), Refusal::RateLimited);
  // Each admit call counts as a scan pass whatever its size, including zero, which is why scans()
  // reaches 5.
  EXPECT_EQ(in.admit(0), 0u);
  // The excess here is UINT64_MAX - 2000; added to the earlier 1, that gives UINT64_MAX - 1999.
  // The next pass would overflow, so the counter stops at UINT64_MAX.
  EXPECT_EQ(in.admit(UINT64_MAX), 2000u);
  EXPECT_EQ(in.refused(Refusal::RateLimited), UINT64_MAX - 1999);
  EXPECT_EQ(in.admit(UINT64_MAX), 2000u);
  EXPECT_EQ(in.scans(), 5u);
  // The excess saturates; it never wraps to a small number.
  EXPECT_EQ(in.refused(Refusal::RateLimited), UINT64_MAX);
  EXPECT_EQ(in.dropped(), UINT64_MAX);
  EXPECT_EQ(in.processed(), 0u);  // dropped events were never screened

  // with_caps sets the per-pass cap and then the replay cap: 5 events under a cap of 3 admit 3 and
  // refuse 2.
  Ingest small = Ingest::with_caps(3, 10);
  EXPECT_EQ(small.admit(5), 3u);
  EXPECT_EQ(small.refused(Refusal::RateLimited), 2u);
  // A per-pass cap of 0 admits nothing.
  Ingest zero = Ingest::with_caps(0, 0);
  EXPECT_EQ(zero.admit(1), 0u);
}

TEST(Ingest, RefusalsAreCountedAndSummarized) {
  Ingest in = Ingest::frozen();
  EXPECT_EQ(in.refused(Refusal::WrongTier), 0u);
  EXPECT_EQ(in.refusal_summary(), "");
  // refuse returns the refusal it was given, as well as counting it.
  EXPECT_EQ(in.refuse(Refusal::Expired), Refusal::Expired);
  in.refuse(Refusal::Expired);
  in.refuse(Refusal::WrapReplayed);
  ASSERT_EQ(in.tally().size(), 2u);
  EXPECT_EQ(in.tally()[0], std::make_pair(Refusal::Expired, uint64_t{2}));
  EXPECT_EQ(in.tally()[1], std::make_pair(Refusal::WrapReplayed, uint64_t{1}));
  // WrapReplayed refusals also count as replays and DuplicateReference refusals as duplicates.
  // Each refusal counts as processed, giving 3 so far.
  EXPECT_EQ(in.replays(), 1u);
  EXPECT_EQ(in.duplicates(), 0u);
  EXPECT_EQ(in.processed(), 3u);
  EXPECT_EQ(in.last_refusal(), Refusal::WrapReplayed);
  in.refuse(Refusal::DuplicateReference);
  EXPECT_EQ(in.duplicates(), 1u);
  // 2003 events against the cap of 2000 add 3 RateLimited refusals to the summary but nothing to
  // processed.
  in.admit(2003);
  // Sorted by name, not by first sight or count.
  EXPECT_EQ(in.refusal_summary(), "DuplicateReference=1 Expired=2 RateLimited=3 WrapReplayed=1");
  // An accept counts as processed too: 4 refusals plus 1 accept gives 5.
  in.accept(key(1), key(2), 100, 50);
  EXPECT_EQ(in.accepted(), 1u);
  EXPECT_EQ(in.processed(), 5u);
}

TEST(Ingest, ReplayWithinAndAfterTheCacheWindow) {
  Ingest in;
  const uint64_t expiry = 1'700'000'000;
  // An accepted wrap and its reference are both kept until the expiry plus 3600 s. They read as
  // seen while the time is below that point, as the checks below show.
  in.accept(key(0xA1), key(0xB1), expiry, expiry - 600);
  // Kept until one hour after the payload's expiry.
  EXPECT_TRUE(in.seen_wrap(key(0xA1), expiry - 600));
  EXPECT_TRUE(in.seen_wrap(key(0xA1), expiry + 3599));
  EXPECT_FALSE(in.seen_wrap(key(0xA1), expiry + 3600));
  EXPECT_TRUE(in.seen_reference(key(0xB1), expiry + 3599));
  EXPECT_FALSE(in.seen_reference(key(0xB1), expiry + 3600));
  EXPECT_FALSE(in.seen_wrap(key(0xB1), expiry));  // the two maps are separate
  EXPECT_FALSE(in.seen_reference(key(0xA1), expiry));

  // A sweep drops only what is due.
  in.accept(key(0xA2), key(0xB2), expiry + 10, expiry);
  // At expiry + 3600 the first pair is due and goes; the second pair is kept until expiry + 3610,
  // so it stays.
  in.sweep(expiry + 3600);
  EXPECT_EQ(in.replay().wraps().size(), 1u);
  EXPECT_EQ(in.replay().references().size(), 1u);
  EXPECT_TRUE(in.seen_wrap(key(0xA2), expiry + 3600));

  // A far expiry saturates instead of wrapping into the past.
  in.accept(key(0xA3), key(0xB3), UINT64_MAX - 5, 0);
  // UINT64_MAX - 5 + 3600 would wrap around; the keep-until time is clamped, so the wrap still
  // reads as seen near the top of the range.
  EXPECT_TRUE(in.seen_wrap(key(0xA3), UINT64_MAX - 1));

  // Capacity 0 remembers nothing: every wrap passes the replay test.
  Ingest none = Ingest::with_caps(2000, 0);
  // With a replay cap of 0, accept stores no entry in either map.
  none.accept(key(1), key(2), expiry, 0);
  EXPECT_FALSE(none.seen_wrap(key(1), 0));
  EXPECT_TRUE(none.replay().wraps().empty());
}

TEST(ReplayCachePut, EvictsExpiredFirstThenTheSoonestDue) {
  {
    ReplayMap m;
    ingest::put(m, key(1), 100, 2, 0);
    ingest::put(m, key(2), 200, 2, 0);
    // put takes the map, key, keep-until, capacity and current time. With the map full at 2 and
    // the time at 150, key 1 (kept until 100) has expired and makes room.
    ingest::put(m, key(3), 300, 2, 150);  // K1 has expired at 150
    EXPECT_EQ(m.size(), 2u);
    EXPECT_FALSE(m.contains(key(1)));
    EXPECT_TRUE(m.contains(key(2)) && m.contains(key(3)));
  }
  {
    ReplayMap m;
    ingest::put(m, key(2), 200, 2, 0);
    ingest::put(m, key(1), 100, 2, 0);
    // At time 50 nothing has expired, so key 1 (100), the smallest keep-until, is evicted even
    // though it was inserted last.
    ingest::put(m, key(3), 300, 2, 50);  // nothing expired: the smallest keep-until goes
    EXPECT_FALSE(m.contains(key(1)));
    EXPECT_TRUE(m.contains(key(2)) && m.contains(key(3)));
  }
  {
    ReplayMap m;
    ingest::put(m, key(1), 100, 2, 0);
    ingest::put(m, key(2), 200, 2, 0);
    // Overwriting a present key takes no new slot, so even with both entries expired at time 1000
    // nothing is evicted.
    ingest::put(m, key(1), 500, 2, 1000);  // present key: replaced, nothing evicted
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at(key(1)), 500u);
    EXPECT_EQ(m.at(key(2)), 200u);
  }
  {
    ReplayMap m;
    ingest::put(m, key(1), 100, 0, 0);
    EXPECT_TRUE(m.empty());
  }
  {
    // At capacity several expired entries all go in one sweep.
    ReplayMap m;
    for (uint8_t i = 0; i < 4; ++i) ingest::put(m, key(i), 10 + i, 4, 0);
    // Keys 0..3 are kept until 10..13 and fill capacity 4; inserting at time 12 removes every
    // expired entry in one pass, not just one.
    ingest::put(m, key(9), 1000, 4, 12);
    EXPECT_EQ(m.size(), 2u);  // keys 0..2 expired (keep-until <= 12); 3 and 9 remain
    EXPECT_TRUE(m.contains(key(3)) && m.contains(key(9)));
  }
}

TEST(ReplayCache, AFloodOfDistinctEventsStaysBounded) {
  ReplayCache cache(4096);
  Key32 w{}, r{};
  // 6000 distinct wraps go into a cache that holds 4096, and after every insert both maps stay
  // within that capacity.
  for (uint32_t i = 0; i < 6000; ++i) {
    // The low two bytes of i make all 6000 wrap keys distinct (6000 < 65536). Each reference is
    // its wrap key with the last byte set to 0xEE.
    w[0] = static_cast<uint8_t>(i);
    w[1] = static_cast<uint8_t>(i >> 8);
    r = w;
    r[31] = 0xEE;
    // Keep-until rises with i, so the earliest inserts are always the soonest due and are the ones
    // evicted.
    cache.remember(w, r, 1000 + i, 0);
    ASSERT_LE(cache.wraps().size(), 4096u);
    ASSERT_LE(cache.references().size(), 4096u);
  }
  // The newest survive, the soonest-due were evicted.
  EXPECT_TRUE(cache.seen_wrap(w, 0));
  // An empty-initialized key equals the wrap made at i = 0, the soonest due, which must have been
  // evicted.
  Key32 first{};
  EXPECT_FALSE(cache.seen_wrap(first, 0));
}

TEST(ReplayCache, KeyedHashSpreadsKeys) {
  ingest::KeyedHash h;
  std::set<size_t> seen;
  // 200 distinct keys must give 200 distinct hashes from this one hasher, and the same key must
  // hash the same each time.
  for (uint8_t i = 0; i < 200; ++i) seen.insert(h(key(i)));
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(h(key(7)), h(key(7)));
}

}  // namespace
