// Cursor addressing, the message line and frames.

#include <gtest/gtest.h>

#include <string>

#include "tcp/tcp.h"
#include "tcp/testing.h"

namespace formstore {
namespace {

using test::Screen;
using test::with_keys;
using test::set_entry;

// Checks the exact bytes that pos, mens, coment and box print. Each test fills entries of the
// global table tc, runs the call through with_keys and compares the captured Screen, whose flushed
// part shows what was pushed out and whose output also shows what was only buffered. Most tests
// use "<%d,%d>" as entry 1, the cursor move, so that positions can be read in the expected
// strings. Where entry 1 is empty, no cursor move appears at all.
class ScreenTest : public test::TerminalTest {};

std::string pos_output(int row, int col) {
  return with_keys("", [&] { pos(row, col); }).output;
}

TEST_F(ScreenTest, EmptyTablePrintsNoCursorMove) {
  EXPECT_EQ(pos_output(3, 5), "");
}

struct PosCase {
  const char* format;
  // A non-zero start adds 1 to both coordinates and cmpar is ignored; with start 0, cmpar is
  // added. So 3,5 with cmpar 32 gives 35,37.
  int start, cmpar, row, col;
  std::string expected;
};

TEST_F(ScreenTest, PosExpandsEntryOneSafely) {
  // A sequence that is not supported stays as text and uses up no argument: in "%ld%i" the "%l" is
  // kept, "d" is plain text and %i still gets the row, 3. In "%5%%d" the kept sequence is "%5%",
  // and "%d" follows it.
  const PosCase cases[] = {
      {"<%d,%d>", 0, 0, 3, 5, "<3,5>"},
      {"<%d,%d>", 1, 32, 3, 5, "<4,6>"},  // start wins over cmpar
      {"<%d,%d>", 0, 32, 3, 5, "<35,37>"},
      {"<%d,%d>", -1, 0, 3, 5, "<4,6>"},  // any non-zero start
      {"\033[%d;%dH", 1, 0, 0, 0, "\033[1;1H"},
      {"\033=%c%c", 0, 32, 3, 5, "\033=#%"},
      {"%%%d", 0, 0, 3, 5, "%3"},
      {"%d%d%d", 0, 0, 3, 5, "35%d"},  // a third conversion has no value
      {"%s%n", 0, 0, 3, 5, "%s%n"},    // never handed to printf
      {"%ld%i", 0, 0, 3, 5, "%ld3"},
      {"%*d%d", 0, 0, 3, 5, "%*d3"},
      {"abc%", 0, 0, 3, 5, "abc%"},
      {"%5%%d", 0, 0, 3, 5, "%5%3"},
      {"%03d%-3d|", 0, 0, 3, 5, "0035  |"},
      {"%+d% d", 0, 0, 3, 5, "+3 5"},
      {"%x%X", 0, 0, 255, 171, "ffAB"},
      {"%#x%#o", 0, 0, 255, 8, "0xff010"},
      {"%#x%#o", 0, 0, 0, 0, "00"},
      {"%9999999d", 0, 0, 3, 5, std::string(998, ' ') + "3"},  // widths stop at 999
      {"%.99999d", 0, 0, 3, 5, std::string(998, '0') + "3"},
      {"%.0d|%.3d", 0, 0, 0, 7, "|007"},
      {"%5.3d", 0, 0, 7, 0, "  007"},
      {"%05d", 0, 0, -42, 0, "-0042"},
      {"%u", 0, 0, -1, 0, "4294967295"},
      {"%d;%d", 0, 0, -2, -7, "-2;-7"},
      {"%-3c|", 0, 0, 'x', 0, "x  |"},
  };
  for (const PosCase& c : cases) {
    SCOPED_TRACE(c.format);
    set_entry(1, c.format);
    start = c.start;
    cmpar = c.cmpar;
    EXPECT_EQ(pos_output(c.row, c.col), c.expected);
  }
}

TEST_F(ScreenTest, PosCharConversionCanSendNul) {
  set_entry(1, "%c%c");
  // The length 2 keeps the leading NUL in the expected string; 65 is 'A'.
  EXPECT_EQ(pos_output(0, 65), std::string("\0A", 2));
}

TEST_F(ScreenTest, PosDoesNotFlush) {
  set_entry(1, "<%d,%d>");
  Screen s = with_keys("", [] { pos(1, 2); });
  EXPECT_EQ(s.flushed, "");
  EXPECT_EQ(s.output, "<1,2>");
}

// mens centres the message in 78 columns; from 79 bytes on the blanks move
// before it.
TEST_F(ScreenTest, MensCentresByByteLength) {
  struct Case {
    std::size_t length, before, after;
  };
  // With h = (length + 1) / 2, there are 39 - h blanks before and 39 + h - length after. Length 3
  // gives h = 2, so 37 and 38. From 79 on, h - 39 blanks come before and none after: 200 gives 61.
  const Case cases[] = {{0, 39, 39},  {1, 38, 39},  {3, 37, 38},
                        {4, 37, 37},  {77, 0, 1},   {78, 0, 0},
                        {79, 1, 0},   {81, 2, 0},   {200, 61, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string msg(c.length, 'm');
    int result = -1;
    // Row 4 leaves no trace, since entry 1 is empty here.
    Screen s = with_keys("", [&] { result = mens(msg.c_str(), 4); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s.flushed,
              std::string(c.before, ' ') + msg + std::string(c.after, ' '));
  }
}

TEST_F(ScreenTest, MensCountsTheBell) {
  Screen s = with_keys("", [] { mens("\aERR", 0); });
  // The bell takes no column on the screen but counts as a byte, so the length is 4 and both sides
  // get 37 blanks.
  EXPECT_EQ(s.flushed, std::string(37, ' ') + "\aERR" + std::string(37, ' '));
}

TEST_F(ScreenTest, MensWrapsMessageInEntriesTwoAndThreeAndFlushes) {
  set_entry(1, "<%d,%d>");
  // Entries 2 and 3 go through the format expansion: "%%" is printed as a single '%'.
  set_entry(2, "[%%");
  set_entry(3, "%d%s]");  // no values for these: printed as they stand
  Screen s = with_keys("", [] { mens("hi", 7); });
  EXPECT_EQ(s.flushed, "<7,1>[%" + std::string(38, ' ') + "hi" +
                              std::string(38, ' ') + "%d%s]");
}

TEST_F(ScreenTest, ComentUsesRowOfEntryFive) {
  set_entry(1, "<%d,%d>");
  struct Case {
    char row_byte;
    std::string prefix;
  };
  // The row is the first byte of entry 5 taken as a signed char, so 200 becomes 200 - 256 = -56. A
  // zero byte, which is also an empty entry, means row 0.
  const Case cases[] = {{0, "<0,1>"}, {23, "<23,1>"},
                        {static_cast<char>(200), "<-56,1>"}};
  for (const Case& c : cases) {
    tc[5][0] = c.row_byte;
    tc[5][1] = '\0';
    Screen s = with_keys("", [] { coment("abc"); });
    EXPECT_EQ(s.flushed, c.prefix + std::string(37, ' ') + "abc" +
                                std::string(38, ' '));
  }
}

TEST_F(ScreenTest, ComentWithEmptyTable) {
  Screen s = with_keys("", [] { coment("abc"); });
  EXPECT_EQ(s.flushed, std::string(37, ' ') + "abc" + std::string(38, ' '));
}

class BoxTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    set_entry(1, "<%d,%d>");
    // Entries 11 and 12 enclose the whole drawing. The corners are 14 top left, 13 top right, 15
    // bottom left and 16 bottom right; 17 is the side piece and 18 the horizontal one.
    set_entry(11, "{");
    set_entry(12, "}");
    set_entry(13, "1");
    set_entry(14, "2");
    set_entry(15, "3");
    set_entry(16, "4");
    set_entry(17, "|");
    set_entry(18, "-");
  }
};

TEST_F(BoxTest, DrawsRunsThenCornersThenSides) {
  Screen s = with_keys("", [] { box(2, 10, 5, 30); });
  // The run starts in the left column and is 30 - 10 = 20 pieces long. The corners are drawn after
  // it, so the left ones replace its first piece.
  std::string run(20, '-');
  EXPECT_EQ(s.output, "{<2,10>" + run + "<5,10>" + run +
                             "<2,10>2<2,30>1"
                             "<3,10>|<3,30>|<4,10>|<4,30>|"
                             "<5,10>3<5,30>4}");
  EXPECT_EQ(s.flushed, "");
}

TEST_F(BoxTest, DegenerateFrames) {
  // With equal columns the runs are empty, but their cursor moves are still sent and all four
  // corners are drawn. No row lies between 2 and 3, so there are no sides.
  EXPECT_EQ(with_keys("", [] { box(2, 10, 3, 10); }).output,
            "{<2,10><3,10><2,10>2<2,10>1<3,10>3<3,10>4}");
  // Inverted: no runs, no sides.
  EXPECT_EQ(with_keys("", [] { box(4, 10, 2, 5); }).output,
            "{<4,10><2,10><4,10>2<4,5>1<2,10>3<2,5>4}");
}

TEST_F(BoxTest, PiecesArePrintedLiterally) {
  // Unlike entries 2 and 3 in mens, the pieces are not expanded: "%%" stays two characters.
  set_entry(18, "%d");
  set_entry(17, "%%");
  EXPECT_EQ(with_keys("", [] { box(0, 0, 2, 1); }).output, "{<0,0>%d<2,0>%d<0,0>2<0,1>1<1,0>%%<1,1>%%<2,0>3<2,1>4}");
}

TEST_F(ScreenTest, BoxWithEmptyTablePrintsNothing) {
  EXPECT_EQ(with_keys("", [] { box(2, 10, 5, 30); }).output, "");
}

}  // namespace
}  // namespace formstore
