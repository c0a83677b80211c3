#include "support/http_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace quorvane::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the reason phrase for the statuses listed here; any other code gets the generic phrase
// "Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// send may write only part of the buffer, so this loops until every byte is out; MSG_NOSIGNAL
// turns a peer that closed early into a false return instead of SIGPIPE.
bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Port 0 lets the kernel pick a free port, and getsockname reads the chosen one back in network
// byte order.
int bind_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::optional<std::string> HttpStub::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bind_loopback(&port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

HttpStub::~HttpStub() {
  stop_ = true;
  (void)!::write(wake_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::vector<HttpStub::Request> HttpStub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpStub::run() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, just retries, and stop_ is checked again
    // at the loop top.
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the pipe means the stub is being destroyed, so no further connection is
    // accepted.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void HttpStub::serve(int fd) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  // Each read waits at most 5 seconds and gives up when the pipe is signalled; on timeout, EOF or
  // error serve() returns without recording or answering.
  auto read_more = [&]() {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || p[1].revents) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  Request req;
  req.head = data.substr(0, head_end);
  size_t line_end = req.head.find("\r\n");
  req.request_line = req.head.substr(0, line_end);
  size_t content_length = 0;
  // Headers start after the request line's CRLF; a head without one has only a request line.
  size_t pos = line_end == std::string::npos ? req.head.size() : line_end + 2;
  while (pos < req.head.size()) {
    size_t e = req.head.find("\r\n", pos);
    if (e == std::string::npos) e = req.head.size();
    std::string line = req.head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (lower(name) == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = e + 2;
  }
  size_t body_start = head_end + 4;
  // Example: head_end 100 and Content-Length 20 give body_start 104, so reading goes on until 124
  // bytes are buffered.
  while (data.size() < body_start + content_length) {
    if (!read_more()) return;
  }
  req.body = data.substr(body_start, content_length);
  {
    // Recorded before the handler runs, so requests() shows it even when the answer is raw,
    // delayed or never sent.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  Response resp = handler_(req);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(resp.delay_ms);
  // Stalls in 5 ms polls and rechecks stop_, so destroying the stub ends the delay within about 5
  // ms.
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    pollfd p{wake_pipe_[0], POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  if (resp.raw) {
    write_all(fd, *resp.raw);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  out += "Content-Type: " + resp.content_type + "\r\n";
  // A 204 answer carries neither Content-Length nor a body.
  if (resp.status != 204) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (write_all(fd, out) && resp.status != 204) write_all(fd, resp.body);
}

// Binding to port 0 and closing at once yields a port the kernel just handed out, with nothing
// listening on it afterwards.
uint16_t unused_loopback_port() {
  uint16_t port = 0;
  int fd = bind_loopback(&port);
  ::close(fd);
  return port;
}

}  // namespace quorvane::testing
