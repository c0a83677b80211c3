/*
 * Finds the test vector and oracle folders from build-time paths, runs a node oracle script
 * through files in a scratch directory, and reads /proc files without streams for memory and
 * process checks. TempDir owns each scratch directory, and SmallSanitizerQuarantine changes the
 * sanitizer options of child processes only for its own lifetime.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace quorvane::testing {

std::optional<std::filesystem::path> vectors_dir() {
  std::filesystem::path p = QUORVANE_VECTORS_DIR;
  if (std::filesystem::is_directory(p)) return p;
  return std::nullopt;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::filesystem::path> oracle_dir() {
  std::filesystem::path p = QUORVANE_ORACLE_DIR;
  if (std::filesystem::is_directory(p / "node_modules")) return p;
  return std::nullopt;
}

std::optional<std::string> run_oracle(const std::string& script, const std::string& input) {
  auto dir = oracle_dir();
  if (!dir) return std::nullopt;
  TempDir tmp;
  auto in_path = tmp / "in.json";
  auto out_path = tmp / "out.txt";
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  // The paths are single-quoted for the shell; the input and output pass through files inside tmp,
  // which is removed once the output has been read.
  std::string cmd = "node '" + (*dir / script).string() + "' < '" + in_path.string() + "' > '" +
                    out_path.string() + "'";
  int rc = std::system(cmd.c_str());
  if (rc != 0) return std::nullopt;
  return read_text(out_path);
}

TempDir::TempDir() {
  std::random_device rd;
  // The pid and a random suffix name the directory; create_directory fails if it already exists,
  // so a clash tries a new name, and the process aborts after 100 failures.
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() /
             ("quorvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR drops everything read so far, so the result is "", the same as
    // a process that is gone.
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

long proc_status(pid_t pid, std::string_view name) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  return -1;
}

SmallSanitizerQuarantine::SmallSanitizerQuarantine() {
  if (const char* v = std::getenv("ASAN_OPTIONS")) saved_ = v;
  ::setenv("ASAN_OPTIONS", ((saved_ ? *saved_ + ":" : "") + "quarantine_size_mb=8").c_str(), 1);
}

SmallSanitizerQuarantine::~SmallSanitizerQuarantine() {
  if (saved_)
    ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
}

}  // namespace quorvane::testing
