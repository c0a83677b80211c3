// Every document the wallet program sends a tester to exists: no text of the program names a file
// under docs/ that is not in the tree, and every README section it names ("the README, section
// "X"") is a heading of README.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace quorvane::cli_info_test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DocReferences, EveryDocumentAndReadmeSectionTheProgramNamesExists) {
  const fs::path root(QUORVANE_SOURCE_DIR);
  std::set<std::string> headings;
  {
    std::ifstream readme(root / "README.md");
    for (std::string line; std::getline(readme, line);)
      if (line.starts_with("## ")) headings.insert(line.substr(3));
  }
  ASSERT_FALSE(headings.empty());

  // A file under docs/, or a tester document named without its folder.
  const std::regex doc_file(
      R"((docs/[A-Za-z0-9_-]+(\.[a-z]+)?)|[A-Z]+(-[A-Z]+)*-(GUIDE|TEMPLATE))");
  // In a raw string the quotes stand as they are; in an ordinary one they are escaped.
  const std::regex section(R"re(README, section \\?"([^"\\]+)\\?")re");
  size_t sections = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "src" / "bin")) {
    if (!e.is_regular_file()) continue;
    const std::string text = read(e.path());
    const std::string name = fs::relative(e.path(), root).string();
    for (std::sregex_iterator m(text.begin(), text.end(), doc_file), end; m != end; ++m)
      EXPECT_TRUE(m->str().starts_with("docs/") && fs::exists(root / m->str()))
          << name << " names " << m->str();
    for (std::sregex_iterator m(text.begin(), text.end(), section), end; m != end; ++m) {
      ++sections;
      EXPECT_TRUE(headings.contains((*m)[1].str()))
          << name << " names README section \"" << (*m)[1].str() << "\"";
    }
  }
  // The no-taker and dial hints, the quickstart and the diag footer point at the README.
  EXPECT_GE(sections, 5u);
}

}  // namespace
}  // namespace quorvane::cli_info_test
