#include "wallet/peer/transport.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/clock.h"
#include "platform/fs.h"

namespace quorvane::wallet::transport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single kernel wait, so a far deadline never overflows the clock.
constexpr milliseconds kAcceptWaitCap{60'000};
constexpr std::chrono::microseconds kLeastSocketTimeout{1000};

// now + d, or the clock's largest point when the sum would not fit (compared in milliseconds, so
// a huge d is never converted to the clock's finer unit).
Clock::time_point saturating_deadline(Clock::time_point now, milliseconds d) {
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
  if (d >= room) return Clock::time_point::max();
  return now + d;
}

// The socket time-out for the next chunk of a frame: what is left of the frame's deadline, never
// below the least time-out the socket accepts. An expired deadline is the peer time-out.
Result<std::chrono::microseconds> chunk_timeout(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return fail(Error::abort("peer i/o timed out"));
  return std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - now), kLeastSocketTimeout);
}

milliseconds saturating_times3(milliseconds d) {
  constexpr auto kMax = std::numeric_limits<milliseconds::rep>::max();
  if (d.count() <= 0) return milliseconds{0};
  if (d.count() > kMax / 3) return milliseconds{kMax};
  return milliseconds{d.count() * 3};
}

}  // namespace

milliseconds tor_rendezvous_leash() { return milliseconds{30000}; }

milliseconds negotiation_io_timeout(milliseconds poll_interval) {
  return std::max(saturating_times3(poll_interval), milliseconds{120000});
}

milliseconds tor_negotiation_io_timeout(milliseconds poll_interval) {
  return saturating_times3(negotiation_io_timeout(poll_interval));
}

Error map_io(int err) {
  switch (platform::classify_socket_error(err)) {
    case platform::SocketErrorKind::HungUp:
      return Error::abort("peer hung up");
    case platform::SocketErrorKind::TimedOut:
      return Error::abort("peer i/o timed out");
    case platform::SocketErrorKind::Other:
      break;
  }
  return Error::abort("peer connection failed");
}

Error hung_up() { return Error::abort("peer hung up"); }

bool is_transient_connect_error(int err) { return platform::is_transient_connect_errno(err); }

Result<TcpTransport> TcpTransport::from_stream(platform::TcpStream stream) {
  // On failure the stream goes out of scope here, which closes it.
  if (auto r = stream.set_nodelay(true); !r) return fail(map_io(r.error()));
  if (auto r = stream.set_read_timeout(kDefaultIoTimeout); !r) return fail(map_io(r.error()));
  if (auto r = stream.set_write_timeout(kDefaultIoTimeout); !r) return fail(map_io(r.error()));
  return TcpTransport(std::move(stream));
}

Result<TcpTransport> TcpTransport::connect_retrying(std::string_view addr, uint32_t retries,
                                                    milliseconds delay, const LogSink& sink) {
  uint32_t made = 0;
  for (;;) {
    int last_err = 0;
    auto resolved = platform::resolve(addr);
    if (!resolved) return fail(Error::abort("peer connection failed"));
    for (const auto& a : *resolved) {
      auto s = platform::TcpStream::connect(a);
      if (s) return from_stream(std::move(*s));
      last_err = s.error();
    }
    if (made >= retries || !is_transient_connect_error(last_err)) return fail(map_io(last_err));
    ++made;
    if (sink) {
      std::string line(addr);
      line += ": connect failed (" + platform::errno_text(last_err) + "); retry " +
              std::to_string(made) + "/" + std::to_string(retries) + " in " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
              "s";
      sink(line);
    }
    platform::sleep_for(delay);
  }
}

Result<TcpTransport> TcpTransport::accept_timeout(platform::TcpListener& listener,
                                                  milliseconds timeout) {
  if (timeout.count() <= 0) return fail(Error::validation("zero accept timeout"));
  if (auto r = listener.set_nonblocking(true); !r) return fail(map_io(r.error()));
  const auto deadline = saturating_deadline(Clock::now(), timeout);

  Result<platform::TcpStream> got = fail(Error::abort("no inbound peer before deadline"));
  for (;;) {
    auto s = listener.accept();
    if (s) {
      got = std::move(*s);
      break;
    }
    int err = s.error();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const auto now = Clock::now();
      if (now >= deadline) break;  // the "no inbound peer" error above
      // Sleep in the kernel until a peer knocks; the accept above then takes it, or finds it
      // already gone and waits again with what is left.
      const auto left = std::min(std::chrono::ceil<milliseconds>(deadline - now), kAcceptWaitCap);
      auto knocked = listener.wait_acceptable(left);
      if (!knocked) {
        got = fail(map_io(knocked.error()));
        break;
      }
      if (!*knocked && left < kAcceptWaitCap) break;  // the wait ran to the deadline
      continue;
    }
    // A connection that was reset while it waited in the backlog is that peer's problem; it is
    // reported like any other accept failure, as the caller decides whether to listen again.
    got = fail(map_io(err));
    break;
  }
  (void)listener.set_nonblocking(false);
  if (!got) return fail(std::move(got).error());
  if (auto r = got->set_nonblocking(false); !r) return fail(map_io(r.error()));
  return from_stream(std::move(*got));
}

Result<TcpTransport> TcpTransport::connect_timeout(const platform::SocketAddress& addr,
                                                   milliseconds timeout) {
  auto s = platform::TcpStream::connect_timeout(addr, timeout);
  if (!s) return fail(map_io(s.error()));
  return from_stream(std::move(*s));
}

Result<TcpTransport> TcpTransport::accept(platform::TcpListener& listener) {
  for (;;) {
    auto s = listener.accept();
    if (s) return from_stream(std::move(*s));
    if (s.error() != EINTR) return fail(map_io(s.error()));
  }
}

Status TcpTransport::set_io_timeout(std::optional<milliseconds> timeout) {
  if (timeout && timeout->count() <= 0) {
    return fail(Error::validation("zero i/o timeout (use None for blocking)"));
  }
  std::optional<std::chrono::microseconds> sock;
  if (timeout) {
    // The socket option cannot hold every duration; the frame deadline still does.
    constexpr auto kMaxMs = std::numeric_limits<int64_t>::max() / 1000;
    sock = std::chrono::microseconds{std::min<int64_t>(timeout->count(), kMaxMs) * 1000};
  }
  if (auto r = stream_.set_read_timeout(sock); !r) return fail(map_io(r.error()));
  if (auto r = stream_.set_write_timeout(sock); !r) return fail(map_io(r.error()));
  io_timeout_ = timeout;
  return {};
}

std::optional<Clock::time_point> TcpTransport::deadline() const {
  if (!io_timeout_) return std::nullopt;
  // A time-out near the largest duration means "practically never"; keep the sum in range.
  return saturating_deadline(Clock::now(), *io_timeout_);
}

Status TcpTransport::read_full(std::span<uint8_t> buf, std::optional<Clock::time_point> deadline) {
  size_t done = 0;
  while (done < buf.size()) {
    if (deadline) {
      const auto left = QV_TRY(chunk_timeout(*deadline));
      if (auto r = stream_.set_read_timeout(left); !r) return fail(map_io(r.error()));
    }
    auto n = stream_.read_some(buf.subspan(done));
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(map_io(n.error()));
    }
    if (*n == 0) return fail(hung_up());
    done += *n;
  }
  return {};
}

Status TcpTransport::write_full(std::span<const uint8_t> buf,
                                std::optional<Clock::time_point> deadline) {
  size_t done = 0;
  while (done < buf.size()) {
    if (deadline) {
      const auto left = QV_TRY(chunk_timeout(*deadline));
      if (auto r = stream_.set_write_timeout(left); !r) return fail(map_io(r.error()));
    }
    auto n = stream_.write_some(buf.subspan(done));
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(map_io(n.error()));
    }
    if (*n == 0) return fail(hung_up());
    done += *n;
  }
  return {};
}

Status TcpTransport::send(std::span<const uint8_t> frame) {
  if (frame.size() > MAX_FRAME) return fail(Error::validation("frame exceeds MAX_FRAME"));
  const auto dl = deadline();
  const auto n = static_cast<uint32_t>(frame.size());
  // Header and payload in one buffer: one write, no tiny header segment on its own.
  std::vector<uint8_t> wire;
  wire.reserve(4 + frame.size());
  wire.push_back(static_cast<uint8_t>(n >> 24));
  wire.push_back(static_cast<uint8_t>(n >> 16));
  wire.push_back(static_cast<uint8_t>(n >> 8));
  wire.push_back(static_cast<uint8_t>(n));
  wire.insert(wire.end(), frame.begin(), frame.end());
  return write_full(wire, dl);
}

Result<std::vector<uint8_t>> TcpTransport::recv() {
  const auto dl = deadline();
  uint8_t header[4];
  QV_CHECK(read_full(header, dl));
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n > MAX_FRAME) return fail(Error::validation("frame exceeds MAX_FRAME"));
  std::vector<uint8_t> payload(n);
  QV_CHECK(read_full(payload, dl));
  return payload;
}

void TcpTransport::shutdown() { stream_.shutdown_both(); }

}  // namespace quorvane::wallet::transport
