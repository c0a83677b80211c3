// A real Nostr relay (tests/oracle/nostr_relay.mjs: @nostr-relay/core with an in-memory store)
// running as a node child process on a loopback port. The relay lives exactly as long as this
// object: destruction kills it, and it also exits by itself when its standard input closes (so
// it cannot outlive a test process that died).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/self_child.h"
#include "support/test_env.h"

namespace quorvane::testing {

class NostrRelayProcess {
 public:
  // Starts the relay; `args` are passed to the script (e.g. {"--auth", "relay.example"}).
  // started() is false when node or the oracle package is missing, or the relay did not come up.
  explicit NostrRelayProcess(std::vector<std::string> args = {});
  ~NostrRelayProcess() { stop(); }
  NostrRelayProcess(const NostrRelayProcess&) = delete;
  NostrRelayProcess& operator=(const NostrRelayProcess&) = delete;

  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/"
  std::string url() const;
  // Kills the relay now (a relay that goes down in the middle of a test).
  void stop();

 private:
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace quorvane::testing

// Skips the test when the oracle package (node_modules) is not installed.
#define QV_SKIP_WITHOUT_RELAY_ORACLE()                                            \
  if (!::quorvane::testing::oracle_dir())                                          \
  GTEST_SKIP() << "tests/oracle is not installed (npm ci); no real relay to test against"
