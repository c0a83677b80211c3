// An ExternalTor over the fake tor executable, in a temporary data directory, that checks after
// every test that no tor process it started is still running.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/tor/external_tor.h"
#include "support/test_env.h"
#include "support/tor_support.h"

namespace quorvane::net::tor {

// The waits of a tor that is expected to come up: a healthy run never waits them out, and they
// leave a busy machine ample time to start the fake.
inline BootstrapTiming quick_timing() {
  BootstrapTiming t;
  t.control_port_wait = std::chrono::seconds(10);
  t.bootstrap_deadline = std::chrono::seconds(10);
  t.poll = std::chrono::milliseconds(50);
  return t;
}

// The waits of a tor that is expected to stall, so that its failure shows within a few seconds;
// a fake that does come up still has seconds to open its control port.
inline BootstrapTiming stall_timing() {
  BootstrapTiming t = quick_timing();
  t.control_port_wait = std::chrono::seconds(3);
  t.bootstrap_deadline = std::chrono::milliseconds(1500);
  return t;
}

// The wallet's settings in the environment while a tor starts — the RPC password (also under its
// legacy name) and a setting that is no secret — and an ordinary variable beside them.
inline std::vector<std::pair<std::string, std::string>> wallet_settings_env() {
  return {{"QUORVANE_RPC_PASSWORD", "hunter2-rpc-password"},
          {"TAMSEL_RPC_PASSWORD", "hunter2-legacy-password"},
          {"QUORVANE_NETWORK", "regtest"},
          {"QV_CHILD_ENV_PLAIN", "plain value"}};
}

// `pid` was started without any of the wallet's settings, and with the ordinary variables.
inline void expect_started_without_wallet_settings(pid_t pid) {
  const auto env = testing::environment_of(pid);
  ASSERT_FALSE(env.empty()) << "no environment for process " << pid;
  for (const auto& entry : env) {
    EXPECT_FALSE(entry.starts_with("QUORVANE_") || entry.starts_with("TAMSEL_")) << entry;
    EXPECT_EQ(entry.find("hunter2"), std::string::npos) << entry;
  }
  const auto has = [&env](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("QV_CHILD_ENV_PLAIN=plain value"));
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) {
      EXPECT_TRUE(has(std::string(name) + "=" + value)) << name;
    }
  }
}

class FakeTorTest : public ::testing::Test {
 protected:
  // A runtime on the fake tor whose torrc (which the fake reads) holds `torrc`, with the waits of
  // a tor that is expected to come up.
  std::unique_ptr<ExternalTor> make(const std::string& torrc = "",
                                    const std::filesystem::path& exe = testing::fake_tor_path()) {
    auto dir = tmp_ / ("tor" + std::to_string(made_++));
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    if (!torrc.empty()) testing::write_text(dir / "torrc", torrc);
    auto rt = std::make_unique<ExternalTor>(exe, dir, testing::free_port(), testing::free_port());
    rt->with_timing(quick_timing());
    return rt;
  }
  // Remembers the runtime's child so TearDown can check it is gone.
  void track(const ExternalTor& rt) {
    if (auto pid = rt.child_pid()) pids_.push_back(*pid);
  }
  std::vector<std::string> log_of(const ExternalTor& rt) {
    return testing::read_lines(rt.data_dir() / "fake-tor.log");
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      EXPECT_TRUE(testing::wait_gone(pid, 2000)) << "tor process " << pid << " outlived its runtime";
    }
  }

  testing::TempDir tmp_;
  int made_ = 0;
  std::vector<pid_t> pids_;
};

}  // namespace quorvane::net::tor
