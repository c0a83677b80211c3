#include "net/discovery/relays.h"

#include <algorithm>
#include <limits>

#include "encoding/ascii.h"
#include "encoding/utf8.h"
#include "net/nostr/wrap.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace quorvane::net::discovery::relays {

namespace {

constexpr std::string_view kAbortPrefix = "abort to refund: ";

std::string normalise(std::string_view url) {
  if (encoding::is_valid_utf8(url)) url = encoding::trim_whitespace(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string out(url);
  for (char& c : out) c = encoding::ascii_lower(c);
  return out;
}

// "480 this build cannot read, 1 whose id is not its content's, 3 whose signature does not
// verify", leaving out what the relay did not send.
std::string sent_amiss(const nostr::relay::RelayTally& t) {
  std::string parts;
  const auto part = [&parts](uint32_t n, std::string_view what) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " " + std::string(what);
  };
  part(t.unpaid, "without the proof of work asked for");
  part(t.too_new, "dated past the window asked for");
  part(t.unreadable, "this build cannot read");
  part(t.bad_ids, "whose id is not its content's");
  part(t.bad_signatures, "whose signature does not verify");
  return parts;
}

std::string forged_detail(const nostr::relay::RelayTally& t) {
  nostr::relay::RelayTally forged = t;
  forged.unreadable = forged.unpaid = forged.too_new = 0;
  return "sent events that do not prove themselves — " + sent_amiss(forged) +
         "; dropped, they hide no genuine copy";
}

// "sent 4000 events, as many as one pass takes from a relay (…) — capped; …", naming the bound
// that ended the relay's reading.
std::string cut_detail(const nostr::relay::RelayTally& t) {
  using nostr::relay::CutShort;
  const std::string amiss = sent_amiss(t);
  const uint64_t sent = uint64_t{t.counted} + t.unpaid + t.too_new + t.repeated;
  const std::string head =
      "sent " + std::to_string(sent) + " events" + (amiss.empty() ? "" : " (" + amiss + ")");
  switch (t.cut) {
    case CutShort::OneSecond:
      return head +
             ", among them a full page all dated one second, and would not send the rest of that "
             "second in one larger page — cut short; what it holds at that second went unread";
    case CutShort::OwnLimit:
      return head + ", among them " + std::to_string(t.at_one_second) +
             " dated one second, as many as it has sent in any one answer (its own limit, it may "
             "be) — cut short; what it holds at that second went unread";
    case CutShort::Contradicted:
      return head + ", among them an answer with " + std::to_string(t.showed) +
             " events dated within a window where it had already shown " +
             std::to_string(t.had_shown) +
             " (a smaller limit it falls back to, it may be), which proves nothing of that window "
             "— cut short; what it holds there went unread";
    case CutShort::Padded:
      return head + ", among them an answer padded with " + std::to_string(t.padding) +
             " dated outside the window it was asked for, or not asked for (a relay that does "
             "not take one bound of a window, it may be), which proves nothing of that window — "
             "cut short; what it holds there went unread";
    case CutShort::Closed:
      return head + " and then closed the subscription (" + t.why +
             ") — cut short; what it holds past them went unread";
    case CutShort::Lost:
      return head + " and then its connection failed (" + t.why +
             ") — cut short; what it holds past them went unread";
    case CutShort::CollectFull:
      return head + " and had not ended when the pass had the " +
             std::to_string(nostr::relay::kMaxEventsPerCollect) +
             " new events it takes from all relays together — cut short; what it holds past them "
             "went unread";
    case CutShort::OutOfTime:
      return head +
             " and was still sending when the pass's time ran out — cut short; what it holds past "
             "them went unread";
    case CutShort::None:
    case CutShort::Capped:
      break;
  }
  return "sent " + std::to_string(sent) + " events, as many as one pass takes from a relay" +
         (amiss.empty() ? "" : " (" + amiss + ")") +
         " — capped; what it holds past them went unread";
}

// `ev` is a wrap one of whose "p" tags names `to` (64 hex digits): what a scan filter asks for,
// as a relay matches its "kinds" and "#p".
bool addressed(const Event& ev, const std::string& to) {
  if (ev.kind != nostr::wrap::KIND) return false;
  return std::any_of(ev.tags.begin(), ev.tags.end(), [&](const auto& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == to;
  });
}

bool is_custom(const std::set<std::string>& configured) {
  std::set<std::string> curated;
  for (std::string_view c : kCuratedRelays) curated.insert(normalise(c));
  return configured != curated;
}

}  // namespace

std::string ScanFilter::to_json() const {
  return "{\"kinds\":[4444],\"#p\":[\"" + nostr::event::hex(recipient) +
         "\"],\"since\":" + std::to_string(since) +
         (until ? ",\"until\":" + std::to_string(*until) : std::string()) +
         ",\"limit\":" + std::to_string(limit) + "}";
}

std::vector<Event> PoolNet::scan(const ScanFilter& filter, std::chrono::milliseconds wait) {
  ++scans_;
  const std::string id = "qv-" + std::to_string(scans_);
  pool_.reopen_due();
  const uint64_t latest = filter.until.value_or(std::numeric_limits<uint64_t>::max());
  pool_.subscribe(id, nostr::relay::PagedFilter{
                          .text =
                              [filter, latest](uint64_t since, uint64_t until, size_t limit) {
                                ScanFilter page = filter;
                                page.since = since;
                                if (until != latest || filter.until) page.until = until;
                                page.limit = static_cast<uint32_t>(limit);
                                return page.to_json();
                              },
                          .since = filter.since,
                          .until = latest,
                          .limit = filter.limit,
                          .min_pow_bits = filter.min_pow_bits,
                          .asks = [to = nostr::event::hex(filter.recipient)](
                                      const Event& ev) { return addressed(ev, to); },
                          .key = filter.settle_after == std::numeric_limits<uint64_t>::max()
                                     ? std::string()
                                     : "4444/" + nostr::event::hex(filter.recipient) + "/" +
                                           std::to_string(filter.min_pow_bits),
                          .settle_after = filter.settle_after,
                          .keep_bytes = filter.keep_bytes});
  auto events = pool_.collect(wait);
  last_pass_ = PassReport{.relays = pool_.relay_count()};
  const auto& outcomes = pool_.last_collect();
  const auto& reopened = pool_.last_reopened();
  const auto& tally = pool_.last_tally();
  for (size_t i = 0; i < tally.size(); ++i) {
    last_pass_.bad_ids += tally[i].bad_ids;
    last_pass_.bad_signatures += tally[i].bad_signatures;
    last_pass_.unpaid += tally[i].unpaid;
    last_pass_.too_new += tally[i].too_new;
    last_pass_.oversized += tally[i].oversized;
    if (tally[i].unreadable > 0) {
      last_pass_.unreadable.push_back({pool_.relay_url(i), tally[i].unreadable});
    }
    if (tally[i].cut_short()) {
      last_pass_.cut_short.push_back({pool_.relay_url(i), cut_detail(tally[i])});
    } else if (tally[i].bad_ids > 0 || tally[i].bad_signatures > 0) {
      last_pass_.forged.push_back({pool_.relay_url(i), forged_detail(tally[i])});
    }
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (i < tally.size() && tally[i].cut_short()) {
      // Named above; a relay cut short did not answer in full.
    } else if (!outcomes[i]) {
      ++last_pass_.answered;
    } else {
      last_pass_.troubles.push_back({pool_.relay_url(i), *outcomes[i]});
    }
    if (i < reopened.size() && reopened[i]) {
      last_pass_.reopened.push_back({pool_.relay_url(i), *reopened[i]});
    }
  }
  return events;
}

size_t PoolNet::healthy() const {
  const auto& health = pool_.health();
  return static_cast<size_t>(
      std::count_if(health.begin(), health.end(), [](const auto& h) { return h.live; }));
}

std::string RelayVerdict::describe() const {
  switch (kind) {
    case Kind::Accepted:
      return "accepted";
    case Kind::Refused:
      return detail.empty() ? "REFUSED (the relay gave no reason)" : "REFUSED: " + detail;
    case Kind::NoAnswer:
      return "NO ANSWER: " + detail;
  }
  return {};
}

size_t PublishReport::accepted_here() const {
  return static_cast<size_t>(std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) {
    return o.verdict.kind == RelayVerdict::Kind::Accepted;
  }));
}

std::vector<std::string> PublishReport::per_relay_lines() const {
  std::vector<std::string> lines;
  for (const auto& o : outcomes) lines.push_back("  " + o.url + " — " + o.verdict.describe());
  return lines;
}

std::chrono::milliseconds jitter_delay(std::chrono::milliseconds max_pause) {
  if (max_pause.count() <= 0) return std::chrono::milliseconds(0);
  std::array<uint8_t, 8> bytes{};
  // Without randomness the pause is simply zero: the order shuffle still hides the pattern.
  if (!platform::fill_random(bytes)) return std::chrono::milliseconds(0);
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  const auto m = static_cast<uint64_t>(max_pause.count());
  const uint64_t span = m == std::numeric_limits<uint64_t>::max() ? m : m + 1;
  return std::chrono::milliseconds(static_cast<int64_t>(v % span));
}

PublishReport publish_everywhere(RelayNet& net, const Event& ev, uint16_t quorum_q,
                                 const PublishTiming& timing, std::set<size_t>& accepted) {
  const size_t n = net.relay_count();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (n > 1) {
    std::vector<uint8_t> bytes(8 * n);
    // A failed draw leaves the configured order; publishing itself must not fail over it.
    if (platform::fill_random(bytes)) {
      for (size_t k = n; k >= 2; --k) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b) v = (v << 8) | bytes[8 * (k - 1) + b];
        std::swap(order[k - 1], order[v % k]);
      }
    }
  }

  PublishReport report;
  report.relays = n;
  report.quorum_q = quorum_q;
  for (size_t i : order) {
    if (timing.max_pause.count() > 0) {
      const auto pause = jitter_delay(timing.max_pause);
      if (pause.count() > 0) platform::sleep_for(pause);
    }
    RelayVerdict verdict;
    auto answer = net.publish_to(i, ev, timing.answer_timeout);
    if (!answer) {
      std::string text = answer.error().display();
      if (text.starts_with(kAbortPrefix)) text.erase(0, kAbortPrefix.size());
      verdict = RelayVerdict::no_answer(std::move(text));
    } else if (answer->accepted) {
      accepted.insert(i);
      verdict = RelayVerdict::accepted();
    } else {
      verdict = RelayVerdict::refused(answer->reason);
    }
    report.outcomes.push_back({net.relay_url(i), std::move(verdict)});
  }
  report.accepted_total = accepted.size();
  return report;
}

bool classify_relay_list(std::span<const std::string> configured) {
  std::set<std::string> set;
  for (const auto& u : configured) set.insert(normalise(u));
  return is_custom(set);
}

bool classify_relay_list(std::span<const nostr::relay::RelayUrl> configured) {
  std::set<std::string> set;
  for (const auto& u : configured) set.insert(normalise(u.text));
  return is_custom(set);
}

}  // namespace quorvane::net::discovery::relays
