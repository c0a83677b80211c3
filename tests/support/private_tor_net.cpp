/*
 * Brings up the private Tor network once per test binary as a GoogleTest global environment. SetUp
 * finds the scripts and tor, makes a temporary net directory, forks a watchdog, runs the start
 * script and keeps its standard output as the client torrc. The watchdog is forked before `start`
 * runs, so a network that is only partly up is still stopped when this process ends. TearDown
 * closes the pipe end the watchdog blocks on and then reaps it.
 */
#include "support/private_tor_net.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/program_run.h"
#include "support/tor_support.h"

namespace quorvane::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

PrivateNetwork* PrivateNetwork::instance = nullptr;

void PrivateNetwork::SetUp() {
  scripts_ = private_net_dir();
  auto tor = real_tor_path();
  if (!scripts_ || !tor) {
    skip_reason_ = "the private Tor network scripts or tor are not available";
    return;
  }
  dir_ = std::make_unique<TempDir>();
  net_ = dir_->path() / "net";
  fs::create_directories(net_);
  StartWatchdog();
  const auto start = Clock::now();
  // `start` gets the net directory as its only argument and TOR in its environment; its standard
  // error becomes the skip reason on failure.
  auto run = run_program(*scripts_ / "start", {net_.string()}, "", {}, {{"TOR", tor->string()}});
  start_secs_ = std::chrono::duration<double>(Clock::now() - start).count();
  if (run.status != 0) {
    skip_reason_ = "the private Tor network did not come up: " + run.err;
    return;
  }
  client_torrc_ = run.out;
  up_ = true;
}

void PrivateNetwork::TearDown() {
  // Closing our end wakes the watchdog, which runs `stop`; wait for it to finish.
  if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
  watchdog_fd_ = -1;
  if (watchdog_ > 0) ::waitpid(watchdog_, nullptr, 0);
  watchdog_ = -1;
  dir_.reset();
}

void PrivateNetwork::StartWatchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string stop = (*scripts_ / "stop").string();
  const std::string dir = net_.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    // Blocks until EOF, which comes only when every write end is closed: the parent's fds[1] is
    // close-on-exec, so no other child keeps it, and TearDown or this process's end closes it.
    while (::read(fds[0], &c, 1) != 0) {
    }
    ::execl(stop.c_str(), stop.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  watchdog_ = pid;
  watchdog_fd_ = fds[1];
}

bool register_private_network() {
  PrivateNetwork::instance = new PrivateNetwork;
  ::testing::AddGlobalTestEnvironment(PrivateNetwork::instance);
  return true;
}

}  // namespace quorvane::testing
