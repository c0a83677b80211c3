// Child processes for tests that need a second process: either the test binary itself re-run
// with a gtest filter and one environment variable (a "child mode" test that skips itself
// unless the variable is set), or any other program. The child's standard input and output are
// pipes held by the parent; closing the input tells a waiting child to finish.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvane::testing {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with `env_name`=`env_value` added to the environment
  // (when env_name is not empty). Returns once the exec happened or failed.
  ChildProcess(std::vector<std::string> argv, const std::string& env_name = "",
               const std::string& env_value = "");
  // Re-runs this test binary with --gtest_filter=`filter`.
  static ChildProcess self(const std::string& filter, const std::string& env_name,
                           const std::string& env_value);
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  bool started() const { return pid_ > 0 && exec_ok_; }
  bool running() const;
  // One line the child printed (without its newline); empty at end of output.
  std::string line();
  // Closes the child's input and waits; its exit code, or -1 when it did not exit normally.
  int finish();
  // SIGKILL and wait.
  void kill();

 private:
  pid_t pid_ = -1;
  bool exec_ok_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Inside a child-mode test: the value of the variable, or empty when the test runs normally.
std::string child_mode(const char* env_name);

}  // namespace quorvane::testing
