/*
 * Pins the exact bytes of the store's records: the writers are compared with literal text, and the
 * readers are given both the written forms and near misses. The record tests parse a small form,
 * reset a document with it and then set the fields. They assert the record length before anything
 * else, because the expected strings rest on it.
 */
#include "store/records.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "form/form.h"
#include "store/document.h"
#include "form/profile.h"

namespace formstore {
namespace {

TEST(Records, CountersAreTwelveBytes) {
  EXPECT_EQ(format_counters(0, 0), "    0      0");
  EXPECT_EQ(format_counters(3, 42), "    3     42");
  // The largest counts fill both columns, 5 + 1 + 6 bytes, and leave just the one blank between
  // them.
  EXPECT_EQ(format_counters(99999, 999999), "99999 999999");
}

TEST(Records, ParseCountersReadsTheFirstTwelveBytesOnly) {
  struct Case {
    std::string info;
    bool one_ok;  // document count only
    bool two_ok;  // both counters
    long documents, lines;
  };
  // Blanks are skipped wherever they stand, so a lone 7 in the twelfth byte is taken as the
  // document count, and only the pair fails. In the second row the 6 is the twelfth byte, so the
  // 999 behind it is not read.
  const std::vector<Case> cases = {
      {"    3      6", true, true, 3, 6},
      {"    3      6999\n", true, true, 3, 6},
      {"    0      0", true, true, 0, 0},
      {"    3  junk!", true, false, 3, 0},
      {"           7", true, false, 7, 0},
      {"    3      ", false, false, 0, 0},
      {"", false, false, 0, 0},
      {"no numbers!!", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // No row expects -9, so a count that was never written would show.
    long d = -9, l = -9;
    EXPECT_EQ(parse_counters(c.info, &d, nullptr), c.one_ok);
    if (c.one_ok) {
      EXPECT_EQ(d, c.documents);
    }
    d = l = -9;
    EXPECT_EQ(parse_counters(c.info, &d, &l), c.two_ok);
    if (c.two_ok) {
      EXPECT_EQ(d, c.documents);
      EXPECT_EQ(l, c.lines);
    }
  }
}

TEST(Records, FieldsArePaddedOrCut) {
  std::string out;
  // Each call adds to `out`, so the results run together: 5 bytes, 3, 2, 4 and none for the width
  // 0.
  append_field(out, "ab", 5);
  append_field(out, "abcdefgh", 3);
  append_field(out, "", 2);
  append_field(out, std::string("x\0yz", 4), 4);  // a zero byte ends the value
  append_field(out, "ignored", 0);
  EXPECT_EQ(out, "ab   abc  x   ");
  EXPECT_EQ(format_key("K1", 6), "K1    ");
  EXPECT_EQ(format_key("ABCDEFGH", 4), "ABCD");
}

TEST(Records, HeaderRecordHoldsStoredFieldsAndPointers) {
  // Stored header widths 5 and 3 (a computed field between them), 4 lines.
  const std::string text =
      "3 4 1 0\n1 1 5 0\n1 2 7 30\n1 3 3 50 tab.dat 10 0 2\n"
      "2 1 2 0\n3 1 2 0\n4 1 2 0\n5 1 2 0\n";
  Form form = parse_form(text, kFormputProfile);
  // Stored fields 5 + 3, four pointers of 6 bytes and the line end: 8 + 24 + 1 = 33.
  ASSERT_EQ(form.head_reclen, 33);
  Document doc;
  doc.reset(form);
  doc.head = {"AB", "not stored", "XYZW"};
  doc.ptr = {-1, 0, 42, 999999};
  std::string rec;
  format_head_record(form, doc, rec);
  EXPECT_EQ(rec, "AB   XYZ-00001000000000042999999\n");

  // Any negative pointer is written as "no record", keeping the width.
  doc.ptr = {-7, -1, 1, 123456};
  // `rec` still holds the first record here; the writer clears it before it builds the next.
  format_head_record(form, doc, rec);
  EXPECT_EQ(rec, "AB   XYZ-00001-00001000001123456\n");
  EXPECT_EQ(rec.size(), 33u);
}

TEST(Records, LineRecordUsesItsOwnLineAndEndsWithTheOwner) {
  // Line 0 stores 3 + 2 around an unstored field; line 1 stores 1 + 4.
  const std::string text =
      "1 2 3 0\n1 1 4 0\n"
      "2 1 3 0\n2 2 4 31\n2 3 2 0\n"
      "3 1 1 0\n3 2 4 0\n3 3 9 30\n";
  Form form = parse_form(text, kFormputProfile);
  // Each line stores 5 bytes, and the owner with its line end adds 6.
  ASSERT_EQ(form.line_reclen, 11);
  Document doc;
  doc.reset(form);
  doc.line(0, 0) = "abcdef";
  doc.line(0, 1) = "zzz";
  doc.line(0, 2) = "x";
  doc.line(1, 0) = "Q";
  doc.line(1, 1) = "1234567";
  doc.line(1, 2) = "unstored";
  std::string rec;
  format_line_record(form, doc, 0, 0, rec);
  // Of the five blanks, one pads the x to its width of 2 and four stand in front of the owner 0.
  EXPECT_EQ(rec, "abcx     0\n");
  format_line_record(form, doc, 1, 12345, rec);
  EXPECT_EQ(rec, "Q123412345\n");
  format_line_record(form, doc, 1, 7, rec);
  EXPECT_EQ(rec, "Q1234    7\n");
}

// The readers accept what the writers write: a pointer "-00001" or six
// digits, an owner number "%5d\n".
TEST(Records, PointerAndOwnerReadersTakeOnlyTheWrittenForms) {
  // The minus sign is taken in "-00001" alone, which is matched as a whole; other texts need
  // exactly six digits.
  const struct {
    std::string text;
    bool ok;
    long value;
  } kPointers[] = {
      {"-00001", true, -1}, {"000000", true, 0},   {"000042", true, 42},  {"999999", true, 999999},
      {"-00002", false, 0}, {" 00042", false, 0},  {"+00042", false, 0},  {"00042", false, 0},
      {"0000x1", false, 0}, {"      ", false, 0},  {"0000042", false, 0},
  };
  for (const auto& c : kPointers) {
    SCOPED_TRACE(c.text);
    std::optional<long> p = parse_pointer(c.text);
    EXPECT_EQ(p.has_value(), c.ok);
    // A failed EXPECT_EQ does not end the test, so `p` is tested again before it is dereferenced.
    if (c.ok && p) {
      EXPECT_EQ(*p, c.value);
    }
  }
  // Only the last six bytes count, so the xx before 99999 does no harm. Blanks may lead but not
  // follow a digit, which refuses "  1 2", and a record under six bytes is refused at once.
  const struct {
    std::string record;
    bool ok;
    long owner;
  } kOwners[] = {
      {"p1  10       0\n", true, 0}, {"xx99999\n", true, 99999}, {"   12\n", true, 12},
      {"p1  10       0", false, 0},  {"  1 2\n", false, 0},      {"     \n", false, 0},
      {"   -1\n", true, -1},         {"12\n", false, 0},
  };
  for (const auto& c : kOwners) {
    SCOPED_TRACE(c.record);
    std::optional<long> owner = parse_owner(c.record);
    EXPECT_EQ(owner.has_value(), c.ok);
    if (c.ok && owner) {
      EXPECT_EQ(*owner, c.owner);
    }
  }
}

}  // namespace
}  // namespace formstore
