// The shared lexer of the configuration and parameters files: what it hands its reader, and
// where and why it stops. The readers' own wording is checked in their families.
#include "wallet/config/toml_subset.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvane::wallet::config::toml {
namespace {

// Records what the lexer hands over, in order: section names, and key/value pairs with each value
// copied out of its SecretBytes.
struct Seen {
  std::vector<std::string> sections;
  std::vector<std::pair<std::string, std::string>> entries;
};

// Lexes `text` accepting every section and entry except those named in `refuse`; "ok" or
// "<line>: <text>".
std::string run(std::string_view text, Seen& seen, std::string_view refuse = "") {
  // An empty Refusal accepts. A non-empty one stops the lex, and its text becomes the error text.
  auto on_section = [&](std::string_view name) -> Refusal {
    if (name == refuse) return "no section " + std::string(name);
    seen.sections.emplace_back(name);
    return {};
  };
  auto on_entry = [&](std::string key, crypto::SecretBytes value) -> Refusal {
    if (key == refuse) return "no key " + key;
    seen.entries.emplace_back(std::move(key), std::string(value.view()));
    return {};
  };
  auto r = lex(text, on_section, on_entry);
  // A failure renders as "<line>: <text>", so each case compares a single string.
  return r ? std::string("ok") : std::to_string(r.error().line) + ": " + r.error().text;
}

TEST(TomlSubset, HandsOverSectionsAndDecodedEntriesInOrder) {
  Seen seen;
  const std::string text =
      "\xEF\xBB\xBF# comment\r\n"
      "top = 'a\\b'  # literal backslash\r\n"
      "\n"
      "  [ node ]  \n"
      "\tkey_1 = \"q\\\"\\\\\\n\\r\\t\"\n"
      "[tor]\n"
      "mode = ''";
  EXPECT_EQ(run(text, seen), "ok");
  EXPECT_EQ(seen.sections, (std::vector<std::string>{"node", "tor"}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"top", "a\\b"}, {"node.key_1", "q\"\\\n\r\t"}, {"tor.mode", ""}};
  EXPECT_EQ(seen.entries, expected);
}

TEST(TomlSubset, StopsAtTheFirstFaultWithItsLineAndStandardText) {
  // Lines count from 1, so a broken header on the second line reports 2. "C:\Users" fails because
  // \U is not one of the supported escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = 'x'\n[node\n", "2: unterminated section header"},
      {"a = 'x'\n[\n", "2: unterminated section header"},
      {"a\n", "1: expected `key = \"value\"`"},
      {"= 'x'\n", "1: bad key name"},
      {"a b = 'x'\n", "1: bad key name"},
      {"a-b = 'x'\n", "1: bad key name"},
      {"a = x\n", "1: values must be quoted strings"},
      {"a =\n", "1: values must be quoted strings"},
      {"a = 'x\n", "1: unterminated string"},
      {"a = \"x\n", "1: unterminated string"},
      {"a = \"x\\\"\n", "1: unterminated string"},
      {"a = \"C:\\Users\"\n", "1: unsupported escape"},
      {"a = \"x\\\n", "1: unsupported escape"},
      {"a = 'x' y\n", "1: unexpected trailing characters after string value"},
      {"a = 'x''y'\n", "1: unexpected trailing characters after string value"},
  };
  for (const auto& [text, expected] : cases) {
    Seen seen;
    EXPECT_EQ(run(text, seen), expected) << text;
  }
  // A refusal has no standard text of its own; the error carries the callback's string instead.
  EXPECT_EQ(fault_text(Fault::Refused), "");
}

TEST(TomlSubset, ARefusalStopsAtItsLineBeforeLaterFaults) {
  Seen seen;
  EXPECT_EQ(run("a = '1'\n[bad]\nb = '2'\n[broken\n", seen, "bad"), "2: no section bad");
  EXPECT_EQ(seen.entries.size(), 1u);
  Seen keys;
  EXPECT_EQ(run("[s]\nk = '1'\nk = unquoted\n", keys, "s.k"), "2: no key s.k");
  EXPECT_TRUE(keys.entries.empty());
}

}  // namespace
}  // namespace quorvane::wallet::config::toml
