// formexport run on the example store and on a small store of awkward
// values: exact JSON Lines and CSV, the character sets, and its failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::pad;

using test::RunResult;
using test::TempDir;

// The first document is compared byte for byte, which pins the order of the members as well as
// their values; of the others only the record number and their count are checked.
TEST(Formexport, ExampleStoreAsJsonLines) {
  TempDir dir;
  test::copy_example(dir);
  RunResult r = test::run_in(dir, "formexport", {"invoice"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::string first;
  std::getline(lines, first);
  // Lookups (customer name, description, price) and computed values
  // (factor, amount) are there; the customer reference is its key alone.
  EXPECT_EQ(first,
            R"({"record":0,"key":"000101","header":{"h00":"000101","h01":"03122026","h02":"C0001",)"
            R"("h03":"Hardware Corner Ltd","h04":"20","h05":"1.20"},"lines":[{"line":0,"fields":)"
            R"({"d00":"P00100","d01":"Hammer, claw 16 oz","d02":"2","d03":"12.50","d04":"25.00"}},)"
            R"({"line":1,"fields":{"d00":"P00200","d01":"Screwdriver set","d02":"1","d03":"8.75","d04":"8.75"}}]})");
  // The first line is already consumed, so counting starts at 1. In the body, count is the
  // zero-based number of the line just read, and after the last line it is the total, 3.
  int count = 1;
  for (std::string line; std::getline(lines, line); ++count) {
    nlohmann::json doc = nlohmann::json::parse(line);
    EXPECT_EQ(doc["record"], count);
  }
  EXPECT_EQ(count, 3);

  // With --stored-only the looked-up h03, h05, d01 and d03 and the computed d04 are gone
  // altogether, not exported as empty strings.
  RunResult stored = test::run_in(dir, "formexport", {"invoice", "--stored-only"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out.substr(0, stored.out.find('\n')),
            R"({"record":0,"key":"000101","header":{"h00":"000101","h01":"03122026","h02":"C0001","h04":"20"},)"
            R"("lines":[{"line":0,"fields":{"d00":"P00100","d02":"2"}},{"line":1,"fields":{"d00":"P00200","d02":"1"}}]})");
}

TEST(Formexport, ExampleStoreAsCsvWithIdsOrLabels) {
  TempDir dir;
  test::copy_example(dir);
  RunResult r = test::run_in(dir, "formexport", {"--format", "csv", "invoice"});
  ASSERT_EQ(r.status, 0) << r.err;
  // CSV has one row per detail line, with the record number and header values repeated on each.
  // Record 0 has two lines and so gives rows 0,0 and 0,1. Only the description that contains a
  // comma is quoted, and every row ends in CRLF.
  EXPECT_EQ(r.out,
            "record,line,h00,h01,h02,h03,h04,h05,d00,d01,d02,d03,d04\r\n"
            "0,0,000101,03122026,C0001,Hardware Corner Ltd,20,1.20,P00100,\"Hammer, claw 16 oz\",2,12.50,25.00\r\n"
            "0,1,000101,03122026,C0001,Hardware Corner Ltd,20,1.20,P00200,Screwdriver set,1,8.75,8.75\r\n"
            "1,0,000102,05122026,C0002,Blue Door Cafe,10,1.10,P00300,Coffee beans 1 kg,3,15.20,45.60\r\n"
            "1,1,000102,05122026,C0002,Blue Door Cafe,10,1.10,P00400,Paper cups x100,10,4.10,41.00\r\n"
            "1,2,000102,05122026,C0002,Blue Door Cafe,10,1.10,P00500,Work gloves,1,6.99,6.99\r\n"
            "2,0,000103,07122026,C0003,Northwind Supplies,20,1.20,P00500,Work gloves,4,6.99,27.96\r\n");
  // This call also covers the --format=csv spelling and options that follow the form name. The + 1
  // below keeps the newline in the compared text, so the heading's CRLF is checked too.
  RunResult labels = test::run_in(dir, "formexport", {"invoice", "--format=csv", "--labels", "--stored-only"});
  ASSERT_EQ(labels.status, 0) << labels.err;
  EXPECT_EQ(labels.out.substr(0, labels.out.find('\n') + 1), "record,line,Number,Date,Customer,VAT %,Product,Qty\r\n");
}

// Form "t": header key (4), text (12), an unstored field; two lines of two
// data fields (4 and 6). Header records 4 + 12 + 2 * 6 + 1 = 29 bytes, line
// records 4 + 6 + 6 = 16.
void write_awkward_store(const TempDir& dir) {
  dir.write("t", "3 2 2 0\n1 1 4 0\n1 6 12 0\n1 19 8 31\n3 1 4 0\n3 6 6 0\n4 1 4 0\n4 6 6 0\n");
  dir.write("t.0", "");
  dir.write("t.1", "");
  // The counts, 3 and 1, match what is written below: three header records, the last one cut, and
  // one line record. Change them together with HEAD and DOC.
  dir.write("INFO", "    3      1");
  // A1: a value with a comma, quotes and a backslash; line 1 with a tab, a
  // control byte and an ISO-8859-1 letter. B2: leading blanks, no line. C3:
  // a record cut after its key, which is not exported (tests/damaged_stores
  // has more damage).
  dir.write("HEAD", pad("A1", 4) + pad("a,\"b\"\\", 12) + "-00001000000\n" + pad("B2", 4) + pad("  lead", 12) +
                        "-00001-00001\n" + "C3  ");
  dir.write("DOC", pad("x\ty", 4) + pad("\x01\xe9", 6) + "    0\n");
}

TEST(Formexport, AwkwardValuesAreQuotedAndNothingLeaksBetweenDocuments) {
  TempDir dir;
  write_awkward_store(dir);
  // The message is compared as a prefix: rfind(cut, 0) can match only at position 0, so the tool
  // may add more detail after it.
  const std::string cut = "formexport: damaged store: header record 2 of HEAD is cut short";
  RunResult json = test::run_in(dir, "formexport", {"t"});
  EXPECT_EQ(json.status, 65);
  EXPECT_EQ(json.err.rfind(cut, 0), 0u) << json.err;
  // The two whole documents before the cut record are still written although the status is 65.
  // Padding at the end of a value is dropped, the leading blanks of B2 stay, and the byte E9 comes
  // out as UTF-8 C3 A9. B2 has an empty lines array, with nothing carried over from A1.
  EXPECT_EQ(json.out,
            "{\"record\":0,\"key\":\"A1\",\"header\":{\"h00\":\"A1\",\"h01\":\"a,\\\"b\\\"\\\\\",\"h02\":\"\"},"
            "\"lines\":[{\"line\":1,\"fields\":{\"d00\":\"x\\ty\",\"d01\":\"\\u0001\xc3\xa9\"}}]}\n"
            "{\"record\":1,\"key\":\"B2\",\"header\":{\"h00\":\"B2\",\"h01\":\"  lead\",\"h02\":\"\"},\"lines\":[]}\n");
  RunResult csv = test::run_in(dir, "formexport", {"t", "--format", "csv", "--stored-only"});
  EXPECT_EQ(csv.status, 65);
  EXPECT_EQ(csv.err.rfind(cut, 0), 0u) << csv.err;
  // A document without lines still gets one row, with the line number and detail columns empty.
  // Quotes are doubled inside a quoted value, while the backslash, tab and control byte pass
  // through as they are.
  EXPECT_EQ(csv.out,
            "record,line,h00,h01,d00,d01\r\n"
            "0,1,A1,\"a,\"\"b\"\"\\\",x\ty,\x01\xc3\xa9\r\n"
            "1,,B2,  lead,,\r\n");

  // The ISO-8859-1 byte is no UTF-8: with --encoding UTF-8 the export stops
  // and names the value.
  RunResult utf8 = test::run_in(dir, "formexport", {"t", "--encoding", "UTF-8"});
  EXPECT_EQ(utf8.status, 65);
  // The bad value is in record 0, so this message appears instead of the one about the cut record
  // 2.
  EXPECT_EQ(utf8.err, "formexport: record 0: the value of line 1 d01 is not valid UTF-8 "
                      "(--encoding ISO-8859-1 exports any bytes)\n");
}

TEST(Formexport, Failures) {
  TempDir dir;
  test::copy_example(dir);
  TempDir no_info;
  test::copy_example(no_info);
  std::filesystem::remove(no_info.file("INFO"));
  TempDir no_table;
  test::copy_example(no_table);
  std::filesystem::remove(no_table.file("customers.dat"));
  // The directory is held by reference, so the three stores above must outlive the table of cases.
  // Each is a separate copy, so a file removed from one is still there for the other cases.
  struct Case {
    const char* name;
    const TempDir& dir;
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {"no form", dir, {}, 64, "formexport: usage:"},
      {"two forms", dir, {"invoice", "other"}, 64, "formexport: usage:"},
      {"unknown option", dir, {"invoice", "--bogus"}, 64, "formexport: unknown option --bogus (see formexport --help)"},
      {"unknown format", dir, {"invoice", "--format", "xml"}, 64, "formexport: unknown format 'xml'"},
      {"unknown encoding", dir, {"invoice", "--encoding", "cp1252"}, 64, "formexport: unknown encoding 'cp1252'"},
      {"missing form", dir, {"nope"}, 66, "formexport: cannot open the form nope: "},
      {"missing INFO", no_info, {"invoice"}, 77, "formexport: cannot open INFO"},
      {"missing table", no_table, {"invoice"}, 1, "formexport: cannot open the reference table customers.dat (table 1): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = test::run_in(c.dir, "formexport", c.args);
    EXPECT_EQ(r.status, c.status);
    // Even the missing table must be noticed before any output is written.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    // The message must be exactly one line, its only newline at the end. Empty text would pass
    // here, because size() - 1 wraps round to npos; the prefix check above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // The stored fields need no table.
  EXPECT_EQ(test::run_in(no_table, "formexport", {"invoice", "--stored-only"}).status, 0);

  RunResult help = test::run_in(dir, "formexport", {"--help"});
  EXPECT_EQ(help.status, 0);
  // 17 is the length of the expected text. Help that was asked for goes to standard output with
  // status 0, unlike the usage errors above.
  EXPECT_EQ(help.out.substr(0, 17), "usage: formexport");

  // A shell is needed for the redirection, and it passes on the tool's exit status. Writes to
  // /dev/full fail as on a full disk, so the tool must report the lost output rather than exit
  // with 0.
  RunResult full = test::run("/bin/sh", {"-c", test::tool_path("formexport") + " invoice >/dev/full"},
                             test::RunOptions{dir.path(), "", {}, {}});
  EXPECT_EQ(full.status, 74);
  EXPECT_NE(full.err.find("formexport: cannot write"), std::string::npos) << full.err;
}

}  // namespace
}  // namespace formstore
