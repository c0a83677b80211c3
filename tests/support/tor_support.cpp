#include "tor_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "support/test_env.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {

// Ports handed out by free_port are claimed across every test process of this user: a one-byte
// lock at the port's offset in one shared file (an open-file-description lock, which the kernel
// drops when the process ends, however it ends). A bind check alone cannot keep two tests apart:
// both see the port free until the first of them starts the process that binds it, and the
// second one's tor or listener then finds it taken.
int port_claims_fd() {
  static const int fd = [] {
    std::error_code ec;
    const fs::path p =
        fs::temp_directory_path(ec) / ("quorvane-test-ports." + std::to_string(::getuid()));
    return ec ? -1 : ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

// True when this process now holds the claim on `port`. Ports claimed once stay claimed for the
// life of the process (also against this process itself: a claim held by our own descriptor
// would not refuse a second lock).
bool claim_port(uint16_t port) {
  static std::set<uint16_t> mine;
  if (mine.contains(port)) return false;
  const int fd = port_claims_fd();
  if (fd >= 0) {
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = port;
    lk.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) return false;
  }
  mine.insert(port);
  return true;
}

}  // namespace

uint16_t free_port() {
  // Below the kernel's ephemeral range when there is room: the ports bind(0) hands out go again,
  // at any moment, to other tests' listeners and to the source ports of outgoing connections (a
  // node's RPC calls make many), and one of those could take this port before the process it is
  // meant for binds it. Below the private Tor network's ports too (20000-31999), which its
  // start script picks for itself. Each port is claimed (see claim_port) before it is free to
  // bind here, so no other test hands it out meanwhile.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  unsigned ephemeral_low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    if (range >> low >> high && low > 0) ephemeral_low = low;
  }
  constexpr unsigned kLowest = 10000;
  constexpr unsigned kPrivateNetLow = 20000;
  const unsigned top = std::min(ephemeral_low, kPrivateNetLow);
  if (top > kLowest + 1000) {
    std::uniform_int_distribution<unsigned> pick(kLowest, top - 1);
    for (int i = 0; i < 256; ++i) {
      const auto port = static_cast<uint16_t>(pick(rng));
      if (claim_port(port) && platform::TcpListener::bind_loopback(port)) return port;
    }
  }
  auto l = platform::TcpListener::bind_loopback(0);
  if (!l) return 0;
  return l->local_addr()->port();
}

fs::path fake_tor_path() { return QUORVANE_FAKE_TOR; }

std::optional<fs::path> real_tor_path() {
  if (const char* t = std::getenv("TOR"); t && *t && fs::exists(t)) return fs::path(t);
  if (fs::exists("/usr/sbin/tor")) return fs::path("/usr/sbin/tor");
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':')) {
      if (!d.empty() && fs::exists(fs::path(d) / "tor")) return fs::path(d) / "tor";
    }
  }
  return std::nullopt;
}

std::optional<fs::path> private_net_dir() {
  fs::path dir = QUORVANE_TOR_PRIVATE_NET;
  if (fs::exists(dir / "start") && fs::exists(dir / "stop")) return dir;
  return std::nullopt;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void write_offline_tor_wrapper(const fs::path& path, const fs::path& tor) {
  write_text(path, "#!/bin/sh\nexec '" + tor.string() + "' \"$@\" --DisableNetwork 1\n");
  ::chmod(path.c_str(), 0755);
}

void write_private_net_tor_wrapper(const fs::path& path, const fs::path& tor) {
  // The torrc is the argument after "-f".
  write_text(path,
             "#!/bin/sh\n"
             "torrc=''\nprev=''\n"
             "for a in \"$@\"; do [ \"$prev\" = '-f' ] && torrc=\"$a\"; prev=\"$a\"; done\n"
             "grep -qx 'TestingTorNetwork 1' \"$torrc\" || exit 1\n"
             "grep -qx 'UseDefaultFallbackDirs 0' \"$torrc\" || exit 1\n"
             "grep -q '^DirAuthority' \"$torrc\" || exit 1\n"
             "exec '" + tor.string() + "' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) < 0 && errno == ESRCH) return false;
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  if (state != 'Z' && state != 'X') return true;
  // A killed process's main thread can be a zombie while its other threads are still exiting
  // (tearing down a sanitizer's address space takes a while on a busy machine); until they are
  // gone its parent cannot reap it and still counts it as running.
  std::error_code ec;
  size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++threads;
  return threads > 1;
}

bool wait_gone(pid_t pid, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_alive(pid);
}

std::vector<std::string> environment_of(pid_t pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/environ"));
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

ScriptServer::ScriptServer(std::function<void(platform::TcpStream&)> script, uint16_t port)
    : script_(std::move(script)) {
  auto l = platform::TcpListener::bind_loopback(port);
  for (int i = 0; !l && port != 0 && i < 250; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l = platform::TcpListener::bind_loopback(port);
  }
  if (!l) std::abort();
  port_ = l->local_addr()->port();
  (void)l->set_nonblocking(true);
  listener_.emplace(std::move(*l));
  thread_ = std::thread([this] {
    while (!stop_) {
      auto s = listener_->accept();
      if (!s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      (void)s->set_nonblocking(false);
      (void)s->set_read_timeout(std::chrono::seconds(10));
      ++connections_;
      script_(*s);
    }
  });
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  thread_.join();
}

ControlImpostor::ControlImpostor(uint16_t port)
    : server_([this](platform::TcpStream& s) { serve(s); }, port) {}

std::vector<std::string> ControlImpostor::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

bool ControlImpostor::saw(std::string_view prefix) const {
  for (const auto& c : commands()) {
    if (c.starts_with(prefix)) return true;
  }
  return false;
}

void ControlImpostor::serve(platform::TcpStream& s) {
  std::string buf;
  uint8_t chunk[512];
  for (;;) {
    auto n = s.read_some(chunk);
    if (!n || *n == 0) return;
    buf.append(reinterpret_cast<const char*>(chunk), *n);
    for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
      const std::string cmd = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(cmd);
      }
      std::string reply = "250 OK\r\n";
      if (cmd.starts_with("GETINFO status/bootstrap-phase")) {
        reply =
            "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 TAG=done "
            "SUMMARY=\"Done\"\r\n250 OK\r\n";
      } else if (cmd.starts_with("ADD_ONION ")) {
        reply = "250-ServiceID=" + std::string(56, 'a') + "\r\n250 OK\r\n";
      }
      if (!write_bytes(s, std::vector<uint8_t>(reply.begin(), reply.end()))) return;
    }
  }
}

std::vector<uint8_t> read_n(platform::TcpStream& s, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = s.read_some(std::span<uint8_t>(out).subspan(got));
    if (!r || *r == 0) return {};
    got += *r;
  }
  return out;
}

bool write_bytes(platform::TcpStream& s, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto r = s.write_some(std::span<const uint8_t>(bytes).subspan(done));
    if (!r) return false;
    done += *r;
  }
  return true;
}

}  // namespace quorvane::testing
