/*
 * Checks the parser of value files, the step that puts entries into a form's values, and the
 * reading of the program's options. Tables of cases drive the parser and option tests, and the
 * case is shown on a mismatch. Each value file text in the table is parsed twice, whole and byte
 * by byte, because the parser must give the same entries however its input is cut.
 */
#include "tools/formput/value_file.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "form/form.h"
#include "tools/formput/formput.h"
#include "form/profile.h"

namespace formstore {
namespace {

// "H<field>=<value>" or "D<line>.<field>=<value>" for every parsed entry.
std::vector<std::string> describe(const std::vector<ValueEntry>& entries) {
  std::vector<std::string> out;
  for (const ValueEntry& e : entries)
    out.push_back(e.header ? "H" + std::to_string(e.field) + "=" + e.value
                           : "D" + std::to_string(e.line) + "." + std::to_string(e.field) + "=" + e.value);
  return out;
}

// text is a std::string and not a char pointer because one case holds a zero byte, which needs its
// length given.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::string> entries;
};

// Two cases sit around the limit: 1500 characters on a last line are cut to 1023, and 1024 lose
// just the last one, so both end with 1023.
TEST(ValueFileTest, ParsesEntries) {
  const std::string long_value(1500, 'x');
  const ParseCase cases[] = {
      {"header and detail with line ends", "H00A001\nD0001x\n", {"H0=A001", "D0.1=x"}},
      {"last line without line end loses its last character", "H00A001\nH01Ana", {"H0=A001", "H1=An"}},
      {"CRLF keeps the carriage return", "H01Ana\r\nD0203v\r\n", {"H1=Ana\r", "D2.3=v\r"}},
      {"text begins right after the digits", "H05 Ana\n", {"H5= Ana"}},
      {"one digit then a blank: the blank is text", "H5 x\n", {"H5= x"}},
      {"blanks and line ends before the number are skipped", "H 7x\nH\n08y\n", {"H7=x", "H8=y"}},
      {"at most two characters of number", "H123\nD12345\n", {"H12=3", "D12.34=5"}},
      {"signed numbers take one digit", "H-1x\nD+1+2y\n", {"H-1=x", "D1.2=y"}},
      {"H or D without a number starts no entry", "Hx\nHH01a\nD01x\nH02b\n", {"H1=a", "H2=b"}},
      {"lower case and other text is skipped", "h01a\nd0001b\njunk H03c\n", {"H3=c"}},
      {"H inside a value is text", "H01aHb\n", {"H1=aHb"}},
      {"empty values", "H01\nH02", {"H1=", "H2="}},
      {"value ends at a zero byte", std::string("H01a\0b\n", 7), {"H1=a"}},
      {"a value keeps at most 1023 characters", "H01" + long_value + "\nH02y\n", {"H1=" + long_value.substr(0, 1023), "H2=y"}},
      {"... also on a last line without line end", "H01" + long_value, {"H1=" + long_value.substr(0, 1023)}},
      {"1024 characters on a last line: the last is dropped", "H01" + long_value.substr(0, 1024), {"H1=" + long_value.substr(0, 1023)}},
      {"a file ending in a number gives an empty value", "H1", {"H1="}},
      {"a file ending inside D's numbers gives nothing", "D01", {}},
      {"empty file", "", {}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(describe(parse_value_file(c.text)), c.entries) << c.name;
    // Read in pieces of one byte, as a file read in blocks may be cut.
    std::vector<ValueEntry> entries;
    ValueFileParser parser([&entries](const ValueEntry& e) { entries.push_back(e); });
    // The view points at the loop's own copy of the character, valid for this call alone; feed()
    // appends what it keeps to the entry.
    for (char ch : c.text) parser.feed(std::string_view(&ch, 1));
    parser.finish();
    EXPECT_EQ(describe(entries), c.entries) << c.name << ", one byte at a time";
  }
}

// A form like those formputs serves: 3 header fields, 2 detail lines of 20
// fields.
Form small_form() {
  // The first line gives 3 header fields, 2 lines and 20 fields per line; then follow 3 header
  // descriptions and 2 * 20 = 40 for the detail fields.
  std::string text = "3 2 20 0\n";
  for (int i = 0; i < 3; ++i) text += "1 1 5 0\n";
  for (int i = 0; i < 2 * 20; ++i) text += "2 1 2 0\n";
  return parse_form(text, kFormputsProfile);
}

TEST(ValueFileTest, AppliesEntriesInsideTheFormLaterOneWins) {
  Form form = small_form();
  NewValues v = apply_entries(form, parse_value_file("H00K\nH01a\nH01b\nD0119v\n"
                                                      "D0025w\nD0120w\nD0200w\nH03w\nH-1w\nD-101w\nD00-1w\n"));
  // Collects the values that are not empty, so an entry wrongly let in would show as one member
  // too many.
  std::map<std::string, std::string> set;
  for (int i = 0; i < form.nhead; ++i)
    if (!v.head[i].empty()) set["H" + std::to_string(i)] = v.head[i];
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (!v.line(q, j).empty()) set["D" + std::to_string(q) + "." + std::to_string(j)] = v.line(q, j);
  EXPECT_EQ(set, (std::map<std::string, std::string>{{"H0", "K"}, {"H1", "b"}, {"D1.19", "v"}}));
  EXPECT_EQ(v.head.size(), 3u);
  EXPECT_EQ(v.doc.size(), 40u);
}

// base is -1 where the arguments give no number after -N; overlay is set by -O.
struct OptionCase {
  std::vector<std::string> args;  // after the program name
  bool overlay;
  long base;
  int debug;
};

TEST(ValueFileTest, PutOptions) {
  const OptionCase cases[] = {
      {{"form", "values"}, false, -1, 0},
      {{"-O", "values"}, false, -1, 0},               // the form name is not examined
      {{"form", "-Ovalues"}, true, -1, 0},            // the value file's own name is
      {{"form", "v", "-O"}, true, -1, 0},
      {{"form", "v", "-N"}, false, -1, 0},
      {{"form", "v", "-Nabc"}, false, -1, 0},
      {{"form", "v", "-N-5"}, false, -5, 0},
      {{"form", "v", "-N0"}, false, 0, 0},
      {{"form", "v", "-N1000", "-N7"}, false, 7, 0},  // the later one wins
      {{"form", "v", "-d3"}, false, -1, 3},
      {{"form", "v", "-t5", "-O"}, false, -1, 0},     // -O is the second value of -t
      {{"form", "v", "-t", "-O"}, false, -1, 0},
      {{"form", "v", "-t", "5", "-O"}, true, -1, 0},
      {{"form", "v", "-O", "-t"}, true, -1, 0},       // -t last: no second value
      {{"form", "v", "-5-O", "-a-O", "-b", "-r", "-x", "-"}, false, -1, 0},
  };
  for (const OptionCase& c : cases) {
    // argv needs writable strings, so the arguments are copied; storage is complete before
    // pointers into it are taken, since growing it could move them.
    std::vector<std::string> storage = {"formput"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    // Ends the array as main's argv ends; argc comes from storage and does not count it.
    argv.push_back(nullptr);
    PutOptions o = parse_put_options(static_cast<int>(storage.size()), argv.data());
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(o.overlay, c.overlay) << shown;
    EXPECT_EQ(o.base, c.base) << shown;
    EXPECT_EQ(o.debug, c.debug) << shown;
  }
}

}  // namespace
}  // namespace formstore
