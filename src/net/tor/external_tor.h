// ExternalTor: the Tor executable the user configured, run as a child process with a fixed
// command line and driven over its control port with cookie authentication.
//
// Command line (in this order): the bridge arguments (below), "--SocksPort" <port>,
// "--ControlPort" <port>, "--CookieAuthentication" "1", "--DataDirectory" <dir>,
// "--ignore-missing-torrc", "--defaults-torrc" <dir>/torrc-defaults, "-f" <dir>/torrc. Both
// torrc paths are absolute and inside tor's own data directory, and the wallet never writes
// either file: a torrc lying in the working directory can never configure tor, and only a
// deliberate act by the user does.
//
// Bridges: "--UseBridges" "1", one "--ClientTransportPlugin" "<name> exec <path>" per distinct
// transport (the executable found in pt_dir by the table in bridges.h), then one "--Bridge"
// <line> per configured line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/tor/control.h"
#include "net/tor/tor_runtime.h"
#include "platform/process.h"

namespace quorvane::wallet::config {
struct TorConfig;
}

namespace quorvane::net::tor {

namespace fs = std::filesystem;

// The file names inside tor's data directory that the command line names as its torrc files.
inline constexpr std::string_view kTorrcName = "torrc";
inline constexpr std::string_view kDefaultsTorrcName = "torrc-defaults";

// How long bootstrap waits. The defaults are what users get; tests shorten them.
struct BootstrapTiming {
  std::chrono::milliseconds control_port_wait{30000};  // for the control port to accept us
  std::chrono::milliseconds bootstrap_deadline{180000};  // for 100 % once connected
  std::chrono::milliseconds poll{500};                   // between tries and polls
};

class ExternalTor final : public TorRuntime {
 public:
  ExternalTor(fs::path exe_path, fs::path data_dir, uint16_t socks_port, uint16_t control_port);
  ~ExternalTor() override = default;  // the child is killed and reaped with `child_`
  ExternalTor(ExternalTor&&) = default;
  ExternalTor& operator=(ExternalTor&&) = default;

  // Replaces the bridge lines and the pluggable-transport directory.
  ExternalTor& with_bridges(std::vector<std::string> bridges, std::optional<fs::path> pt_dir);
  ExternalTor& with_timing(BootstrapTiming timing);

  // Starts tor with the fixed command line, waits for its control port (giving up at once if
  // tor has already exited), then polls the bootstrap phase until 100 %. On failure the child,
  // if any, keeps running until the runtime is dropped. The control port is trusted only while
  // the tor started here runs: once it has exited, bootstrap fails with the control-port text,
  // whatever answers the port (and create_onion likewise).
  Status bootstrap() override;
  Result<std::string> socks_addr() const override;
  TorStatus status() const override;
  // ADD_ONION with a key tor makes and never hands out; the handle sends DEL_ONION when dropped.
  Result<PublishedOnion> create_onion(uint16_t virtual_port, uint16_t local_port) override;

  // One authenticated control connection (closed when dropped).
  Result<ControlConn> control_connect() const;

  // The arguments bootstrap gives tor (the bridge part checked against pt_dir as bootstrap does).
  Result<std::vector<std::string>> command_line() const;

  const fs::path& data_dir() const { return data_dir_; }
  uint16_t control_port() const { return control_port_; }
  // The running child's process id, if tor was spawned.
  std::optional<pid_t> child_pid() const;

 private:
  // True when there is no child or it has exited (it is reaped then).
  bool child_exited();
  // The control-port failure: sets its detail and gives its error.
  Error control_port_lost();

  std::optional<platform::Child> child_;
  fs::path exe_path_;
  fs::path data_dir_;
  std::vector<std::string> bridges_;
  std::string detail_ = "not started";
  std::optional<fs::path> pt_dir_;
  uint16_t socks_port_;
  uint16_t control_port_;
  bool bootstrapped_ = false;
  BootstrapTiming timing_;
};

// The runtime the [tor] section asks for: an ExternalTor when the mode is "external" and an
// executable is configured, nothing otherwise. Tor's data directory defaults to
// <wallet data dir>/tor.
std::unique_ptr<TorRuntime> from_config(const wallet::config::TorConfig& tor,
                                        const fs::path& wallet_data_dir);
// The same, keeping the concrete type (for callers that need the control port or the child).
std::unique_ptr<ExternalTor> external_from_config(const wallet::config::TorConfig& tor,
                                                  const fs::path& wallet_data_dir);

// Sends DEL_ONION for `service_id` over a fresh control connection authenticated with the cookie
// in `data_dir`. Best effort: every failure is swallowed.
void remove_onion_service(uint16_t control_port, const fs::path& data_dir,
                          const std::string& service_id);

}  // namespace quorvane::net::tor
