// Shared test helpers: where the vectors and oracles live, and a temporary directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace quorvane::testing

#define QV_SKIP_WITHOUT_VECTORS(var)                                              \
  auto var##_opt = ::quorvane::testing::vectors_dir();                            \
  if (!var##_opt) GTEST_SKIP() << "vector folder " QUORVANE_VECTORS_DIR " absent"; \
  const std::filesystem::path var = *var##_opt
