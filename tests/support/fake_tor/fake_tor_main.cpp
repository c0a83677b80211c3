// fake_tor: a stand-in for the tor executable that ExternalTor starts in tests. It accepts
// exactly the command line the wallet gives tor, opens its ports and then, as tor does, writes
// the control cookie (a port that is taken ends it at once, with no cookie), answers the control
// commands the wallet sends (AUTHENTICATE, GETINFO status/bootstrap-phase, ADD_ONION,
// DEL_ONION), and runs a SOCKS5 server that connects "<id>.onion:<virtual port>" of a service it
// created to the registered loopback port. Everything is on 127.0.0.1.
//
// SOCKS replies: an onion it never created (or removed, or whose descriptor is not "uploaded"
// yet) is 4; a known onion on another port, or whose loopback port refuses, is 5; any other host
// is 1 (no exits, as in a private network); a command other than CONNECT is 7, an address type
// other than a domain name 8.
//
// Behaviour switches come from the torrc the command line names (-f), one per line:
//   FakeTor exit-early               exit with status 3 at once
//   FakeTor orphan-cookie            exit with status 5 at once; a fresh cookie appears only
//                                    once it has gone (a tor that wrote its cookie and died)
//   FakeTor orphan-finish            on the poll that reports 100 %, exit with status 6 first and
//                                    leave the reply to a left-behind process (a tor that died
//                                    while something still answered for it)
//   FakeTor no-control               never open the control port
//   FakeTor no-cookie                write no cookie file
//   FakeTor cookie-length N          write an N-byte cookie
//   FakeTor refuse-auth              answer 515 to every AUTHENTICATE
//   FakeTor progress A,B,...         bootstrap progress of successive polls (last one repeats)
//   FakeTor refuse-add-onion         answer 512 to ADD_ONION
//   FakeTor bad-service-id           answer ADD_ONION with an upper-case service id
//   FakeTor descriptor-delay-ms N    a new onion is unreachable (4) for N ms
//   FakeTor add-onion-delay-ms N     answer each ADD_ONION only after N ms (a busy tor)
//   FakeTor latency-ms N             every byte of a connected stream reaches the other end N ms
//                                    after it arrived, each way (a circuit's round trip is 2N)
//   FakeTor socks-reply N            refuse every CONNECT with code N
//   FakeTor socks-no-auth            always choose "no authentication"
//   FakeTor registry DIR             keep the onion table in DIR (default: the data directory),
//                                    so several fakes sharing DIR reach each other's onions
//   FakeTor forward HOST:PORT LPORT  CONNECT to HOST:PORT reaches 127.0.0.1:LPORT (a service the
//                                    test runs itself, such as a relay on an onion name)
//   FakeTor silent HOST:PORT         a CONNECT to HOST:PORT is never answered (a circuit that
//                                    never gets built); the stream stays open until the client
//                                    closes it
// It records what it saw in <DataDirectory>/fake-tor.log ("argv ...", "port <n> taken",
// "control <command>", "socks user <name>", "socks connect <host>:<port> <code>") and its pid in
// fake-tor.pid; each relayed stream, once both its ends are closed, adds "<host>:<port>" to
// fake-tor.closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Settings {
  bool exit_early = false, no_control = false, no_cookie = false, refuse_auth = false;
  bool refuse_add_onion = false, bad_service_id = false, socks_no_auth = false;
  bool orphan_cookie = false, orphan_finish = false;
  size_t cookie_length = 32;
  std::vector<int> progress{10, 55, 100};
  int descriptor_delay_ms = 0;
  int add_onion_delay_ms = 0;
  int latency_ms = 0;
  int socks_reply = -1;
  std::map<std::string, unsigned> forwards;  // "host:port" -> loopback port
  std::vector<std::string> silent;           // "host:port" never answered
};

// One file per live onion in the registry folder: "<vport> <lport> <reachable at, ms since epoch>".
struct Service {
  unsigned virtual_port = 0;
  unsigned local_port = 0;
  long long reachable_at_ms = 0;
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Settings g_settings;
std::string g_dir;
std::string g_cookie_hex;
std::mutex g_mu;
std::string g_registry;

std::string service_file(const std::string& id) {
  return g_registry + "/onion-" + id;
}
void put_service(const std::string& id, const Service& sv) {
  std::ofstream(service_file(id) + ".tmp")
      << sv.virtual_port << " " << sv.local_port << " " << sv.reachable_at_ms << "\n";
  std::rename((service_file(id) + ".tmp").c_str(), service_file(id).c_str());
}
bool get_service(const std::string& id, Service& sv) {
  if (id.empty() || id.find('/') != std::string::npos) return false;
  std::ifstream in(service_file(id));
  return static_cast<bool>(in >> sv.virtual_port >> sv.local_port >> sv.reachable_at_ms);
}
bool erase_service(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos) return false;
  return std::remove(service_file(id).c_str()) == 0;
}
size_t g_polls = 0;

void log_line(const std::string& line, const char* file = "/fake-tor.log") {
  std::lock_guard<std::mutex> lock(g_mu);
  std::ofstream(g_dir + file, std::ios::app) << line << "\n";
}

std::string random_id(bool upper) {
  static const char* kAlpha = "abcdefghijklmnopqrstuvwxyz234567";
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 56; ++i) id.push_back(kAlpha[rd() % 32]);
  if (upper) id[0] = 'A';
  return id;
}

int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 64) < 0) {
    log_line("port " + std::to_string(port) + " taken");
    std::_Exit(4);  // as tor does when its port is taken
  }
  return fd;
}

bool send_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool send_text(int fd, const std::string& s) {
  return send_all(fd, s.data(), s.size());
}

bool recv_all(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string answer(const std::string& cmd, bool& authed, bool& close_after) {
  if (cmd.rfind("AUTHENTICATE ", 0) == 0) {
    if (g_settings.refuse_auth || lower(cmd.substr(13)) != g_cookie_hex) {
      close_after = true;
      return "515 Authentication failed: Wrong length or bad cookie\r\n";
    }
    authed = true;
    return "250 OK\r\n";
  }
  if (!authed) {
    close_after = true;
    return "514 Authentication required.\r\n";
  }
  if (cmd == "GETINFO status/bootstrap-phase") {
    std::lock_guard<std::mutex> lock(g_mu);
    const auto& p = g_settings.progress;
    int value = p[std::min(g_polls, p.size() - 1)];
    ++g_polls;
    return "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=" + std::to_string(value) +
           " TAG=fake SUMMARY=\"Fake progress\"\r\n250 OK\r\n";
  }
  if (cmd.rfind("ADD_ONION ", 0) == 0) {
    if (g_settings.add_onion_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(g_settings.add_onion_delay_ms));
    if (g_settings.refuse_add_onion) return "512 Refused by the test\r\n";
    unsigned vport = 0, lport = 0;
    const auto at = cmd.find("Port=");
    if (at == std::string::npos ||
        std::sscanf(cmd.c_str() + at, "Port=%u,127.0.0.1:%u", &vport, &lport) != 2) {
      return "512 Invalid VIRTPORT/TARGET\r\n";
    }
    const std::string id = random_id(g_settings.bad_service_id);
    put_service(id, Service{vport, lport, now_ms() + g_settings.descriptor_delay_ms});
    return "250-ServiceID=" + id + "\r\n250 OK\r\n";
  }
  if (cmd.rfind("DEL_ONION ", 0) == 0) {
    if (!erase_service(cmd.substr(10))) return "552 Unknown Onion Service id\r\n";
    return "250 OK\r\n";
  }
  return "510 Unrecognized command\r\n";
}

// Forks a process that waits until this one has ended in full (every thread gone, so that its
// parent can reap it: a pidfd turns readable then), then runs `after` and ends too; this process
// ends at once with `status`. Only async-signal-safe calls follow the fork: other threads of ours
// do not exist in the copy.
template <class F>
[[noreturn]] void end_and_leave_behind(int status, F after) {
  const pid_t self = ::getpid();
  const int gone = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (gone >= 0) {
      pollfd p{gone, POLLIN, 0};
      ::poll(&p, 1, 10'000);
    } else {
      const timespec tick{0, 1'000'000};
      for (int i = 0; i < 10'000 && ::getppid() == self; ++i) ::nanosleep(&tick, nullptr);
    }
    after();
    ::_exit(0);
  }
  std::_Exit(status);
}

void serve_control(int fd) {
  std::string buf;
  bool authed = false;
  char chunk[512];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t eol;
    bool done = false;
    while ((eol = buf.find("\r\n")) != std::string::npos) {
      std::string cmd = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      log_line("control " + cmd);
      bool close_after = false;
      const std::string reply = answer(cmd, authed, close_after);
      if (g_settings.orphan_finish && reply.find("PROGRESS=100 ") != std::string::npos) {
        end_and_leave_behind(6, [&] { send_all(fd, reply.data(), reply.size()); });
      }
      if (!send_text(fd, reply) || close_after) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  ::close(fd);
}

void relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    bool stop = false;
    for (int i = 0; i < 2 && !stop; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) stop = true;
    }
    if (stop) break;
  }
}

// The same with every byte held `latency_ms` before it goes on, each way: what arrives is queued
// with the time it is due, so the stream keeps its pace while each byte comes that much later.
// Bytes already on their way are still delivered after the sender closed.
void relay_late(int a, int b, int latency_ms) {
  struct Chunk {
    long long due;
    std::string bytes;
  };
  const int fd[2] = {a, b};
  std::deque<Chunk> queued[2];  // from fd[i] to fd[1 - i]
  bool ended[2] = {false, false};
  char buf[16384];
  for (;;) {
    const long long now = now_ms();
    for (int i = 0; i < 2; ++i) {
      while (!queued[i].empty() && queued[i].front().due <= now) {
        const std::string& bytes = queued[i].front().bytes;
        if (!send_all(fd[1 - i], bytes.data(), bytes.size())) return;
        queued[i].pop_front();
      }
      if (ended[i] && queued[i].empty()) return;
    }
    long long wake = -1;
    for (int i = 0; i < 2; ++i) {
      if (queued[i].empty()) continue;
      const long long in = std::max(0LL, queued[i].front().due - now);
      wake = wake < 0 ? in : std::min(wake, in);
    }
    pollfd fds[2] = {{a, static_cast<short>(ended[0] ? 0 : POLLIN), 0},
                     {b, static_cast<short>(ended[1] ? 0 : POLLIN), 0}};
    if (::poll(fds, 2, static_cast<int>(wake)) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (ended[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fd[i], buf, sizeof buf, 0);
      if (n <= 0) {
        ended[i] = true;
        continue;
      }
      queued[i].push_back({now_ms() + latency_ms, std::string(buf, static_cast<size_t>(n))});
    }
  }
}

void socks_reply(int fd, uint8_t code) {
  const uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  send_all(fd, r, sizeof r);
}

void serve_socks(int fd) {
  uint8_t head[2];
  if (!recv_all(fd, head, 2) || head[0] != 5) return (void)::close(fd);
  std::vector<uint8_t> methods(head[1]);
  if (!recv_all(fd, methods.data(), methods.size())) return (void)::close(fd);
  const bool offers_auth = std::find(methods.begin(), methods.end(), 2) != methods.end();
  const bool offers_none = std::find(methods.begin(), methods.end(), 0) != methods.end();
  uint8_t choice = 0xff;
  if (offers_auth && !g_settings.socks_no_auth) {
    choice = 2;
  } else if (offers_none) {
    choice = 0;
  }
  const uint8_t pick[2] = {5, choice};
  if (!send_all(fd, pick, 2) || choice == 0xff) return (void)::close(fd);
  if (choice == 2) {
    uint8_t ver_len[2];
    if (!recv_all(fd, ver_len, 2)) return (void)::close(fd);
    std::string user(ver_len[1], '\0');
    uint8_t plen = 0;
    if (!recv_all(fd, user.data(), user.size()) || !recv_all(fd, &plen, 1))
      return (void)::close(fd);
    std::string pass(plen, '\0');
    if (!recv_all(fd, pass.data(), pass.size())) return (void)::close(fd);
    log_line("socks user " + user + " pass " + pass);
    const uint8_t ok[2] = {1, 0};
    if (!send_all(fd, ok, 2)) return (void)::close(fd);
  }
  uint8_t req[4];
  if (!recv_all(fd, req, 4)) return (void)::close(fd);
  if (req[1] != 1) return socks_reply(fd, 7), (void)::close(fd);
  if (req[3] != 3) return socks_reply(fd, 8), (void)::close(fd);
  uint8_t hlen = 0;
  if (!recv_all(fd, &hlen, 1)) return (void)::close(fd);
  std::string host(hlen, '\0');
  uint8_t pb[2];
  if (!recv_all(fd, host.data(), host.size()) || !recv_all(fd, pb, 2)) return (void)::close(fd);
  const uint16_t port = static_cast<uint16_t>((pb[0] << 8) | pb[1]);
  const std::string target_name = host + ":" + std::to_string(port);
  if (std::find(g_settings.silent.begin(), g_settings.silent.end(), target_name) !=
      g_settings.silent.end()) {
    log_line("socks connect " + target_name + " silent");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return (void)::close(fd);
  }

  uint8_t code = 0;
  uint16_t target = 0;
  const auto forward = g_settings.forwards.find(host + ":" + std::to_string(port));
  if (g_settings.socks_reply >= 0) {
    code = static_cast<uint8_t>(g_settings.socks_reply);
  } else if (forward != g_settings.forwards.end()) {
    target = static_cast<uint16_t>(forward->second);
  } else if (host.size() > 6 && host.ends_with(".onion")) {
    Service sv;
    if (!get_service(host.substr(0, host.size() - 6), sv) || now_ms() < sv.reachable_at_ms) {
      code = 4;
    } else if (sv.virtual_port != port) {
      code = 5;
    } else {
      target = static_cast<uint16_t>(sv.local_port);
    }
  } else {
    code = 1;
  }
  int out = -1;
  if (code == 0) {
    out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      ::close(out);
      out = -1;
      code = 5;
    }
  }
  log_line("socks connect " + host + ":" + std::to_string(port) + " " + std::to_string(code));
  socks_reply(fd, code);
  if (out >= 0) {
    if (g_settings.latency_ms > 0) {
      relay_late(fd, out, g_settings.latency_ms);
    } else {
      relay(fd, out);
    }
    ::close(out);
  }
  ::close(fd);
  if (out >= 0) log_line(host + ":" + std::to_string(port), "/fake-tor.closed");
}

void accept_loop(int lfd, void (*serve)(int)) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serve, c).detach();
  }
}

void read_settings(const std::string& torrc) {
  std::ifstream in(torrc);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag, what;
    words >> tag >> what;
    if (tag != "FakeTor") continue;
    if (what == "exit-early") g_settings.exit_early = true;
    if (what == "orphan-cookie") g_settings.orphan_cookie = true;
    if (what == "orphan-finish") g_settings.orphan_finish = true;
    if (what == "no-control") g_settings.no_control = true;
    if (what == "no-cookie") g_settings.no_cookie = true;
    if (what == "refuse-auth") g_settings.refuse_auth = true;
    if (what == "refuse-add-onion") g_settings.refuse_add_onion = true;
    if (what == "bad-service-id") g_settings.bad_service_id = true;
    if (what == "socks-no-auth") g_settings.socks_no_auth = true;
    if (what == "cookie-length") words >> g_settings.cookie_length;
    if (what == "descriptor-delay-ms") words >> g_settings.descriptor_delay_ms;
    if (what == "add-onion-delay-ms") words >> g_settings.add_onion_delay_ms;
    if (what == "latency-ms") words >> g_settings.latency_ms;
    if (what == "socks-reply") words >> g_settings.socks_reply;
    if (what == "registry") words >> g_registry;
    if (what == "silent") {
      std::string target;
      if (words >> target) g_settings.silent.push_back(target);
    }
    if (what == "forward") {
      std::string from;
      unsigned to = 0;
      if (words >> from >> to) g_settings.forwards[from] = to;
    }
    if (what == "progress") {
      std::string list;
      words >> list;
      g_settings.progress.clear();
      std::istringstream items(list);
      std::string item;
      while (std::getline(items, item, ',')) g_settings.progress.push_back(std::stoi(item));
      if (g_settings.progress.empty()) g_settings.progress.push_back(0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Bridge arguments come in pairs before the fixed part.
  size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "--UseBridges" ||
                                 args[i] == "--ClientTransportPlugin" || args[i] == "--Bridge")) {
    i += 2;
  }
  if (args.size() - i != 13 || args[i] != "--SocksPort" || args[i + 2] != "--ControlPort" ||
      args[i + 4] != "--CookieAuthentication" || args[i + 5] != "1" ||
      args[i + 6] != "--DataDirectory" || args[i + 8] != "--ignore-missing-torrc" ||
      args[i + 9] != "--defaults-torrc" || args[i + 11] != "-f") {
    return 2;
  }
  const auto socks_port = static_cast<uint16_t>(std::stoi(args[i + 1]));
  const auto control_port = static_cast<uint16_t>(std::stoi(args[i + 3]));
  g_dir = args[i + 7];
  if (args[i + 10] != g_dir + "/torrc-defaults" || args[i + 12] != g_dir + "/torrc") return 2;

  std::string all = "argv";
  for (const auto& a : args) all += " " + a;
  log_line(all);
  std::ofstream(g_dir + "/fake-tor.pid") << ::getpid() << "\n";

  g_registry = g_dir;
  read_settings(args[i + 12]);
  if (g_settings.exit_early) return 3;

  std::random_device rd;
  std::string cookie;
  for (size_t k = 0; k < 32; ++k) cookie.push_back(static_cast<char>(rd() & 0xff));
  g_cookie_hex = hex(cookie);
  std::string written = cookie;
  written.resize(g_settings.cookie_length, 'x');
  const std::string cookie_path = g_dir + "/control_auth_cookie";
  const auto write_cookie = [&] {
    const int fd = ::open(cookie_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, written.data(), written.size());
    ::close(fd);
  };
  if (g_settings.orphan_cookie) end_and_leave_behind(5, write_cookie);

  const int socks_fd = listen_on(socks_port);
  const int control_fd = g_settings.no_control ? -1 : listen_on(control_port);
  if (!g_settings.no_cookie) write_cookie();
  std::thread(accept_loop, socks_fd, serve_socks).detach();
  if (control_fd < 0) {
    for (;;) ::pause();
  }
  accept_loop(control_fd, serve_control);
}
