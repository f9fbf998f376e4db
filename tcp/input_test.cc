// The field editor, driven with scripted keys.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tcp/tcp.h"
#include "tcp/testing.h"

namespace formstore {
namespace {

using test::with_keys;
using test::set_entry;

// What one call of input did.
struct Edit {
  int result;
  std::string text;    // the buffer afterwards
  std::string output;  // everything written
  std::string unread;  // keys left
};

Edit edit(int width, int type, const std::string& initial,
          const std::string& keys, int extra = 0, int row = 2, int col = 5) {
  std::vector<char> buf(initial.begin(), initial.end());
  // input edits this buffer in place, so it must hold the initial text, a full field and a stored
  // date, plus the NUL. The minimum of 8 matters for dates: "010203" typed in six characters comes
  // back as the eight of "01022003".
  buf.resize(std::max<std::size_t>(initial.size(), std::max(width, 8)) + 1, '\0');
  Edit e;
  // The lambda runs with the scripted keys as standard input, and the Screen it yields keeps what
  // was written apart from the keys left unread.
  test::Screen s = with_keys(keys, [&] {
    e.result = input(row, col, width, type, buf.data(), extra);
  });
  e.text = buf.data();
  e.output = s.output;
  e.unread = s.unread;
  return e;
}

class InputTest : public test::TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    set_entry(1, "<%d,%d>");  // cursor moves shown as <row,col>
  }
};

// How the field is drawn before any key: underscores, then the text.
std::string drawn(int width, const std::string& tail, const std::string& text) {
  return "<2,5>" + std::string(width, '_') + tail + "<2,5>" + text;
}

TEST_F(InputTest, TypesTextAndEndsWithCarriageReturn) {
  Edit e = edit(5, 0, "", "ab\rrest");
  EXPECT_EQ(e.result, 13);
  EXPECT_EQ(e.text, "ab");
  EXPECT_EQ(e.output, drawn(5, "", "") + "ab");
  EXPECT_EQ(e.unread, "rest");
}

TEST_F(InputTest, DrawingByType) {
  EXPECT_EQ(edit(3, 0, "x", "\r").output, drawn(3, "", "x"));
  EXPECT_EQ(edit(3, 7, "x", "\r").output, drawn(3, "", "x"));
  EXPECT_EQ(edit(3, 8, "", "\r").output, drawn(3, "  ", ""));
  EXPECT_EQ(edit(3, 9, "", "\r").output, drawn(3, "  ", ""));
  // An empty number is drawn twice: first the underscores with four blanks after them, then, once
  // the entry has ended, width blanks over the field.
  EXPECT_EQ(edit(3, 2, "", "\r").output, drawn(3, "    ", "") + "<2,5>   ");
  // The four blanks after a number field appear only while ddoc is 0.
  ddoc = 1;
  EXPECT_EQ(edit(3, 2, "", "\r").output, drawn(3, "", "") + "<2,5>   ");
}

TEST_F(InputTest, EmptyTableRawControlKeysEdit) {
  // With no cursor entry in the table pos writes nothing, so the expected output holds only
  // characters and backspaces. The keys 21, 8 and 6 still edit, because getin1 passes unmatched
  // control bytes through unchanged.
  test::reset_terminal_state();
  // left, left, delete-left, 'x', right, line feed
  Edit e = edit(5, 0, "abc", "\x15\x15\x08x\x06\n");
  EXPECT_EQ(e.result, 10);
  EXPECT_EQ(e.text, "xbc");
  EXPECT_EQ(e.output, std::string(5, '_') + "abc" + "\b\b" + "\bbc_" + "x" +
                          "bc" + "b");
}

TEST_F(InputTest, EmptyTableEscapeSequenceEndsAtEscape) {
  test::reset_terminal_state();
  // Without an entry that begins with Escape, getin1 returns 27 at once. That code ends the entry,
  // and the rest of the arrow sequence stays unread.
  Edit e = edit(5, 0, "ab", "\033[D");
  EXPECT_EQ(e.result, 27);
  EXPECT_EQ(e.text, "ab");
  EXPECT_EQ(e.unread, "[D");
}

TEST_F(InputTest, CursorMovesAndDeletes) {
  struct Case {
    const char* name;
    std::string initial, keys, text, shown;
  };
  // Cursor columns are 5 plus the characters left of the cursor. In the insert case, "ad" with one
  // step left has one character on each side; x prints "xd" and moves to column 7, then y prints
  // "yd" and moves to column 8.
  const Case cases[] = {
      {"right at end rings", "ab", "\x06", "ab", "\a"},
      {"left at start rings", "", "\x15", "", "\a"},
      {"delete at start rings", "ab", "\x15\x15\x08", "ab", "\b\b\a"},
      {"delete at end", "abc", "\x08\x08", "a", "\b_\b\b_\b"},
      {"delete in the middle redraws the rest", "abcd", "\x15\x15\x08",
       "acd", "\b\b\bcd_<2,6>"},
      {"insert in the middle redraws the rest", "ad", "\x15xy",
       "axyd", "\bxd<2,7>yd<2,8>"},
      {"right shows the character passed", "abc", "\x15\x15\x06\x06\x06",
       "abc", "\b\bbc\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit e = edit(6, 0, c.initial, c.keys + "\r");
    EXPECT_EQ(e.result, 13);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.output, drawn(6, "", c.initial) + c.shown);
  }
}

TEST_F(InputTest, CaseChange) {
  // The tilde flips the letter under the cursor and then acts as cursor right, and that step
  // prints the changed letter. Two steps left of the end of "abc" this is the b.
  Edit e = edit(5, 0, "abc", "\x15\x15~\r");
  EXPECT_EQ(e.text, "aBc");
  EXPECT_EQ(e.output, drawn(5, "", "abc") + "\b\bB");
  // A digit has no case, so the second tilde only passes over the 1; the first and third change A
  // to a and c to C.
  e = edit(5, 0, "A1c", "\x15\x15\x15~~~\r");
  EXPECT_EQ(e.text, "a1C");
  EXPECT_EQ(e.output, drawn(5, "", "A1c") + "\b\b\ba1C");
  e = edit(5, 0, "abc", "~\r");  // at the end: cursor right rings
  EXPECT_EQ(e.text, "abc");
  EXPECT_EQ(e.output, drawn(5, "", "abc") + "\a");
  EXPECT_EQ(e.result, 13);
}

TEST_F(InputTest, TildeEndsOtherwise) {
  // The tilde changes case only in a type 0 field that holds text. Anywhere else it is an ending
  // key, which leaves the text alone and returns 126.
  EXPECT_EQ(edit(5, 0, "", "~x").result, 126);  // empty text
  EXPECT_EQ(edit(8, 8, "", "~x").result, 126);
  EXPECT_EQ(edit(5, 1, "12", "\x15~x").result, 126);
  EXPECT_EQ(edit(5, 7, "ab", "\x15~x").text, "ab");
}

TEST_F(InputTest, DeadKeys) {
  struct Case {
    int type;
    std::string keys, text, shown;
  };
  // An apostrophe waits for a second key. A pair without a code rings, and the second key is then
  // treated as an ordinary one; a number field refuses that as well, hence two bells. The pair 'n
  // does have a code, so in a number field only the refusal rings.
  const Case cases[] = {
      {0, "''", "'", "\a'"},
      {0, "'x", "x", "\ax"},
      {0, "'n", "\xa4", "\xa4"},
      {0, "'2'4'A'N'O'a'e'i'n'o'u", "\xab\xac\xa6\xa5\xa7\xa0\x82\xa1\xa4\xa2\xa3",
       "\xab\xac\xa6\xa5\xa7\xa0\x82\xa1\xa4\xa2\xa3"},
      {1, "''", "", "\a\a"},
      {1, "'x", "", "\a\a"},
      {1, "'n", "", "\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Edit e = edit(12, c.type, "", c.keys + "\r");
    EXPECT_EQ(e.result, 13);
    EXPECT_EQ(e.text, c.text);
    std::string tail = c.type == 1 ? "    " : "";
    std::string end = c.type == 1 ? "<2,5>" + std::string(12, ' ') : "";
    EXPECT_EQ(e.output, drawn(12, tail, "") + c.shown + end);
  }
  // The carriage return forms no pair, so the bell rings, but the key keeps its meaning and ends
  // the entry.
  Edit e = edit(5, 0, "", "'\r");  // apostrophe then an ending key
  EXPECT_EQ(e.result, 13);
  EXPECT_EQ(e.output, drawn(5, "", "") + "\a");
}

TEST_F(InputTest, ColonBecomesSemicolon) {
  Edit e = edit(5, 0, "", "a:\r");
  EXPECT_EQ(e.text, "a;");
  EXPECT_EQ(e.output, drawn(5, "", "") + "a;");
  // The colon is translated before the comparison with the extra key, so an extra key of ';' is
  // met by typing ':'.
  EXPECT_EQ(edit(5, 0, "", ":", ';').result, ';');
}

TEST_F(InputTest, CharacterRangesByType) {
  // Text fields take 32 to 172 (127 too); bytes above 127 come in negative.
  Edit e = edit(8, 0, "", std::string("\x1f \x7f\xe9\x01", 5));
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.text, " \x7f");
  EXPECT_EQ(e.output, drawn(8, "", "") + "\a \x7f\a");
  // Number fields take digits, one leading '-' and one '.'.
  e = edit(8, 3, "", "1a-2.3.4\r");
  EXPECT_EQ(e.text, "12.34");
  EXPECT_EQ(e.output, drawn(8, "    ", "") + "1\a\a2.3\a4" + "<2,5>   12,34");
}

TEST_F(InputTest, MinusOnlyFirstInNumbers) {
  // The first minus is refused because a digit stands before it. After two steps left the cursor
  // is at 0 and the minus goes in, giving "-12". The last one is tried at 0 again, but the text
  // already begins with a minus.
  Edit e = edit(6, 1, "", "1-2\x15\x15-\x15-\r");
  EXPECT_EQ(e.result, 13);
  EXPECT_EQ(e.text, "-12");
  EXPECT_EQ(e.output, drawn(6, "    ", "") + "1\a2\b\b-12<2,6>\b\a" +
                          "<2,5>   -12");
  EXPECT_EQ(edit(6, 0, "", "1-2\r").text, "1-2");  // text fields: anywhere
}

TEST_F(InputTest, DecimalPointFlag) {
  // Clear at the start even when the text holds a point.
  EXPECT_EQ(edit(10, 3, "1.5", ".\r").text, "1.5.");
  // Deleting the typed point allows another one.
  EXPECT_EQ(edit(10, 3, "", "1.\x08.5.\r").text, "1.5");
}

TEST_F(InputTest, NumberShownFormattedBufferKeepsTyped) {
  // Formatting affects the screen alone: the buffer keeps all three decimals, while type 3 shows
  // two. The result has 12 characters, so two blanks fill the 14 columns.
  Edit e = edit(14, 3, "", "1234567.891\r");
  EXPECT_EQ(e.text, "1234567.891");
  EXPECT_EQ(e.output, drawn(14, "    ", "") + "1234567.891" +
                          "<2,5>  1.234.567,89");
  // A result longer than the field keeps its first width characters.
  e = edit(6, 1, "1234567", "\r");
  EXPECT_EQ(e.output, drawn(6, "    ", "1234567") + "<2,5>1.234.");
  // An empty number shows width blanks.
  e = edit(4, 5, "", "\t");
  EXPECT_EQ(e.result, 9);
  EXPECT_EQ(e.output, drawn(4, "    ", "") + "<2,5>    ");
}

TEST_F(InputTest, FullFieldRefusesButEdits) {
  // The c rings because both places are taken. Deleting b makes room for d, and the steps left and
  // right then only pass over it.
  Edit e = edit(2, 0, "", "abc\x08" "d\x15\x06\r");
  EXPECT_EQ(e.text, "ad");
  EXPECT_EQ(e.output, drawn(2, "", "") + "ab\a\b_\bd\bd");
  // A text longer than its field refuses everything until it is short.
  e = edit(2, 0, "abcd", "x\x08x\x08x\x08x\r");
  EXPECT_EQ(e.text, "ax");
  EXPECT_EQ(e.output, drawn(2, "", "abcd") + "\a\b_\b\a\b_\b\a\b_\bx");
}

TEST_F(InputTest, WideField) {
  std::string keys(301, 'w');
  // One key more than the field holds: the last w rings.
  Edit e = edit(300, 0, "", keys + "\r");
  EXPECT_EQ(e.text, std::string(300, 'w'));
  EXPECT_EQ(e.output, drawn(300, "", "") + std::string(300, 'w') + "\a");
}

TEST_F(InputTest, EndingKeys) {
  // Each of these codes must end the entry with no output and without reading the z behind it.
  for (int k : {1, 4, 9, 10, 12, 13, 20, 25, 26, 27, 92, 126}) {
    SCOPED_TRACE(k);
    Edit e = edit(5, 0, "", std::string(1, static_cast<char>(k)) + "z");
    EXPECT_EQ(e.result, k);
    EXPECT_EQ(e.output, drawn(5, "", ""));
    EXPECT_EQ(e.unread, "z");
  }
}

TEST_F(InputTest, ExtraKeyEndsBeforeEditing) {
  // The extra key is tested before the editing keys, so even cursor right or delete left can be
  // made to end the entry, and the text stays as it was.
  EXPECT_EQ(edit(5, 0, "ab", "\x06", 6).result, 6);
  EXPECT_EQ(edit(5, 0, "ab", "\x08", 8).text, "ab");
  EXPECT_EQ(edit(5, 0, "ab", "q", 'q').text, "ab");
  EXPECT_EQ(edit(5, 0, "ab", "\x15~", 6).result, 6);  // '~' became 6
}

TEST_F(InputTest, FunctionKeysAndArrowsThroughTheTable) {
  // Entries count as keys only below TICS, so 23 is the lowest value that includes entry 22. That
  // entry gives 180 + 22 = 202, and codes above 200 end the entry.
  TICS = 23;
  set_entry(9, "\033[D");
  set_entry(10, "\033[C");
  set_entry(22, "\033OP");
  Edit e = edit(5, 0, "ac", "\033[Db\033[C\033OP");
  EXPECT_EQ(e.result, 202);
  EXPECT_EQ(e.text, "abc");
  EXPECT_EQ(e.output, drawn(5, "", "ac") + "\bbc<2,7>c");
}

TEST_F(InputTest, EndOfInputEndsTheEntry) {
  Edit e = edit(5, 0, "", "ab");
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.text, "ab");
  // An apostrophe still waiting for its partner when input ends is dropped. In the number case
  // below, the value is formatted even though the entry ended with -1.
  e = edit(5, 0, "", "a'");
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.text, "a");
  e = edit(6, 3, "", "12");
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.output, drawn(6, "    ", "") + "12<2,5> 12,00");
  // A byte 0xFF is a key (refused), not the end.
  e = edit(5, 0, "", "\xff" "a\r");
  EXPECT_EQ(e.result, 13);
  EXPECT_EQ(e.text, "a");
}

std::string message_line(const std::string& msg) {
  // The message is centred in 78 columns, the bell character counted in its length. An odd length
  // puts the spare blank on the right: 37 characters give h = 19, with 20 blanks before and 21
  // after.
  std::size_t h = (msg.size() + 1) / 2;
  return "<0,1>" + std::string(39 - h, ' ') + msg +
         std::string(39 + h - msg.size(), ' ');
}

TEST_F(InputTest, Dates) {
  struct Case {
    std::string typed;
    std::string stored;  // empty: rejected
    const char* reason;
  };
  // Years up to 14 gain 2000 and those from 15 to 99 gain 1900, so 15 becomes 1915 and -3 becomes
  // 1997. When several parts are wrong, the day is reported before the month and the month before
  // the year. In "1+120250" the day is 1, the month +1 and the year 20250, whose stored form needs
  // nine characters where eight fit.
  const Case cases[] = {
      {"010203", "01022003", ""},
      {"0101", "01012000", ""},
      {"010115", "01011915", ""},
      {"01012025", "01012025", ""},
      {"290200", "29022000", ""},
      {"1 2 -3", "01021997", ""},
      {"  7 9 2024", "07092024", ""},
      {"290201", "", "DIA"},
      {"300200", "", "DIA"},
      {"310499", "", "DIA"},
      {"000199", "", "DIA"},
      {"011399", "", "MES"},
      {"0100", "", "MES"},
      {"0101150", "", "ANO"},
      {"01011900", "", "ANO"},
      {"29021800", "", "DIA"},  // an invalid year has no 29 February
      {"x", "", "DIA"},         // nothing read: day 0
      {"1+120250", "", "ANO"},  // a year too long to store
      {"0101 99999999999", "", "ANO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // After the carriage return, k is there for the wait that follows a rejected date; an accepted
    // date leaves it unread.
    Edit e = edit(static_cast<int>(std::max<std::size_t>(c.typed.size(), 8)), 8,
                  c.typed, "\rk!");
    std::string start = drawn(static_cast<int>(std::max<std::size_t>(c.typed.size(), 8)),
                              "  ", c.typed);
    if (!c.stored.empty()) {
      EXPECT_EQ(e.result, 13);
      EXPECT_EQ(e.text, c.stored);
      EXPECT_EQ(e.output, start + "<2,5>" + c.stored.substr(0, 2) + "/" +
                              c.stored.substr(2, 2) + "/" + c.stored.substr(4));
      EXPECT_EQ(e.unread, "k!");
    } else {
      EXPECT_EQ(e.result, 101);
      EXPECT_EQ(e.text, c.typed);
      EXPECT_EQ(e.output,
                start + message_line(std::string("\aERROR EN CAMPO FECHA  -  NO ACEPTA ") +
                                     c.reason));
      EXPECT_EQ(e.unread, "!");  // one key acknowledged the message
    }
  }
}

TEST_F(InputTest, DatesNotValidated) {
  Edit e = edit(8, 9, "", "\r");
  EXPECT_EQ(e.result, 13);
  EXPECT_EQ(e.output, drawn(8, "  ", ""));
  // Key 17 skips the date check. Otherwise "9999" would be rejected for day 99.
  e = edit(8, 9, "9999", "\x11", 17);
  EXPECT_EQ(e.result, 17);
  EXPECT_EQ(e.text, "9999");
}

// Random keys on every kind of field: the editor ends, keeps the text within
// the field and lets only the keys of its type in.
TEST_F(InputTest, RandomKeysKeepTheRules) {
  TICS = 23;
  set_entry(9, "\033[D");
  set_entry(10, "\033[C");
  set_entry(22, "\033OP");
  // The fixed seed gives the same fields and keys on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const int types[] = {0, 1, 3, 5, 7, 8};
  for (int round = 0; round < 400; ++round) {
    int type = types[round % 6];
    int width = 1 + static_cast<int>(rng() % 12);
    std::string keys;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      int pick = static_cast<int>(rng() % 10);
      if (pick < 5) keys += static_cast<char>('0' + rng() % 10);
      else if (pick == 5) keys += "\x06\x15\x08-.'"[rng() % 6];
      else if (pick == 6) keys += "\033[D";
      else keys += static_cast<char>(rng() % 256);
    }
    SCOPED_TRACE(::testing::Message() << "type " << type << " width " << width);
    // The extra key ranges from -50 to 249, which covers negative byte codes and function keys as
    // well as ordinary characters.
    Edit e = edit(width, type, "", keys, static_cast<int>(rng() % 300) - 50);
    // An accepted date may outgrow its field: "0101" typed in four columns is stored as the eight
    // digits "01012000", so the width rule cannot be applied to it.
    if (e.result == 101 || (type == 8 && e.text.size() == 8 &&
                            e.text.find_first_not_of("0123456789") == std::string::npos))
      continue;  // dates are checked elsewhere
    EXPECT_LE(e.text.size(), static_cast<std::size_t>(width));
    if (type >= 1 && type <= 5) {
      EXPECT_EQ(e.text.find_first_not_of("0123456789.-"), std::string::npos) << e.text;
    }
  }
}

}  // namespace
}  // namespace formstore
