// The relay connections of one discovery session: one websocket per configured relay (each on
// its own Tor circuit), a health record per configured relay (a relay never reached still shows
// with its error), publishing one event to one relay or to all, one subscription sent to all,
// and collecting what the relays stream back — de-duplicated by event id across relays and
// across collects, bounded per relay and in total.
//
// One relay cannot spend the others' time: the relays are opened together, and a collect reads
// all of them in one poll until each has ended the subscription (EOSE, or CLOSED, which is
// recorded like any failure) or the shared deadline passes; the subscription is closed (CLOSE)
// on every relay when the collect ends. A relay whose connection the relay closed, or that
// failed, is reopened (on a new circuit) before the next pass or publish: at once when that
// connection had served (relays drop quiet clients routinely), after a growing pause when the
// relay dropped it right after it opened, before any answer, or when it never opened.
//
// An event counts as seen only once it has proved itself: its id is the hash of its content and
// its signature verifies over that id. A copy that fails (a relay can serve any id with anything
// under it) is counted against the relay that sent it and dropped; it never stands in for the
// genuine event, which any relay may still deliver in this pass or a later one.
//
// Single-threaded: a pool is owned by its session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_connection.h"

namespace quorvane::net::nostr::relay {

// Events taken from one relay per page: a collect over a plain subscription reads one page, a
// paged one several (every message counted: events, forged copies, duplicates and texts this build
// cannot read). It is also the most a scan asks a relay for at once, so a relay that sends this
// many may hold more.
inline constexpr size_t kMaxEventsPerRelay = 500;
// A paged collect takes at most this many pages' worth of counted messages from one relay...
inline constexpr size_t kMaxPagesPerRelay = 8;
// ...and asks one relay for at most this many pages, whatever they hold (junk dropped unread
// counts against nothing but this and the time).
inline constexpr size_t kMaxPageRequestsPerRelay = 64;
// A page that came back full with events all dated one second leaves the rest of that second out
// of reach of any narrower window: that second alone is asked for again with this limit.
inline constexpr size_t kOneSecondLimit = 5000;
// No relay is taken to cut its answer for one second below this many events of those that proved
// themselves with the work asked for: a page of one second that brings fewer, short of what it
// asked, and nothing else, holds all that second holds (hiding an event behind it costs that
// work for each event of the page). Any other short page, one with anything free to send among
// what it brought, proves its window read only where the relay's own answers show it below its
// limit.
inline constexpr size_t kAnswersAtLeast = 100;
// Events returned by one collect.
inline constexpr size_t kMaxEventsPerCollect = 2000;
// Ids one seen-id generation holds before it is rotated.
inline constexpr size_t kSeenIdGeneration = 8192;

// Why a relay's reading ended before it had sent all it holds for the subscription. Such a relay
// did not answer in full: what it holds past what it sent went unread.
enum class CutShort : uint8_t {
  None,
  // It sent as many messages as a pass takes from one relay, or a full page with no narrower
  // page left to ask (or no page request left).
  Capped,
  // A full page all dated one second, and it would not send the rest of that second in one
  // larger page.
  OneSecond,
  // The collect had all the events it returns (kMaxEventsPerCollect) before this relay had ended.
  CollectFull,
  // The collect's time ran out while it was still sending.
  OutOfTime,
  // A page of one second came back with as many events as the relay has sent in any one answer:
  // it may be the relay's own limit, so what it holds at that second past them is out of reach.
  OwnLimit,
  // It answered a window with fewer events than it had already shown there (as a relay that
  // falls back to a smaller limit for a limit it does not take answers): that answer proves
  // nothing, and what it holds there is out of reach.
  Contradicted,
  // It answered a window with events outside it, or that the filter does not ask for (their
  // kind or recipient), as a relay that does not take one of the window's bounds answers: that
  // answer proves nothing, and what it holds there is out of reach.
  Padded,
  // It closed the subscription (CLOSED) after it had sent part of what the pass asks.
  Closed,
  // Its connection failed after it had sent part of what the pass asks.
  Lost,
};

struct RelayHealth {
  std::string url;                        // as configured ("ws://host:port" for from_connections)
  std::optional<std::string> last_error;  // display text of the last failure, or a note
  uint32_t failures = 0;                  // consecutive: an OK or an EOSE starts it again at 0
  bool live = false;  // connected, and nothing failed since it was (re)opened or last accepted

  bool operator==(const RelayHealth&) const = default;
};

// A subscription that a collect may page through. A window of dates counts as read only when
// the relay's own answers prove it, whatever order it answers in (oldest first, newest first, as
// it stored them) and whatever its own limit on an answer: every message of a page counts toward
// its limit, even one dropped unread. A page with as many messages as its limit may hide more
// anywhere in its window: the whole window is asked again in parts (cut at the dates the page
// showed), page after page, up to the bounds above and within the collect's time.
//
// A page shorter than asked may still have stopped at the relay's own limit, whatever that is: it
// proves its window read only when it brings nothing of it, or fewer events of it than the relay
// has shown it sends in one answer to that limit, where whatever the relay sent of its window
// counts, read or not, genuine or not (a copy that fails its proof, an event without the work
// asked for); otherwise its window is narrowed too once everything else is read, so that the
// dates it showed are asked apart. What a relay has shown it sends in one answer, kept for the
// pool's life per limit, counts only events of the window asked that the wallet checked: asked
// for by the filter and dated before the request went out (or sent by the relay before it went
// out), never copies that fail their proof, live events the relay mixes into its answer, nor
// anything else not asked for.
// An answer that brings fewer events of a window than the relay has already shown there proves
// nothing: the relay is cut short (CutShort::Contradicted). So does an answer padded with events
// not asked for — dated outside its window, or of a kind or recipient the filter does not ask for
// (CutShort::Padded): nothing it brings or leaves out shows what the relay holds there.
//
// A text this build cannot read counts towards what its page brought, whatever date it seems to
// carry: only the date of an event read whole places it within or outside a window. The event's
// own created_at member, when the text shows one plainly, decides no more than where a window is
// cut.
//
// A single second cannot be narrowed by date. A page of one second holding fewer than
// kAnswersAtLeast, all of them events that proved themselves with the work asked for, is read
// through; one with as many as the relay has shown it sends in one answer and anything free to
// send among them may stop at the relay's own limit, whatever that is, and stays out of reach
// (CutShort::OwnLimit); a full page of one second is asked for alone with kOneSecondLimit. One
// that still comes back full, or with as many as the relay has shown it sends in one answer,
// stays out of reach, and the relay is cut short (CutShort::OneSecond, CutShort::OwnLimit). A relay
// that refuses a page's limit (CLOSED, saying so) is asked again with half of it, never less than a
// limit it has taken, and never with more from then on.
struct PagedFilter {
  // The filter text for events created within [since, until], at most `limit` of them: since and
  // until are the window's own (the first page asks for [since, until] of this struct).
  std::function<std::string(uint64_t since, uint64_t until, size_t limit)> text;
  uint64_t since = 0;
  // The latest created_at taken: an event dated later is dropped unread.
  uint64_t until = UINT64_MAX;
  // The filter's limit: a page with this many events (at most kMaxEventsPerRelay) is full.
  size_t limit = kMaxEventsPerRelay;
  // An event whose id has fewer leading zero bits is dropped unread. Only the id the event claims
  // is looked at: it cannot admit anything, as an event that is kept proves itself (its id
  // recomputed, its signature verified) before it counts as seen.
  uint32_t min_pow_bits = 0;
  // Whether the filter asks for an event, its date aside (its kind and tags); none: every event
  // does. Only what it asks for counts toward what a relay has shown it sends in one answer.
  std::function<bool(const event::Event&)> asks{};
  // What the filter asks, its window aside. The passes of one pool with the same key ask each
  // relay the same question, so what a relay's answers proved read in one pass is not read again
  // in the next: a later pass asks each relay only the dates it has not settled (below), and the
  // windows of those it asked before, as they stood then (several at once in one page when what
  // they brought together stays well below what the relay has shown it sends in one answer). Its
  // own rules prove each page as ever. Empty: every pass asks its whole window.
  std::string key{};
  // An event a relay stores later than a pass's request may be dated back up to this long before
  // it (as honest events are: their dates are jittered back, and they take a while to reach
  // every relay): of a window a page proved read, the dates at least this long before its request
  // are settled and never asked again with this key; the rest is asked again by the next pass.
  uint64_t settle_after = UINT64_MAX;
  // An event whose text is longer than this is proven and counted like any other, but not
  // returned (RelayTally::oversized): nothing reading the pass takes one that long, and a pass
  // holds no more than this for each event it returns.
  size_t keep_bytes = SIZE_MAX;
};

// A window of dates a relay was asked about (or is to be) with a limit, and the events of it its
// answer brought (every message counted), or what it is known to hold.
struct AskedWindow {
  uint64_t since = 0;
  uint64_t until = 0;
  size_t limit = 0;
  size_t count = 0;

  bool operator==(const AskedWindow&) const = default;
};

// What one relay sent in the last collect, besides whether it answered.
struct RelayTally {
  uint32_t counted = 0;         // messages counted against its cap: events (forged ones and
                                // duplicates too) and texts this build cannot read
  uint32_t unreadable = 0;      // of those, texts that are no relay message this build reads
  uint32_t bad_ids = 0;         // events whose id is not the hash of their content
  uint32_t bad_signatures = 0;  // events whose signature does not verify over their id
  // Events dropped unread, counted against no cap (a paged collect): an id with less than the
  // filter's proof of work, a created_at later than its window allows.
  uint32_t unpaid = 0;
  uint32_t too_new = 0;
  // Events this pool had returned before, read again (a page that narrows a window reads what an
  // earlier page of it showed): no signature check, counted against no cap but their pages.
  uint32_t repeated = 0;
  // Events that proved themselves with a text longer than the filter's keep_bytes: counted, not
  // returned.
  uint32_t oversized = 0;
  uint32_t pages = 0;  // pages asked of it (a paged collect)
  // Its reading ended at a bound before it had sent all it holds: what it holds past what it
  // sent went unread, and it did not answer in full. None when it answered or failed.
  CutShort cut = CutShort::None;
  // CutShort::OneSecond and OwnLimit: the events the last page of that second brought.
  uint32_t at_one_second = 0;
  // CutShort::Contradicted: the events of its window the contradicting answer brought, and those
  // the relay had already shown there.
  uint32_t showed = 0;
  uint32_t had_shown = 0;
  // CutShort::Padded: the events of the padded answer outside its window or not asked for.
  uint32_t padding = 0;
  // CutShort::Closed and Lost: the relay's reason for closing, or its failure.
  std::string why{};

  bool cut_short() const { return cut != CutShort::None; }

  bool operator==(const RelayTally&) const = default;
};

class RelayPool {
 public:
  // Opens one relay; the connection may come back still opening (the pool finishes it).
  using Dial = std::function<Result<RelayConnection>(const RelayUrl&)>;

  // Opens every URL through Tor's SOCKS port (RelayConnection::open), all at once, and waits
  // until each is open or has failed, or until `open_by`, whichever comes first. Each opening
  // has its own bound (the SOCKS step the longer of `io_timeout` and tor's SOCKS time-out, as tor
  // may take that long to reach an onion; the upgrade `io_timeout`); one still opening at
  // `open_by` goes on opening as later passes and publishes drive it (opening()). Never fails: a
  // URL that does not parse, a wss:// one, one naming the same relay as an earlier URL
  // (RelayUrl::same_relay: counted once), or a relay that cannot be reached is recorded in
  // `health` (not live, one failure, the error's display text). A ws:// relay that could not be
  // reached is tried again later like one that dropped.
  static RelayPool connect_all(std::string_view socks_addr, const std::vector<std::string>& urls,
                               std::chrono::milliseconds io_timeout = kRelayIoTimeout,
                               Deadline open_by = Deadline::max());
  // The same with another way of opening each connection (tests dial loopback relays directly).
  static RelayPool connect_all_with(const std::vector<std::string>& urls, Dial dial,
                                    Deadline open_by = Deadline::max());
  // A pool over open connections, each with a live record "ws://<host>:<port>". Nothing is ever
  // reopened here: there is no way to dial.
  static RelayPool from_connections(std::vector<RelayConnection> connections);

  RelayPool(RelayPool&&) noexcept = default;
  RelayPool& operator=(RelayPool&&) noexcept = default;

  // Before a pass: connections the relay closed or that failed are dropped, what the relays sent
  // since the last pass is read and dropped (pings answered), and every relay without a
  // connection is dialed again: at once when its last connection had opened and then lived a
  // while or answered something (relays drop quiet clients), else once its back-off
  // (relay_backoff of its failures, counted from its last dial) has passed — after a dial that
  // got nothing open, and after a connection dropped right after it opened, asked and before any
  // answer. A new connection finishes opening during the next collect or publish.
  void reopen_due();

  // RelayConnection::publish on relay `index` within `timeout` (a relay that is down is dialed
  // again first, as reopen_due would, and its opening counts against the time-out), after which
  // its health record is updated: an error makes it not live with one more failure (and drops a
  // connection that failed); an acceptance makes it live and clears the failures; a refusal is
  // noted in last_error. A relay that is down and not due: Error::Abort "relay: not connected
  // (<why>)", where a relay backed off for dropping its connections names that ("dropped right
  // after opening, <n> time(s) in a row — backing off, next dial in <s> s; last: <error>"). Out
  // of range: Error::Validation "relay: publish to an index the pool does not have".
  Result<RelayAck> publish_to(size_t index, const event::Event& ev,
                              std::chrono::milliseconds timeout);
  // publish_to on every relay in order (each waits for its own OK); the number accepted.
  size_t publish(const event::Event& ev, std::chrono::milliseconds timeout);
  // Queues the subscription on every open connection (and on those still opening, for when they
  // are open); the number of connections it was queued on. A connection found failed is dropped.
  size_t subscribe(std::string_view subscription_id, std::string_view filter_json);
  // The same for a filter that the next collect pages through (PagedFilter): later pages go out
  // as "<subscription_id>-p<page>".
  size_t subscribe(std::string_view subscription_id, PagedFilter filter);
  // Reads every subscribed relay together until each has ended the subscription — EOSE, CLOSED
  // (recorded: one more failure and the relay's reason), its failure, or 500 messages from it
  // (capped) — or until `timeout`; then closes the subscription on each relay that did not close
  // it itself. A paged subscription goes on past a page that does not prove its window read, as
  // PagedFilter says, asking a relay up to four pages at once (each ends on its own EOSE: over a
  // slow circuit every page is a round trip), fewer of one that closed a page for having too many
  // open, and ends once the relay has no page left to ask; it is capped once the relay
  // sent kMaxPagesPerRelay pages' worth of counted messages (events read again not counted), or
  // when a page is left to ask after kMaxPageRequestsPerRelay pages, and cut short at one second
  // as PagedFilter says. A relay that closes the subscription, or whose connection fails, after it
  // sent part of what the pass asks is cut short (CutShort::Closed, CutShort::Lost); only one
  // that sent nothing is a relay that did not answer.
  // Returns events not returned before by this pool, in arrival order, at most 2000: the collect
  // stops there, and every relay that had not ended by then is cut short (CutShort::CollectFull),
  // as is one still sending when `timeout` comes (CutShort::OutOfTime: it also counts as a
  // failure). A relay cut short is noted in its health record and last_tally() and does not count
  // as answered. Each event returned is proven (its id recomputed from its content, its signature
  // verified); copies that fail are dropped and counted in last_tally(). Each relay's outcome:
  // last_collect().
  std::vector<event::Event> collect(std::chrono::milliseconds timeout);
  // Per relay of the last collect: nothing when it answered (ended the subscription), else why it
  // did not (the display text of its failure, its reason for closing the subscription, or the
  // bound that cut it short).
  const std::vector<std::optional<std::string>>& last_collect() const { return last_collect_; }
  // Per relay of the last collect: why it had been down, when reopen_due dialed it again and it
  // answered the collect; nothing otherwise.
  const std::vector<std::optional<std::string>>& last_reopened() const { return last_reopened_; }
  // Per relay of the last collect: what it sent.
  const std::vector<RelayTally>& last_tally() const { return last_tally_; }
  // The windows the next paged collect under `key` will ask relay `index`, in the order it asks
  // them, as they stand now (empty out of range).
  std::vector<AskedWindow> planned(size_t index, const PagedFilter& filter) const;

  // URL of relay `index`'s health record; "<unknown relay>" out of range.
  std::string relay_url(size_t index) const;

  // Relays that can be published to and scanned: every relay that connected, or that can be
  // dialed again. Indices 0 .. relay_count() - 1 stay the same relay for the pool's life.
  size_t relay_count() const { return slots_.size(); }
  // Relays with an open connection now.
  size_t connection_count() const;
  // Relay `index` has a connection that is still opening (false out of range).
  bool opening(size_t index) const;
  const std::vector<RelayHealth>& health() const { return health_; }
  // Per relay index: the position of its record in `health`.
  const std::vector<size_t>& health_index() const { return health_index_; }

 private:
  // Hashes ids with a per-set random key, so a relay cannot aim ids at one bucket.
  struct IdHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const std::array<uint8_t, 32>& id) const;
  };
  // Proven event ids, each with the signature that proved it.
  using IdSet = std::unordered_map<std::array<uint8_t, 32>, std::array<uint8_t, 64>, IdHash>;
  static IdSet fresh_id_set();
  enum class Proof : uint8_t { Fresh, Duplicate, BadId, BadSignature };

  // What one relay's answers to one question (a PagedFilter key) have proved, kept for the pool's
  // life.
  struct Proved {
    // Dates proved read by pages asked at least settle_after after them: sorted, disjoint, never
    // touching.
    std::vector<std::pair<uint64_t, uint64_t>> settled;
    // The other windows asked (or left to ask) so far, each with what it brought (or is known to
    // hold): sorted, disjoint. A later window replaces what it covers of an earlier one.
    std::vector<AskedWindow> recent;
  };

  struct Slot {
    explicit Slot(RelayUrl u) : url(std::move(u)) {}
    RelayUrl url;
    std::optional<RelayConnection> conn;  // nothing while the relay is down
    Deadline last_dial{};
    Deadline opened_at{};
    // The next dial waits out the relay's back-off: its last dial got nothing open, or it dropped
    // the connection right after it opened.
    bool back_off = false;
    uint32_t early_drops = 0;  // connections in a row dropped right after they opened
    bool asked = false;        // a request (REQ, EVENT) went out on this connection
    bool served = false;       // an answer (an event, EOSE, CLOSED, OK) came back on it
    bool subscribed = false;   // the current subscription went out on this connection
    bool req_waiting = false;  // opening: the subscription goes out once it is open
    uint64_t asked_at = 0;     // the wall-clock second the current subscription was queued
    // What the relay's answers have shown of its own limit on an answer, kept across passes: per
    // limit asked, the most events it has shown it sends in one answer to it (events of the
    // window asked, asked for, dated before the request went out or sent before it); the largest
    // limit it may be asked (it refused a larger one) and the largest it answered.
    std::map<size_t, size_t> most_sent;
    size_t limit_cap = SIZE_MAX;
    size_t limit_taken = 0;  // the largest limit it answered
    std::map<std::string, Proved> proved;  // per PagedFilter key
    std::vector<AskedWindow> plan;         // what the current paged subscription asks, in order
    // Pages asked of it at once, lowered when it refused one for having too many open.
    size_t pages_at_once = SIZE_MAX;
  };

  RelayPool() : seen_ids_(fresh_id_set()), seen_ids_previous_(fresh_id_set()) {}
  RelayHealth& health_of(size_t slot) { return health_[health_index_[slot]]; }
  void note_failure(size_t slot, const Error& e);
  // Drops the slot's connection after `e`: not live, one more failure.
  void drop(size_t slot, const Error& e);
  // Closes the slot's connection and decides whether its next dial waits out a back-off.
  void release(size_t slot);
  // The slot's connection answered something: it is no connection dropped right after opening.
  void answered(size_t slot);
  // Drops the connection when it has failed; true when the slot still has one.
  bool keep_if_usable(size_t slot);
  // Down, a way to dial, and either its last connection had opened or its back-off has passed
  // since its last dial.
  bool due(size_t slot) const;
  // Dials the slot again; a failure is recorded and returned.
  Status dial_into(size_t slot);
  // Drives every opening connection until each is open or failed, or `until_then` passes.
  void wait_openings(Deadline until_then);
  void opened(size_t slot);
  // Why a relay without a connection cannot be used now.
  Error not_connected(size_t slot) const;
  // Queues the current subscription on every usable connection; the number it went out on.
  size_t send_subscription(std::string_view subscription_id);
  // The limit a page of the current subscription asks of relay `slot`.
  size_t page_limit(size_t slot) const;
  size_t page_limit(size_t slot, const PagedFilter& filter) const;
  // The current subscription's (first) filter for relay `slot`.
  std::string first_filter(size_t slot) const;
  // Whether `ev` proves itself, and whether this pool returned it before.
  Proof prove(const event::Event& ev) const;
  // Remembers a proven event.
  void remember(const event::Event& ev);

  std::vector<Slot> slots_;
  std::vector<size_t> health_index_;
  std::vector<RelayHealth> health_;
  Dial dial_;  // empty: relays are never reopened
  std::string sub_id_;
  std::string sub_filter_;
  std::optional<PagedFilter> paged_;  // the current subscription pages
  std::vector<std::optional<std::string>> last_collect_;
  std::vector<std::optional<std::string>> redialed_;  // reopen_due's dials: why each was down
  std::vector<std::optional<std::string>> last_reopened_;
  std::vector<RelayTally> last_tally_;
  IdSet seen_ids_;
  IdSet seen_ids_previous_;
};

}  // namespace quorvane::net::nostr::relay
