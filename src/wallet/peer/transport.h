// The peer transport: whole frames between the two wallets of a swap over one TCP stream (a
// direct connection, or a stream the Tor layer opened or accepted).
//
// Frame: a 4-byte big-endian payload length n (0 <= n <= MAX_FRAME), then n bytes. Each frame
// read or written has one deadline covering the whole frame; the socket time-out is re-armed to
// the time left before every chunk, so a peer that trickles bytes cannot stretch a frame past
// its deadline.
//
// Every socket failure is Error::Abort with one of three texts: "peer hung up", "peer i/o timed
// out", "peer connection failed". A frame over the cap is Error::Validation "frame exceeds
// MAX_FRAME". After an error in the middle of a frame the stream is out of step; nothing here
// resynchronises it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/socket.h"
#include "settlement/transport.h"

namespace quorvane::wallet::transport {

// Receives one progress line (without the "[quorvane] " prefix; the caller adds its own).
using LogSink = std::function<void(std::string_view line)>;

inline constexpr size_t MAX_FRAME = 1048576;

// Per-frame i/o time-out and socket time-outs of a new transport.
inline constexpr std::chrono::milliseconds kDefaultIoTimeout{30000};

// The i/o time-out the front end sets on ticket rendezvous streams over Tor: 30 s.
std::chrono::milliseconds tor_rendezvous_leash();
// Per-frame time-out of a direct negotiation: the larger of 3 x poll interval and 120 s; the
// product saturates at the largest duration.
std::chrono::milliseconds negotiation_io_timeout(std::chrono::milliseconds poll_interval);
// 3 x negotiation_io_timeout (so at least 360 s), saturating.
std::chrono::milliseconds tor_negotiation_io_timeout(std::chrono::milliseconds poll_interval);

// errno of a socket failure -> Error::Abort: reset, aborted, broken pipe: "peer hung up"; would
// block, timed out: "peer i/o timed out"; anything else: "peer connection failed".
Error map_io(int err);
// The end of the stream in the middle of a frame (Error::Abort "peer hung up").
Error hung_up();
// Connect failures worth another attempt: refused, reset, host or network unreachable, aborted,
// would block, timed out.
bool is_transient_connect_error(int err);

class TcpTransport final : public settlement::state_machine::Transport {
 public:
  // Turns Nagle off and sets the socket read, then write, time-out to 30 s; the transport starts
  // with the per-frame time-out 30 s. A failure closes the stream and is mapped.
  static Result<TcpTransport> from_stream(platform::TcpStream stream);

  // Resolves "host:port" and tries each address in turn; wraps the first stream that connects.
  // After a transient failure, while fewer than `retries` retries were made, hands the sink
  // "<addr>: connect failed (<os text>); retry k/r in Ns" and sleeps `delay`: at most
  // retries + 1 attempts. The last failure is mapped; an address that does not resolve is
  // "peer connection failed".
  static Result<TcpTransport> connect_retrying(std::string_view addr, uint32_t retries,
                                               std::chrono::milliseconds delay,
                                               const LogSink& sink);
  // Waits up to `timeout` for one inbound peer, asleep in the kernel until one knocks (the
  // listener is non-blocking meanwhile, so a peer gone before the accept costs no hang); the
  // listener is put back in blocking mode before returning. Zero: Error::Validation "zero accept
  // timeout"; nobody came: Error::Abort "no inbound peer before deadline"; other accept and wait
  // errors are mapped. The accepted stream is made blocking and wrapped.
  static Result<TcpTransport> accept_timeout(platform::TcpListener& listener,
                                             std::chrono::milliseconds timeout);
  // One connect bounded by `timeout`, and one blocking accept; each wrapped by from_stream.
  // Offered for tools; the wallet's own flow dials with connect_retrying.
  static Result<TcpTransport> connect_timeout(const platform::SocketAddress& addr,
                                              std::chrono::milliseconds timeout);
  static Result<TcpTransport> accept(platform::TcpListener& listener);

  TcpTransport(TcpTransport&&) noexcept = default;
  TcpTransport& operator=(TcpTransport&&) noexcept = default;

  // Sets the per-frame time-out and both socket time-outs; nothing means no deadline and
  // blocking calls. Zero: Error::Validation "zero i/o timeout (use None for blocking)".
  Status set_io_timeout(std::optional<std::chrono::milliseconds> timeout);
  std::optional<std::chrono::milliseconds> io_timeout() const { return io_timeout_; }

  // Writes one frame under one deadline. Over MAX_FRAME: refused before anything is written.
  Status send(std::span<const uint8_t> frame) override;
  // Reads one frame under one deadline. A length over MAX_FRAME is refused before any buffer
  // is allocated.
  Result<std::vector<uint8_t>> recv() override;

  // Shuts both directions of the stream down, ignoring the result.
  void shutdown();

  platform::TcpStream& stream() { return stream_; }

 private:
  explicit TcpTransport(platform::TcpStream stream)
      : stream_(std::move(stream)), io_timeout_(kDefaultIoTimeout) {}

  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  Status read_full(std::span<uint8_t> buf,
                   std::optional<std::chrono::steady_clock::time_point> deadline);
  Status write_full(std::span<const uint8_t> buf,
                    std::optional<std::chrono::steady_clock::time_point> deadline);

  platform::TcpStream stream_;
  std::optional<std::chrono::milliseconds> io_timeout_;
};

}  // namespace quorvane::wallet::transport
