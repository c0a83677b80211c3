// Passphrases typed at the console, shared by quorvane-cli (wallet passphrase) and
// quorvane-manifest (operator-key passphrase).
//
// A passphrase is one line of standard input without its trailing carriage returns and line
// feeds, normalised to Unicode NFC (canonical composition, so a precomposed "é" and "e" + U+0301
// give the same bytes). Every buffer that ever holds it (the raw line, the normalisation work
// space, the result) is a wiped secret holder. When standard input is a terminal, echo is off
// while it is read and the prompt drops its "(echoed …)" notice; a pipe is read unchanged.
//
// Typical use (wallet program, "init"):
//   auto pass = read_passphrase({.prompt = "Wallet passphrase (echoed — pre-alpha): ",
//                                .from_stdin = flags.has_switch("passphrase-stdin"),
//                                .confirm = true});
//   if (!pass) return UsageError(pass.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::crypto::passphrase {

// Why a console read gave no passphrase. message() is the text both programs show:
// Io "io: <detail>", Closed "stdin closed", Mismatch "passphrases do not match", Empty
// "empty passphrase refused" (callers that refuse empty passphrases usually word their own).
struct ConsoleError {
  enum class Kind : uint8_t { Io, Closed, Empty, Mismatch };
  Kind kind;
  std::string detail;  // errno text for Io
  std::string message() const;
};
template <class T>
using ConsoleResult = std::expected<T, ConsoleError>;

// Unicode NFC of UTF-8 bytes, written into a wiped holder (utf8proc's own allocating calls are
// avoided: their buffers would be freed unwiped). Invalid UTF-8 is Error::Validation
// "text is not valid UTF-8".
Result<SecretBytes> nfc_normalize(std::span<const uint8_t> utf8);

// Writes `prompt` to standard error (no line feed, flushed, failures ignored) and reads one line
// of standard input up to and including its line feed; the end of input also ends a line. Every
// carriage return and line feed at the end is removed, however many; everything else stays
// (leading and trailing spaces included), so Enter alone gives an empty line. A read error is
// Io with the errno text, nothing read at all is Closed. The partly read line is wiped on
// failure. No normalisation here: this is also the plain console line reader.
ConsoleResult<SecretBytes> prompt_line(std::string_view prompt);

// `prompt` without an " (echoed …)" notice before its colon (" (echoed)" or
// " (echoed — pre-alpha)"): the form shown while echo is off.
std::string hidden_input_prompt(std::string_view prompt);

struct PassphraseRequest {
  std::string_view prompt;
  // --passphrase-stdin: no prompt is written and no repeat is ever read.
  bool from_stdin = false;
  // Read a second line ("Repeat passphrase: ") and require the same normalised bytes.
  bool confirm = false;
  // Refuse an empty normalised passphrase (Empty) before any repeat is read.
  bool refuse_empty = false;
};

// Reads a passphrase: prompt_line, NFC (the raw line is wiped at once; invalid UTF-8 is Io
// "io: passphrase is not valid UTF-8"), the empty check when asked, then the repeat when asked
// and not from_stdin (Mismatch on any byte difference; the second copy is wiped either way).
// With a terminal on standard input, echo is off for every line read here and the prompts are
// shown through hidden_input_prompt.
ConsoleResult<SecretBytes> read_passphrase(const PassphraseRequest& request);

}  // namespace quorvane::crypto::passphrase
