/*
 * Runs the scripted websocket server. The constructor binds a loopback port the kernel picks and
 * starts accept_loop, which gives each connection a thread running serve. serve reads the request
 * head, writes the upgrade answer and hands the Peer to the script. Peer reads poll in 50 ms
 * steps, so stopping_ ends them. The destructor stops accepting first, then wakes and joins the
 * connection threads, and closes the sockets last.
 */
#include "support/scripted_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/nostr/relay_connection.h"

namespace quorvane::testing {

std::string ScriptedRelay::honest_upgrade(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         net::nostr::relay::websocket_accept_token(key) + "\r\n\r\n";
}

ScriptedRelay::ScriptedRelay(Script script, Upgrade upgrade)
    : script_(std::move(script)), upgrade_(std::move(upgrade)) {
  // Without an upgrade function, every connection gets the honest 101 answer for its key.
  if (!upgrade_) upgrade_ = [](const std::string&, const std::string& key) {
    return std::optional<std::string>(honest_upgrade(key));
  };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before peer_fds_ is walked, so no fd is added meanwhile. The fds are
// closed only after every thread is joined, so no thread is left using a closed or reused
// descriptor.
ScriptedRelay::~ScriptedRelay() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : peer_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : peer_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string ScriptedRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

void ScriptedRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again under the lock: a connection accepted just as the destructor starts is closed,
    // not served.
    if (stopping_) {
      ::close(fd);
      break;
    }
    ++accepted_;
    peer_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedRelay::serve(int fd) {
  Peer peer(fd, stopping_);
  // Request head, one byte at a time.
  while (!peer.request_.ends_with("\r\n\r\n")) {
    char c;
    // Reading byte by byte consumes nothing past the blank line, so frames the client sends right
    // after the head stay in the socket for the script; a head over 65536 bytes ends the
    // connection.
    if (!peer.read_exact(&c, 1)) return;
    peer.request_.push_back(c);
    if (peer.request_.size() > 65536) return;
  }
  static constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
  // The header name is matched case-sensitively; without it key_ stays empty. The head ends in
  // "\r\n\r\n", so the line end is always found.
  if (size_t at = peer.request_.find(kKey); at != std::string::npos) {
    size_t start = at + kKey.size();
    peer.key_ = peer.request_.substr(start, peer.request_.find("\r\n", start) - start);
  }
  auto response = upgrade_(peer.request_, peer.key_);
  if (!response) {
    peer.wait_closed();
    return;
  }
  // An empty answer runs the script without writing anything; a failed write skips the script.
  if (response->empty() || peer.send_raw(*response)) script_(peer);
  // The script is over: the client sees the end of the stream.
  ::shutdown(fd, SHUT_RDWR);
}

bool ScriptedRelay::Peer::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE; a
    // partial send loops on the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedRelay::Peer::send_frame(uint8_t first_byte, std::string_view payload, int length_form,
                                     bool mask) {
  std::string frame;
  frame.push_back(static_cast<char>(first_byte));
  const uint64_t len = payload.size();
  const uint8_t mask_bit = mask ? 0x80 : 0;
  // With form 0, a 200-byte payload gets 126 followed by 0x00 0xC8; form 127 writes an 8-byte
  // length even for a 5-byte payload.
  if (length_form == 127 || (length_form == 0 && len > 65535)) {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(len >> shift));
  } else if (length_form == 126 || (length_form == 0 && len > 125)) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(len >> 8));
    frame.push_back(static_cast<char>(len));
  } else {
    frame.push_back(static_cast<char>(mask_bit | len));
  }
  // The key is four zero bytes and XOR with zero changes nothing, so the payload is appended as it
  // is.
  if (mask) frame.append(4, '\0');
  frame.append(payload);
  return send_raw(frame);
}

bool ScriptedRelay::Peer::read_exact(void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    if (stopping_) return false;
    pollfd pf{fd_, POLLIN, 0};
    // 50 ms polls let a blocked read notice stopping_; a timeout or EINTR retries, while end of
    // stream or an error returns false.
    int r = ::poll(&pf, 1, 50);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return false;
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<ClientFrame> ScriptedRelay::Peer::read_frame() {
  uint8_t head[2];
  if (!read_exact(head, 2)) return std::nullopt;
  ClientFrame f;
  f.first_byte = head[0];
  f.length_byte = head[1];
  f.masked = head[1] & 0x80;
  uint64_t len = head[1] & 0x7F;
  // Extended lengths are big-endian: 126 reads two more bytes, 127 reads eight.
  if (len >= 126) {
    uint8_t ext[8];
    const size_t n = len == 126 ? 2 : 8;
    if (!read_exact(ext, n)) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // Payloads over 16 MiB (1 << 24 bytes) end the read with nothing.
  if (len > (1u << 24)) return std::nullopt;
  if (f.masked && !read_exact(f.mask, 4)) return std::nullopt;
  f.payload.resize(len);
  if (len > 0 && !read_exact(f.payload.data(), len)) return std::nullopt;
  if (f.masked) {
    // Unmasking cycles the four key bytes: payload byte i is XORed with mask[i % 4].
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask[i % 4]);
  }
  return f;
}

std::optional<std::string> ScriptedRelay::Peer::read_text() {
  for (;;) {
    auto f = read_frame();
    if (!f) return std::nullopt;
    // Only opcode 1 returns. Continuation, binary and control frames are skipped, so a fragmented
    // message yields just its first fragment.
    if (f->opcode() == 1) return std::move(f->payload);
  }
}

void ScriptedRelay::Peer::wait_closed() {
  char c;
  // Reads and discards bytes until read_exact fails, which happens when the peer closes, on an
  // error, or when the server stops.
  while (read_exact(&c, 1)) {
  }
}

}  // namespace quorvane::testing
