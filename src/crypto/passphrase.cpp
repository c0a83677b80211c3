/*
 * Reads passphrases from standard input, normalises them to Unicode NFC and keeps every copy in
 * wiped holders. prompt_line reads one byte at a time through a 256-byte wiped chunk into a
 * growing SecretBytes, then strips trailing CR and LF. read_normalized passes that line through
 * nfc_normalize and clears the raw copy at once. read_passphrase keeps echo off for its whole run,
 * reads the first line, applies the empty check, then may read a repeat and compare the two.
 */
#include "crypto/passphrase.h"

#include <openssl/crypto.h>
#include <utf8proc.h>
#include <array>
#include <memory>

#include "platform/console.h"
#include "platform/fs.h"

namespace quorvane::crypto::passphrase {

namespace {

// The same options go to both decompose calls and to reencode, so the sized length and the written
// output agree.
constexpr utf8proc_option_t kNfc =
    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);

// utf8proc's code-point work space, wiped before it is freed.
class CodePoints {
 public:
  // The trailing () zero-fills the array, so slots that are never written hold zeros.
  explicit CodePoints(size_t n) : n_(n), data_(new utf8proc_int32_t[n]()) {}
  ~CodePoints() { wipe(data_.get(), n_ * sizeof(utf8proc_int32_t)); }
  utf8proc_int32_t* data() { return data_.get(); }
  size_t size() const { return n_; }

 private:
  size_t n_;
  std::unique_ptr<utf8proc_int32_t[]> data_;
};

// Example: "ab\r\n" (size 4) gives keep 2 and a new two-byte holder. A line with no trailing CR or
// LF is returned untouched.
void strip_line_end(SecretBytes& line) {
  size_t keep = line.size();
  while (keep > 0 && (line.data()[keep - 1] == '\r' || line.data()[keep - 1] == '\n')) --keep;
  if (keep == line.size()) return;
  SecretBytes trimmed(line.span().first(keep));
  line = std::move(trimmed);
}

ConsoleResult<SecretBytes> read_normalized(std::string_view prompt) {
  auto raw = prompt_line(prompt);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto normalized = nfc_normalize(raw->span());
  // Cleared before the error branch, so the raw bytes are dropped on both paths.
  raw->clear();
  if (!normalized) {
    // The Validation error becomes an Io console error, so callers handle a single error type.
    return std::unexpected(ConsoleError{ConsoleError::Kind::Io, "passphrase is not valid UTF-8"});
  }
  return std::move(*normalized);
}

}  // namespace

std::string ConsoleError::message() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + detail;
    case Kind::Closed:
      return "stdin closed";
    case Kind::Empty:
      return "empty passphrase refused";
    case Kind::Mismatch:
      return "passphrases do not match";
  }
  // Reached only when kind holds a value outside the enum; it falls back to the Io wording.
  return "io: " + detail;
}

Result<SecretBytes> nfc_normalize(std::span<const uint8_t> utf8) {
  // Empty input never reaches utf8proc and gives an empty holder.
  if (utf8.empty()) return SecretBytes();
  const auto* str = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  const auto len = static_cast<utf8proc_ssize_t>(utf8.size());
  // First pass sizes the decomposition; nothing is written with a zero-sized buffer.
  utf8proc_ssize_t needed = utf8proc_decompose(str, len, nullptr, 0, kNfc);
  if (needed < 0) return fail(Error::validation("text is not valid UTF-8"));
  // One extra slot: re-encoding writes a terminating zero byte.
  CodePoints work(static_cast<size_t>(needed) + 1);
  utf8proc_ssize_t count = utf8proc_decompose(str, len, work.data(), needed, kNfc);
  // A count above needed would exceed the sized buffer, so it is rejected.
  if (count < 0 || count > needed) return fail(Error::validation("text is not valid UTF-8"));
  // Re-encoding writes UTF-8 back into the same work space; bytes excludes the terminating zero.
  utf8proc_ssize_t bytes = utf8proc_reencode(work.data(), count, kNfc);
  if (bytes < 0) return fail(Error::validation("text is not valid UTF-8"));
  return SecretBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(work.data()),
                                              static_cast<size_t>(bytes)));
}

ConsoleResult<SecretBytes> prompt_line(std::string_view prompt) {
  platform::write_prompt(prompt);
  SecretBytes line;
  // Bytes are gathered in a small wiped chunk so the line grows in few steps.
  SecretArray<256> chunk;
  size_t filled = 0;
  bool any = false;
  for (;;) {
    auto r = platform::read_stdin_byte();
    if (r.outcome == platform::ByteRead::Failed) {
      line.clear();
      return std::unexpected(ConsoleError{ConsoleError::Kind::Io, platform::errno_text(r.err)});
    }
    if (r.outcome == platform::ByteRead::End) break;
    any = true;
    chunk.data()[filled++] = r.byte;
    // Example: a 300-byte line is appended as 256 bytes, then 44 at the line feed.
    if (filled == chunk.size() || r.byte == '\n') {
      line.append(chunk.span().first(filled));
      filled = 0;
    }
    if (r.byte == '\n') break;
  }
  if (filled != 0) line.append(chunk.span().first(filled));
  // A lone "\n" sets any and gives an empty line; end of input before any byte gives Closed.
  if (!any) return std::unexpected(ConsoleError{ConsoleError::Kind::Closed, {}});
  strip_line_end(line);
  return line;
}

std::string hidden_input_prompt(std::string_view prompt) {
  std::string out(prompt);
  for (std::string_view notice :
       {std::string_view(" (echoed — pre-alpha)"), std::string_view(" (echoed)")}) {
    if (auto at = out.find(notice); at != std::string::npos) {
      out.erase(at, notice.size());
      break;
    }
  }
  return out;
}

ConsoleResult<SecretBytes> read_passphrase(const PassphraseRequest& request) {
  // When echo_off is not active, as with a pipe, prompts are shown unchanged.
  platform::EchoOff echo_off;
  auto shown = [&](std::string_view p) {
    return echo_off.active() ? hidden_input_prompt(p) : std::string(p);
  };
  // With from_stdin, no prompt is shown.
  const std::string first_prompt = request.from_stdin ? std::string() : shown(request.prompt);
  auto first = read_normalized(first_prompt);
  if (!first) return first;
  if (request.refuse_empty && first->empty()) {
    return std::unexpected(ConsoleError{ConsoleError::Kind::Empty, {}});
  }
  if (request.confirm && !request.from_stdin) {
    auto second = read_normalized(shown("Repeat passphrase: "));
    if (!second) return std::unexpected(std::move(second.error()));
    // Lengths are compared first, because CRYPTO_memcmp compares only the given length; it then
    // compares bytes without an early exit.
    const bool same = second->size() == first->size() &&
                      CRYPTO_memcmp(first->data(), second->data(), first->size()) == 0;
    second->clear();
    if (!same) return std::unexpected(ConsoleError{ConsoleError::Kind::Mismatch, {}});
  }
  return first;
}

}  // namespace quorvane::crypto::passphrase
