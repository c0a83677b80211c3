#include "net/nostr/relay_pool.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "encoding/ascii.h"
#include "net/nostr/relay_message.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace quorvane::net::nostr::relay {

namespace {

constexpr std::string_view kAbortPrefix = "abort to refund: ";
constexpr std::string_view kCapped =
    "relay: sent as many events as one pass takes from a relay — capped; what it holds past them "
    "went unread";
constexpr std::string_view kCutAtOneSecond =
    "relay: sent a full page all dated one second and would not send the rest of that second — "
    "cut short; what it holds at that second went unread";
constexpr std::string_view kCutAtCollectFull =
    "relay: still sending when the pass had all the events it takes from the relays together — "
    "cut short; what it holds past them went unread";
constexpr std::string_view kCutAtDeadline =
    "relay: still sending when the pass's time ran out — cut short; what it holds past them went "
    "unread";
constexpr std::string_view kCutAtOwnLimit =
    "relay: sent as many events dated one second as it has sent in any one answer, which may be "
    "its own limit — cut short; what it holds at that second went unread";
constexpr std::string_view kCutAtPadding =
    "relay: answered a window with events outside it or not asked for, which proves nothing of "
    "it — cut short; what it holds there went unread";
constexpr std::string_view kCutAtContradiction =
    "relay: answered a window with fewer events than it had already shown there, which proves "
    "nothing of it — cut short; what it holds there went unread";

// The note a relay cut short gets; `why` is its reason for closing, or its failure.
std::string cut_text(CutShort cause, std::string_view why) {
  switch (cause) {
    case CutShort::OneSecond:
      return std::string(kCutAtOneSecond);
    case CutShort::CollectFull:
      return std::string(kCutAtCollectFull);
    case CutShort::OutOfTime:
      return std::string(kCutAtDeadline);
    case CutShort::OwnLimit:
      return std::string(kCutAtOwnLimit);
    case CutShort::Contradicted:
      return std::string(kCutAtContradiction);
    case CutShort::Padded:
      return std::string(kCutAtPadding);
    case CutShort::Closed:
      return "relay: closed the subscription after it had sent part of what the pass asks (" +
             std::string(why) + ") — cut short; what it holds past them went unread";
    case CutShort::Lost:
      return "relay: its connection failed after it had sent part of what the pass asks (" +
             std::string(why) + ") — cut short; what it holds past them went unread";
    case CutShort::None:
    case CutShort::Capped:
      break;
  }
  return std::string(kCapped);
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::chrono::milliseconds until_deadline(Deadline d) {
  return platform::millis_until(d, platform::monotonic_now());
}

uint32_t plus_one(uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

// A connection that lived this long before it dropped, asked or not, answered or not, was dropped
// the way relays drop quiet clients: it is dialed again at once.
constexpr std::chrono::seconds kLivedAWhile{30};

// Where a relay stands in one collect.
enum class Reading : uint8_t {
  Out,      // not part of this pass (down, or the subscription could not go out)
  Opening,  // the subscription goes out once the connection is open
  Waiting,  // subscribed; reading until it ends the subscription
  Ended,    // answered or failed; nothing more is read this pass
};

// The created_at range a page asks about, and what is known of it.
struct PageWindow {
  uint64_t since = 0;
  uint64_t until = UINT64_MAX;
  size_t limit = kMaxEventsPerRelay;  // the events that make its page full
  size_t at_least = 0;                // events the relay has already shown in it (an earlier page)
  bool from_full = false;             // that earlier page was full
};

using EventId = std::array<uint8_t, 32>;

// Ids of events sent on earlier pages of a pass that their dates alone would not count as sent
// before a later request (dated at or after the request of their own page): at most this many.
constexpr size_t kSentBeforeIds = 4096;

// A short page that may have stopped at the relay's own limit: decided once the pass knows the
// most the relay has shown it sends in one answer.
struct Doubt {
  PageWindow window;
  uint64_t asked_at = 0;  // the wall-clock second its page's request was queued
  size_t count = 0;       // events of its window it brought
  size_t undated = 0;  // of those, texts that carry no date
  size_t free = 0;     // of those, anything but events that proved themselves with the work asked
  std::vector<uint64_t> dates;
  std::vector<uint64_t> shown;
};

// One page asked of a relay: a subscription for a window of dates.
struct Page {
  std::string sub;        // its subscription
  PageWindow window;      // what it asks about
  uint64_t asked_at = 0;  // the wall-clock second its request was queued
  size_t in_page = 0;     // messages of it, whatever they are
  // Of those, the events of the page's window (dated within it and asked for by the filter,
  // genuine or not, paid or not) and every text this build cannot read, whatever date it seems to
  // carry: what the page brought of its window. The relay's limit counts them all.
  size_t of_window = 0;
  size_t undated = 0;  // of those, texts this build cannot read: no date of theirs places them
  // Of those, what costs nothing to send: events without the proof of work asked for, copies
  // that fail their proof, texts this build cannot read. Only a page without any is taken at its
  // word below kAnswersAtLeast for one second.
  size_t free = 0;
  // Events the page brought dated outside its window, or that the filter does not ask for (forged
  // copies too): an answer padded with them proves nothing.
  size_t outside = 0;
  // created_at of everything the page brought within its window (for a text this build cannot
  // read, the event's own created_at when the text shows it plainly): where to cut it.
  std::vector<uint64_t> dates;
  // created_at of the events of its window the relay has shown it holds: asked for, dated before
  // the request went out or sent by the relay on an earlier page of this pass. Live events it
  // mixes into its answer, dated later, are not among them.
  std::vector<uint64_t> shown;
  std::vector<EventId> late;  // its events asked for that its request came before

  bool within(uint64_t created_at) const {
    return created_at >= window.since && created_at <= window.until;
  }
  // An event that is no forged copy arrived in the page; `asked`: the filter asks for it (its
  // date aside); `paid`: it carries the proof of work asked for; `sent_before`: the relay's
  // events of pages of this pass that ended before (sorted). One dated outside the window, or not
  // asked for, pads the answer.
  void brought(const event::Event& ev, bool asked, bool paid,
               const std::vector<EventId>& sent_before) {
    if (!within(ev.created_at)) {
      ++outside;
      return;
    }
    dates.push_back(ev.created_at);
    if (!asked) {
      ++outside;
      return;
    }
    ++of_window;
    if (!paid) ++free;
    if (ev.created_at < asked_at ||
        std::binary_search(sent_before.begin(), sent_before.end(), ev.id)) {
      shown.push_back(ev.created_at);
    } else {
      late.push_back(ev.id);
    }
  }
  // A copy that fails its proof counts towards what the page brought as any event does (the
  // relay's limit counts it), but shows nothing of what the relay holds; one outside the window,
  // or not asked for, pads the answer all the same.
  void brought_forged(const event::Event& ev, bool asked) {
    if (!within(ev.created_at) || !asked) {
      ++outside;
      return;
    }
    dates.push_back(ev.created_at);
    ++of_window;
    ++free;
  }
  // A text this build cannot read as a relay message: whatever it holds, it counts towards what
  // the page brought of its window. `created_at`, the event's own member as the text shows it,
  // decides no more than where to cut the window.
  void brought_text(std::optional<uint64_t> created_at) {
    ++of_window;
    ++undated;
    ++free;
    if (created_at && within(*created_at)) dates.push_back(*created_at);
  }
};

// Pages of one relay in flight at once: over a slow circuit each costs a round trip, and a
// relay's answers to them go out side by side. Well below what relays take (strfry closes the
// twenty-first subscription of a connection).
constexpr size_t kPagesInFlight = 4;

// Where one relay stands in a collect (paged or not).
struct Paging {
  std::vector<Page> open;          // asked and not ended, in the order asked
  std::deque<PageWindow> pending;  // still to ask, in order
  std::vector<Doubt> doubts;       // read short, not yet proven
  // Every page that ended, with its window and what it brought of it, in the order they ended;
  // and the windows proved read, each with the second its page's request was queued.
  std::vector<AskedWindow> ended;
  std::vector<std::pair<PageWindow, uint64_t>> proved;
  size_t asked = 1;                  // pages asked this pass
  std::vector<EventId> sent_before;  // sorted: events asked for of pages of this pass that ended
  bool sent = false;                 // it sent something for this pass (an event, an EOSE)
  CutShort beyond = CutShort::None;  // why some window it holds could not be read through
  size_t at_one_second = 0;          // what the last page of that second brought
  size_t showed = 0;                 // a contradicting answer: what it brought of its window
  size_t had_shown = 0;              // and what the relay had already shown there
  size_t padding = 0;                // a padded answer: what it brought outside its window

  // The open page of subscription `sub`; nothing for a subscription of a page that ended (or of
  // an earlier pass).
  Page* find(std::string_view sub) {
    for (Page& pg : open)
      if (pg.sub == sub) return &pg;
    return nullptr;
  }
  // A page is over: its late events count as sent before any later request of this pass.
  void keep_late(const Page& pg) {
    for (const EventId& id : pg.late) {
      if (sent_before.size() >= kSentBeforeIds) break;
      sent_before.push_back(id);
    }
    std::sort(sent_before.begin(), sent_before.end());
    sent_before.erase(std::unique(sent_before.begin(), sent_before.end()), sent_before.end());
  }
};

// Whether a short page of window `w` that brought `count` events of it (`free` of them costing
// nothing to send) proves `w` read, the relay having shown that it sends `figure` events in one
// answer to that page's limit: it brought nothing of it, or fewer than the relay sends, or it is
// one second holding fewer than any relay is taken to cut the answer for one second at, all of
// them events that proved themselves with the work asked for. A relay may cut its answers lower:
// free junk as many as it sends would then hide what it holds at that second, paid events cost
// their work.
bool proves(const PageWindow& w, size_t count, size_t free, size_t figure) {
  return count == 0 || count < figure ||
         (w.since == w.until && count < kAnswersAtLeast && free == 0);
}

// The parts of window `w` (longer than one second) to ask instead of it, when its page — `dates`,
// the created_at of what it brought within `w`, whatever their proof — did not prove it read.
// Together they cover `w`, each smaller than it, so that narrowing ends: the relay's answer
// decides nothing but where to cut. A second that holds a good part of the page is cut out alone,
// else `w` is halved at the page's median date (at its middle when the page brought nothing in
// it). Each part is asked with `limit`, but for the one second that holds all of a full page,
// asked with `second_limit`; it must bring at least the events of `shown` (what the relay has
// shown it holds) within it.
std::vector<PageWindow> parts_of(const PageWindow& w, std::vector<uint64_t> dates,
                                 std::vector<uint64_t> shown, bool full, size_t limit,
                                 size_t second_limit) {
  std::sort(dates.begin(), dates.end());
  std::sort(shown.begin(), shown.end());
  std::vector<std::pair<uint64_t, uint64_t>> cuts;
  if (dates.empty()) {
    const uint64_t mid = w.since + (w.until - w.since) / 2;
    cuts = {{w.since, mid}, {mid + 1, w.until}};
  } else {
    const uint64_t m = dates[dates.size() / 2];
    const auto [lo, hi] = std::equal_range(dates.begin(), dates.end(), m);
    if (static_cast<size_t>(hi - lo) * 4 >= dates.size()) {
      if (m > w.since) cuts.push_back({w.since, m - 1});
      cuts.push_back({m, m});
      if (m < w.until) cuts.push_back({m + 1, w.until});
    } else if (m < w.until) {
      cuts = {{w.since, m}, {m + 1, w.until}};
    } else {
      cuts = {{w.since, m - 1}, {m, m}};
    }
  }
  const auto within = [](const std::vector<uint64_t>& sorted, uint64_t since, uint64_t until) {
    return static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), until) -
                               std::lower_bound(sorted.begin(), sorted.end(), since));
  };
  std::vector<PageWindow> out;
  for (const auto& [since, until] : cuts) {
    const bool whole_page = full && since == until && within(dates, since, until) == dates.size();
    out.push_back(
        {since, until, whole_page ? second_limit : limit, within(shown, since, until), full});
  }
  return out;
}

using Dates = std::pair<uint64_t, uint64_t>;

// `windows` (sorted, disjoint) with `w` in place of what it covers of them: the later answer
// stands for its dates.
void put_window(std::vector<AskedWindow>& windows, const AskedWindow& w) {
  std::vector<AskedWindow> out;
  out.reserve(windows.size() + 2);
  bool placed = false;
  for (const AskedWindow& o : windows) {
    if (o.until < w.since) {
      out.push_back(o);
      continue;
    }
    if (!placed) {
      if (o.since < w.since) out.push_back({o.since, w.since - 1, o.limit, o.count});
      out.push_back(w);
      placed = true;
    }
    if (o.until > w.until)
      out.push_back({std::max(o.since, w.until + 1), o.until, o.limit, o.count});
  }
  if (!placed) out.push_back(w);
  windows = std::move(out);
}

// `settled` (sorted, disjoint, never touching) with [since, until] added.
void settle_dates(std::vector<Dates>& settled, uint64_t since, uint64_t until) {
  settled.emplace_back(since, until);
  std::sort(settled.begin(), settled.end());
  std::vector<Dates> out;
  for (const Dates& d : settled) {
    if (!out.empty() && (out.back().second == UINT64_MAX || d.first <= out.back().second + 1)) {
      out.back().second = std::max(out.back().second, d.second);
    } else {
      out.push_back(d);
    }
  }
  settled = std::move(out);
}

// The parts of [since, until] outside `settled`, in order.
std::vector<Dates> unsettled_dates(const std::vector<Dates>& settled, uint64_t since,
                                   uint64_t until) {
  std::vector<Dates> out;
  uint64_t at = since;
  for (const auto& [a, b] : settled) {
    if (at > until) break;
    if (b < at) continue;
    if (a > until) break;
    if (a > at) out.emplace_back(at, a - 1);
    if (b >= until) return out;
    at = b + 1;
  }
  if (at <= until) out.emplace_back(at, until);
  return out;
}

std::string reason_in_lower_case(std::string_view reason) {
  std::string lower(reason);
  std::transform(lower.begin(), lower.end(), lower.begin(), encoding::ascii_lower);
  return lower;
}

// A relay's reason for closing a subscription says it refused the filter's limit.
bool refuses_limit(std::string_view reason) {
  const std::string lower = reason_in_lower_case(reason);
  return lower.find("limit") != std::string::npos && !lower.starts_with("rate-limited");
}

// A relay's reason for closing a subscription says it has too many open at once ("error: too many
// concurrent REQs", as strfry says past its twentieth).
bool refuses_more_pages(std::string_view reason) {
  const std::string lower = reason_in_lower_case(reason);
  return (lower.find("too many") != std::string::npos ||
          lower.find("concurrent") != std::string::npos) &&
         !lower.starts_with("rate-limited");
}

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(std::string_view t, size_t k) {
  while (k < t.size() && json_space(t[k])) ++k;
  return k;
}

// The end of the JSON value that starts at `k`, read no deeper than to find where it ends: a
// string to its closing quote, a container to its matching bracket however deep it nests, any
// other value to the comma or bracket after it. npos when the text ends first.
size_t skip_value(std::string_view t, size_t k) {
  size_t depth = 0;
  bool in_string = false;
  for (; k < t.size(); ++k) {
    const char c = t[k];
    if (in_string) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return k + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return k;
      if (--depth == 0) return k + 1;
    } else if (c == ',' && depth == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

// The created_at member of the event in ["EVENT","<id>",{...}], a text this build cannot read
// as a relay message (an event past our caps, say): only a member of the event object itself,
// a plain decimal given once, never a "created_at" nested anywhere inside another member. Only
// where to cut a window is decided by it, never what was read. `whole`: `t` is the whole text;
// otherwise it is only the head of one dropped for its length, and a created_at read whole
// before the head ends is taken.
std::optional<uint64_t> event_created_at_in(std::string_view t, bool whole = true) {
  constexpr size_t kEnd = std::string_view::npos;
  std::optional<uint64_t> found;
  // Where the text ends (or turns out not to be such a message).
  const auto cut = [&](bool ended) { return ended && !whole ? found : std::optional<uint64_t>{}; };
  size_t k = skip_space(t, 0);
  if (k >= t.size() || t[k] != '[') return cut(k >= t.size());
  for (int element = 0; element < 2; ++element) {
    k = skip_space(t, k + 1);
    const size_t end = skip_value(t, k);
    if (end == kEnd) return cut(true);
    if (element == 0 && t.substr(k, end - k) != "\"EVENT\"") return std::nullopt;
    k = skip_space(t, end);
    if (k >= t.size() || t[k] != ',') return cut(k >= t.size());
  }
  k = skip_space(t, k + 1);
  if (k >= t.size() || t[k] != '{') return cut(k >= t.size());
  for (++k;;) {
    k = skip_space(t, k);
    if (k < t.size() && t[k] == '}') return found;
    if (k >= t.size() || t[k] != '"') return cut(k >= t.size());
    const size_t key_end = skip_value(t, k);
    if (key_end == kEnd) return cut(true);
    const std::string_view key = t.substr(k, key_end - k);
    k = skip_space(t, key_end);
    if (k >= t.size() || t[k] != ':') return cut(k >= t.size());
    k = skip_space(t, k + 1);
    const size_t value_end = skip_value(t, k);
    if (value_end == kEnd) return cut(true);
    if (key == "\"created_at\"") {
      std::string_view digits = t.substr(k, value_end - k);
      while (!digits.empty() && json_space(digits.back())) digits.remove_suffix(1);
      if (found || digits.empty() || digits.size() > 19) return std::nullopt;
      uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      found = v;
    }
    k = skip_space(t, value_end);
    if (k < t.size() && t[k] == ',') {
      ++k;
    } else if (k < t.size() && t[k] == '}') {
      return found;
    } else {
      return cut(k >= t.size());
    }
  }
}

// The subscription of ["EVENT","<id>",… as the head of a message dropped for its length shows
// it; nothing when it shows none.
std::optional<std::string_view> subscription_in(std::string_view head) {
  size_t k = skip_space(head, 0);
  if (k >= head.size() || head[k] != '[') return std::nullopt;
  k = skip_space(head, k + 1);
  const size_t type_end = skip_value(head, k);
  if (type_end == std::string_view::npos || head.substr(k, type_end - k) != "\"EVENT\"")
    return std::nullopt;
  k = skip_space(head, type_end);
  if (k >= head.size() || head[k] != ',') return std::nullopt;
  k = skip_space(head, k + 1);
  const size_t id_end = skip_value(head, k);
  if (id_end == std::string_view::npos || head[k] != '"' || id_end - k < 2) return std::nullopt;
  return head.substr(k + 1, id_end - k - 2);
}

std::string without_abort_prefix(std::string text) {
  if (text.starts_with(kAbortPrefix)) text.erase(0, kAbortPrefix.size());
  return text;
}

}  // namespace

size_t RelayPool::IdHash::operator()(const std::array<uint8_t, 32>& id) const {
  uint64_t words[4];
  std::memcpy(words, id.data(), sizeof words);
  uint64_t h = k0;
  for (uint64_t w : words) h = mix(h ^ w ^ k1);
  return static_cast<size_t>(h);
}

RelayPool::IdSet RelayPool::fresh_id_set() {
  std::array<uint8_t, 16> seed{};
  // A failed draw leaves a fixed key: de-duplication still works, only the hash is guessable.
  (void)platform::fill_random(seed);
  IdHash hash;
  std::memcpy(&hash.k0, seed.data(), 8);
  std::memcpy(&hash.k1, seed.data() + 8, 8);
  return IdSet(16, hash);
}

RelayPool RelayPool::connect_all(std::string_view socks_addr, const std::vector<std::string>& urls,
                                 std::chrono::milliseconds io_timeout, Deadline open_by) {
  return connect_all_with(
      urls,
      [socks = std::string(socks_addr), io_timeout](const RelayUrl& url) {
        return RelayConnection::open(socks, url, io_timeout);
      },
      open_by);
}

RelayPool RelayPool::connect_all_with(const std::vector<std::string>& urls, Dial dial,
                                      Deadline open_by) {
  RelayPool pool;
  pool.dial_ = std::move(dial);
  for (const std::string& text : urls) {
    auto url = RelayUrl::parse(text);
    if (!url || url->tls) {
      // Nothing can ever be dialed here: recorded once, never tried again.
      auto refused = url ? pool.dial_(*url) : Result<RelayConnection>(fail(url.error()));
      const Error e = refused ? Error::abort("relay: cannot be dialed") : refused.error();
      pool.health_.push_back({text, e.display(), 1, false});
      continue;
    }
    const bool again = std::any_of(pool.slots_.begin(), pool.slots_.end(),
                                   [&](const Slot& s) { return s.url.same_relay(*url); });
    if (again) {
      // One relay written twice is one relay: a second connection would count it twice.
      pool.health_.push_back(
          {text,
           Error::validation("relay: the same relay as an earlier entry — counted once").display(),
           1, false});
      continue;
    }
    pool.health_index_.push_back(pool.health_.size());
    pool.health_.push_back({text, std::nullopt, 0, false});
    pool.slots_.emplace_back(std::move(*url));
    (void)pool.dial_into(pool.slots_.size() - 1);
  }
  pool.wait_openings(open_by);
  return pool;
}

RelayPool RelayPool::from_connections(std::vector<RelayConnection> connections) {
  RelayPool pool;
  for (size_t i = 0; i < connections.size(); ++i) {
    const RelayUrl& url = connections[i].url();
    pool.health_.push_back(
        {"ws://" + url.host + ":" + std::to_string(url.port), std::nullopt, 0, true});
    pool.health_index_.push_back(i);
    Slot slot(url);
    slot.conn = std::move(connections[i]);
    slot.last_dial = slot.opened_at = Clock::now();
    pool.slots_.push_back(std::move(slot));
  }
  return pool;
}

bool RelayPool::opening(size_t index) const {
  return index < slots_.size() && slots_[index].conn && slots_[index].conn->opening() &&
         !slots_[index].conn->failure();
}

size_t RelayPool::connection_count() const {
  size_t n = 0;
  for (const auto& s : slots_) {
    if (s.conn && !s.conn->opening() && !s.conn->failure()) ++n;
  }
  return n;
}

void RelayPool::note_failure(size_t slot, const Error& e) {
  RelayHealth& h = health_of(slot);
  h.failures = plus_one(h.failures);
  h.last_error = e.display();
}

void RelayPool::release(size_t slot) {
  Slot& s = slots_[slot];
  if (!s.conn) return;
  if (s.conn->opening()) {
    // Nothing opened: the next dial waits.
    s.back_off = true;
  } else if (s.asked && !s.served && Clock::now() - s.opened_at < kLivedAWhile) {
    // It opened, was asked, and dropped before it answered anything: a relay that does this
    // again and again would otherwise cost a new Tor circuit on every pass and every publish.
    s.back_off = true;
    s.early_drops = plus_one(s.early_drops);
  } else {
    // It had served, or lived a while (relays drop quiet clients): dialed again at once.
    s.back_off = false;
  }
  s.conn.reset();
  s.subscribed = s.req_waiting = s.asked = s.served = false;
}

void RelayPool::answered(size_t slot) {
  slots_[slot].served = true;
  slots_[slot].early_drops = 0;
}

void RelayPool::drop(size_t slot, const Error& e) {
  release(slot);
  health_of(slot).live = false;
  note_failure(slot, e);
}

bool RelayPool::keep_if_usable(size_t slot) {
  Slot& s = slots_[slot];
  if (!s.conn) return false;
  if (const auto& failure = s.conn->failure()) {
    drop(slot, Error(*failure));
    return false;
  }
  return true;
}

bool RelayPool::due(size_t slot) const {
  const Slot& s = slots_[slot];
  if (!dial_ || s.conn) return false;
  if (!s.back_off) return true;
  return Clock::now() >= s.last_dial + relay_backoff(health_[health_index_[slot]].failures);
}

Status RelayPool::dial_into(size_t slot) {
  Slot& s = slots_[slot];
  s.last_dial = Clock::now();
  auto conn = dial_(s.url);
  if (!conn) {
    s.back_off = true;
    health_of(slot).live = false;
    note_failure(slot, conn.error());
    return fail(conn.error());
  }
  s.conn = std::move(*conn);
  if (!s.conn->opening()) opened(slot);
  return {};
}

void RelayPool::opened(size_t slot) {
  slots_[slot].opened_at = Clock::now();
  health_of(slot).live = true;
}

void RelayPool::wait_openings(Deadline until_then) {
  for (;;) {
    std::vector<size_t> opening;
    std::vector<platform::PollItem> items;
    Deadline wake = Deadline::max();
    const auto now = Clock::now();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (!s.conn || !s.conn->opening()) continue;
      if (!s.conn->check_deadline(now)) {
        drop(i, Error(*s.conn->failure()));
        continue;
      }
      opening.push_back(i);
      items.push_back(s.conn->poll_item());
      wake = std::min(wake, now + std::chrono::milliseconds(250));
    }
    if (opening.empty() || now >= until_then) return;
    // A short wake keeps the openings' own deadlines in view.
    if (!platform::poll_items(items, until_deadline(std::min(wake, until_then)))) return;
    for (size_t k = 0; k < opening.size(); ++k) {
      Slot& s = slots_[opening[k]];
      Status r = {};
      if (items[k].writable) r = s.conn->on_writable();
      if (r && items[k].readable) r = s.conn->on_readable();
      if (!r && s.conn->failure()) {
        drop(opening[k], Error(*s.conn->failure()));
      } else if (!s.conn->opening()) {
        opened(opening[k]);
      }
    }
  }
}

Error RelayPool::not_connected(size_t slot) const {
  const Slot& s = slots_[slot];
  const auto& h = health_[health_index_[slot]];
  std::string why = h.last_error.value_or("no detail");
  if (why.starts_with(kAbortPrefix)) why.erase(0, kAbortPrefix.size());
  if (s.back_off && s.early_drops > 0) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(
        s.last_dial + relay_backoff(h.failures) - Clock::now());
    why = "dropped right after opening, " + std::to_string(s.early_drops) +
          " time(s) in a row — backing off, next dial in " +
          std::to_string(std::max<int64_t>(wait.count(), 0)) + " s; last: " + why;
  }
  return Error::abort("relay: not connected (" + why + ")");
}

void RelayPool::reopen_due() {
  redialed_.assign(slots_.size(), std::nullopt);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (keep_if_usable(i)) {
      // Whatever came in since the last pass is stale; reading it also answers pings and shows
      // a connection the relay has closed meanwhile.
      if (!s.conn->discard_pending() && s.conn->failure()) drop(i, Error(*s.conn->failure()));
    }
    if (!due(i)) continue;
    std::string why = health_of(i).last_error.value_or("no detail");
    if (why.starts_with(kAbortPrefix)) why.erase(0, kAbortPrefix.size());
    if (dial_into(i)) redialed_[i] = std::move(why);
  }
}

Result<RelayAck> RelayPool::publish_to(size_t index, const event::Event& ev,
                                       std::chrono::milliseconds timeout) {
  if (index >= slots_.size()) {
    return fail(Error::validation("relay: publish to an index the pool does not have"));
  }
  const Deadline deadline = platform::deadline_after(Clock::now(), timeout);
  Slot& s = slots_[index];
  if (keep_if_usable(index) && !s.conn->discard_pending() && s.conn->failure()) {
    drop(index, Error(*s.conn->failure()));
  }
  if (!s.conn) {
    if (!due(index)) return fail(not_connected(index));
    QV_CHECK(dial_into(index));
  }
  RelayHealth& h = health_of(index);
  Result<RelayAck> r = fail(Error::abort("relay: still connecting"));
  if (s.conn->opening()) {
    if (auto open = s.conn->wait_open(deadline); !open) {
      r = fail(open.error());
    } else {
      opened(index);
    }
  }
  if (!s.conn->opening()) {
    s.asked = true;
    r = s.conn->publish(ev, until_deadline(deadline));
    if (r) answered(index);
  }
  if (!r) {
    h.failures = plus_one(h.failures);
    h.live = false;
    h.last_error = r.error().display();
    if (s.conn->failure()) release(index);
  } else if (r->accepted) {
    h.failures = 0;
    h.last_error.reset();
    h.live = true;
  } else {
    h.last_error = r->reason.empty() ? "relay rejected the event and gave no reason"
                                     : "relay rejected the event: " + r->reason;
  }
  return r;
}

size_t RelayPool::publish(const event::Event& ev, std::chrono::milliseconds timeout) {
  size_t accepted = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    auto r = publish_to(i, ev, timeout);
    if (r && r->accepted) ++accepted;
  }
  return accepted;
}

size_t RelayPool::subscribe(std::string_view subscription_id, PagedFilter filter) {
  filter.limit = std::clamp<size_t>(filter.limit, 1, kMaxEventsPerRelay);
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].plan = planned(i, filter);
  paged_ = std::move(filter);
  return send_subscription(subscription_id);
}

size_t RelayPool::subscribe(std::string_view subscription_id, std::string_view filter_json) {
  sub_filter_ = filter_json;
  paged_.reset();
  return send_subscription(subscription_id);
}

size_t RelayPool::page_limit(size_t slot) const {
  if (!paged_) return kMaxEventsPerRelay;
  return page_limit(slot, *paged_);
}

size_t RelayPool::page_limit(size_t slot, const PagedFilter& filter) const {
  return std::clamp<size_t>(filter.limit, 1, slots_[slot].limit_cap);
}

std::string RelayPool::first_filter(size_t slot) const {
  if (!paged_) return sub_filter_;
  const AskedWindow& w = slots_[slot].plan.front();
  return paged_->text(w.since, w.until, w.limit);
}

std::vector<AskedWindow> RelayPool::planned(size_t index, const PagedFilter& filter) const {
  if (index >= slots_.size()) return {};
  const size_t limit = page_limit(index, filter);
  const std::vector<AskedWindow> whole = {{filter.since, filter.until, limit, 0}};
  if (filter.key.empty() || filter.since > filter.until) return whole;
  const Slot& s = slots_[index];
  const auto known = s.proved.find(filter.key);
  if (known == s.proved.end()) return whole;
  // Windows that brought together well below what the relay has shown it sends in one answer to
  // this limit go in one page: bringing as little again, it proves them read again at once, and
  // it has room for what came since.
  const auto most = s.most_sent.find(limit);
  const size_t shown = most == s.most_sent.end() ? 0 : most->second;
  const size_t room = shown > 0 ? shown - 1 - shown / 8 : 0;
  const size_t second_limit = std::clamp<size_t>(kOneSecondLimit, 1, s.limit_cap);
  std::vector<AskedWindow> plan;
  const auto add = [&](AskedWindow piece) {
    if (!plan.empty()) {
      AskedWindow& last = plan.back();
      if (last.until + 1 == piece.since && last.limit == limit && piece.limit == limit &&
          last.count + piece.count <= room) {
        last.until = piece.until;
        last.count += piece.count;
        return;
      }
    }
    plan.push_back(piece);
  };
  for (const auto& [from, to] :
       unsettled_dates(known->second.settled, filter.since, filter.until)) {
    uint64_t at = from;  // the first date of the gap not yet placed
    bool placed = false;
    for (const AskedWindow& r : known->second.recent) {
      if (r.until < at || r.since > to) continue;
      const uint64_t a = std::max(r.since, at);
      const uint64_t b = std::min(r.until, to);
      if (a > at) add({at, a - 1, limit, 0});
      // A second asked alone with the larger limit is asked so again.
      add({a, b, a == b && r.limit > limit ? second_limit : limit, r.count});
      if (b == to) {
        placed = true;
        break;
      }
      at = b + 1;
    }
    // Dates no answer has shown yet (the newest, since the last pass): nothing known of them.
    if (!placed) add({at, to, limit, 0});
  }
  if (plan.empty()) return whole;
  // The newest first: what came since the last pass is most likely there.
  std::reverse(plan.begin(), plan.end());
  return plan;
}

size_t RelayPool::send_subscription(std::string_view subscription_id) {
  sub_id_ = subscription_id;
  size_t sent = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    s.subscribed = s.req_waiting = false;
    if (!keep_if_usable(i)) continue;
    if (s.conn->opening()) {
      s.req_waiting = true;
      continue;
    }
    if (s.conn->queue_subscribe(sub_id_, first_filter(i))) {
      s.subscribed = s.asked = true;
      s.asked_at = platform::unix_seconds();
      ++sent;
    } else if (s.conn->failure()) {
      drop(i, Error(*s.conn->failure()));
    }
  }
  return sent;
}

RelayPool::Proof RelayPool::prove(const event::Event& ev) const {
  // Only an id that is the hash of the content stands for this event; a relay may serve any id
  // over anything.
  if (ev.computed_id() != ev.id) return Proof::BadId;
  const std::array<uint8_t, 64>* known = nullptr;
  for (const IdSet* set : {&seen_ids_, &seen_ids_previous_}) {
    if (auto it = set->find(ev.id); it != set->end()) known = &it->second;
  }
  // The very signature that proved this id before needs no second check.
  if (known && *known == ev.sig) return Proof::Duplicate;
  if (!ev.verify_proof()) return Proof::BadSignature;
  return known ? Proof::Duplicate : Proof::Fresh;
}

void RelayPool::remember(const event::Event& ev) {
  if (seen_ids_.size() >= kSeenIdGeneration) {
    seen_ids_previous_ = std::move(seen_ids_);
    seen_ids_ = fresh_id_set();
  }
  seen_ids_.emplace(ev.id, ev.sig);
}

std::vector<event::Event> RelayPool::collect(std::chrono::milliseconds timeout) {
  const Deadline deadline = platform::deadline_after(Clock::now(), timeout);
  const size_t n = slots_.size();
  std::vector<event::Event> result;
  std::vector<Reading> state(n, Reading::Out);
  const size_t counted_cap = paged_ ? kMaxPagesPerRelay * kMaxEventsPerRelay : kMaxEventsPerRelay;
  std::vector<Paging> page(n);
  // Each relay's first page went out with the subscription (or goes out once it is open); a paged
  // one asks the rest of what this pass asks it as its pages end.
  const auto first_page = [&](size_t i) {
    Page first;
    first.sub = sub_id_;
    first.asked_at = slots_[i].asked_at;
    first.window.limit = page_limit(i);
    if (paged_) {
      const AskedWindow& w = slots_[i].plan.front();
      first.window = {w.since, w.until, w.limit, 0, false};
    }
    page[i].open.push_back(std::move(first));
  };
  for (size_t i = 0; i < n; ++i) {
    if (!paged_) continue;
    const std::vector<AskedWindow>& plan = slots_[i].plan;
    for (size_t k = 1; k < plan.size(); ++k)
      page[i].pending.push_back({plan[k].since, plan[k].until, plan[k].limit, 0, false});
  }
  last_tally_.assign(n, RelayTally{});
  last_collect_.assign(n, std::nullopt);
  last_reopened_.assign(n, std::nullopt);
  redialed_.resize(n);

  // A relay that did not answer this pass, and why (counted as a failure when `counts`).
  const auto trouble = [&](size_t i, const Error& e, bool counts) {
    last_collect_[i] = e.display();
    if (counts) note_failure(i, e);
    state[i] = Reading::Ended;
  };
  // What the relay holds past what it sent goes unread this pass: its reading ends, its
  // subscriptions are closed, and it is named as cut short, with the bound or the trouble that
  // did it (`why`: its reason for closing, or its failure). Running out of time, or closing part
  // way, also counts as a failure, as a relay that never ends its subscription does.
  std::function<void(size_t, CutShort, std::string)> cut;
  // The connection failed: dropped, and the pass goes on without it. One that had sent part of
  // what the pass asks is cut short, not silent: what it holds past that went unread.
  const auto lost = [&](size_t i) {
    const Error e = *slots_[i].conn->failure();
    drop(i, e);
    if (state[i] == Reading::Waiting && page[i].sent) {
      return cut(i, CutShort::Lost, without_abort_prefix(e.display()));
    }
    if (!last_tally_[i].cut_short()) last_collect_[i] = e.display();
    state[i] = Reading::Ended;
  };
  const auto close_subscription = [&](size_t i, const std::string& sub) {
    if (slots_[i].conn && !slots_[i].conn->queue_close(sub) && slots_[i].conn->failure()) {
      lost(i);
    }
  };
  // Closes the subscription of every page of the relay still open (they stay open, unread).
  const auto close_open = [&](size_t i) {
    std::vector<std::string> subs;
    for (const Page& pg : page[i].open) subs.push_back(pg.sub);
    for (const std::string& sub : subs) close_subscription(i, sub);
  };
  cut = [&](size_t i, CutShort why, std::string detail) {
    last_tally_[i].cut = why;
    last_tally_[i].at_one_second = static_cast<uint32_t>(page[i].at_one_second);
    last_tally_[i].showed = static_cast<uint32_t>(page[i].showed);
    last_tally_[i].had_shown = static_cast<uint32_t>(page[i].had_shown);
    last_tally_[i].padding = static_cast<uint32_t>(page[i].padding);
    last_collect_[i] = cut_text(why, detail);
    last_tally_[i].why = std::move(detail);
    RelayHealth& h = health_of(i);
    h.last_error = last_collect_[i];
    if (why == CutShort::OutOfTime || why == CutShort::Closed) h.failures = plus_one(h.failures);
    state[i] = Reading::Ended;
    close_open(i);
  };
  // Asks the relay for its next page; false when it could not go out (the connection failed).
  const auto ask_next_page = [&](size_t i) {
    Paging& p = page[i];
    Page next;
    next.window = p.pending.front();
    p.pending.pop_front();
    ++p.asked;
    next.sub = sub_id_ + "-p" + std::to_string(p.asked);
    next.asked_at = platform::unix_seconds();
    const PageWindow& w = next.window;
    if (!slots_[i].conn->queue_subscribe(next.sub, paged_->text(w.since, w.until, w.limit))) {
      if (slots_[i].conn->failure()) lost(i);
      return false;
    }
    p.open.push_back(std::move(next));
    return true;
  };
  // Asks for pages left to ask while fewer than kPagesInFlight are open and the pass's page
  // requests allow; false when the relay's reading ended (its connection failed, or a request
  // could not go out: what it holds past what it sent stays unread).
  const auto fill = [&](size_t i) {
    Paging& p = page[i];
    const size_t at_once = std::min(kPagesInFlight, slots_[i].pages_at_once);
    while (state[i] == Reading::Waiting && p.open.size() < at_once && !p.pending.empty() &&
           p.asked < kMaxPageRequestsPerRelay) {
      if (!ask_next_page(i) && state[i] == Reading::Waiting) cut(i, CutShort::Capped, {});
    }
    return state[i] == Reading::Waiting;
  };
  // A second the relay's answers could not show read through: it stays out of reach, and the
  // relay is cut short once everything else is read. A larger page of it brought nothing more
  // than a full page had shown there (`no_more`), or it brought as many as the relay sends in one
  // answer at most, which may be the relay's own limit.
  const auto out_of_reach = [&](size_t i, bool no_more, size_t brought) {
    Paging& p = page[i];
    if (p.beyond != CutShort::None) return;
    p.beyond = no_more ? CutShort::OneSecond : CutShort::OwnLimit;
    p.at_one_second = brought;
  };
  // An answer brought fewer events of its window than the relay had already shown there: it
  // proves nothing of that window, which stays out of reach, and the relay is cut short once
  // everything else is read.
  const auto contradicted = [&](size_t i, size_t showed, size_t had_shown) {
    Paging& p = page[i];
    if (p.beyond != CutShort::None) return;
    p.beyond = CutShort::Contradicted;
    p.showed = showed;
    p.had_shown = had_shown;
  };
  // An answer brought events outside its window, or not asked for: nothing it brought or left
  // out proves anything of that window, which stays out of reach, and the relay is cut short once
  // everything else is read.
  const auto padded = [&](size_t i, size_t padding) {
    Paging& p = page[i];
    if (p.beyond != CutShort::None) return;
    p.beyond = CutShort::Padded;
    p.padding = padding;
  };
  // Window `w`, whose page brought `count` events of it (`undated` of them texts this build
  // cannot read, `free` of them anything that costs nothing to send; `dates` of all it brought
  // within it, `shown` of those the relay has shown it holds), is not proven read: full, or short
  // but perhaps at the relay's own limit. Its parts are asked instead; a single second is asked
  // once more with the larger limit when its page was full, and is otherwise out of reach. A short
  // page all of one second leaves that second as it is: read through when it holds fewer than
  // kAnswersAtLeast, all of them events that proved themselves with the work asked for, else out
  // of reach.
  const auto narrow = [&](size_t i, const PageWindow& w, size_t count, size_t undated, size_t free,
                          std::vector<uint64_t> dates, std::vector<uint64_t> shown, bool full) {
    Paging& p = page[i];
    const size_t second_limit = std::clamp<size_t>(kOneSecondLimit, 1, slots_[i].limit_cap);
    const bool one_date =
        !dates.empty() && undated == 0 &&
        std::all_of(dates.begin(), dates.end(), [&](uint64_t d) { return d == dates.front(); });
    if (w.since < w.until && !full && one_date) {
      // That second alone would bring no more than this page did (all the relay holds there, or
      // as many as it sends at most): only the dates around it are left to read, which the relay
      // may have left out for it whatever its limit.
      const uint64_t m = dates.front();
      if (m > w.since) p.pending.push_back({w.since, m - 1, page_limit(i), 0, false});
      if (m < w.until) p.pending.push_back({m + 1, w.until, page_limit(i), 0, false});
      if (count >= kAnswersAtLeast || free > 0) out_of_reach(i, false, count);
    } else if (w.since < w.until) {
      for (const PageWindow& part :
           parts_of(w, std::move(dates), std::move(shown), full, page_limit(i), second_limit))
        p.pending.push_back(part);
    } else if (full && w.limit < second_limit) {
      p.pending.push_back(
          {w.since, w.until, second_limit, std::max(w.at_least, shown.size()), true});
    } else {
      out_of_reach(i, full || (w.from_full && count <= w.at_least), count);
    }
  };
  // The most relay `i` has shown it sends in one answer to `limit`.
  const auto figure = [&](size_t i, size_t limit) {
    const auto it = slots_[i].most_sent.find(limit);
    return it == slots_[i].most_sent.end() ? size_t{0} : it->second;
  };
  // One of the relay's pages ended: its next pages, or the end of its reading once none is open.
  // Short pages left in doubt are decided once nothing else is left to ask, when the pass has seen
  // the most the relay sends in one answer: one that has shown more than such a page in some
  // answer to its limit did not stop it at its limit.
  const auto go_on = [&](size_t i) {
    Paging& p = page[i];
    for (;;) {
      if (!fill(i)) return;  // the connection was lost
      if (!p.open.empty()) return;
      // Out of page requests with pages left to ask.
      if (!p.pending.empty()) return cut(i, CutShort::Capped, {});
      if (p.doubts.empty()) break;
      std::vector<Doubt> doubts = std::move(p.doubts);
      p.doubts.clear();
      for (Doubt& d : doubts) {
        if (proves(d.window, d.count, d.free, figure(i, d.window.limit))) {
          p.proved.emplace_back(d.window, d.asked_at);
          continue;
        }
        narrow(i, d.window, d.count, d.undated, d.free, std::move(d.dates), std::move(d.shown),
               false);
      }
    }
    if (p.beyond != CutShort::None) return cut(i, p.beyond, {});
    state[i] = Reading::Ended;
  };
  // The relay ended its page of subscription `sub` (`full`: it sent as many messages as the page
  // asked for). Every message counts toward the page's limit, whatever became of it (no proof of
  // work, a forged or a repeated copy, a live event): the relay's limit may count them all. Only
  // the events it has shown it holds (asked for, within the window, dated before the request went
  // out or sent before it) raise what it has shown it sends in one answer to that limit. A page
  // padded with events outside its window or not asked for proves nothing, full or short, and
  // raises nothing; a short page that brought fewer events of its window than the relay had
  // already shown there proves nothing either; one that proves its window read ends it
  // (proves()); a full one, or one that may have stopped at the relay's own limit, leaves its
  // whole window to read again in parts. A plain subscription ends at a full page, capped.
  const auto page_done = [&](size_t i, const std::string& sub, bool full) {
    Paging& p = page[i];
    Slot& s = slots_[i];
    const auto at = std::find_if(p.open.begin(), p.open.end(),
                                 [&](const Page& open) { return open.sub == sub; });
    Page pg = std::move(*at);
    p.open.erase(at);
    s.limit_taken = std::max(s.limit_taken, pg.window.limit);
    if (!paged_) {
      if (full) {
        p.open.push_back(std::move(pg));
        return cut(i, CutShort::Capped, {});
      }
      state[i] = Reading::Ended;
      return close_subscription(i, pg.sub);
    }
    close_subscription(i, pg.sub);
    if (state[i] != Reading::Waiting) return;  // the connection was lost
    p.keep_late(pg);
    p.ended.push_back({pg.window.since, pg.window.until, pg.window.limit, pg.of_window});
    if (pg.outside > 0) {
      // Full or short, it shows nothing of what the relay sends in one answer either.
      padded(i, pg.outside);
      return go_on(i);
    }
    const size_t before = figure(i, pg.window.limit);
    s.most_sent[pg.window.limit] = std::max(before, pg.shown.size());
    if (full) {
      narrow(i, pg.window, pg.of_window, pg.undated, pg.free, std::move(pg.dates),
             std::move(pg.shown), true);
    } else if (pg.of_window < pg.window.at_least) {
      contradicted(i, pg.of_window, pg.window.at_least);
    } else if (!proves(pg.window, pg.of_window, pg.free, before)) {
      p.doubts.push_back({pg.window, pg.asked_at, pg.of_window, pg.undated, pg.free,
                          std::move(pg.dates), std::move(pg.shown)});
    } else {
      p.proved.emplace_back(pg.window, pg.asked_at);
    }
    go_on(i);
  };
  // The relay closed the page of subscription `sub` before it sent any of it, saying the limit
  // was too high: that window is asked again with half the limit, and no page of this relay asks
  // more from then on. A second already known to hold as many as the smaller limit cannot be read
  // past that way.
  const auto limit_refused = [&](size_t i, const std::string& sub) {
    Paging& p = page[i];
    Slot& s = slots_[i];
    const auto at = std::find_if(p.open.begin(), p.open.end(),
                                 [&](const Page& open) { return open.sub == sub; });
    PageWindow w = at->window;
    p.open.erase(at);
    // Never below a limit it has taken.
    size_t smaller = std::max(w.limit / 2, s.limit_taken);
    if (smaller >= w.limit) smaller = w.limit / 2;
    s.limit_cap = std::min(s.limit_cap, smaller);
    w.limit = std::min(w.limit, s.limit_cap);
    if (w.since == w.until && w.limit <= w.at_least) {
      out_of_reach(i, w.from_full, w.at_least);
    } else {
      p.pending.push_front(w);
    }
    go_on(i);
  };
  // The relay closed the page of subscription `sub` before it sent any of it, saying it has too
  // many open: that window is asked again once the others have ended, and no more pages than it
  // had open besides are asked of it at once from then on.
  const auto too_many_open = [&](size_t i, const std::string& sub) {
    Paging& p = page[i];
    const auto at = std::find_if(p.open.begin(), p.open.end(),
                                 [&](const Page& open) { return open.sub == sub; });
    const PageWindow w = at->window;
    p.open.erase(at);
    slots_[i].pages_at_once = std::max<size_t>(1, p.open.size());
    p.pending.push_front(w);
    go_on(i);
  };
  // Counts one message of the relay's page of subscription `sub`; true when the relay's reading
  // ended with it.
  const auto count = [&](size_t i, const std::string& sub, bool counted) {
    Paging& p = page[i];
    p.sent = true;
    if (counted && ++last_tally_[i].counted >= counted_cap) {
      cut(i, CutShort::Capped, {});
      return true;
    }
    Page* pg = p.find(sub);
    if (++pg->in_page >= pg->window.limit) page_done(i, sub, true);
    return state[i] != Reading::Waiting;
  };
  // The open page a text this build cannot read belongs to: the one its own subscription names,
  // when it shows one (none: a text of a page that ended); else the page asked first among those
  // still open, as it may be any of them.
  const auto page_of_text = [&](size_t i, std::string_view text) -> Page* {
    Paging& p = page[i];
    if (const auto sub = subscription_in(text)) return p.find(*sub);
    return p.open.empty() ? nullptr : &p.open.front();
  };

  for (size_t i = 0; i < n; ++i) {
    const Slot& s = slots_[i];
    if (!s.conn) {
      last_collect_[i] = not_connected(i).display();
    } else if (s.req_waiting) {
      state[i] = Reading::Opening;
    } else if (s.subscribed) {
      state[i] = Reading::Waiting;
      first_page(i);
      fill(i);
    } else {
      last_collect_[i] = Error::abort("relay: the subscription could not be sent").display();
    }
  }

  bool full = false;
  for (;;) {
    // Whatever is buffered first, relay by relay.
    for (size_t i = 0; i < n && !full; ++i) {
      if (state[i] != Reading::Waiting) continue;
      RelayConnection& conn = *slots_[i].conn;
      while (state[i] == Reading::Waiting) {
        auto text = conn.next_message();
        if (!text) break;
        if (!*text && !conn.failure() && text->error() == message_over_cap()) {
          // A message longer than this build reads was dropped as it came: one text it could
          // not read, counted as such in the page its head shows it belongs to (none: a message
          // of a page that ended), dated by its head when that shows the event's date.
          Page* pg = page_of_text(i, conn.skipped_head());
          if (!pg) continue;
          const std::string sub = pg->sub;
          ++last_tally_[i].unreadable;
          pg->brought_text(event_created_at_in(conn.skipped_head(), false));
          if (count(i, sub, true)) break;
          continue;
        }
        if (!*text) {
          // The connection broke, or the relay broke the websocket protocol (a binary frame).
          if (conn.failure()) {
            lost(i);
          } else {
            if (page[i].sent) {
              note_failure(i, text->error());
              cut(i, CutShort::Lost, without_abort_prefix(text->error().display()));
            } else {
              trouble(i, text->error(), true);
              close_open(i);
            }
          }
          break;
        }
        auto message = RelayMessage::parse(**text);
        if (!message) {
          // A text we cannot read as a relay message (an event past our caps, which relays
          // store and serve to anyone, say) says nothing of the subscription: skipped, it
          // counts towards the relay's cap like an event, and towards what its page brought
          // whatever date it seems to carry, so that it cannot hide the events after it.
          Page* pg = page_of_text(i, **text);
          if (!pg) continue;
          const std::string sub = pg->sub;
          ++last_tally_[i].unreadable;
          pg->brought_text(event_created_at_in(**text));
          if (count(i, sub, true)) break;
          continue;
        }
        if (const auto* eose = message->get<RelayMessage::Eose>()) {
          // A late one of an earlier page or pass.
          if (!page[i].find(eose->subscription_id)) continue;
          answered(i);
          page[i].sent = true;
          health_of(i).failures = 0;
          page_done(i, eose->subscription_id, false);
        } else if (const auto* closed = message->get<RelayMessage::Closed>()) {
          const Page* pg = page[i].find(closed->subscription_id);
          if (!pg) continue;
          answered(i);
          const std::string reason = sanitize_relay_reason(closed->message);
          if (paged_ && pg->in_page == 0 && pg->window.limit > 1 && refuses_limit(reason)) {
            limit_refused(i, closed->subscription_id);
          } else if (paged_ && pg->in_page == 0 && page[i].open.size() > 1 &&
                     refuses_more_pages(reason)) {
            too_many_open(i, closed->subscription_id);
          } else if (page[i].sent) {
            // Part of what the pass asks came, and the relay will not send the rest.
            cut(i, CutShort::Closed, reason.empty() ? "it gave no reason" : reason);
          } else {
            last_collect_[i] = reason.empty() ? "relay closed the subscription and gave no reason"
                                              : "relay closed the subscription: " + reason;
            RelayHealth& h = health_of(i);
            h.failures = plus_one(h.failures);
            h.last_error = last_collect_[i];
            state[i] = Reading::Ended;
            close_open(i);
          }
        } else if (auto* ev = std::get_if<RelayMessage::Event>(&message->value)) {
          Page* pg = page[i].find(ev->subscription_id);
          if (!pg) continue;
          const std::string sub = pg->sub;
          const auto& sent_before = page[i].sent_before;
          answered(i);
          const bool asked = !paged_ || !paged_->asks || paged_->asks(ev->event);
          // An event without the proof of work asked for, or dated past the window, is dropped
          // before anything else of it is looked at, and counts against nothing but its page.
          if (paged_ && ev->event.pow_bits() < paged_->min_pow_bits) {
            ++last_tally_[i].unpaid;
            pg->brought(ev->event, asked, false, sent_before);
            if (count(i, sub, false)) break;
            continue;
          }
          if (paged_ && ev->event.created_at > paged_->until) {
            ++last_tally_[i].too_new;
            pg->brought(ev->event, asked, true, sent_before);
            if (count(i, sub, false)) break;
            continue;
          }
          // Every copy counts, forged ones too: the cap bounds the work one relay can make a
          // pass do. A copy proven before (a page that narrows a window reads again what an
          // earlier page of it showed) costs no signature check and counts only in its page.
          // A copy that fails its proof decides where to cut a window, but is no event of it.
          bool repeated = false;
          switch (prove(ev->event)) {
            case Proof::Fresh:
              pg->brought(ev->event, asked, true, sent_before);
              remember(ev->event);
              // One longer than anything reading the pass takes is counted, never kept: the pass
              // holds no more than that for each event it returns.
              if (paged_ && (*text)->size() > paged_->keep_bytes &&
                  ev->event.to_json().size() > paged_->keep_bytes) {
                ++last_tally_[i].oversized;
              } else {
                result.push_back(std::move(ev->event));
              }
              break;
            case Proof::Duplicate:
              pg->brought(ev->event, asked, true, sent_before);
              repeated = true;
              ++last_tally_[i].repeated;
              break;
            case Proof::BadId:
              pg->brought_forged(ev->event, asked);
              ++last_tally_[i].bad_ids;
              break;
            case Proof::BadSignature:
              pg->brought_forged(ev->event, asked);
              ++last_tally_[i].bad_signatures;
              break;
          }
          const bool ended = count(i, sub, !repeated);
          if (result.size() >= kMaxEventsPerCollect) {
            full = true;
            break;
          }
          if (ended) break;
        }
        // OK, NOTICE, AUTH and messages of earlier passes: nothing to this pass.
      }
    }
    const bool reading = std::any_of(state.begin(), state.end(), [](Reading r) {
      return r == Reading::Waiting || r == Reading::Opening;
    });
    if (full || !reading) break;
    const auto now = Clock::now();
    if (now >= deadline) break;

    std::vector<size_t> polled;
    std::vector<platform::PollItem> items;
    for (size_t i = 0; i < n; ++i) {
      Slot& s = slots_[i];
      if (!s.conn) continue;
      if (state[i] == Reading::Opening && !s.conn->check_deadline(now)) {
        lost(i);
        continue;
      }
      platform::PollItem item = s.conn->poll_item();
      // An ended relay is only written to (its CLOSE); it is read again at the next pass.
      if (state[i] == Reading::Ended || state[i] == Reading::Out) item.want_read = false;
      if (!item.want_read && !item.want_write) continue;
      polled.push_back(i);
      items.push_back(item);
    }
    // An opening's own deadline may come before the pass's: wake for it.
    Deadline wake = deadline;
    for (size_t i = 0; i < n; ++i) {
      if (state[i] == Reading::Opening) wake = std::min(wake, now + std::chrono::milliseconds(250));
    }
    if (!platform::poll_items(items, until_deadline(wake))) break;
    for (size_t k = 0; k < polled.size(); ++k) {
      const size_t i = polled[k];
      RelayConnection& conn = *slots_[i].conn;
      Status r = {};
      if (items[k].writable) r = conn.on_writable();
      if (r && items[k].readable) r = conn.on_readable();
      if (!r) {
        if (state[i] == Reading::Ended || state[i] == Reading::Out) {
          drop(i, Error(*conn.failure()));
        } else {
          lost(i);
        }
        continue;
      }
      if (state[i] == Reading::Opening && !conn.opening()) {
        opened(i);
        if (conn.queue_subscribe(sub_id_, first_filter(i))) {
          slots_[i].subscribed = slots_[i].asked = true;
          slots_[i].asked_at = platform::unix_seconds();
          state[i] = Reading::Waiting;
          first_page(i);
          fill(i);
        } else if (conn.failure()) {
          lost(i);
        }
      }
    }
  }

  // The deadline (or the 2000th event) ends the pass for everyone still reading. One that has
  // not even taken what we wrote (the REQ, pongs) by now does not read: that is its failure.
  for (size_t i = 0; i < n; ++i) {
    if (state[i] == Reading::Waiting && slots_[i].conn->write_pending() &&
        !slots_[i].conn->flush(Clock::now())) {
      lost(i);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (state[i] == Reading::Waiting) {
      // A relay that has not ended has not been read through. One that sent nothing at all did
      // not answer.
      if (full) {
        cut(i, CutShort::CollectFull, {});
      } else if (page[i].sent) {
        cut(i, CutShort::OutOfTime, {});
      } else {
        trouble(i,
                Error::abort("relay: the subscription did not end (no EOSE) before the deadline"),
                true);
        close_open(i);
      }
    } else if (state[i] == Reading::Opening) {
      last_collect_[i] = Error::abort("relay: still connecting").display();
      slots_[i].req_waiting = false;
    }
    slots_[i].subscribed = false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (redialed_[i] && !last_collect_[i]) last_reopened_[i] = std::move(redialed_[i]);
    redialed_[i].reset();
    if (paged_ && state[i] != Reading::Out)
      last_tally_[i].pages = static_cast<uint32_t>(page[i].asked);
  }
  // What each relay's answers showed of the question, for the next pass that asks it: every
  // window asked, with what it brought (a later, narrower one standing for its dates), the
  // windows it had no time or page left for, with what they are known to hold, and the dates
  // settled by the windows proved read.
  if (paged_ && !paged_->key.empty()) {
    for (size_t i = 0; i < n; ++i) {
      const Paging& p = page[i];
      if (state[i] != Reading::Ended || !p.sent) continue;
      Proved& known = slots_[i].proved[paged_->key];
      for (const AskedWindow& w : p.ended) put_window(known.recent, w);
      std::vector<AskedWindow> unread;
      for (const Page& pg : p.open)
        unread.push_back({pg.window.since, pg.window.until, pg.window.limit,
                          std::max(pg.window.at_least, pg.of_window)});
      for (const PageWindow& w : p.pending)
        unread.push_back({w.since, w.until, w.limit, w.at_least});
      for (const Doubt& d : p.doubts)
        unread.push_back({d.window.since, d.window.until, d.window.limit, d.count});
      for (const AskedWindow& w : unread)
        if (w.count > 0) put_window(known.recent, w);
      for (const auto& [w, asked_at] : p.proved) {
        if (asked_at < paged_->settle_after) continue;
        const uint64_t stands_to = asked_at - paged_->settle_after;
        if (w.since <= stands_to)
          settle_dates(known.settled, w.since, std::min(w.until, stands_to));
      }
      // What is settled, or older than the window asked, is never asked again.
      std::vector<AskedWindow> recent;
      for (const AskedWindow& w : known.recent) {
        if (w.until < paged_->since) continue;
        for (const auto& [a, b] :
             unsettled_dates(known.settled, std::max(w.since, paged_->since), w.until))
          recent.push_back({a, b, w.limit, w.count});
      }
      known.recent = std::move(recent);
      std::erase_if(known.settled, [&](const Dates& d) { return d.second < paged_->since; });
    }
  }
  // The CLOSEs (and anything else queued) must be taken now: a relay that does not read what we
  // send has failed, and is reopened before the next pass.
  const Deadline now = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots_[i];
    if (!s.conn || s.conn->opening() || !s.conn->write_pending()) continue;
    if (!s.conn->flush(now)) {
      const Error e = *s.conn->failure();
      drop(i, e);
      if (!last_collect_[i]) last_collect_[i] = e.display();
    }
  }
  return result;
}

std::string RelayPool::relay_url(size_t index) const {
  if (index >= health_index_.size() || health_index_[index] >= health_.size()) {
    return "<unknown relay>";
  }
  return health_[health_index_[index]].url;
}

}  // namespace quorvane::net::nostr::relay
