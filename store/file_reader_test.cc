#include "store/file_reader.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

// One read: a field of `width` bytes, or (width 0) a pointer.
struct Step {
  int width;
};

// What the reads of `steps` give, from the start of `bytes`, through a
// reader of `block` bytes: each value or pointer, "!" for a failed read,
// and the position after it.
std::vector<std::string> reads(const test::TempDir& dir, const std::string& bytes, const std::vector<Step>& steps,
                               size_t block) {
  dir.write("F", bytes);
  Fd fd = open_file(dir.file("F"), O_RDONLY);
  FileReader reader(fd.get(), "F", block);
  std::vector<std::string> out;
  for (const Step& s : steps) {
    std::string v = "unchanged";
    long p = 0;
    bool ok = s.width > 0 ? reader.read_field(s.width, v) : reader.read_pointer(p);
    out.push_back((ok ? (s.width > 0 ? "[" + v + "]" : std::to_string(p)) : std::string("!")) + "@" +
                  std::to_string(reader.tell()));
  }
  return out;
}

// Fields and pointers read in place from a large buffer give what the
// reads byte by byte give (a block of one byte), and what the text formats
// say: a field ends after a line end and counts up to its first zero byte;
// a pointer reads like "%6ld".
TEST(FileReaderTest, InPlaceReadsAgreeWithByteByByteReads) {
  const std::string z("\0", 1);
  struct Case {
    std::string bytes;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklmnopqrstuvwxyz0123", {{20}, {4}, {6}}, {"[abcdefghijklmnopqrst]@20", "[uvwx]@24", "[yz0123]@30"}},
      {"ab\ncdefghij", {{8}, {8}}, {"[ab\n]@3", "[cdefghij]@11"}},
      {"abcdefghijk\nlmnopqrstuvwxyz", {{20}, {3}}, {"[abcdefghijk\n]@12", "[lmn]@15"}},
      {"\xe9\x8a\x80\xff\x0b\x09\x7f\x81" "abcdefghijklmnop", {{12}}, {"[\xe9\x8a\x80\xff\x0b\x09\x7f\x81" "abcd]@12"}},
      {"ab" + z + "cd\nefgh" + "ijklmnopqrstuvw", {{10}, {4}}, {"[ab]@6", "[efgh]@10"}},
      {"abcdefghij" + z + "klmnopq\nrs" + std::string(20, 't'), {{20}, {2}}, {"[abcdefghij]@19", "[rs]@21"}},
      {"abcdefghij" + z + "klmnopqrst" + std::string(20, 'u'), {{21}}, {"[abcdefghij]@21"}},
      {"-00001000012+00003 12345x123456789", {{0}, {0}, {0}, {0}, {1}, {0}, {0}},
       {"-1@6", "12@12", "3@18", "12345@24", "[x]@25", "123456@31", "789@34"}},
      {"--1234567890abc", {{0}, {3}}, {"!@1", "[-12]@4"}},
      {"+x2345678901", {{0}, {2}}, {"!@1", "[x2]@3"}},
      {"abcdefghijk", {{0}, {2}}, {"!@0", "[ab]@2"}},
      {"12", {{0}, {1}}, {"12@2", "!@2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    test::TempDir dir;
    const std::vector<std::string> byte_by_byte = reads(dir, c.bytes, c.steps, 1);
    EXPECT_EQ(reads(dir, c.bytes, c.steps, 4096), byte_by_byte);
    EXPECT_EQ(byte_by_byte, c.expected);
  }
}

}  // namespace
}  // namespace formstore
