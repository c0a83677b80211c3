// Shared test helpers: where the vectors and oracles live, and a temporary directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

// The standard vector folder, or nothing when it is absent (the test then skips with a message).
std::optional<std::filesystem::path> vectors_dir();
// Reads a whole text file.
std::string read_text(const std::filesystem::path& p);

// The JavaScript oracle package folder, or nothing when its node_modules are not installed.
std::optional<std::filesystem::path> oracle_dir();
// Runs `node <oracle>/<script>` with `input` on standard input; returns standard output, or
// nothing when node fails (non-zero exit).
std::optional<std::string> run_oracle(const std::string& script, const std::string& input);

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file's whole text read with plain reads, "" when it cannot be opened. What a read error cuts
// short is dropped: /proc/<pid>/* of a process that ends while it is read fails with ESRCH (a
// stream's read would throw), and reads as the process gone.
std::string read_proc_file(const std::filesystem::path& path);

// A "Name:" field of /proc/<pid>/status (kB for sizes, such as "VmRSS:" and "VmHWM:"), -1 when
// absent.
long proc_status(pid_t pid, std::string_view name);

// The address sanitizer holds freed memory back in a quarantine (256 MB by default) before
// reusing it: the programs started while this lives get a small one, so that their resident size
// shows what they keep, not what the sanitizer holds. Builds without the sanitizer ignore it.
class SmallSanitizerQuarantine {
 public:
  SmallSanitizerQuarantine();
  ~SmallSanitizerQuarantine();
  SmallSanitizerQuarantine(const SmallSanitizerQuarantine&) = delete;
  SmallSanitizerQuarantine& operator=(const SmallSanitizerQuarantine&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace quorvane::testing

#define QV_SKIP_WITHOUT_VECTORS(var)                                               \
  auto var##_opt = ::quorvane::testing::vectors_dir();                             \
  if (!var##_opt) GTEST_SKIP() << "vector folder " QUORVANE_VECTORS_DIR " absent"; \
  const std::filesystem::path var = *var##_opt
