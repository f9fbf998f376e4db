/*
 * Checks the judging of HEAD and DOC records on byte strings held in memory, so no store is
 * opened. One small form is parsed for each test, and tables of cases pass a record made for it to
 * head_record_fault() or line_record_fault() and compare the fault returned. Most damaged records
 * are cut from or modelled on one whole header record and one whole line record. The last test
 * pins the wording of the damage messages.
 */
#include "store/whole_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "form/form.h"
#include "form/profile.h"

namespace formstore {
namespace {

// Header: key (4), data (3), two detail lines: 4 + 3 + 12 + 1 = 20 bytes.
// Lines: data (3), data (2): 3 + 2 + 6 = 11 bytes.
const char* const kForm =
    "2 2 2 0\n"
    "1 1 4 0\n1 2 3 0\n"
    "2 1 3 0\n2 2 2 0\n"
    "3 1 3 0\n3 2 2 0\n";

const std::string kHead = "K1  abc000007-00001\n";
const std::string kLine = "A1 xy    3\n";  // owned by header record 3

class WholeRecords : public ::testing::Test {
 protected:
  Form form_ = parse_form(kForm, kFormputProfile);
};

TEST_F(WholeRecords, HeaderRecords) {
  // The literals below are counted out for this length; with another one the cases would test the
  // wrong faults, so the test stops here.
  ASSERT_EQ(form_.head_reclen, 20);
  std::string nul_inside = kHead;
  // Byte 5 lies in the data value (bytes 4 to 6), inside the 20 - 1 - 12 = 7 value bytes searched
  // for zeros.
  nul_inside[5] = '\0';
  struct Case {
    const char* what;
    std::string rec;
    RecordFault want;
  };
  // The order of the checks shows here: twenty zero bytes give kNoLineEnd, because the last byte
  // is tested before the values are searched.
  const std::vector<Case> cases = {
      {"whole", kHead, RecordFault::kWhole},
      {"bytes of the next record past it do not count", kHead + "K2  ", RecordFault::kWhole},
      {"both pointers none", "K1  abc-00001-00001\n", RecordFault::kWhole},
      {"pointer 0 and the largest", "K1  abc000000999999\n", RecordFault::kWhole},
      {"nothing", "", RecordFault::kMissing},
      {"no line end", kHead.substr(0, 19), RecordFault::kCutShort},
      {"one byte", "K", RecordFault::kCutShort},
      {"last byte overwritten", kHead.substr(0, 19) + "x", RecordFault::kNoLineEnd},
      {"line end in a value", "K1\nkabc000007-00001\n", RecordFault::kLineEndInside},
      {"zero byte in a value", nul_inside, RecordFault::kZeroByte},
      {"all zeros", std::string(20, '\0'), RecordFault::kNoLineEnd},
      {"pointer with blanks", "K1  abc     7-00001\n", RecordFault::kBadPointer},
      {"pointer below -1", "K1  abc-00002-00001\n", RecordFault::kBadPointer},
      {"pointer -00000", "K1  abc-00000-00001\n", RecordFault::kBadPointer},
      {"pointer with a plus", "K1  abc+00007-00001\n", RecordFault::kBadPointer},
      {"pointer with a letter", "K1  abc0000x7-00001\n", RecordFault::kBadPointer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A whole record yields -1 or more, so a slot still at -5 was never written.
    std::vector<long> pointers(2, -5);
    EXPECT_EQ(head_record_fault(form_, c.rec, pointers), c.want);
    if (c.want == RecordFault::kWhole) {
      // Slots are filled in line order, so the last one being set means both were.
      EXPECT_NE(pointers[1], -5);
    }
  }
  std::vector<long> pointers(2);
  head_record_fault(form_, kHead, pointers);
  EXPECT_EQ(pointers, (std::vector<long>{7, -1}));
}

TEST_F(WholeRecords, LineRecords) {
  ASSERT_EQ(form_.line_reclen, 11);
  struct Case {
    const char* what;
    long p;
    std::string rec;
    long owner, line_records;
    RecordFault want;
  };
  // The count is tested before the bytes. Records count from 0, so with a count of 8 record 7 is
  // the last and 8 is past it. Owner "00003" differs from the saved form "    3" but still reads
  // as 3.
  const std::vector<Case> cases = {
      {"whole", 7, kLine, 3, 8, RecordFault::kWhole},
      {"the count unknown", 7, kLine, 3, -1, RecordFault::kWhole},
      {"at the line-record count", 8, kLine, 3, 8, RecordFault::kPastCount},
      {"past DOC", 7, "", 3, 8, RecordFault::kMissing},
      {"cut before its line end", 7, kLine.substr(0, 10), 3, 8, RecordFault::kCutShort},
      {"cut after one byte", 7, "A", 3, 8, RecordFault::kCutShort},
      {"line end in a value", 7, "A\n xy    3\n", 3, 8, RecordFault::kLineEndInside},
      {"zero byte in a value", 7, std::string("A1\0xy    3\n", 11), 3, 8, RecordFault::kZeroByte},
      {"owned by another document", 7, kLine, 4, 8, RecordFault::kWrongOwner},
      {"owner unreadable", 7, "A1 xy    ?\n", 3, 8, RecordFault::kWrongOwner},
      {"owner with zeros in front", 7, "A1 xy00003\n", 3, 8, RecordFault::kWhole},
      {"last byte overwritten", 7, "A1 xy    3x", 3, 8, RecordFault::kNoLineEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(line_record_fault(form_, c.p, c.rec, c.owner, c.line_records), c.want);
  }
}

TEST_F(WholeRecords, DamageIsNamedWithTheChecker) {
  EXPECT_EQ(damaged_store(head_damage(3, RecordFault::kCutShort)),
            "damaged store: header record 3 of HEAD is cut short (formcheck shows and mends what can be mended)");
  // Three different numbers, so that swapped arguments would show.
  EXPECT_EQ(line_damage(7, 2, 3, RecordFault::kWrongOwner),
            "line record 7 of DOC (line 2 of header record 3) names another header record as its owner");
}

}  // namespace
}  // namespace formstore
