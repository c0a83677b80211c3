// The loopback API's shared state and request logic: the state that HTTP connection threads and
// the serve scheduler share behind one mutex, the commands that connection threads hand to the
// scheduler, the event log with its paging, the small request-body readers and the router.
//
// Connection threads never touch the wallet. Anything that needs it travels to the scheduler as an
// ApiCmd; the scheduler answers only by writing into ApiState, which clients read through
// "/status", "/events" and "/swap/<id>".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::wallet::api {

inline constexpr size_t kEventLogCap = 2000;
inline constexpr size_t kEventPageSize = 500;
// One event line holds at most this many bytes; a longer one is cut and ends in "…".
inline constexpr size_t kEventLineBytes = 4096;
// An /events answer holds at most this many bytes; a page that would grow past it ends early and
// its cursor continues from there.
inline constexpr size_t kEventPageBytes = 256 * 1024;
inline constexpr std::string_view kNotReady = R"({"ready":false})";
// The longest peer or listen address the API takes ("host:port").
inline constexpr size_t kMaxAddressBytes = 255;

// One swap as the API shows it.
struct SwapView {
  std::string sid;
  std::string phase;
  std::optional<std::string> outcome;
  bool operator==(const SwapView&) const = default;
};

// {"sid":S,"phase":P,"outcome":O}, O a string or null.
std::string swap_view_json(const SwapView& view);
// {"error":M}.
std::string err_json(std::string_view message);
// A line as the event log keeps it: control characters escaped (encoding::escape_controls), so a
// page that shows it shows one line that cannot pose as another, and cut to kEventLineBytes.
// Lines carry text from outside (peer and node errors, addresses): neither a terminal escape nor
// a megabyte of it gets through.
std::string event_text(std::string_view line);

struct OnboardCmd {
  std::string deposit;  // "txid:vout"
  // The fee the client asked for; absent: the default, raised to the node's floor.
  std::optional<uint64_t> split_fee;
  bool operator==(const OnboardCmd&) const = default;
};
struct BeginCmd {
  std::optional<std::string> listen;
  std::optional<std::string> connect;
  bool operator==(const BeginCmd&) const = default;
};
struct OfferCmd {
  std::string listen;
  bool operator==(const OfferCmd&) const = default;
};
struct TakeCmd {
  std::string ticket;
  bool operator==(const TakeCmd&) const = default;
};
using ApiCmd = std::variant<OnboardCmd, BeginCmd, OfferCmd, TakeCmd>;

// The state shared between connection threads and the scheduler. Every field is read and
// written with `mu` held.
struct ApiState {
  std::mutex mu;
  std::string status_json{kNotReady};
  std::deque<std::pair<uint64_t, std::string>> events;  // oldest first
  uint64_t last_event_id = 0;
  std::optional<std::string> offer_ticket;
  std::map<std::string, SwapView> swap_views;
  std::optional<std::string> busy;  // "swap" or "onboard"
  uint64_t active_count = 0;
  uint64_t max_swaps = 4;

  // Appends one line, as event_text keeps it, to the event log (dropping the oldest past 2000)
  // and returns its id; ids start at 1 and only grow. Call with `mu` held.
  uint64_t push_trace(std::string line);
  // The entries with an id above `since`, oldest first: at most 500, and no more once their text
  // reaches kEventPageBytes. The cursor is the id of the last entry when the page stopped at
  // either bound, else `last_event_id`. Call with `mu` held; the copy it returns is bounded, so
  // the caller renders it after letting go of the lock.
  std::pair<uint64_t, std::vector<std::pair<uint64_t, std::string>>> events_after(
      uint64_t since) const;
};

// The command channel: unbounded, many senders, one receiver. A send never blocks; it fails
// once the receiver is gone. The receiver sees "disconnected" once every sender is gone and
// nothing is left to take.
class CmdChannel;

class CmdSender {
 public:
  CmdSender() = default;
  explicit CmdSender(std::shared_ptr<CmdChannel> ch);
  CmdSender(const CmdSender& o);
  CmdSender& operator=(const CmdSender& o);
  CmdSender(CmdSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  CmdSender& operator=(CmdSender&& o) noexcept;
  ~CmdSender();
  // False when the receiver is gone (the command is dropped).
  bool send(ApiCmd cmd) const;

 private:
  void release();
  std::shared_ptr<CmdChannel> ch_;
};

class CmdReceiver {
 public:
  enum class Poll : uint8_t { Empty, Disconnected, Got };
  CmdReceiver() = default;
  explicit CmdReceiver(std::shared_ptr<CmdChannel> ch) : ch_(std::move(ch)) {}
  CmdReceiver(CmdReceiver&&) noexcept = default;
  CmdReceiver& operator=(CmdReceiver&&) noexcept;
  CmdReceiver(const CmdReceiver&) = delete;
  CmdReceiver& operator=(const CmdReceiver&) = delete;
  ~CmdReceiver();
  // Takes one command without blocking.
  Poll try_recv(std::optional<ApiCmd>& out);

 private:
  std::shared_ptr<CmdChannel> ch_;
};

// A new channel: its first sender and its receiver.
std::pair<CmdSender, CmdReceiver> make_channel();

// The answer to one request.
struct Response {
  uint16_t status = 200;
  std::string body;
  bool operator==(const Response&) const = default;
};

// Turns one request into one answer. Methods and paths are compared exactly; the query after the
// first "?" is ignored except by "/events".
Response route(ApiState& state, const CmdSender& sender, std::string_view method,
               std::string_view path, std::string_view body);
// Hands a swap command to the scheduler under the lock: busy, cap, outstanding offer, send.
Response enqueue_swap(ApiState& state, const CmdSender& sender, ApiCmd cmd);
// Hands the onboarding command to the scheduler under the lock: busy, send. No cap.
Response enqueue(ApiState& state, const CmdSender& sender, ApiCmd cmd);

// Body readers: the body is not parsed as JSON. field_value answers the rest of the body after
// the first occurrence of "key" (quoted) that a colon follows, white space skipped.
std::optional<std::string_view> field_value(std::string_view body, std::string_view key);
// A JSON string value with the escapes \" \\ \n \r \t and \uXXXX (a scalar value); anything
// else is none.
std::optional<std::string> json_str_field(std::string_view body, std::string_view key);
// The leading ASCII digits of the value, fitting 64 bits; anything after them is ignored.
std::optional<uint64_t> json_u64_field(std::string_view body, std::string_view key);
// A value starting with true or false.
std::optional<bool> json_bool_field(std::string_view body, std::string_view key);
// "<64 hex>:<u32 decimal>" with an optional "+" before the index.
bool deposit_shape_ok(std::string_view text);

}  // namespace quorvane::wallet::api
