// The one interface through which commands use Tor: bootstrap it, learn its SOCKS address, show
// its status, and publish onion services. Three providers: ExternalTor (a Tor child process
// driven over its control port), none at all (TorStatus::none), and MockTor for tests.
//
// Calling order: bootstrap first; socks_addr and create_onion refuse before a successful
// bootstrap (Error::Ordering); status may be asked at any time. A second bootstrap of a
// bootstrapped runtime succeeds at once and does nothing. A runtime is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace quorvane::net::tor {

// What the front end and the local API show about the runtime.
struct TorStatus {
  std::string detail;                     // human-readable state
  std::optional<std::string> socks_addr;  // only once bootstrapped
  std::string_view impl_name;             // "external", "none" or "mock"
  bool bootstrapped = false;
  bool no_onion_hosting = false;

  // The record shown when no runtime is configured.
  static TorStatus none();
  bool operator==(const TorStatus&) const = default;
};

// Removes a published onion service when dropped (once). The service is removed on a best-effort
// basis: nothing is reported.
class OnionHandle {
 public:
  OnionHandle() = default;
  explicit OnionHandle(std::function<void()> teardown) : teardown_(std::move(teardown)) {}
  OnionHandle(OnionHandle&& o) noexcept : teardown_(std::exchange(o.teardown_, {})) {}
  OnionHandle& operator=(OnionHandle&& o) noexcept;
  OnionHandle(const OnionHandle&) = delete;
  OnionHandle& operator=(const OnionHandle&) = delete;
  ~OnionHandle() { release(); }

  // Runs the teardown now if it has not run yet.
  void release();
  bool live() const { return static_cast<bool>(teardown_); }
  // "OnionHandle(live)" (also once released): never the host.
  std::string debug() const { return "OnionHandle(live)"; }

 private:
  std::function<void()> teardown_;
};

// A published service: its host "<56 base32 characters>.onion" and the handle that removes it.
struct PublishedOnion {
  std::string host;
  OnionHandle handle;
};

class TorRuntime {
 public:
  virtual ~TorRuntime() = default;

  // Starts Tor (when not yet started) and waits until it is usable.
  virtual Status bootstrap() = 0;
  // "127.0.0.1:<socks port>"; Error::Ordering before bootstrap.
  virtual Result<std::string> socks_addr() const = 0;
  // Never fails.
  virtual TorStatus status() const = 0;
  // Publishes an onion service whose `virtual_port` forwards to 127.0.0.1:`local_port`.
  virtual Result<PublishedOnion> create_onion(uint16_t virtual_port, uint16_t local_port) = 0;
};

}  // namespace quorvane::net::tor
