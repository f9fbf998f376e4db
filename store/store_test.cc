#include "store/store.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "form/form.h"
#include "store/document.h"
#include "tests/testsupport.h"
#include "form/profile.h"

namespace formstore {
namespace {

// Header: 0 key (data, 4), 1 data (8), 2 computed (5, not stored),
// 3 reference (5), 4 data (3); header record 4+8+5+3 + 3*6 + 1 = 39 bytes.
// Lines: 0 data (3), 1 reference (4), 2 unstored (5), 3 data (2); line
// record 3+4+2 + 6 = 15 bytes.
const char* const kForm =
    "5 3 4 0\n"
    "1 1 4 0\n"
    "1 2 8 0\n"
    "1 3 5 30\n"
    "1 4 5 50 tab.dat 20 5 10\n"
    "1 5 3 0\n"
    "2 1 3 0\n2 2 4 51 itm.dat 20 4 10\n2 3 5 31\n2 4 2 0\n"
    "3 1 3 0\n3 2 4 51\n3 3 5 31\n3 4 2 0\n"
    "4 1 3 0\n4 2 4 51\n4 3 5 31\n4 4 2 0\n";

// Records the calls of the derivation passes; writes into unstored slots
// so that the test can see the passes work on the document's own slots.
struct RecordingPasses : DerivationPasses {
  std::vector<std::string> calls;
  void header(std::span<std::string> head) override {
    calls.push_back("h:" + head[1]);
    head[2] = "H";
  }
  void line(int q, std::span<const std::string> head, std::span<std::string> line) override {
    calls.push_back("l" + std::to_string(q) + ":" + line[0] + ":" + head[0]);
    line[2] = "L" + std::to_string(q);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : form_(parse_form(kForm, kFormputProfile)) { doc_.reset(form_); }

  void write_store(const std::string& info, const std::string& head, const std::string& doc) {
    dir_.write("INFO", info);
    dir_.write("HEAD", head);
    dir_.write("DOC", doc);
  }
  Store open() {
    std::optional<Store> s = Store::open(form_, false, dir_.path());
    if (!s) throw std::runtime_error("INFO did not open");
    return std::move(*s);
  }

  test::TempDir dir_;
  Form form_;
  Document doc_;
};

TEST_F(StoreTest, FixtureRecordLengths) {
  EXPECT_EQ(form_.head_reclen, 39);
  EXPECT_EQ(form_.line_reclen, 15);
}

TEST_F(StoreTest, EmptyStoreReadsZeroCounters) {
  write_store("    0      0", "", "");
  Store s = open();
  long d = -1, l = -1;
  s.read_counters(&d, &l);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(l, 0);
}

TEST_F(StoreTest, CountersComeFromTheFirstTwelveBytes) {
  write_store("    2     17\n99", "", "");
  Store s = open();
  long d = -1, l = -1;
  s.read_counters(&d, &l);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(l, 17);
}

TEST_F(StoreTest, DamagedInfoIs65) {
  struct Case {
    std::string info;
    bool both;  // read both counters, else the document count only
  };
  const std::vector<Case> cases = {
      {"", false}, {"    3", false}, {"    3      ", true}, {"no numbers!!", false}, {"    3  ?????", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    write_store(c.info, "", "");
    Store s = open();
    long d = 0, l = 0;
    try {
      s.read_counters(&d, c.both ? &l : nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.status, 65);
    }
  }
  // The query tool reads the document count only.
  write_store("    3  ?????", "", "");
  Store s = open();
  long d = 0;
  s.read_counters(&d, nullptr);
  EXPECT_EQ(d, 3);
}

TEST_F(StoreTest, OpenNeedsInfoThenHeadAndDoc) {
  dir_.write("HEAD", "");
  dir_.write("DOC", "");
  EXPECT_FALSE(Store::open(form_, false, dir_.path()).has_value());
  EXPECT_FALSE(Store::open(form_, true, dir_.path()).has_value());

  for (const char* missing : {"HEAD", "DOC"}) {
    SCOPED_TRACE(missing);
    test::TempDir d;
    d.write("INFO", "    0      0");
    d.write(std::string(missing) == "HEAD" ? "DOC" : "HEAD", "");
    for (bool update : {false, true}) {
      try {
        Store::open(form_, update, d.path());
        ADD_FAILURE() << "no failure";
      } catch (const Failure& f) {
        EXPECT_EQ(f.status, 66);
      }
    }
  }
}

// One document with padded values everywhere, loaded both ways.
const std::string kPaddedHead = std::string("K1  ") + "  ab    " + "C1   " + "   " + "000000" + "000001" +
                                "-00001" + "\n";
const std::string kPaddedDoc = std::string("A1 ") + "I1  " + "x " + "    0\n" +  //
                               "B2 " + " i  " + "  " + "    0\n";

TEST_F(StoreTest, QueryToolLoadsValuesUntrimmed) {
  write_store("    1      2", kPaddedHead, kPaddedDoc);
  Store s = open();
  doc_.head[2] = "old";
  doc_.line(0, 2) = "old";
  doc_.line(2, 0) = "keep";
  s.load(0, doc_, false, nullptr);
  EXPECT_EQ(doc_.head, (std::vector<std::string>{"K1  ", "  ab    ", "old", "C1   ", "   "}));
  EXPECT_EQ(doc_.ptr, (std::vector<long>{0, 1, -1}));
  EXPECT_EQ(doc_.line(0, 0), "A1 ");
  EXPECT_EQ(doc_.line(0, 1), "I1  ");
  EXPECT_EQ(doc_.line(0, 2), "old");  // unstored: not touched
  EXPECT_EQ(doc_.line(0, 3), "x ");
  EXPECT_EQ(doc_.line(1, 1), " i  ");
  EXPECT_EQ(doc_.line(1, 3), "  ");
  EXPECT_EQ(doc_.line(2, 0), "keep");  // no record: not read
}

// A document whose records are whole is viewed with the values that load()
// reads (unstored slots and lines without a record empty); any other is
// left to load(), which, judging the records, finds what is not whole: the
// header record (nothing loaded) or a line record (that line absent and
// empty, the rest loaded).
TEST_F(StoreTest, ViewAndCarefulLoadShowOnlyWholeRecords) {
  const std::string blank_line = std::string("   ") + "I9  " + "zz" + "    0\n";  // an absent line
  const std::string line1 = kPaddedDoc.substr(15);
  using F = RecordFault;
  struct Case {
    const char* what;
    std::string info, head, doc;
    F head_fault;
    std::vector<F> line_faults;  // when the header record is whole
  };
  const std::string counters = "    1      2";
  const std::vector<Case> cases = {
      {"padded values", counters, kPaddedHead, kPaddedDoc, F::kWhole, {F::kWhole, F::kWhole, F::kWhole}},
      {"an absent line", counters, kPaddedHead, blank_line + line1, F::kWhole, {F::kWhole, F::kWhole, F::kWhole}},
      {"leftovers past the counters", counters, kPaddedHead + "K2", kPaddedDoc + "C3 ", F::kWhole,
       {F::kWhole, F::kWhole, F::kWhole}},
      {"a pointer past DOC", "    1     10", kPaddedHead.substr(0, 26) + "000009-00001\n", kPaddedDoc, F::kWhole,
       {F::kWhole, F::kMissing, F::kWhole}},
      {"a pointer past the line-record count", "    1      1", kPaddedHead, kPaddedDoc, F::kWhole,
       {F::kWhole, F::kPastCount, F::kWhole}},
      {"a line record of another document", counters, kPaddedHead, kPaddedDoc.substr(0, 24) + "    4\n",
       F::kWhole, {F::kWhole, F::kWrongOwner, F::kWhole}},
      {"a line end in a line value", counters, kPaddedHead, "A\n" + kPaddedDoc.substr(2), F::kWhole,
       {F::kLineEndInside, F::kWhole, F::kWhole}},
      {"a zero byte in a line value", counters, kPaddedHead, std::string("A1\0", 3) + kPaddedDoc.substr(3), F::kWhole,
       {F::kZeroByte, F::kWhole, F::kWhole}},
      {"a line record cut short", counters, kPaddedHead, kPaddedDoc.substr(0, 20), F::kWhole,
       {F::kWhole, F::kCutShort, F::kWhole}},
      {"a line end in a header value", counters, "K1\n" + kPaddedHead.substr(3), kPaddedDoc, F::kLineEndInside, {}},
      {"a pointer with a plus", counters, kPaddedHead.substr(0, 20) + "+00000" + kPaddedHead.substr(26), kPaddedDoc,
       F::kBadPointer, {}},
      {"a header record cut short", counters, kPaddedHead.substr(0, 30), kPaddedDoc, F::kCutShort, {}},
      {"a header record without its line end", counters, kPaddedHead.substr(0, 38), kPaddedDoc, F::kCutShort, {}},
      {"no header record", counters, "", kPaddedDoc, F::kMissing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_store(c.info, c.head, c.doc);
    Store s = open();
    long documents = 0;
    s.read_counters(&documents, nullptr);
    DocumentView view;
    const bool whole = c.head_fault == F::kWhole &&
                       std::all_of(c.line_faults.begin(), c.line_faults.end(), [](F f) { return f == F::kWhole; });
    ASSERT_EQ(s.view(0, view), whole);
    Document loaded;
    loaded.reset(form_);
    RecordingPasses passes;
    DocumentDamage damage;
    s.load(0, loaded, false, &passes, &damage);
    EXPECT_EQ(damage.head, c.head_fault);
    if (c.head_fault != F::kWhole) {
      EXPECT_TRUE(passes.calls.empty());
      for (const std::string& v : loaded.head) EXPECT_EQ(v, "");
      continue;
    }
    EXPECT_EQ(damage.lines, c.line_faults);
    for (int q = 0; q < form_.nlines; ++q) {
      if (damage.lines[static_cast<size_t>(q)] == F::kWhole) continue;
      EXPECT_EQ(loaded.ptr[static_cast<size_t>(q)], -1) << q;
      for (int j = 0; j < form_.nfields; ++j) EXPECT_EQ(loaded.line(q, j), "") << q << " " << j;
    }
    if (!whole) continue;
    loaded.reset(form_);
    s.load(0, loaded, false, nullptr);
    EXPECT_EQ(view.ptr, loaded.ptr);
    for (int i = 0; i < form_.nhead; ++i) EXPECT_EQ(view.head[static_cast<size_t>(i)], loaded.head[static_cast<size_t>(i)]) << i;
    for (int q = 0; q < form_.nlines; ++q) {
      if (view.read[static_cast<size_t>(q)] < 0) continue;
      for (int j = 0; j < form_.nfields; ++j) EXPECT_EQ(view.line(q, j), loaded.line(q, j)) << q << " " << j;
    }
  }
}

TEST_F(StoreTest, UpdateToolsTrimDataFieldsAndBlankReferences) {
  write_store("    1      2", kPaddedHead, kPaddedDoc);
  Store s = open();
  s.load(0, doc_, true, nullptr);
  EXPECT_EQ(doc_.head[0], "K1");
  EXPECT_EQ(doc_.head[1], "  ab");   // leading blanks stay
  EXPECT_EQ(doc_.head[3], "C1   ");  // header reference: full width
  EXPECT_EQ(doc_.head[4], "");       // all blank: empty
  EXPECT_EQ(doc_.line(0, 0), "A1");
  EXPECT_EQ(doc_.line(0, 1), "I1  ");  // reference keeps its padding...
  EXPECT_EQ(doc_.line(1, 1), " i");    // ...unless it begins with a blank
  EXPECT_EQ(doc_.line(0, 3), "x");
  EXPECT_EQ(doc_.line(1, 3), "");
}

TEST_F(StoreTest, AbsentLinesDependOnTrimming) {
  // Line 0: field 0 all blank; line 1: field 0 begins with a blank; line 2
  // an ordinary line.
  const std::string head = std::string("K1  ") + "date    " + "C1   " + "vat" + "000000000001000002\n";
  const std::string doc = std::string("   ") + "I1  " + "aa" + "    0\n" +  //
                          " z " + "I2  " + "bb" + "    0\n" +                //
                          "C3 " + "I3  " + "cc" + "    0\n";
  write_store("    1      3", head, doc);
  struct Mode {
    bool trim;
    std::vector<long> ptr;
    std::vector<std::string> calls;
  };
  const std::vector<Mode> modes = {
      {false, {-1, -1, 2}, {"h:date    ", "l2:C3 :K1  "}},
      {true, {0, -1, 2}, {"h:date", "l0::K1", "l2:C3:K1"}},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.trim);
    Store s = open();
    Document d;
    d.reset(form_);
    RecordingPasses passes;
    s.load(0, d, m.trim, &passes);
    EXPECT_EQ(d.ptr, m.ptr);
    EXPECT_EQ(passes.calls, m.calls);
    EXPECT_EQ(d.head[2], "H");
    EXPECT_EQ(d.line(2, 2), "L2");
    EXPECT_EQ(d.line(1, 2), "");  // absent: no pass
  }
}

TEST_F(StoreTest, HeaderPassRunsForADocumentWithoutLines) {
  write_store("    1      0", std::string("K1  date    C1   vat") + "-00001-00001-00001\n", "");
  Store s = open();
  RecordingPasses passes;
  s.load(0, doc_, false, &passes);
  EXPECT_EQ(passes.calls, (std::vector<std::string>{"h:date    "}));
  EXPECT_EQ(doc_.ptr, (std::vector<long>{-1, -1, -1}));
}

TEST_F(StoreTest, DamagedPointersMakeLinesAbsent) {
  const std::string one = "A1 I1  aa    0\n";  // one whole record
  const std::string cut = one + "B2 ";         // and a second one cut short
  struct Case {
    std::string ptr;  // pointer text of line 0
    std::string doc;
    long want;
  };
  const std::vector<Case> cases = {
      // KNOWN FAILURE until Store::load sets a pointer below -1 to -1: it
      // keeps the value read (-5), though an absent line is -1 in memory.
      {"-00005", cut, -1},  // below -1
      {"-99999", cut, -1},
      {"000001", one, -1},  // starts exactly at the end of DOC
      {"000003", cut, -1},  // past the end
      {"999999", cut, -1},
      {"     0", cut, 0},  // leading blanks are skipped
      {"000001", cut, 1},  // starts inside DOC: read what is there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptr + " in " + std::to_string(c.doc.size()) + " bytes");
    write_store("    1      2", "K1  date    C1   vat" + c.ptr + "-00001-00001\n", c.doc);
    Store s = open();
    Document d;
    d.reset(form_);
    d.line(0, 0) = "old";
    d.line(0, 3) = "od";
    RecordingPasses passes;
    s.load(0, d, false, &passes);
    EXPECT_EQ(d.ptr[0], c.want);
    if (c.want < 0) {
      EXPECT_EQ(d.line(0, 0), "old");
      EXPECT_EQ(passes.calls.size(), 1u);  // the header pass only
    }
    if (c.want == 1) {
      EXPECT_EQ(d.line(0, 0), "B2 ");
      EXPECT_EQ(d.line(0, 3), "od");  // the read got nothing: slot kept
    }
  }
}

TEST_F(StoreTest, LineEndInsideAFieldShiftsTheRestOfTheRecord) {
  // Field 1 (width 8) holds "ab" and a line end: the read stops after the
  // line end and field 3 starts right there.
  write_store("    1      1", std::string("K1  ab\nC1   vat") + "000000-00001-00001\n",
              std::string("A\nI1  aa    0\n"));
  Store s = open();
  s.load(0, doc_, false, nullptr);
  EXPECT_EQ(doc_.head[1], "ab\n");
  EXPECT_EQ(doc_.head[3], "C1   ");
  EXPECT_EQ(doc_.head[4], "vat");
  EXPECT_EQ(doc_.ptr, (std::vector<long>{0, -1, -1}));
  EXPECT_EQ(doc_.line(0, 0), "A\n");
  EXPECT_EQ(doc_.line(0, 1), "I1  ");
  EXPECT_EQ(doc_.line(0, 3), "aa");
}

TEST_F(StoreTest, ShortRecordsLeaveEarlierValuesInTheSlots) {
  // Document 1's line 0 record is cut after field 0; document 2's header
  // record is cut after field 1.
  const std::string head = std::string("K1  first   C1   vat000000-00001-00001\n") +
                           "K2  second  C2   tax000001-00001-00001\n" + "K3  third";
  const std::string doc = std::string("A1 I1  aa    0\n") + "B2 ";
  write_store("    3      2", head, doc);
  Store s = open();
  s.load(0, doc_, false, nullptr);
  s.load(1, doc_, false, nullptr);
  EXPECT_EQ(doc_.head[1], "second  ");
  EXPECT_EQ(doc_.line(0, 0), "B2 ");
  EXPECT_EQ(doc_.line(0, 1), "I1  ");
  EXPECT_EQ(doc_.line(0, 3), "aa");

  s.load(2, doc_, false, nullptr);
  EXPECT_EQ(doc_.head[0], "K3  ");
  EXPECT_EQ(doc_.head[1], "third");
  EXPECT_EQ(doc_.head[3], "C2   ");
  EXPECT_EQ(doc_.head[4], "tax");
  // No pointers could be read: the document has no lines.
  EXPECT_EQ(doc_.ptr, (std::vector<long>{-1, -1, -1}));
}

TEST_F(StoreTest, ReadKeyTakesTheKeyWidthOfARecord) {
  write_store("    2      0",
              std::string("K1  first   C1   vat-00001-00001-00001\n") + "K2  second  C2   tax-00001-00001-00001\n",
              "");
  Store s = open();
  std::string key;
  s.read_key(1, key);
  EXPECT_EQ(key, "K2  ");
  s.read_key(0, key);
  EXPECT_EQ(key, "K1  ");
}

}  // namespace
}  // namespace formstore
