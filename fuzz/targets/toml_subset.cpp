// The configuration files' TOML subset lexer on its own, with readers that take every section
// and entry (the configuration and parameters readers refuse unknown keys, so they stop the
// lexer early). A refusal comes back as a refusal, on the line where it happened.
#include <string>

#include "fuzz_support.h"
#include "wallet/config/toml_subset.h"

using namespace quorvane;
namespace toml = wallet::config::toml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  size_t entries = 0;
  auto lexed = toml::lex(
      in, [](std::string_view) { return toml::Refusal{}; },
      [&entries](std::string key, crypto::SecretBytes) {
        FUZZ_CHECK(!key.empty());
        ++entries;
        return toml::Refusal{};
      });
  if (lexed) {
    fuzz::accepted();
  } else {
    FUZZ_CHECK(lexed.error().fault != toml::Fault::Refused);
    FUZZ_CHECK(lexed.error().line >= 1);
    FUZZ_CHECK(lexed.error().text == toml::fault_text(lexed.error().fault));
  }
  // A reader that refuses the third entry stops the lexer there with its own text.
  size_t seen = 0;
  auto refused = toml::lex(
      in, [](std::string_view) { return toml::Refusal{}; },
      [&seen](std::string, crypto::SecretBytes) {
        return ++seen == 3 ? toml::Refusal("third entry refused") : toml::Refusal{};
      });
  if (lexed && entries >= 3) {
    FUZZ_CHECK(!refused && refused.error().fault == toml::Fault::Refused &&
               refused.error().text == "third entry refused");
  }
  return 0;
}
