// The debug pause.

#include "tools/dbgr.h"

#include <gtest/gtest.h>

#include <string>

#include "tcp/tcp.h"
#include "tcp/testing.h"

namespace formstore {
namespace {

using test::Screen;
using test::with_keys;

// Puts the switch back to 0 after each test: debug is global, and a 1 left behind would make a
// later stop wait for a key.
class DbgrTest : public test::TerminalTest {
 protected:
  void TearDown() override {
    debug = 0;
    TerminalTest::TearDown();
  }
};

// Expected row of 78 columns with msg centred. For "wait" (4 bytes) h is 2, giving 37 blanks on
// each side; 13 bytes give 32 before and 33 after. msg may have at most 78 bytes, or the unsigned
// counts wrap.
std::string message_line(const std::string& msg) {
  std::size_t h = (msg.size() + 1) / 2;
  return std::string(39 - h, ' ') + msg + std::string(39 + h - msg.size(), ' ');
}

TEST_F(DbgrTest, StopIsSilentWhileDebugIsOff) {
  int result = -1;
  Screen s = with_keys("\033x", [&] { result = dbgr(1, "ESTO ES rdpar"); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.output, "");
  EXPECT_EQ(s.unread, "\033x");
}

TEST_F(DbgrTest, StopWaitsForAKeyWhileDebugIsOn) {
  debug = 1;
  int result = -1;
  Screen s = with_keys("xy", [&] { result = dbgr(1, "ESTO ES rdpar"); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.flushed, message_line("ESTO ES rdpar"));
  EXPECT_EQ(s.unread, "y");
}

TEST_F(DbgrTest, EscapeAtAStopEndsTheProcess) {
  debug = 1;
  EXPECT_EXIT(with_keys("\033", [] { dbgr(1, "stop"); }),
              ::testing::ExitedWithCode(1), "");
}

// Flag 0: the message whatever the switch says, a pause, no key read.
TEST_F(DbgrTest, TimedMessageReadsNoKey) {
  int result = -1;
  Screen s = with_keys("\033", [&] { result = dbgr(0, "wait"); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.flushed, message_line("wait"));
  EXPECT_EQ(s.unread, "\033");
}

}  // namespace
}  // namespace formstore
