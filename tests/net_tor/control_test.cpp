// The control-port reply reader and the two fields the wallet takes from replies, against
// scripted replies (the real tor's own replies are checked in real_tor_test.cpp).
#include <gtest/gtest.h>

#include <thread>

#include "net/tor/control.h"
#include "support/tor_support.h"

namespace quorvane::net::tor {
namespace {

using testing::ScriptServer;

// A 56-character id drawn from lowercase letters and the digits 2 to 7, the form the ServiceID
// check accepts; ServiceIdMustBeV3 builds its bad ids by swapping its first character or changing
// its length.
const std::string kId = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx";

// Each case either parses to a status code plus line texts, with the three-character code and its
// separator stripped, or fails with exactly the given validation text.
TEST(ControlReply, ParsesCodesAndLinesOrRefusesWithItsText) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    uint16_t code = 0;
    std::vector<std::string> lines = {};
  };
  // The "+25" case shows the code check lets a leading plus through and reads it as 25. The
  // 8193-character case fails on size rather than on a bad separator, so the size check runs
  // before any line is read.
  const std::vector<Case> cases = {
      {"250-ServiceID=" + kId + "\r\n250 OK\r\n", "", 250, {"ServiceID=" + kId, "OK"}},
      {"250 OK\r\n", "", 250, {"OK"}},
      {"+25 odd but tolerated\r\n", "", 25, {"odd but tolerated"}},
      {"515 Authentication failed\r\n", "", 515, {"Authentication failed"}},
      {"250-a\r\n\r\n250 b\r\n", "", 250, {"a", "b"}},  // empty pieces are skipped
      {"250-ok\r\n552 Unknown\r\n", "tor control: reply mixes status codes"},
      {"25\r\n", "tor control: reply line is too short"},
      {"abc hello\r\n", "tor control: reply line has no status code"},
      {"2é0 x\r\n", "tor control: reply line has no status code"},
      {"250*OK\r\n", "tor control: reply line has a bad separator"},
      {"250+onions/detached=\r\n" + kId + "\r\n.\r\n250 OK\r\n",
       "tor control: reply line has no status code"},  // data replies are not spoken
      {"\r\n\r\n", "tor control: reply carried no lines"},
      {"", "tor control: reply carried no lines"},
      {std::string(8193, '2'), "tor control: reply is empty or over the size cap"},
  };
  // The trace is cut to 60 characters so the oversized input does not flood the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = parse_control_reply(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the whole test on failure, so later cases are skipped; r is only
      // dereferenced below once it is known to hold a value.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->code, c.code);
      EXPECT_EQ(r->lines, c.lines);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::validation(c.error));
    }
  }
}

// A reply counts as complete only when its last line ends in CRLF and has a space after the code;
// "25\r\n" is too short to carry a separator, so it counts as incomplete.
TEST(ControlReply, CompleteOnlyWhenTheLastLineEndsTheReply) {
  EXPECT_TRUE(control_reply_complete("250 OK\r\n"));
  EXPECT_TRUE(control_reply_complete("250-a\r\n250 OK\r\n"));
  EXPECT_FALSE(control_reply_complete("250-a\r\n"));
  EXPECT_FALSE(control_reply_complete("250 OK"));
  EXPECT_FALSE(control_reply_complete("250 OK\r"));
  EXPECT_FALSE(control_reply_complete("25\r\n"));
}

// Worked through: 150 fits a byte and is capped to 100; 300 does not fit, so that line is passed
// over and the next line's 7 is taken; "0012abc" yields its leading digits, 12.
TEST(ControlReply, BootstrapProgressTakesTheFirstUsableNumberCappedAt100) {
  struct Case {
    std::vector<std::string> lines;
    uint8_t progress;
  };
  const std::vector<Case> cases = {
      {{"status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=45 TAG=x", "OK"}, 45},
      {{"PROGRESS=100 TAG=done"}, 100},
      {{"PROGRESS=150"}, 100},
      {{"PROGRESS=300", "PROGRESS=7"}, 7},  // 300 does not fit and is passed over
      {{"PROGRESS=300"}, 0},
      {{"PROGRESS=x", "PROGRESS=12"}, 12},
      {{"no progress here", "OK"}, 0},
      {{"PROGRESS=0012abc"}, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootstrap_progress(ControlReply{250, c.lines}), c.progress) << c.lines.front();
  }
}

// Spaces around the line and the value are trimmed. Uppercase letters, the digits 0, 1, 8 and 9,
// and ids of 55 or 57 characters are all refused.
TEST(ControlReply, ServiceIdMustBeV3) {
  EXPECT_EQ(*parse_service_id(ControlReply{250, {"ServiceID=" + kId, "OK"}}), kId);
  EXPECT_EQ(*parse_service_id(ControlReply{250, {"  ServiceID= " + kId + "  ", "OK"}}), kId);
  const std::string bad_text = "tor control: ADD_ONION ServiceID is not a v3 onion (56 base32 chars)";
  for (std::string bad : {std::string("A") + kId.substr(1), "0" + kId.substr(1),
                          "1" + kId.substr(1), "8" + kId.substr(1), "9" + kId.substr(1),
                          kId.substr(1), kId + "a"}) {
    EXPECT_EQ(parse_service_id(ControlReply{250, {"ServiceID=" + bad}}).error(),
              Error::validation(bad_text))
        << bad;
  }
  // A reply with no ServiceID line at all gets its own distinct error text.
  EXPECT_EQ(parse_service_id(ControlReply{250, {"OK"}}).error(),
            Error::validation("tor control: ADD_ONION reply carried no ServiceID"));
}

// A reply that arrives one byte per write is assembled; one that breaks off or grows past the
// cap is refused with its own text.
TEST(ControlConn, AssemblesPiecesAndRefusesBrokenReplies) {
  struct Case {
    std::string reply;
    bool close_after;
    std::string expect_error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"250-ServiceID=" + kId + "\r\n250 OK\r\n", false, ""},
      {"250-partial\r\n", true, "tor control: connection closed mid-reply"},
      {std::string(9000, 'x'), true, "tor control: reply exceeded the size cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 30));
    std::string got_command;
    // The server reads exactly 11 bytes, the length of "GETINFO x\r\n", then writes one byte per
    // write so the reader has to join many partial reads.
    ScriptServer server([&](platform::TcpStream& s) {
      auto cmd = testing::read_n(s, 11);
      got_command.assign(cmd.begin(), cmd.end());
      for (char ch : c.reply) {
        if (!testing::write_bytes(s, {static_cast<uint8_t>(ch)})) break;
      }
      // Holding the connection open shows the first reply is recognised by its final line, not by
      // the peer hanging up.
      if (!c.close_after) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(server.port()));
    ASSERT_TRUE(stream);
    ControlConn conn(std::move(*stream));
    auto r = conn.command("GETINFO x");
    // command appends CRLF to the text it is given.
    EXPECT_EQ(got_command, "GETINFO x\r\n");
    if (c.expect_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->lines, (std::vector<std::string>{"ServiceID=" + kId, "OK"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.expect_error);
    }
  }
}

}  // namespace
}  // namespace quorvane::net::tor
