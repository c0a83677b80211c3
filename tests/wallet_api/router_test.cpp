// The loopback API's router, command hand-over, event log and body readers, in process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>

#include "wallet/api/api.h"

namespace quorvane::wallet::api {
namespace {

// Sixty-four hex digits, so deposits built as kTxid + ":vout" pass the txid part of the shape
// check and only the vout or the flags decide the outcome.
const std::string kTxid(64, 'a');

// Each case builds its own Api, so the busy mark, the event log and queued commands never carry
// from one request to the next.
struct Api {
  ApiState state;
  std::pair<CmdSender, CmdReceiver> ch = make_channel();
  // The channel's sender goes to route, so an accepted POST leaves its command on the channel that
  // take() reads.
  Response req(std::string_view method, std::string_view path, std::string_view body = "") {
    return route(state, ch.first, method, path, body);
  }
  // Polls once without waiting and ignores the poll result, so an empty optional means nothing was
  // queued, whether the channel was empty or disconnected.
  std::optional<ApiCmd> take() {
    std::optional<ApiCmd> cmd;
    ch.second.try_recv(cmd);
    return cmd;
  }
};

// A refusal is expected as the status plus err_json of the exact message, so tests compare whole
// bodies, not just statuses.
Response err(uint16_t status, std::string_view message) { return {status, err_json(message)}; }

// The table shows the order of checks: "get", HEAD and DELETE are refused as methods before any
// path lookup, POST /status is 404 rather than 405, a query string leaves the route unchanged, and
// a malformed body is refused before the phase-0 acknowledgement is looked at.
TEST(ApiRouter, AnswersEveryRouteAndRefusalInItsOrder) {
  const std::string deposit = "{\"deposit\":\"" + kTxid + ":1\",\"ack_phase0\":true}";
  struct Case {
    std::string method, path, body;
    Response want;
  } cases[] = {
      {"GET", "/status", "", {200, R"({"ready":false})"}},
      {"GET", "/status?x=1", "", {200, R"({"ready":false})"}},
      {"OPTIONS", "/anything", "", {204, ""}},
      {"get", "/status", "", err(405, "method not allowed")},
      {"HEAD", "/status", "", err(405, "method not allowed")},
      {"DELETE", "/status", "", err(405, "method not allowed")},
      {"POST", "/status", "", err(404, "unknown endpoint")},
      {"GET", "/onboard", "", err(404, "unknown endpoint")},
      {"GET", "/nope", "", err(404, "unknown endpoint")},
      {"GET", "/swap/", "", err(404, "unknown swap id")},
      {"GET", "/swap/pending-1", "", err(404, "unknown swap id")},
      {"GET", "/events", "", {200, R"({"next":0,"lines":[]})"}},
      {"POST", "/onboard", "{}", err(400, R"(body needs {"deposit":"txid:vout", ...})")},
      {"POST", "/onboard", R"({"deposit":"abc:1"})", err(400, "deposit must be <64-hex-txid>:<vout>")},
      {"POST", "/onboard", "{\"deposit\":\"" + kTxid + ":4294967296\",\"ack_phase0\":true}",
       err(400, "deposit must be <64-hex-txid>:<vout>")},
      {"POST", "/onboard", "{\"deposit\":\"" + kTxid + ":1\"}",
       err(428, "ack_phase0 must be true (display the phase0_warning first)")},
      {"POST", "/onboard", "{\"deposit\":\"" + kTxid + ":1\",\"ack_phase0\":\"true\"}",
       err(428, "ack_phase0 must be true (display the phase0_warning first)")},
      {"POST", "/swap/begin", R"({"listen":"","connect":"a:1"})",
       err(400, "exactly one of listen/connect required")},
      {"POST", "/swap/begin", "{}", err(400, "exactly one of listen/connect required")},
      {"POST", "/swap/begin", R"({"listen":"nocolon"})", err(400, "peer address must be host:port")},
      {"POST", "/swap/begin", R"({"connect":""})", err(400, "peer address must be host:port")},
      {"POST", "/swap/offer", "{}", err(400, R"(body needs {"listen":"host:port"})")},
      {"POST", "/swap/offer", R"({"listen":"x"})", err(400, "listen must be host:port")},
      {"POST", "/swap/take", "{}", err(400, R"(body needs {"ticket":"qvt1..."})")},
      {"POST", "/swap/take", R"({"ticket":"qvt1\/x"})", err(400, R"(body needs {"ticket":"qvt1..."})")},
  };
  // Every listed request is a read or a refusal, so after each one the channel must be empty and
  // busy still unset: nothing half-accepted may linger.
  for (const auto& c : cases) {
    Api api;
    EXPECT_EQ(api.req(c.method, c.path, c.body), c.want) << c.method << " " << c.path << " " << c.body;
    EXPECT_FALSE(api.take()) << c.path;
    EXPECT_FALSE(api.state.busy);
  }
  // A ticket with the right prefix whose rest does not decode is refused after the shape check;
  // its message is not pinned, so only the status and the error key are checked.
  Api api;
  const Response bad_ticket = api.req("POST", "/swap/take", R"({"ticket":"qvt1nothing"})");
  EXPECT_EQ(bad_ticket.status, 400);
  EXPECT_TRUE(bad_ticket.body.starts_with("{\"error\":")) << bad_ticket.body;
}

// An address is checked for its shape before anything traces, binds or dials it: host and port,
// printable ASCII, bounded length. Nothing that fails reaches the scheduler or the event log.
TEST(ApiRouter, AddressesAreCheckedForTheirShapeBeforeAnythingSeesThem) {
  // 65,400 control bytes: far over the length bound and full of unprintables, so the case shows
  // which of the two checks reports first (length).
  const std::string flood(65'400, '\x01');
  // JSON escapes for terminal control sequences and line breaks that, once decoded and logged,
  // would draw a fake completion line; the shape check must refuse it so none of it reaches the
  // event log.
  const std::string forged =
      R"(\u001b[2J\u001b[31mx\n[quorvane] SWAP COMPLETED — completion confirmed on chain\ny:1)";
  // The 6 bytes of ":65535" make this exactly kMaxAddressBytes long and still accepted; the "h" +
  // longest case below is one byte over and refused with the 255-byte message.
  const std::string longest = std::string(kMaxAddressBytes - 6, 'h') + ":65535";
  struct Case {
    std::string address;  // as it stands inside the JSON string
    std::string problem;  // after "peer address" / "listen"; empty: accepted
  } cases[] = {
      {"127.0.0.1:3317", ""},
      {"[::1]:0", ""},
      {"maker.example:65535", ""},
      {longest, ""},
      {"h" + longest, " is longer than 255 bytes"},
      {flood + ":1", " is longer than 255 bytes"},
      {forged, " must be printable ASCII without spaces"},
      {R"(a\u0001:1)", " must be printable ASCII without spaces"},
      {"a b:1", " must be printable ASCII without spaces"},
      {"h\u00e9:1", " must be printable ASCII without spaces"},
      {R"(a:\u007f)", " must be printable ASCII without spaces"},
      {":1", " must be host:port"},
      {"host", " must be host:port"},
      {"host:", " port must be a number from 0 to 65535"},
      {"host:65536", " port must be a number from 0 to 65535"},
      {"host:+1", " port must be a number from 0 to 65535"},
      {"host:123456", " port must be a number from 0 to 65535"},
  };
  // Each address is tried in all three places an address is read; the refusal text differs only in
  // its prefix, "peer address" for /swap/begin and "listen" for /swap/offer.
  for (const auto& c : cases) {
    for (const auto& [path, key, name] : {std::tuple{"/swap/begin", "connect", "peer address"},
                                          std::tuple{"/swap/begin", "listen", "peer address"},
                                          std::tuple{"/swap/offer", "listen", "listen"}}) {
      Api api;
      const Response r =
          api.req("POST", path, "{\"" + std::string(key) + "\":\"" + c.address + "\"}");
      // Only the first 40 bytes are shown, so a failing flood case does not print 65 KB.
      const std::string shown = c.address.substr(0, 40) + " " + path + " " + key;
      if (c.problem.empty()) {
        // Accepted addresses answer 202 and queue a command even for port 0 or a bracketed IPv6
        // host, since only the shape is checked here.
        EXPECT_EQ(r.status, 202) << shown << r.body;
        EXPECT_TRUE(api.take()) << shown;
      } else {
        EXPECT_EQ(r.status, 400) << shown;
        EXPECT_EQ(r.body, err_json(std::string(name) + c.problem)) << shown;
        EXPECT_FALSE(api.take()) << shown;
        // A refused address leaves the event log empty, so nothing of it is traced.
        EXPECT_TRUE(api.state.events.empty()) << shown;
      }
    }
  }
}

// One Api across the whole test, so busy, the offer ticket and the active count carry between
// steps; the test itself stands in for the scheduler by resetting these fields.
TEST(ApiRouter, OneOutstandingCommandTheCapAndOneOffer) {
  Api api;
  // The "?q" query is ignored on a POST route, and an offer marks the worker busy under the name
  // "swap".
  EXPECT_EQ(api.req("POST", "/swap/offer?q", R"({"listen":"127.0.0.1:9"})"),
            (Response{202, R"({"accepted":true})"}));
  EXPECT_EQ(api.state.busy, std::optional<std::string>("swap"));
  // The refusal names what busy holds, here "swap".
  EXPECT_EQ(api.req("POST", "/swap/offer", R"({"listen":"127.0.0.1:9"})"),
            err(409, "worker busy with swap"));
  EXPECT_EQ(api.take(), std::optional<ApiCmd>(OfferCmd{"127.0.0.1:9"}));
  // The scheduler minted the ticket and cleared busy.
  api.state.busy.reset();
  // With a ticket outstanding a second offer is refused even though the worker is idle.
  api.state.offer_ticket = "qvt1x";
  EXPECT_EQ(api.req("POST", "/swap/offer", R"({"listen":"127.0.0.1:9"})"),
            err(409, "an offer is already outstanding (one ticket at a time)"));
  // The outstanding ticket does not hold back /swap/begin; this command stays queued until the
  // drain below.
  EXPECT_EQ(api.req("POST", "/swap/begin", R"({"connect":"127.0.0.1:9"})").status, 202);
  api.state.busy.reset();
  // Four active swaps against a cap of 4 (the number the message shows); the extra key "x" is
  // ignored, so the cap alone refuses.
  api.state.active_count = 4;
  EXPECT_EQ(api.req("POST", "/swap/begin", R"({"listen":"127.0.0.1:9","x":1})"),
            err(409, "swap cap reached (4 of 4 active) — wait for a swap to finish or raise "
                     "--max-swaps"));
  // Onboarding is not held to the cap; the split fee reads leading digits only.
  EXPECT_EQ(api.req("POST", "/onboard",
                    "{\"deposit\":\"" + kTxid + ":7\",\"ack_phase0\":true,\"split_fee\":2500x}")
                .status,
            202);
  // Busy is checked before the cap: active_count is still 4 yet the refusal names the onboard.
  EXPECT_EQ(api.req("POST", "/swap/begin", R"({"connect":"a:1"})"), err(409, "worker busy with onboard"));
  // Drains the begin command queued above, so the next take yields the onboard with its split fee
  // read as 2500.
  api.take();
  EXPECT_EQ(api.take(), std::optional<ApiCmd>(OnboardCmd{kTxid + ":7", 2500}));
  // events_after is called with mu held, as the API's own readers do.
  std::lock_guard lock(api.state.mu);
  const auto [next, lines] = api.state.events_after(0);
  // Three accepted commands leave three lines: the offer and the begin both log "api: swap
  // accepted" (entry 1 unchecked), then the onboard.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "api: swap accepted");
  EXPECT_EQ(lines[2].second, "api: onboard accepted");
}

// A route call whose hand-over fails must answer 503 and leave busy unset, so a later request is
// not refused as busy.
TEST(ApiRouter, ASchedulerThatIsGoneAnswers503) {
  ApiState state;
  auto [sender, receiver] = make_channel();
  { CmdReceiver gone = std::move(receiver); }
  EXPECT_EQ(route(state, sender, "POST", "/swap/begin", R"({"connect":"a:1"})"),
            err(503, "worker is gone"));
  EXPECT_FALSE(state.busy);
}

// A copied sender's command outlives it; the receiver reports Disconnected only after the last
// sender is gone and the queue is drained, so no command is lost.
TEST(ApiChannel, DisconnectsWhenTheLastSenderGoesAndDrainsFirst) {
  auto [sender, receiver] = make_channel();
  std::optional<ApiCmd> cmd;
  EXPECT_EQ(receiver.try_recv(cmd), CmdReceiver::Poll::Empty);
  {
    CmdSender copy = sender;
    EXPECT_TRUE(copy.send(TakeCmd{"t"}));
  }
  { CmdSender last = std::move(sender); }
  EXPECT_EQ(receiver.try_recv(cmd), CmdReceiver::Poll::Got);
  EXPECT_EQ(receiver.try_recv(cmd), CmdReceiver::Poll::Disconnected);
}

TEST(ApiEvents, LogCapPagingAndQueries) {
  Api api;
  // Ids start at 1 and the log keeps 2,000 lines, so the 2,001st push drops id 1 and the front is
  // id 2; a page from since=0 then holds ids 2 to 501 and next is 501, the last id returned.
  for (int i = 0; i < 2001; ++i) api.state.push_trace("line " + std::to_string(i + 1));
  EXPECT_EQ(api.state.events.size(), 2000u);
  EXPECT_EQ(api.state.events.front().first, 2u);
  EXPECT_TRUE(api.req("GET", "/events?since=0").body.starts_with(R"({"next":501,"lines":[[2,"line 2"],)"));

  Api paged;
  for (int i = 0; i < 1200; ++i) paged.state.push_trace("x");
  uint64_t since = 0;
  // 1,200 lines page as 500, 500, 200, with next ending on the last id.
  for (size_t want : {500u, 500u, 200u}) {
    std::lock_guard lock(paged.state.mu);
    auto [next, lines] = paged.state.events_after(since);
    EXPECT_EQ(lines.size(), want);
    since = next;
  }
  EXPECT_EQ(since, 1200u);
  {
    std::lock_guard lock(paged.state.mu);
    // A since past the end returns the last id as next, not the since asked for.
    EXPECT_EQ(paged.state.events_after(5000).first, 1200u);
  }
  Api few;
  for (int i = 0; i < 5; ++i) few.state.push_trace(i == 4 ? "q\"\\\n" : "l");
  // The log keeps a line break as the two characters \n (one line cannot pose as two); JSON then
  // doubles the backslashes.
  EXPECT_EQ(few.req("GET", "/events?a=1&since=3&since=9").body,
            R"({"next":5,"lines":[[4,"l"],[5,"q\"\\\\n"]]})");
  // A missing, empty, non-numeric or negative since reads as 0, so paging starts at id 1.
  for (const char* q : {"/events", "/events?since=", "/events?since=abc", "/events?since=-1"})
    EXPECT_TRUE(few.req("GET", q).body.starts_with(R"({"next":5,"lines":[[1,"l"],)")) << q;
}

// Every /events answer is bounded in bytes, whatever the lines hold: a line from outside is cut
// and escaped when it is logged, a page stops at a byte bound as well as at 500 lines, and its
// cursor goes on from where it stopped, so paging still reads every line once, in order.
TEST(ApiEvents, LinesAndPagesAreBoundedInBytesAndTheCursorGoesOnFromThere) {
  // The per-line and per-page byte bounds the API must keep.
  constexpr size_t kLineBytes = 4096, kPageBytes = 256 * 1024;
  // The inflation: bind failures of 65,400 control characters, each six bytes once escaped as
  // JSON; then lines of 3,000 quotes, each doubled by JSON, that fit the line bound.
  const std::string flood(65'400, '\x01');
  // Quote lines are 3,000 bytes, under the line bound, but 6,000 once escaped; 500 of them would
  // be about 3 MB, so the page must stop by bytes long before 500 lines.
  struct Fill {
    std::string line;
    int count;
  } fills[] = {{"bind " + flood + ":1 failed: Name or service not known", 20},
               {std::string(3000, '"'), 500}};
  for (const auto& fill : fills) {
    Api api;
    for (int i = 0; i < fill.count; ++i) api.state.push_trace(fill.line);
    api.state.push_trace("the last line");
    // The log is under its cap here, so every id from 1 to last is still held.
    const uint64_t last = api.state.last_event_id;
    // Stored lines must already be cut to kLineBytes and hold no raw control byte.
    for (const auto& [id, line] : api.state.events) {
      EXPECT_LE(line.size(), kLineBytes) << id;
      EXPECT_EQ(line.find('\x01'), std::string::npos) << id;
    }
    std::vector<uint64_t> seen;
    uint64_t since = 0;
    // At most 100 pages; an empty page means the end was reached.
    for (int pages = 0; pages < 100; ++pages) {
      const Response r = api.req("GET", "/events?since=" + std::to_string(since));
      ASSERT_EQ(r.status, 200);
      EXPECT_LE(r.body.size(), kPageBytes);
      const auto page = nlohmann::json::parse(r.body);
      if (page["lines"].empty()) break;
      for (const auto& entry : page["lines"]) seen.push_back(entry[0].get<uint64_t>());
      since = page["next"].get<uint64_t>();
      // next is the id of the last line on the page, so since=next resumes just after it.
      EXPECT_EQ(since, seen.back());
    }
    // Ids 1..last exactly: a gap or repeat across page breaks fails here.
    std::vector<uint64_t> all(last);
    for (uint64_t i = 0; i < last; ++i) all[i] = i + 1;
    EXPECT_EQ(seen, all) << fill.count;
  }
}

// A view with no outcome renders null, quotes in an outcome are escaped, and the query after the
// sid is ignored.
TEST(ApiEvents, SwapViewsRender) {
  Api api;
  api.state.swap_views["abc"] = SwapView{"abc", "funding", std::nullopt};
  api.state.swap_views["def"] = SwapView{"def", "failed", "no \"peer\""};
  EXPECT_EQ(api.req("GET", "/swap/abc"), (Response{200, R"({"sid":"abc","phase":"funding","outcome":null})"}));
  EXPECT_EQ(api.req("GET", "/swap/def?x").body, R"({"sid":"def","phase":"failed","outcome":"no \"peer\""})");
}

TEST(ApiBodyReaders, ReadOneKeyWithoutParsing) {
  // The first "k" key found wins, even inside a nested object; a value "k" is not taken for a key,
  // and spaces around the colon are allowed.
  EXPECT_EQ(json_str_field(R"({"a":{"k":"inner"},"k":"outer"})", "k"), "inner");
  EXPECT_EQ(json_str_field(R"({"x":"k","k" : "v"})", "k"), "v");
  EXPECT_EQ(json_str_field(R"({"k":"a\"b\\c\nd\u0041\u00e9"})", "k"), "a\"b\\c\ndA\xc3\xa9");
  EXPECT_EQ(json_str_field(R"({"k":"\ud800"})", "k"), std::nullopt);
  EXPECT_EQ(json_str_field(R"({"k":"\/"})", "k"), std::nullopt);
  EXPECT_EQ(json_str_field(R"({"k":"\b"})", "k"), std::nullopt);
  EXPECT_EQ(json_str_field(R"({"k":"open)", "k"), std::nullopt);
  EXPECT_EQ(json_str_field(R"({"k":5})", "k"), std::nullopt);
  // Numbers read leading digits only; quoted, negative or 2^64 values give nullopt, so overflow
  // never wraps.
  EXPECT_EQ(json_u64_field(R"({"k":2500abc})", "k"), 2500u);
  EXPECT_EQ(json_u64_field(R"({"k":"2500"})", "k"), std::nullopt);
  EXPECT_EQ(json_u64_field(R"({"k":-1})", "k"), std::nullopt);
  EXPECT_EQ(json_u64_field(R"({"k":18446744073709551616})", "k"), std::nullopt);
  EXPECT_EQ(json_bool_field(R"({"k":true})", "k"), true);
  // "falsey" reads false from its leading word; a quoted "true" is refused.
  EXPECT_EQ(json_bool_field(R"({"k":falsey})", "k"), false);
  EXPECT_EQ(json_bool_field(R"({"k":"true"})", "k"), std::nullopt);
  // Uppercase hex, a "+" on the vout and the largest 32-bit vout pass; 63 digits, a non-hex digit
  // or an empty vout fail.
  EXPECT_TRUE(deposit_shape_ok(std::string(64, 'F') + ":+0"));
  EXPECT_TRUE(deposit_shape_ok(std::string(64, 'a') + ":4294967295"));
  EXPECT_FALSE(deposit_shape_ok(std::string(63, 'a') + ":1"));
  EXPECT_FALSE(deposit_shape_ok(std::string(64, 'g') + ":1"));
  EXPECT_FALSE(deposit_shape_ok(std::string(64, 'a') + ":"));
}

}  // namespace
}  // namespace quorvane::wallet::api
