// The key reader.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcp/tcp.h"
#include "tcp/testing.h"

namespace formstore {
namespace {

using test::with_keys;
using test::set_entry;

class KeysTest : public test::TerminalTest {};

// Reads `count` keys from `input`; returns the codes and, in `rest`, the
// bytes left unread.
std::vector<int> read_keys(const std::string& input, int count,
                           std::string* rest = nullptr) {
  std::vector<int> codes;
  test::Screen s = with_keys(input, [&] {
    for (int i = 0; i < count; ++i) codes.push_back(getin1());
  });
  if (rest != nullptr) *rest = s.unread;
  // Reading keys must echo nothing; showing them is left to the caller.
  EXPECT_EQ(s.output, "");
  return codes;
}

TEST_F(KeysTest, EmptyTableReturnsEachByteSigned) {
  // The length is given because the input contains a NUL. The ninth read meets the end of input
  // and gives -1, just as the byte 0xFF does.
  std::string input("a\xE9\xFF\x08\0\x1b[D", 8);
  EXPECT_EQ(read_keys(input, 9),
            (std::vector<int>{97, -23, -1, 8, 0, 27, '[', 'D', -1}));
}

TEST_F(KeysTest, EndOfInputGivesMinusOne) {
  EXPECT_EQ(read_keys("", 2), (std::vector<int>{-1, -1}));
}

class SequenceTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    // Makes every entry up to 39 count as a key.
    TICS = 40;
    set_entry(6, "\x7f");
    set_entry(7, "\033[Z");
    set_entry(8, "\033OM");
    set_entry(9, "\033[D");
    set_entry(10, "\033[C");
    set_entry(18, "\033[9~");
    set_entry(19, "\033[\xE9");
    set_entry(21, "\033\033");
    set_entry(22, "\033OP");
    set_entry(39, "\033[24~");
  }
};

TEST_F(SequenceTest, CompleteSequencesGiveTheirCodes) {
  struct Case {
    std::string input;
    int code;
  };
  // Entries 18 and 19 have no code of their own and give their last byte, signed, so 0xE9 becomes
  // -23. From entry 22 on the code is 180 plus the index: entry 39 gives 219.
  const Case cases[] = {
      {"\x7f", 8},       {"\033[Z", 26}, {"\033OM", 10},  {"\033[D", 21},
      {"\033[C", 6},     {"\033[9~", '~'}, {"\033[\xE9", -23},
      {"\033\033", 27},  {"\033OP", 202}, {"\033[24~", 219}, {"a", 'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string rest;
    // The z shows that reading stops with the byte that completes the match.
    EXPECT_EQ(read_keys(c.input + "z", 1, &rest), (std::vector<int>{c.code}));
    EXPECT_EQ(rest, "z");
  }
}

TEST_F(SequenceTest, BrokenSequenceGivesItsLastByte) {
  struct Case {
    std::string input;
    int code;
    std::string rest;
  };
  const Case cases[] = {
      {"\033[xD", 'x', "D"},      // the bytes before it are lost
      {"\033[24x!", 'x', "!"},
      {"\033[2", '2', ""},        // end of input inside the sequence
      {"\033", 27, ""},           // a lone Escape waits for more
      {"\033q", 'q', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string rest;
    EXPECT_EQ(read_keys(c.input, 1, &rest), (std::vector<int>{c.code}));
    EXPECT_EQ(rest, c.rest);
  }
}

TEST_F(SequenceTest, FiftyFailedReadsEndTheWait) {
  std::string rest;
  // After 49 NULs the fiftieth try still gets the next byte and the arrow is recognised. Fifty
  // NULs use up the tries, so Escape is returned alone and "[D" stays unread.
  std::string nuls49(49, '\0'), nuls50(50, '\0');
  EXPECT_EQ(read_keys("\033" + nuls49 + "[D", 1, &rest),
            (std::vector<int>{21}));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(read_keys("\033[" + nuls49 + "D", 1, &rest),
            (std::vector<int>{21}));
  EXPECT_EQ(read_keys("\033" + nuls50 + "[D", 1, &rest),
            (std::vector<int>{27}));
  EXPECT_EQ(rest, "[D");
}

TEST_F(SequenceTest, NulMatchesNoEmptyEntry) {
  // An empty entry is shorter than the one byte read, so it is never a candidate.
  EXPECT_EQ(read_keys(std::string("\0\0", 2), 2), (std::vector<int>{0, 0}));
}

TEST_F(SequenceTest, OnlyEntriesBelowTicsAreKeys) {
  std::string rest;
  TICS = 7;  // only entry 6
  EXPECT_EQ(read_keys("\033[D", 1, &rest), (std::vector<int>{27}));
  EXPECT_EQ(rest, "[D");
  TICS = 9;  // entries 7 and 8 begin with Escape, entry 9 is no key
  EXPECT_EQ(read_keys("\033[D", 1, &rest), (std::vector<int>{'D'}));
  TICS = 10;
  EXPECT_EQ(read_keys("\033[D", 1, &rest), (std::vector<int>{21}));
  // A negative count leaves no entry to search, so 127 comes back as a plain byte although entry 6
  // holds it.
  TICS = -1;  // an empty description
  EXPECT_EQ(read_keys("\x7f", 1), (std::vector<int>{127}));
  TICS = 127;  // beyond the table: all 40 entries
  EXPECT_EQ(read_keys("\033[24~", 1), (std::vector<int>{219}));
}

TEST_F(KeysTest, LowestCandidateDecides) {
  TICS = 22;
  set_entry(6, "\033[A");
  set_entry(21, "\033");
  std::string rest;
  // Escape alone completes entry 21, but entry 6 also begins with it and is found first. The
  // reader therefore waits, and q then fits neither.
  EXPECT_EQ(read_keys("\033q", 1, &rest), (std::vector<int>{'q'}));
  // An entry that is the beginning of a lower one is never complete.
  set_entry(6, "\033");
  set_entry(7, "\033[A");
  EXPECT_EQ(read_keys("\033[A", 1, &rest), (std::vector<int>{8}));
  EXPECT_EQ(rest, "[A");
}

TEST_F(KeysTest, EntryFilledToTenBytesStaysInBounds) {
  TICS = 10;
  std::memset(tc[9], 'q', sizeof tc[9]);  // no NUL at all
  std::string rest;
  // Matching uses at most nine bytes, one less than an entry holds. The full entry is never
  // complete, so the ninth q is returned and two of the eleven remain.
  EXPECT_EQ(read_keys("qqqqqqqqqqq", 1, &rest), (std::vector<int>{'q'}));
  EXPECT_EQ(rest, "qq");
}

}  // namespace
}  // namespace formstore
