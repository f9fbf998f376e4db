/*
 * Exercises parse_form on parameter texts held in strings, and read_form on small files written to
 * a temporary directory. Accepted forms are checked through the returned Form: record lengths,
 * field descriptors and the table registry. Rejected ones are checked through the status of the
 * Failure thrown, 65 for a bad parameter file and 66 for a mask that is not there. The helpers
 * build minimal valid texts, so that a test can vary one count, width or type at a time. The tests
 * share no state and can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "form/form.h"
#include "tests/testsupport.h"
#include "form/profile.h"

namespace formstore {
namespace {

// Status of parsing `text`: 0 when it parses, else the Failure's status.
int parse_status(const std::string& text, const Profile& profile) {
  // The parsed Form is dropped, as the limit cases need the outcome alone. An exception of another
  // type is not turned into a status: it leaves this function and fails the calling test.
  try {
    parse_form(text, profile);
  } catch (const Failure& f) {
    return f.status;
  }
  return 0;
}

// A well-formed form: `nhead` data header fields of width 2, then `nlines`
// detail lines of `nfields` data fields of width 1.
std::string make_form(int nhead, int nlines, int nfields) {
  // The fourth number must be present, although parse_form ignores its value.
  std::string t = std::to_string(nhead) + " " + std::to_string(nlines) + " " + std::to_string(nfields) + " 0\n";
  // Type 0 is stored and takes no extra tokens, so header field 0 passes as the key and each entry
  // is exactly four numbers.
  for (int i = 0; i < nhead; ++i) t += "1 1 2 0\n";
  for (int l = 0; l < nlines; ++l)
    for (int j = 0; j < nfields; ++j) t += "2 1 1 0\n";
  return t;
}

// One header field 0 of width 4 and type `type`, with `extra` tokens.
std::string one_header(int width, int type, const std::string& extra = "") {
  // With 0 lines the parser also accepts 0 fields per line, so no detail entry is needed. When
  // `extra` is empty, the blank left before the line break is skipped as white space.
  return "1 0 0 0\n1 1 " + std::to_string(width) + " " + std::to_string(type) + " " + extra + "\n";
}

// Covers the seven values in the order in which the tests brace them: row, col, len, type, src,
// off, size. The result says that two descriptors differ, not where.
bool same_desc(const FieldDesc& a, const FieldDesc& b) {
  return a.row == b.row && a.col == b.col && a.len == b.len && a.type == b.type && a.src == b.src &&
         a.off == b.off && a.size == b.size;
}

TEST(ParseForm, ExampleFormLayoutAndRegistry) {
  const std::string text =
      "2 2 2 0\n"
      "1 10 6 0\n"
      "1 30 5 50 cust.dat 64 5 30\n"
      "5 1 5 50 cust.dat 64 5 30\n"
      "5 7 20 40 0 5 20\n"
      "6 1 5 50\n"
      "6 7 20 40\n";
  Form f = parse_form(text, kFormlistProfile);
  EXPECT_EQ(f.nhead, 2);
  EXPECT_EQ(f.nlines, 2);
  EXPECT_EQ(f.nfields, 2);
  // 6 for each of 2 lines, plus 1, plus the stored header widths 6 and 5: 12 + 1 + 11 = 24.
  EXPECT_EQ(f.head_reclen, 24);
  // 6 plus the reference width 5. The lookup of width 20 is not stored and adds nothing.
  EXPECT_EQ(f.line_reclen, 11);

  EXPECT_TRUE(same_desc(f.head_fields[0], FieldDesc{1, 10, 6, 0, 0, 0, 0}));
  // A header reference field copies the table's data offset and length.
  EXPECT_TRUE(same_desc(f.head_fields[1], FieldDesc{1, 30, 5, 50, 0, 5, 30}));
  // A line-0 reference field sets the registry entry only.
  EXPECT_TRUE(same_desc(f.line_field(0, 0), FieldDesc{5, 1, 5, 50, 0, 0, 0}));
  // The tokens "0 5 20" after the type land in src, off and size.
  EXPECT_TRUE(same_desc(f.line_field(0, 1), FieldDesc{5, 7, 20, 40, 0, 5, 20}));
  // Lines past 0 carry the four basic numbers only, whatever their type.
  EXPECT_TRUE(same_desc(f.line_field(1, 0), FieldDesc{6, 1, 5, 50, 0, 0, 0}));
  EXPECT_TRUE(same_desc(f.line_field(1, 1), FieldDesc{6, 7, 20, 40, 0, 0, 0}));

  // Type 50 names table 1 and type 51 names table 2, so the registry index is the type less 49.
  EXPECT_EQ(f.table_files[1], "cust.dat");
  EXPECT_EQ(f.tables[1].reclen, 64);
  EXPECT_EQ(f.tables[1].dataoff, 5);
  EXPECT_EQ(f.tables[1].datalen, 30);
  // The parser fills in the name and three lengths but does not touch the key count, which keeps
  // its initial value.
  EXPECT_EQ(f.tables[1].nkeys, 0);
  // Slot 0 is included: table numbers start at 1, so no reference can fill it.
  for (int t = 0; t < kTableSlots; ++t) {
    if (t == 1) continue;
    EXPECT_TRUE(f.table_files[t].empty()) << t;
    EXPECT_EQ(f.tables[t].reclen, 0) << t;
  }
}

TEST(ParseForm, NoDetailLinesReadsNoDetailEntries) {
  // Three fields per line are declared, but with 0 lines no detail entry is
  // read: the tokens after the header entries are left over.
  Form f = parse_form("2 0 3 0\n1 1 6 0\n1 2 4 7\n2 1 x\n", kFormlistProfile);
  // The leftover "x" would stop the parse if it were read as a number, so returning at all shows
  // that the detail loop did not run.
  EXPECT_EQ(f.head_reclen, 1 + 6 + 4);
  // The fixed 6 of a line record is set even when the form has no lines.
  EXPECT_EQ(f.line_reclen, 6);
  EXPECT_TRUE(f.line_fields.empty());
}

TEST(ParseForm, OnlyStoredTypesCountInRecordLengths) {
  // Header: data 6, computed 5, unstored 7 and 3, lookups 4 and 2, negative
  // type 3, reference 2. Line 0 the same classes.
  const std::string text =
      "8 1 8 0\n"
      "1 1 6 0\n"
      "1 2 5 30\n"
      "1 3 7 31\n"
      "1 4 3 39\n"
      "1 5 4 40 7 1 2\n"
      "1 6 2 49 7 3 4\n"
      "1 7 3 -5\n"
      "1 8 2 50 tab.dat 10 2 3\n"
      "2 1 6 0\n"
      "2 2 5 30\n"
      "2 3 7 31\n"
      "2 4 3 39\n"
      "2 5 4 40 7 1 2\n"
      "2 6 2 49 7 3 4\n"
      "2 7 3 -5\n"
      "2 8 2 50 tab.dat 10 2 3\n";
  Form f = parse_form(text, kFormlistProfile);
  // Of the eight header widths, those of data (6), the negative type (3) and the reference (2)
  // count, giving 18 with the fixed 7. Computed type 30 is left out along with 31, 39 and the
  // lookups.
  EXPECT_EQ(f.head_reclen, 6 * 1 + 1 + 6 + 3 + 2);
  EXPECT_EQ(f.line_reclen, 6 + 6 + 3 + 2);
  EXPECT_EQ(f.head_fields[6].type, -5);
  EXPECT_EQ(f.line_field(0, 6).type, -5);
  EXPECT_TRUE(same_desc(f.head_fields[4], FieldDesc{1, 5, 4, 40, 7, 1, 2}));
  EXPECT_TRUE(same_desc(f.line_field(0, 5), FieldDesc{2, 6, 2, 49, 7, 3, 4}));
  // Only lookups carry src/off/size; the other unstored classes stay zero.
  EXPECT_TRUE(same_desc(f.head_fields[2], FieldDesc{1, 3, 7, 31, 0, 0, 0}));
}

TEST(ParseForm, LineRecordFollowsLineZeroWhenOtherLinesDifferInLayout) {
  // Line 0 stores 3 + 2; line 1 stores 1 + 4 with other types and an extra
  // unstored field, still 5 in all.
  const std::string text =
      "1 2 3 0\n"
      "1 1 4 0\n"
      "2 1 3 0\n"
      "2 2 2 5\n"
      "2 3 9 31\n"
      "3 1 1 -3\n"
      "3 2 8 33\n"
      "3 3 4 0\n";
  Form f = parse_form(text, kFormlistProfile);
  EXPECT_EQ(f.line_reclen, 6 + 5);
  EXPECT_EQ(f.head_reclen, 12 + 1 + 4);
  EXPECT_EQ(f.line_field(1, 1).len, 8);
}

TEST(ParseForm, LastReferenceToATableWins) {
  const std::string text =
      "2 1 1 0\n"
      "1 1 4 0\n"
      "1 2 5 51 first.dat 10 1 2\n"
      "2 1 5 51 second.dat 20 3 4\n";
  Form f = parse_form(text, kFormlistProfile);
  EXPECT_EQ(f.table_files[2], "second.dat");
  EXPECT_EQ(f.tables[2].reclen, 20);
  EXPECT_EQ(f.tables[2].dataoff, 3);
  EXPECT_EQ(f.tables[2].datalen, 4);
  // The header field's copies are those given with it.
  EXPECT_EQ(f.head_fields[1].off, 1);
  EXPECT_EQ(f.head_fields[1].size, 2);
}

TEST(ParseForm, FourthNumberAndTokenLayoutChangeNothing) {
  const std::string base =
      "2 2 2 0\n1 10 6 0\n1 30 5 50 cust.dat 64 5 30\n5 1 5 50 cust.dat 64 5 30\n"
      "5 7 20 40 0 5 20\n6 1 5 50\n6 7 20 40\n";
  // In turn: another fourth number; tabs, a carriage return, breaks inside entries and no final
  // line break, so that the last number ends with the text; then leading blanks, an empty line and
  // plus signs.
  const std::vector<std::string> variants = {
      "2 2 2 -77777\n1 10 6 0\n1 30 5 50 cust.dat 64 5 30\n5 1 5 50 cust.dat 64 5 30\n"
      "5 7 20 40 0 5 20\n6 1 5 50\n6 7 20 40\n",
      "2\t2 2 12345 1 10 6 0 1 30 5 50\ncust.dat\n64 5 30 5 1 5 50 cust.dat 64 5 30 5 7 20\r\n40 0 5 20 6 1 5 "
      "50 6 7 20 40",
      "  +2 2 2 0\n\n1 10 +6 0\n1 30 5 +50 cust.dat 64 5 30\n5 1 5 50 cust.dat 64 5 30\n"
      "5 7 20 40 0 5 20\n6 1 5 50\n6 7 20 40\n",
  };
  Form a = parse_form(base, kFormlistProfile);
  for (const std::string& v : variants) {
    SCOPED_TRACE(v);
    Form b = parse_form(v, kFormlistProfile);
    EXPECT_EQ(a.head_reclen, b.head_reclen);
    EXPECT_EQ(a.line_reclen, b.line_reclen);
    // The sizes must match before going on, because the loops below index both vectors by the size
    // of the first.
    ASSERT_EQ(a.head_fields.size(), b.head_fields.size());
    ASSERT_EQ(a.line_fields.size(), b.line_fields.size());
    for (size_t i = 0; i < a.head_fields.size(); ++i) EXPECT_TRUE(same_desc(a.head_fields[i], b.head_fields[i])) << i;
    for (size_t i = 0; i < a.line_fields.size(); ++i) EXPECT_TRUE(same_desc(a.line_fields[i], b.line_fields[i])) << i;
    EXPECT_EQ(a.table_files, b.table_files);
    EXPECT_EQ(a.tables[1].reclen, b.tables[1].reclen);
  }
}

// One row of the table below: a text, the profile whose limits apply and the status expected from
// parse_status. The label is printed on a mismatch.
struct LimitCase {
  const char* label;
  const Profile* profile;
  std::string text;
  int status;  // 0: accepted
};

// Malformed forms and forms beyond a profile stop with 65; the same forms
// at the limit are accepted.
TEST(ParseForm, RejectsMalformedAndOversizedForms) {
  // The number in each name is the length once ".db" is appended in the table: 146 + 3 = 149 and
  // 1020 + 3 = 1023.
  const std::string name149(146, 'n'), name150(147, 'n'), name1023(1020, 'n'), name1024(1021, 'n');
  const std::vector<LimitCase> cases = {
      // Tokens.
      {"empty file", &kFormlistProfile, "", 65},
      {"only three numbers", &kFormlistProfile, "1 0 0", 65},
      {"no field entries", &kFormlistProfile, "1 1 1 0\n", 65},
      {"header entry cut short", &kFormlistProfile, "1 0 0 0\n1 1 4", 65},
      {"lookup without size", &kFormlistProfile, "2 0 0 0\n1 1 4 0\n1 2 5 40 0 3", 65},
      {"reference without name", &kFormlistProfile, "1 0 0 0\n1 1 4 50", 65},
      {"reference without data length", &kFormlistProfile, "1 0 0 0\n1 1 4 50 tab.dat 10 0", 65},
      {"line 1 missing", &kFormlistProfile, "1 2 1 0\n1 1 4 0\n2 1 4 0\n", 65},
      {"word for a count", &kFormlistProfile, "x 1 1 0\n1 1 4 0\n2 1 4 0\n", 65},
      {"word for a width", &kFormlistProfile, "1 1 1 0\n1 1 w 0\n2 1 4 0\n", 65},
      {"word for a record length", &kFormlistProfile, "1 0 0 0\n1 1 4 50 tab.dat x 0 4\n", 65},
      {"decimal width", &kFormlistProfile, "1 1 1 0\n1 1 4.5 0\n2 1 4 0\n", 65},
      {"count beyond int", &kFormlistProfile, "99999999999 1 1 0\n1 1 4 0\n2 1 4 0\n", 65},
      // Counts.
      {"no header field", &kFormlistProfile, "0 0 0 0\n", 65},
      {"negative header count", &kFormlistProfile, "-1 0 0 0\n", 65},
      {"negative line count", &kFormlistProfile, "1 -1 1 0\n1 1 4 0\n", 65},
      {"negative fields per line", &kFormlistProfile, "1 1 -1 0\n1 1 4 0\n", 65},
      {"lines without fields", &kFormlistProfile, "1 1 0 0\n1 1 4 0\n", 65},
      {"formlist 512 header fields", &kFormlistProfile, make_form(512, 1, 1), 0},
      {"formlist 513 header fields", &kFormlistProfile, make_form(513, 1, 1), 65},
      {"formlist 1024 lines", &kFormlistProfile, make_form(1, 1024, 1), 0},
      {"formlist 1025 lines", &kFormlistProfile, make_form(1, 1025, 1), 65},
      {"formlist 20 fields", &kFormlistProfile, make_form(1, 2, 20), 0},
      {"formlist 21 fields", &kFormlistProfile, make_form(1, 2, 21), 65},
      {"formputs 155 header fields", &kFormputsProfile, make_form(155, 1, 1), 0},
      {"formputs 156 header fields", &kFormputsProfile, make_form(156, 1, 1), 65},
      {"formputs 199 lines", &kFormputsProfile, make_form(1, 199, 1), 0},
      {"formputs 200 lines", &kFormputsProfile, make_form(1, 200, 1), 65},
      {"formputs 21 fields", &kFormputsProfile, make_form(1, 1, 21), 65},
      {"formput 300 everywhere", &kFormputProfile, make_form(300, 300, 1) , 0},
      {"formput 300 fields", &kFormputProfile, make_form(1, 2, 300), 0},
      {"formput 301 header fields", &kFormputProfile, make_form(301, 1, 1), 65},
      {"formput 301 lines", &kFormputProfile, make_form(1, 301, 1), 65},
      {"formput 301 fields", &kFormputProfile, make_form(1, 1, 301), 65},
      // Widths.
      {"width 0", &kFormlistProfile, "2 0 0 0\n1 1 4 0\n1 2 0 0\n", 0},
      {"width 1023", &kFormlistProfile, one_header(1023, 0), 0},
      {"width 1024", &kFormlistProfile, one_header(1024, 0), 65},
      {"negative width", &kFormlistProfile, one_header(-1, 0), 65},
      {"detail width 1024", &kFormlistProfile, "1 1 1 0\n1 1 4 0\n2 1 1024 0\n", 65},
      // Table numbers and key widths.
      {"table 11", &kFormlistProfile, one_header(4, 60, "tab.dat 10 0 4"), 0},
      {"table 12 in the header", &kFormlistProfile, one_header(4, 61, "tab.dat 10 0 4"), 65},
      {"table 12 in line 0", &kFormlistProfile, "1 1 1 0\n1 1 4 0\n2 1 4 61 tab.dat 10 0 4\n", 65},
      {"formlist key width 25", &kFormlistProfile, one_header(25, 50, "tab.dat 40 0 4"), 0},
      {"formlist key width 26", &kFormlistProfile, one_header(26, 50, "tab.dat 40 0 4"), 65},
      {"formlist line key width 26", &kFormlistProfile, "1 1 1 0\n1 1 4 0\n2 1 26 50 tab.dat 40 0 4\n", 65},
      {"formput key width 30", &kFormputProfile, one_header(30, 50, "tab.dat 40 0 4"), 0},
      {"formput key width 31", &kFormputProfile, one_header(31, 50, "tab.dat 40 0 4"), 65},
      {"formputs key width 31", &kFormputsProfile, one_header(31, 50, "tab.dat 40 0 4"), 65},
      // Table file name lengths.
      {"name of 3", &kFormlistProfile, one_header(4, 50, "abc 10 0 4"), 0},
      {"name of 2", &kFormputProfile, one_header(4, 50, "ab 10 0 4"), 65},
      {"formlist name of 149", &kFormlistProfile, one_header(4, 50, name149 + ".db 10 0 4"), 0},
      {"formlist name of 150", &kFormlistProfile, one_header(4, 50, name150 + ".db 10 0 4"), 65},
      {"formputs name of 150", &kFormputsProfile, one_header(4, 50, name150 + ".db 10 0 4"), 65},
      {"formput name of 1023", &kFormputProfile, one_header(4, 50, name1023 + ".db 10 0 4"), 0},
      {"formput name of 1024", &kFormputProfile, one_header(4, 50, name1024 + ".db 10 0 4"), 65},
      // Field 0 must be stored: it holds the key, or decides a line's presence.
      {"header field 0 computed", &kFormlistProfile, "2 0 0 0\n1 1 4 30\n1 2 4 0\n", 65},
      {"header field 0 unstored", &kFormlistProfile, one_header(4, 31), 65},
      {"header field 0 lookup", &kFormlistProfile, one_header(4, 40, "0 0 4"), 65},
      {"header field 0 negative type", &kFormlistProfile, one_header(4, -1), 0},
      {"line 0 field 0 unstored", &kFormlistProfile, "1 1 2 0\n1 1 4 0\n2 1 4 31\n2 2 4 0\n", 65},
      {"line 1 field 0 unstored", &kFormlistProfile,
       "1 2 2 0\n1 1 4 0\n2 1 3 0\n2 2 2 0\n3 1 3 31\n3 2 5 0\n", 65},
      // Every line's stored widths must add up to line 0's.
      {"line 1 wider", &kFormlistProfile, "1 2 2 0\n1 1 4 0\n2 1 3 0\n2 2 2 0\n3 1 3 0\n3 2 3 0\n", 65},
      {"line 1 narrower by an unstored type", &kFormlistProfile,
       "1 2 2 0\n1 1 4 0\n2 1 3 0\n2 2 2 0\n3 1 3 0\n3 2 2 30\n", 65},
  };
  for (const LimitCase& c : cases) {
    // The parser's rejections share status 65, so a new row should break just one rule, or it
    // won't show which check stopped it. A mismatch does not end the loop.
    EXPECT_EQ(parse_status(c.text, *c.profile), c.status) << c.label;
  }
}

TEST(ReadForm, MissingParameterFileReadsNothing) {
  test::TempDir dir;
  Form f;
  // An absent parameter file is reported by the return value, not by a Failure, unlike an absent
  // mask.
  EXPECT_FALSE(read_form(dir.file("absent"), kFormlistProfile, f));
}

TEST(ReadForm, ReadsMasksOfAnySizeAndRequiresBoth) {
  test::TempDir dir;
  const std::string form = dir.file("f");
  // Far longer than the 1023 allowed for a field width, a limit that does not apply to masks.
  const std::string big(5000, 'x');
  dir.write("f", "1 0 0 0\n1 1 4 0\n");
  dir.write("f.0", big);
  // An empty mask file counts as present; what matters is that it can be read.
  dir.write("f.1", "");
  Form f;
  ASSERT_TRUE(read_form(form, kFormlistProfile, f));
  EXPECT_EQ(f.header_mask, big);
  EXPECT_EQ(f.detail_mask, "");
  // No lines, so the fixed 1 plus the key width 4.
  EXPECT_EQ(f.head_reclen, 5);

  for (const char* missing : {"f.0", "f.1"}) {
    SCOPED_TRACE(missing);
    // A fresh directory for each pass, so that the mask written in the previous pass cannot stand
    // in for the missing one.
    test::TempDir d;
    d.write("f", "1 0 0 0\n1 1 4 0\n");
    // Writes the other mask. The parameter file is valid, so read_form gets past parsing and
    // reaches the masks.
    d.write(std::string(missing) == "f.0" ? "f.1" : "f.0", "mask");
    Form g;
    try {
      read_form(d.file("f"), kFormlistProfile, g);
      // Without this, a read_form that returned normally would let the test pass.
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      EXPECT_EQ(e.status, 66);
    }
  }
}

TEST(ReadForm, MalformedParameterFileIs65) {
  test::TempDir dir;
  // The fourth number is ignored but still has to be a number, so "zero" stops the parse.
  dir.write("f", "1 0 0 zero\n");
  // Both masks exist, which rules out status 66 as the outcome.
  dir.write("f.0", "");
  dir.write("f.1", "");
  Form f;
  try {
    read_form(dir.file("f"), kFormlistProfile, f);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.status, 65);
  }
}

}  // namespace
}  // namespace formstore
