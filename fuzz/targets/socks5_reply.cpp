// The SOCKS5 client's negotiation against a proxy that answers with the input, over one end of a
// local socket pair (no network; what the client writes is never read). The first byte picks
// whether a stream-isolation credential is offered; the rest is everything the proxy sends.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "net/onion/socks5.h"
#include "platform/socket.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The proxy's bytes must fit in the socket buffer, as nothing reads them concurrently.
  const auto reply = fuzz::bytes(data, size).subspan(1, std::min<size_t>(size - 1, 16384));
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  FUZZ_CHECK(::send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size()));
  ::shutdown(fds[1], SHUT_WR);
  platform::TcpStream stream{platform::Socket(fds[0])};
  const std::optional<std::string_view> tag =
      (data[0] & 1) ? std::optional<std::string_view>("quorvane-isolation-7") : std::nullopt;
  auto r = net::onion::socks5_negotiate(stream, "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion",
                                        80, tag);
  if (r) fuzz::accepted();
  ::close(fds[1]);
  return 0;
}
