// Child processes (tor, and through it the pluggable transports). The one place that forks.
//
// A child started here:
// - inherits no descriptor of the wallet but standard input: every descriptor above 2 is closed
//   in the child before exec (ours are close-on-exec already; this also covers any a library
//   opened without the flag);
// - gets the wallet's environment without the variables its starter withholds (the wallet's own
//   settings, among them the RPC password);
// - writes its standard output and standard error to /dev/null;
// - is killed by the kernel (SIGKILL) when the thread that started it ends, which covers a
//   wallet that crashes or is killed, so no child outlives the wallet;
// - is killed and reaped when its `Child` handle is dropped, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace quorvane::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  // "exit status 1" / "signal 9".
  std::string describe() const;
};

class Child {
 public:
  // Starts `program` (a path; PATH is not searched) with `args` (argv[1..]) and the wallet's
  // environment minus every variable whose name `withhold` answers true for. Returns once the
  // exec happened: an exec that failed (missing file, no permission, not an executable) is
  // reported with its errno, and nothing is left running.
  static SysResult<Child> spawn(const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                const std::function<bool(std::string_view name)>& withhold);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // kill() then wait(); failures of either are ignored.
  ~Child();

  pid_t pid() const { return pid_; }
  // SIGKILL; a child already reaped is left alone.
  SysStatus kill();
  // Waits for the child to end and reaps it (once; later calls return the same outcome).
  SysResult<ChildExit> wait();
  // Reaps the child if it has ended; nothing while it still runs.
  SysResult<std::optional<ChildExit>> try_wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ChildExit> exit_;
};

}  // namespace quorvane::platform
