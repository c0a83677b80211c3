// An ExternalTor over the fake tor executable, in a temporary data directory, that checks after
// every test that no tor process it started is still running.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/tor/external_tor.h"
#include "support/test_env.h"
#include "support/tor_support.h"

namespace quorvane::net::tor {

// Short waits so that failure paths finish in about a second.
inline BootstrapTiming quick_timing() {
  BootstrapTiming t;
  t.control_port_wait = std::chrono::milliseconds(1500);
  t.bootstrap_deadline = std::chrono::milliseconds(1500);
  t.poll = std::chrono::milliseconds(50);
  return t;
}

class FakeTorTest : public ::testing::Test {
 protected:
  // A runtime on the fake tor whose torrc (which the fake reads) holds `torrc`.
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
