// The private Tor network on loopback as a test environment: brought up once per test process
// (about 30 s) and stopped by a watchdog process that waits for this process to end, however it
// ends: a failed test, an exception, a crash. Tests skip with its reason when it did not come up.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace quorvane::testing {

class PrivateNetwork : public ::testing::Environment {
 public:
  // The one instance, registered with GoogleTest by `register_private_network`.
  static PrivateNetwork* instance;

  void SetUp() override;
  void TearDown() override;

  bool up() const { return up_; }
  const std::string& skip_reason() const { return skip_reason_; }
  // The client settings the network printed (a torrc text).
  const std::string& client_torrc() const { return client_torrc_; }
  double start_secs() const { return start_secs_; }

 private:
  void StartWatchdog();

  std::optional<std::filesystem::path> scripts_;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path net_;
  pid_t watchdog_ = -1;
  int watchdog_fd_ = -1;
  bool up_ = false;
  std::string skip_reason_;
  std::string client_torrc_;
  double start_secs_ = 0;
};

// Registers the network as a global environment of this test binary (call once, at static
// initialisation); answers true.
bool register_private_network();

}  // namespace quorvane::testing
