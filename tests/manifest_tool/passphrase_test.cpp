// The shared console passphrase reader: NFC normalisation and, on a real terminal, the prompt
// without its echo notice and no echo of what is typed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "crypto/passphrase.h"
#include "support/test_env.h"
#include "tool_runner.h"

namespace quorvane::manifest_tool_test {
namespace {

namespace pp = crypto::passphrase;

std::string nfc(std::string_view in) {
  auto r = pp::nfc_normalize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  EXPECT_TRUE(r);
  return r ? std::string(r->view()) : std::string("<error>");
}

TEST(Passphrase, NfcComposesCanonicallyOnly) {
  EXPECT_EQ(nfc("cafe\xCC\x81"), "caf\xC3\xA9");                // e + U+0301 -> U+00E9
  EXPECT_EQ(nfc("caf\xC3\xA9"), "caf\xC3\xA9");                 // already composed
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");   // Hangul jamo -> U+AC00
  EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");               // U+FB01 ligature kept (not NFKC)
  EXPECT_EQ(nfc("a\xCC\xA3\xCC\x87"), "\xE1\xBA\xA1\xCC\x87");  // marks reordered, then composed
  EXPECT_EQ(nfc(std::string("a\0b  ", 5)), std::string("a\0b  ", 5));
  EXPECT_EQ(nfc(""), "");
  const std::string latin1 = "caf\xE9";
  EXPECT_FALSE(pp::nfc_normalize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size())));
}

TEST(Passphrase, HiddenPromptDropsTheEchoNotice) {
  EXPECT_EQ(pp::hidden_input_prompt("Operator-key passphrase (echoed — pre-alpha): "),
            "Operator-key passphrase: ");
  EXPECT_EQ(pp::hidden_input_prompt("Current operator-key passphrase (echoed): "),
            "Current operator-key passphrase: ");
  EXPECT_EQ(pp::hidden_input_prompt("Repeat passphrase: "), "Repeat passphrase: ");
}

// Reads from the pty master until `needle` shows up or the deadline passes.
bool read_until(int master, std::string& seen, std::string_view needle, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (seen.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return seen.find(needle) != std::string::npos;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// sign with a terminal on standard input: the prompt has no "(echoed …)" notice, the typed
// passphrase never appears on the terminal, and echo is back on afterwards.
TEST(Passphrase, TerminalInputIsNotEchoed) {
  testing::TempDir dir;
  std::array<uint8_t, 32> secret{};
  secret.fill(0x33);
  write_bytes(dir / "op.key", key_file_image(secret, "tty secret words", 1));
  write_text(dir / "p.toml", params_text());

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  const std::string program = tool_path().string();
  const std::string out_path = (dir / "stdout").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    int tty = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (tty < 0 || out < 0 || ::chdir(dir.path().c_str()) != 0) _exit(120);
    ::dup2(tty, 0);
    ::dup2(out, 1);
    ::dup2(tty, 2);
    ::execl(program.c_str(), program.c_str(), "sign", "p.toml", "--key", "op.key", "--out", "m.bin",
            static_cast<char*>(nullptr));
    _exit(121);
  }
  std::string seen;
  const bool prompted = read_until(master, seen, "Operator-key passphrase: ", 60000);
  EXPECT_TRUE(prompted) << seen;
  if (prompted) {
    const std::string typed = "tty secret words\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  read_until(master, seen, "ingest <file>", 60000);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
  EXPECT_EQ(seen.find("echoed"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("tty secret words"), std::string::npos) << seen;
  EXPECT_NE(seen.find("signed manifest v1 written: m.bin"), std::string::npos) << seen;
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace quorvane::manifest_tool_test
