// The relay set as discovery sees it: one indexed set of relays to publish to and scan
// (`RelayNet`), over a connected relay pool in the program (`PoolNet`) and in memory in tests
// (`MockRelayNet`, mock_relay_net.h); the scan filter; publishing one event to every relay in a
// random order with random pauses, and the per-relay report of it; and whether the configured
// relay list is the curated one every wallet ships with.
//
// Everything here runs on the caller's thread and never fails: a relay that does not answer is
// a verdict, not an error.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_message.h"
#include "net/nostr/relay_pool.h"

namespace quorvane::net::discovery::relays {

using nostr::event::Event;
using nostr::relay::RelayAck;

// The curated relay list: the two ws:// onion relays every wallet's configuration template
// offers. Publishing to the same list as everyone else is what keeps a wallet indistinct.
inline constexpr std::array<std::string_view, 2> kCuratedRelays = {
    "ws://lwbw26ma4iuivv54c65e3jdji6xconuyqrcq5wr3dxvfx7ilswmzsbyd.onion",
    "ws://y7vd5ffkh7kydwbwe47khdckvknskqwv3ag77pnot2pcjjdlzcx2ebid.onion",
};

// What a scan asks relays for: kind-4444 events tagged to `recipient`, from `since` on (up to
// `until`, when given).
struct ScanFilter {
  std::array<uint8_t, 32> recipient{};  // x-only key
  uint64_t since = 0;                   // Unix seconds
  uint32_t limit = 0;
  std::optional<uint64_t> until{};  // Unix seconds; events dated later are dropped unread
  // Events whose id has fewer leading zero bits are dropped unread, before anything else of them
  // is looked at; they count against no cap.
  uint32_t min_pow_bits = 0;
  // What a pass proved read of a relay's window stands for the later passes of the same net once
  // it is this far behind the pass's request (nostr::relay::PagedFilter::settle_after): they ask
  // only what is newer, and what they asked before as it stood. The most: every pass asks the
  // whole window.
  uint64_t settle_after = UINT64_MAX;
  // An event that proves itself with a text longer than this is counted (PassReport::oversized)
  // but not returned.
  size_t keep_bytes = SIZE_MAX;

  // {"kinds":[4444],"#p":["<64 hex>"],"since":S,"limit":L} with no spaces; with `until`,
  // {"kinds":[4444],"#p":["<64 hex>"],"since":S,"until":U,"limit":L}.
  std::string to_json() const;
};

// A relay that did not answer a scan pass, and why (the failure's display text, or the relay's
// own reason for closing the subscription).
struct RelayTrouble {
  std::string url;
  std::string detail;
  bool operator==(const RelayTrouble&) const = default;
};

// How many of something one relay sent in a scan pass.
struct RelayCount {
  std::string url;
  uint64_t count = 0;
  bool operator==(const RelayCount&) const = default;
};

// What one scan pass reached.
struct PassReport {
  size_t relays = 0;    // relays the pass asked
  size_t answered = 0;  // relays that ended the subscription
  std::vector<RelayTrouble> troubles{};  // relays that did not answer, in relay order
  // Relays whose reading ended before they had sent all they hold (a bound: the events a pass
  // takes from one relay or from all of them, the pages it asks, one second that stays out of
  // reach, the pass's time; or the relay closed the subscription, or failed, part way), so that
  // what they hold past what they sent went unread: they did not answer in full. The detail says
  // what they sent and what cut them short.
  std::vector<RelayTrouble> cut_short{};
  // Relays that were down (dropped by the relay, or failed) and answered this pass on a new
  // connection; the detail is why they had been down.
  std::vector<RelayTrouble> reopened{};
  // Relays not cut short that sent events which do not prove themselves (an id that is not the
  // hash of the content, or a signature that does not verify); the detail says how many of each.
  // Such copies are dropped before anything else sees them and hide no genuine copy.
  std::vector<RelayTrouble> forged{};
  uint64_t bad_ids = 0;  // those copies, all relays together (relays cut short too)
  uint64_t bad_signatures = 0;
  // Events dropped unread, all relays together: without the filter's proof of work, and dated
  // past its `until`. They count against no cap.
  uint64_t unpaid = 0;
  uint64_t too_new = 0;
  // Events that proved themselves with a text longer than the filter's keep_bytes, all relays
  // together: counted, not returned.
  uint64_t oversized = 0;
  // Per relay that sent any, in relay order (relays cut short too): texts that are no relay
  // message this build reads. Dropped unread, each counted towards what its page brought.
  std::vector<RelayCount> unreadable{};
};

// The relays of one discovery run, indexed 0 .. relay_count() - 1.
class RelayNet {
 public:
  virtual ~RelayNet() = default;
  // Relays that can be published to.
  virtual size_t relay_count() const = 0;
  // The relay's answer to `ev`, or the error when none came within `timeout`.
  virtual Result<RelayAck> publish_to(size_t index, const Event& ev,
                                      std::chrono::milliseconds timeout) = 0;
  // The relay's URL text; never fails ("<unknown relay>").
  virtual std::string relay_url(size_t index) const = 0;
  // Events matching `filter` that the relays return within `wait`; possibly none.
  virtual std::vector<Event> scan(const ScanFilter& filter, std::chrono::milliseconds wait) = 0;
  // Relays currently marked live.
  virtual size_t healthy() const = 0;
  // What the last scan reached; a net that cannot tell says that every relay answered.
  virtual PassReport last_pass() const {
    return {.relays = relay_count(), .answered = relay_count()};
  }
};

// The program's relay net: a connected pool, owned (dropping it closes the connections).
class PoolNet final : public RelayNet {
 public:
  explicit PoolNet(nostr::relay::RelayPool pool) : pool_(std::move(pool)) {}

  size_t relay_count() const override { return pool_.relay_count(); }
  Result<RelayAck> publish_to(size_t index, const Event& ev,
                              std::chrono::milliseconds timeout) override {
    return pool_.publish_to(index, ev, timeout);
  }
  std::string relay_url(size_t index) const override { return pool_.relay_url(index); }
  // First reopens the relays that are down and due (RelayPool::reopen_due), then subscribes
  // every connection as "qv-<n>" (n counts this net's scans from 1, so ids are never reused on a
  // connection; a connection that cannot subscribe is skipped), collects (all relays together,
  // each subscription closed at the end; only events that prove themselves come back; a window
  // counts as read only when what the relay sent proves it, and is otherwise asked again in parts,
  // page by page — RelayPool::PagedFilter — and events without the filter's proof of work or
  // dated past its `until` are dropped unread) and keeps what each relay did for last_pass().
  // Scans of one recipient, kind and proof of work are one question: with the filter's
  // settle_after, a later scan asks each relay only what its answers have not proved read.
  // Events longer than the filter's keep_bytes are counted, not returned.
  std::vector<Event> scan(const ScanFilter& filter, std::chrono::milliseconds wait) override;
  size_t healthy() const override;
  PassReport last_pass() const override { return last_pass_; }

  const nostr::relay::RelayPool& pool() const { return pool_; }
  uint64_t scans() const { return scans_; }

 private:
  nostr::relay::RelayPool pool_;
  uint64_t scans_ = 0;
  PassReport last_pass_;
};

// One relay's answer to one publication.
struct RelayVerdict {
  enum class Kind : uint8_t { Accepted, Refused, NoAnswer };
  Kind kind = Kind::Accepted;
  // Refused: the relay's reason (possibly empty). NoAnswer: what went wrong.
  std::string detail;

  static RelayVerdict accepted() { return {Kind::Accepted, {}}; }
  static RelayVerdict refused(std::string reason) { return {Kind::Refused, std::move(reason)}; }
  static RelayVerdict no_answer(std::string text) { return {Kind::NoAnswer, std::move(text)}; }

  // "accepted", "REFUSED: <reason>" ("REFUSED (the relay gave no reason)"), "NO ANSWER: <text>".
  std::string describe() const;
  bool operator==(const RelayVerdict&) const = default;
};

struct RelayOutcome {
  std::string url;
  RelayVerdict verdict;
  bool operator==(const RelayOutcome&) const = default;
};

// The outcome of one publish_everywhere call.
struct PublishReport {
  std::vector<RelayOutcome> outcomes;  // in the order the relays were tried
  size_t accepted_total = 0;  // distinct relays in the caller's accepted set after this call
  size_t relays = 0;          // relay count at the time of the call
  uint16_t quorum_q = 0;      // the signed publish quorum the caller passed

  // Outcomes of this call that are Accepted (for the log line; the quorum uses accepted_total).
  size_t accepted_here() const;
  // accepted_total >= quorum_q.
  bool quorum_met() const { return accepted_total >= quorum_q; }
  // "  <url> — <verdict>", one per outcome, in order.
  std::vector<std::string> per_relay_lines() const;
};

struct PublishTiming {
  std::chrono::milliseconds answer_timeout{30'000};  // per relay
  std::chrono::milliseconds max_pause{2'000};        // before each relay
};

// Offers `ev` to every relay, one at a time, in an order shuffled with the OS random source and
// with a random pause (0 ..= max_pause whole milliseconds) before each. Every acceptance adds the
// relay's index to `accepted`, which the caller keeps per event so that re-publishing the same
// event accumulates acceptances. Never fails.
PublishReport publish_everywhere(RelayNet& net, const Event& ev, uint16_t quorum_q,
                                 const PublishTiming& timing, std::set<size_t>& accepted);

// A random pause uniform over 0 ..= max_pause whole milliseconds; zero (and no random draw) when
// max_pause is zero.
std::chrono::milliseconds jitter_delay(std::chrono::milliseconds max_pause);

// True ("custom") unless the configured endpoints, normalised (white space trimmed, trailing "/"
// removed, ASCII lower-cased), are exactly the curated set; order and repetition do not matter.
bool classify_relay_list(std::span<const std::string> configured);
bool classify_relay_list(std::span<const nostr::relay::RelayUrl> configured);

}  // namespace quorvane::net::discovery::relays
