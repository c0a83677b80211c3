/*
 * Reads standard input one byte at a time with raw read(2), writes prompts to standard error, and
 * turns terminal echo off for the life of an EchoOff guard. The guard saves the terminal settings
 * in globals and installs a handler for four signals that would end the process. The handler
 * restores those settings before re-raising the signal, and the destructor puts the previous
 * handlers back.
 */
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace quorvane::platform {

namespace {

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Saved by the one live EchoOff; read by the signal handler, hence plain globals.
struct termios g_saved_termios;
volatile sig_atomic_t g_restore_pending = 0;
struct sigaction g_previous[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];

void restore_and_reraise(int sig) {
  if (g_restore_pending) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_restore_pending = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

void write_prompt(std::string_view text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

StdinByte read_stdin_byte() {
  for (;;) {
    uint8_t b = 0;
    ssize_t n = ::read(STDIN_FILENO, &b, 1);
    if (n == 1) return {ByteRead::Byte, b, 0};
    if (n == 0) return {ByteRead::End, 0, 0};
    if (errno == EINTR) continue;
    return {ByteRead::Failed, 0, errno};
  }
}

EchoOff::EchoOff() {
  if (!stdin_is_terminal()) return;
  struct termios current;
  if (::tcgetattr(STDIN_FILENO, &current) != 0) return;
  g_saved_termios = current;
  // This is set before the handlers go in, so a signal that arrives right after installation
  // already finds saved settings to restore.
  g_restore_pending = 1;
  size_t i = 0;
  for (int sig : kRestoreSignals) {
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[i++]);
  }
  current.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  // Keep echoing the line feed so the cursor still moves on after Enter.
  current.c_lflag |= ECHONL;
  // If echo cannot be switched off, the terminal is unchanged, so the handlers are put back and
  // active_ stays false, leaving the destructor nothing to undo.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &current) != 0) {
    g_restore_pending = 0;
    i = 0;
    for (int sig : kRestoreSignals) ::sigaction(sig, &g_previous[i++], nullptr);
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_restore_pending = 0;
  size_t i = 0;
  for (int sig : kRestoreSignals) ::sigaction(sig, &g_previous[i++], nullptr);
}

}  // namespace quorvane::platform
