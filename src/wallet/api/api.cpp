/*
 * Connects the wallet's HTTP API to its worker. route splits off the query, sends GET requests to
 * readers of ApiState (status, event log, swap views) and sends POST requests to validators. The
 * validators parse small JSON bodies by text search, then enqueue an ApiCmd through a CmdSender.
 * CmdChannel is a mutex-guarded queue shared by any number of senders and one receiver, and each
 * side learns when the other is gone. ApiState.mu guards the state, and enqueue and enqueue_swap
 * check and set busy under it, so further commands get 409 until busy is cleared.
 */
#include "wallet/api/api.h"

#include <algorithm>

#include "encoding/decimal.h"
#include "encoding/utf8.h"
#include "wallet/api/json_string.h"
#include "wallet/peer/ticket.h"

namespace quorvane::wallet::api {

// ---- channel ------------------------------------------------------------------------------

class CmdChannel {
 public:
  // Guards every field below.
  std::mutex mu;
  std::deque<ApiCmd> queue;
  // The count of live CmdSender objects on this channel. try_recv reports Disconnected only when
  // it is zero and the queue is empty.
  size_t senders = 0;
  // Cleared by the receiver's destructor; send refuses once it is false.
  bool receiver_alive = true;
};

// A null channel is accepted and gives a sender whose send always returns false.
CmdSender::CmdSender(std::shared_ptr<CmdChannel> ch) : ch_(std::move(ch)) {
  if (ch_) {
    std::lock_guard lock(ch_->mu);
    ++ch_->senders;
  }
}
// A copy registers one more sender through the converting constructor.
CmdSender::CmdSender(const CmdSender& o) : CmdSender(o.ch_) {}
CmdSender& CmdSender::operator=(const CmdSender& o) {
  if (this != &o) {
    release();
    ch_ = o.ch_;
    if (ch_) {
      std::lock_guard lock(ch_->mu);
      ++ch_->senders;
    }
  }
  return *this;
}
// A move hands the registration over without touching the count. The moved-from shared_ptr is left
// empty, so that sender's destructor releases nothing.
CmdSender& CmdSender::operator=(CmdSender&& o) noexcept {
  if (this != &o) {
    release();
    ch_ = std::move(o.ch_);
  }
  return *this;
}
CmdSender::~CmdSender() { release(); }

// The count is decremented under the lock before the pointer is dropped.
void CmdSender::release() {
  if (!ch_) return;
  {
    std::lock_guard lock(ch_->mu);
    --ch_->senders;
  }
  ch_.reset();
}

bool CmdSender::send(ApiCmd cmd) const {
  if (!ch_) return false;
  std::lock_guard lock(ch_->mu);
  if (!ch_->receiver_alive) return false;
  ch_->queue.push_back(std::move(cmd));
  return true;
}

CmdReceiver& CmdReceiver::operator=(CmdReceiver&& o) noexcept {
  if (this != &o) {
    this->~CmdReceiver();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

CmdReceiver::~CmdReceiver() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mu);
  ch_->receiver_alive = false;
  // Queued commands are discarded with the receiver, since nothing will read them.
  ch_->queue.clear();
}

CmdReceiver::Poll CmdReceiver::try_recv(std::optional<ApiCmd>& out) {
  if (!ch_) return Poll::Disconnected;
  std::lock_guard lock(ch_->mu);
  if (!ch_->queue.empty()) {
    out = std::move(ch_->queue.front());
    ch_->queue.pop_front();
    return Poll::Got;
  }
  // Commands queued before the last sender went are still delivered; Disconnected comes only once
  // the queue is drained.
  return ch_->senders == 0 ? Poll::Disconnected : Poll::Empty;
}

std::pair<CmdSender, CmdReceiver> make_channel() {
  auto ch = std::make_shared<CmdChannel>();
  return {CmdSender(ch), CmdReceiver(ch)};
}

// ---- state ----------------------------------------------------------------------------------

std::string event_text(std::string_view line) {
  // Control characters are escaped first, so the byte limit applies to the escaped text.
  std::string text = encoding::escape_controls(line);
  constexpr std::string_view kCut = "…";
  // The prefix leaves room for the three-byte UTF-8 ellipsis, so the result stays within
  // kEventLineBytes.
  if (text.size() > kEventLineBytes)
    text =
        std::string(encoding::utf8_prefix(text, kEventLineBytes - kCut.size())) + std::string(kCut);
  return text;
}

uint64_t ApiState::push_trace(std::string line) {
  // Ids start at 1 and only grow, so a client can pass the last id it saw as its cursor. Entries
  // past kEventLogCap are dropped oldest first.
  const uint64_t id = ++last_event_id;
  events.emplace_back(id, event_text(line));
  while (events.size() > kEventLogCap) events.pop_front();
  return id;
}

std::pair<uint64_t, std::vector<std::pair<uint64_t, std::string>>> ApiState::events_after(
    uint64_t since) const {
  std::vector<std::pair<uint64_t, std::string>> page;
  size_t text = 0;
  for (const auto& e : events) {
    // The log is in id order, so entries up to the cursor are skipped.
    if (e.first <= since) continue;
    page.push_back(e);
    text += e.second.size();
    // A full page returns its last entry's id as the cursor, so the next request resumes right
    // after it. Otherwise the cursor is last_event_id.
    if (page.size() == kEventPageSize || text >= kEventPageBytes) return {e.first, std::move(page)};
  }
  return {last_event_id, std::move(page)};
}

std::string swap_view_json(const SwapView& view) {
  return "{\"sid\":" + json_string(view.sid) + ",\"phase\":" + json_string(view.phase) +
         ",\"outcome\":" + (view.outcome ? json_string(*view.outcome) : std::string("null")) +
         "}";
}

std::string err_json(std::string_view message) {
  return "{\"error\":" + json_string(message) + "}";
}

// ---- body readers -------------------------------------------------------------------------

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// Up to four characters as a hexadecimal number, a leading "+" accepted.
std::optional<uint32_t> hex4(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Returns the body from the value's first byte, after the first occurrence of the quoted key
// followed (past whitespace) by a colon. An occurrence without a colon, such as an equal string
// value, is skipped, and the search resumes one byte later. Nesting is not tracked, so a key
// inside a nested object also matches.
std::optional<std::string_view> field_value(std::string_view body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  size_t from = 0;
  for (;;) {
    const size_t at = body.find(quoted, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + quoted.size();
    while (i < body.size() && is_ws(body[i])) ++i;
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() && is_ws(body[i])) ++i;
      return body.substr(i);
    }
    from = at + 1;
  }
}

// The value must open with a quote. The result ends at the first unescaped quote, and a body that
// ends before one gives nothing.
std::optional<std::string> json_str_field(std::string_view body, std::string_view key) {
  auto raw = field_value(body, key);
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < raw->size()) {
    const char c = (*raw)[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= raw->size()) return std::nullopt;
    const char e = (*raw)[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const auto v = hex4(raw->substr(i, 4));
        if (!v || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        encoding::append_utf8(*v, out);
        // Advances past at most the characters that remain, so i never passes the end.
        i += std::min<size_t>(4, raw->size() - i);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Only leading digits count: a sign or quote before them gives nothing, and what follows is
// ignored, so 12.5 reads as 12.
std::optional<uint64_t> json_u64_field(std::string_view body, std::string_view key) {
  auto raw = field_value(body, key);
  if (!raw) return std::nullopt;
  size_t n = 0;
  while (n < raw->size() && (*raw)[n] >= '0' && (*raw)[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return encoding::parse_decimal<uint64_t>(raw->substr(0, n));
}

std::optional<bool> json_bool_field(std::string_view body, std::string_view key) {
  auto raw = field_value(body, key);
  if (!raw) return std::nullopt;
  // Only the prefix is compared; what follows the word is not checked.
  if (raw->starts_with("true")) return true;
  if (raw->starts_with("false")) return false;
  return std::nullopt;
}

// Needs the first colon at index 64 after 64 hex characters, then a vout that parse_decimal takes
// as uint32, e.g. 64 hex digits then :1.
bool deposit_shape_ok(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon != 64) return false;
  for (size_t i = 0; i < 64; ++i)
    if (!is_hex(text[i])) return false;
  return encoding::parse_decimal<uint32_t>(text.substr(65)).has_value();
}

// ---- router ---------------------------------------------------------------------------------

namespace {

Response fail(uint16_t status, std::string_view message) { return {status, err_json(message)}; }

Response accepted() { return {202, R"({"accepted":true})"}; }

// Scans the &-separated pieces for the first since=. A missing or unparsable value gives 0, the
// start of the retained log.
uint64_t since_of(std::string_view query) {
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("since="))
      return encoding::parse_decimal<uint64_t>(piece.substr(6)).value_or(0);
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

// {"next":N,"lines":[[ID,L],...]} of at most kEventPageBytes: the entries that fit, with the
// cursor moved back to the last of them when some did not.
std::string events_json(uint64_t next, const std::vector<std::pair<uint64_t, std::string>>& lines) {
  // Room for {"next":N,"lines":[ and ]} with N of up to 20 digits.
  constexpr size_t kFrame = 40;
  // The first entry is always kept. A later one is kept only while the frame, a comma and all
  // entries fit kEventPageBytes. json_string escaping can exceed the sizes events_after counted,
  // so this cut may drop entries. The cursor then points at the last kept one, and the next
  // request fetches the rest.
  std::string entries;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string entry =
        "[" + std::to_string(lines[i].first) + "," + json_string(lines[i].second) + "]";
    if (i > 0 && kFrame + entries.size() + 1 + entry.size() > kEventPageBytes) {
      next = lines[i - 1].first;
      break;
    }
    if (i > 0) entries += ',';
    entries += entry;
  }
  return "{\"next\":" + std::to_string(next) + ",\"lines\":[" + entries + "]}";
}

Response get(ApiState& state, std::string_view path, std::string_view query) {
  if (path == "/status") {
    std::lock_guard lock(state.mu);
    return {200, state.status_json};
  }
  if (path == "/events") {
    std::pair<uint64_t, std::vector<std::pair<uint64_t, std::string>>> page;
    {
      std::lock_guard lock(state.mu);
      // Only the page is copied under the lock; the JSON is built after the lock is released.
      page = state.events_after(since_of(query));
    }
    return {200, events_json(page.first, page.second)};
  }
  if (path.starts_with("/swap/")) {
    // The id is everything after /swap/, further slashes included.
    const std::string id(path.substr(6));
    std::lock_guard lock(state.mu);
    const auto it = state.swap_views.find(id);
    if (it == state.swap_views.end()) return fail(404, "unknown swap id");
    return {200, swap_view_json(it->second)};
  }
  return fail(404, "unknown endpoint");
}

// Why an address given to the API is not "host:port", or nothing when it is: at most
// kMaxAddressBytes, printable ASCII without spaces, a host before the last ":" and a decimal port
// up to 65535 after it. Checked before the address is traced, bound or dialed, so nothing that
// reaches the console or the event log from here can be long or hold a control character.
std::optional<std::string> address_problem(std::string_view address, std::string_view what) {
  const std::string name(what);
  if (address.size() > kMaxAddressBytes)
    return name + " is longer than " + std::to_string(kMaxAddressBytes) + " bytes";
  // Bytes outside 0x21 to 0x7E are refused, which excludes spaces, controls and non-ASCII bytes.
  if (!std::ranges::all_of(address, [](char c) { return c > ' ' && c < 0x7F; }))
    return name + " must be printable ASCII without spaces";
  // The last colon splits host from port, so a host may itself contain colons. An empty host, with
  // the colon first, is refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return name + " must be host:port";
  const std::string_view port = address.substr(colon + 1);
  // At most five digits keeps stoul in range. Example: 65536 passes the digit checks but fails the
  // bound.
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return name + " port must be a number from 0 to 65535";
  return std::nullopt;
}

Response post(ApiState& state, const CmdSender& sender, std::string_view path,
              std::string_view body) {
  if (path == "/onboard") {
    auto deposit = json_str_field(body, "deposit");
    if (!deposit) return fail(400, R"(body needs {"deposit":"txid:vout", ...})");
    if (!deposit_shape_ok(*deposit)) return fail(400, "deposit must be <64-hex-txid>:<vout>");
    // A missing or false acknowledgement gets 428, apart from the 400 given to malformed bodies.
    if (json_bool_field(body, "ack_phase0") != std::optional<bool>(true))
      return fail(428, "ack_phase0 must be true (display the phase0_warning first)");
    // split_fee is optional; an absent or non-numeric value passes as nothing.
    const std::optional<uint64_t> split_fee = json_u64_field(body, "split_fee");
    return enqueue(state, sender, OnboardCmd{std::move(*deposit), split_fee});
  }
  if (path == "/swap/begin") {
    auto listen = json_str_field(body, "listen");
    auto connect = json_str_field(body, "connect");
    // Refuses both present and both absent.
    if (listen.has_value() == connect.has_value())
      return fail(400, "exactly one of listen/connect required");
    if (auto problem = address_problem(listen ? *listen : *connect, "peer address"))
      return fail(400, *problem);
    return enqueue_swap(state, sender, BeginCmd{std::move(listen), std::move(connect)});
  }
  if (path == "/swap/offer") {
    auto listen = json_str_field(body, "listen");
    if (!listen) return fail(400, R"(body needs {"listen":"host:port"})");
    if (auto problem = address_problem(*listen, "listen")) return fail(400, *problem);
    return enqueue_swap(state, sender, OfferCmd{std::move(*listen)});
  }
  if (path == "/swap/take") {
    auto text = json_str_field(body, "ticket");
    if (!text) return fail(400, R"(body needs {"ticket":"qvt1..."})");
    // The ticket is decoded here only to refuse a bad one early; the worker receives the original
    // text.
    if (auto decoded = ticket::Ticket::decode(*text); !decoded)
      return fail(400, decoded.error().display());
    return enqueue_swap(state, sender, TakeCmd{std::move(*text)});
  }
  return fail(404, "unknown endpoint");
}

}  // namespace

Response route(ApiState& state, const CmdSender& sender, std::string_view method,
               std::string_view full_path, std::string_view body) {
  // Splits at the first '?'; a path without one has an empty query.
  const size_t q = full_path.find('?');
  const std::string_view path = full_path.substr(0, q);
  const std::string_view query =
      q == std::string_view::npos ? std::string_view() : full_path.substr(q + 1);
  // OPTIONS answers 204 with an empty body for any path.
  if (method == "OPTIONS") return {204, ""};
  if (method == "GET") return get(state, path, query);
  if (method == "POST") return post(state, sender, path, body);
  return fail(405, "method not allowed");
}

Response enqueue_swap(ApiState& state, const CmdSender& sender, ApiCmd cmd) {
  // The checks, the send and setting busy all happen under state.mu, so two requests cannot both
  // pass the busy check.
  std::lock_guard lock(state.mu);
  if (state.busy) return fail(409, "worker busy with " + *state.busy);
  if (state.active_count >= state.max_swaps)
    return fail(409, "swap cap reached (" + std::to_string(state.active_count) + " of " +
                         std::to_string(state.max_swaps) +
                         " active) — wait for a swap to finish or raise --max-swaps");
  // Only one offer ticket may be outstanding; other swap commands are not held back by it.
  if (std::holds_alternative<OfferCmd>(cmd) && state.offer_ticket)
    return fail(409, "an offer is already outstanding (one ticket at a time)");
  // When the send fails, busy is left unset and no trace is logged.
  if (!sender.send(std::move(cmd))) return fail(503, "worker is gone");
  state.busy = "swap";
  state.push_trace("api: swap accepted");
  return accepted();
}

Response enqueue(ApiState& state, const CmdSender& sender, ApiCmd cmd) {
  std::lock_guard lock(state.mu);
  // Onboarding shares the busy flag with swaps but is not counted against the swap cap.
  if (state.busy) return fail(409, "worker busy with " + *state.busy);
  if (!sender.send(std::move(cmd))) return fail(503, "worker is gone");
  state.busy = "onboard";
  state.push_trace("api: onboard accepted");
  return accepted();
}

}  // namespace quorvane::wallet::api
