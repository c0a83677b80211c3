// Helpers for the Tor tests: free loopback ports, the fake tor executable, wrappers that start
// the real tor only in a safe configuration, a scripted TCP peer, and process checks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"

namespace quorvane::testing {

// A loopback port that was free a moment ago, below the kernel's ephemeral range where there is
// room (so that no bind(0) listener or outgoing connection elsewhere takes it meanwhile), and
// claimed for the life of this process: no other free_port, here or in another test process,
// hands it out again meanwhile.
uint16_t free_port();

// The built fake tor executable.
std::filesystem::path fake_tor_path();
// The real tor executable (TOR in the environment, else /usr/sbin/tor, else PATH), or nothing.
std::optional<std::filesystem::path> real_tor_path();
// The private network folder with its start and stop scripts, or nothing when absent.
std::optional<std::filesystem::path> private_net_dir();

void write_text(const std::filesystem::path& p, const std::string& text);

// A shell script at `path` that runs the real tor with the wallet's arguments plus
// "--DisableNetwork 1", so it can never reach out.
void write_offline_tor_wrapper(const std::filesystem::path& path, const std::filesystem::path& tor);
// A shell script at `path` that runs the real tor only when the torrc named by its "-f"
// argument carries "TestingTorNetwork 1" and "UseDefaultFallbackDirs 0" (the private network's
// client settings); otherwise it exits 1 without starting tor.
void write_private_net_tor_wrapper(const std::filesystem::path& path,
                                   const std::filesystem::path& tor);

// True while `pid` names a process that has not ended (a zombie counts as ended once its other
// threads have exited too: only then can its parent reap it).
bool process_alive(pid_t pid);
// Waits up to `ms` for the process to end.
bool wait_gone(pid_t pid, int ms);

// The environment `pid` was started with ("NAME=value" entries, in order), from /proc.
std::vector<std::string> environment_of(pid_t pid);

// Sets environment variables for the life of the object and puts back what was there before.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lines of a text file (empty when absent).
std::vector<std::string> read_lines(const std::filesystem::path& p);

// A loopback TCP server on its own thread that runs `script` for every connection it accepts
// (one at a time) until destroyed. On a port of its own, or on `port` (waiting up to 5 s for it
// to come free).
class ScriptServer {
 public:
  explicit ScriptServer(std::function<void(platform::TcpStream&)> script, uint16_t port = 0);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  std::function<void(platform::TcpStream&)> script_;
  std::optional<platform::TcpListener> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A stranger on tor's control port that passes for a bootstrapped tor: it takes any
// AUTHENTICATE, reports 100 % and answers ADD_ONION with a service id. It keeps every command it
// was sent.
class ControlImpostor {
 public:
  explicit ControlImpostor(uint16_t port);
  std::vector<std::string> commands() const;
  // True when some command began with `prefix`.
  bool saw(std::string_view prefix) const;

 private:
  void serve(platform::TcpStream& s);
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  ScriptServer server_;  // last: it serves with the members above
};

// Reads exactly n bytes (empty on failure) / writes all of `bytes`.
std::vector<uint8_t> read_n(platform::TcpStream& s, size_t n);
bool write_bytes(platform::TcpStream& s, const std::vector<uint8_t>& bytes);

}  // namespace quorvane::testing
