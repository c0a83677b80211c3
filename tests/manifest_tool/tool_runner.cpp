/*
 * Small file and process helpers for the manifest tool tests. Files are read or written whole in
 * binary mode. run_tool hands its arguments, standard input and working directory to the shared
 * program runner, and it looks up the built tool's path on each call.
 */
#include "tool_runner.h"

#include <fstream>
#include <iterator>

namespace quorvane::manifest_tool_test {

namespace fs = std::filesystem;

fs::path tool_path() { return testing::built_program("quorvane-manifest"); }

// A file that cannot be opened gives an empty vector, because the stream iterators start at end.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string& input,
                 const fs::path& cwd) {
  return testing::run_program(tool_path(), args, input, cwd);
}

}  // namespace quorvane::manifest_tool_test
