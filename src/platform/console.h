// The console: standard input read byte by byte, prompts on standard error, and terminal echo
// control for secrets typed at a keyboard. Used by the passphrase reader (crypto/passphrase.h),
// which both command-line programs share.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvane::platform {

// True when standard input (descriptor 0) is a terminal.
bool stdin_is_terminal();

// Writes `text` to standard error with no line feed added and flushes it. A failed write or
// flush is ignored: a prompt that cannot be shown must not stop the read that follows.
void write_prompt(std::string_view text);

// One byte of standard input, read with read(2) straight from descriptor 0 (no stdio buffer, so
// nothing read ahead lingers in memory and each line read consumes exactly its own bytes).
// EINTR is retried.
enum class ByteRead : uint8_t { Byte, End, Failed };
struct StdinByte {
  ByteRead outcome = ByteRead::End;
  uint8_t byte = 0;  // when Byte
  int err = 0;       // errno when Failed
};
StdinByte read_stdin_byte();

// While alive, typed characters are not echoed on the terminal that is standard input. Does
// nothing when standard input is no terminal (a pipe or file is read unchanged). The previous
// terminal settings come back on destruction, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the process meanwhile (the handler restores them and re-raises the signal), so an
// interrupted prompt never leaves the user's shell without echo. One guard at a time.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // True when echo was actually switched off (standard input is a terminal).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace quorvane::platform
