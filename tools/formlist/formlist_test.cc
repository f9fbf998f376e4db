// End-to-end runs of the formlist program on small stores.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::run;
using test::RunResult;
using test::TempDir;

// Form "f": header 0 key (4), 1 data (8), 2 unstored (5), 3 data with a
// negative type (3): header record 4+8+3 + 3*6 + 1 = 34 bytes. Three lines
// of: 0 data (3), 1 unstored (5), 2 data (2): line record 3+2 + 6 = 11.
const char* const kForm =
    "4 3 3 0\n"
    "1 1 4 0\n1 2 8 0\n1 3 5 31\n1 4 3 -2\n"
    "2 1 3 0\n2 2 5 33\n2 3 2 0\n"
    "3 1 3 0\n3 2 5 33\n3 3 2 0\n"
    "4 1 3 0\n4 2 5 33\n4 3 2 0\n";

// Document 0: lines 0 and 1. Document 1: line 1, and line 2 whose field 0
// is blank. Document 2: line 0 only, whose field 0 begins with a blank.
const char* const kHead =
    "K001Alice   x1 000000000001-00001\n"
    "K002Bob        -00001000002000003\n"
    "K003Carol   y  000004-00001-00001\n";
const char* const kDoc =
    "A0112    0\n"
    "A023     0\n"
    "B0140    1\n"
    "   99    1\n"
    " z 77    2\n";

// Writes the form files and a store into `dir`.
void write_store(const TempDir& dir, const std::string& info, const std::string& head = kHead,
                 const std::string& doc = kDoc) {
  dir.write("f", kForm);
  dir.write("f.0", "header mask\n");
  dir.write("f.1", "detail mask\n");
  dir.write("f.c0", "");
  dir.write("INFO", info);
  dir.write("HEAD", head);
  dir.write("DOC", doc);
}

RunResult formlist(const TempDir& dir, std::vector<std::string> args) { return run("formlist", args, test::in_dir(dir)); }

// A failure: one line "formlist: ..." on standard error, nothing on
// standard output.
void expect_failure(const RunResult& r, int status) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("formlist: ", 0), 0u) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(Formlist, ListsEveryPresentLineWithItsHeader) {
  TempDir dir;
  write_store(dir, "    3      5");
  RunResult r = formlist(dir, {"f", "h00;", "H01,", "d00;", "D02", "h03|", "h02;"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "K001;Alice   ,A01;12x1 |;\n"
            "K001;Alice   ,A02;3 x1 |;\n"
            "K002;Bob     ,B01;40   |;\n"
            "K003;Carol   ,;y  |;\n");
}

TEST(Formlist, NoSelectorsGiveEmptyLines) {
  TempDir dir;
  write_store(dir, "    3      5");
  RunResult r = formlist(dir, {"f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n\n\n\n");
}

TEST(Formlist, Selectors) {
  struct Case {
    std::vector<std::string> selectors;
    std::string out;  // the two lines of document 0
  };
  const std::vector<Case> cases = {
      {{"h00"}, "K001\nK001\n"},                               // three characters: no separator
      {{"h00;xyz"}, "K001;\nK001;\n"},                         // past the fourth: ignored
      {{"h00 "}, "K001 \nK001 \n"},                            // a blank separator
      {{"H01,", "h01,"}, "Alice   ,Alice   ,\nAlice   ,Alice   ,\n"},
      {{"D02.", "d02."}, "12.12.\n3 .3 .\n"},
      {{"x00;", "-00;"}, ";;\n;;\n"},                          // no area: separator only
      {{"h04;", "h99;"}, ";;\n;;\n"},                          // past the header fields
      {{"d03;", "d19;", "d20;", "d99;"}, ";;;;\n;;;;\n"},      // past the fields of a line
      {{"h-1;", "d-1;"}, ";;\n;;\n"},                          // negative numbers
      {{"hab;", "d?x;"}, ";;\n;;\n"},                          // no number
      {{"h1;"}, "Alice   \nAlice   \n"},                       // field 1, no separator
      {{"d01;", "h02;"}, ";;\n;;\n"},                          // unstored fields stay empty
  };
  TempDir dir;
  // The document count is the first number of INFO; nothing else there is
  // read.
  write_store(dir, "    1  ?????");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"f"};
    args.insert(args.end(), c.selectors.begin(), c.selectors.end());
    SCOPED_TRACE(c.selectors[0]);
    RunResult r = formlist(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Formlist, ManySelectorsAreAccepted) {
  TempDir dir;
  write_store(dir, "    1      2");
  std::vector<std::string> args = {"f"};
  std::string line;
  for (int i = 0; i < 400; ++i) {
    args.push_back("h00,");
    line += "K001,";
  }
  RunResult r = formlist(dir, args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line + "\n" + line + "\n");
}

// Damaged stores (records cut short, counters above the files, line ends
// inside records, line records of other documents) are listed by the
// table of tests/damaged_stores, for every reader of a whole store.

TEST(Formlist, EmptyStoreListsNothing) {
  TempDir dir;
  write_store(dir, "    0      0", "", "");
  RunResult r = formlist(dir, {"f", "h00;"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Formlist, NoFormNameIsAUsageError) {
  TempDir dir;
  write_store(dir, "    3      5");
  expect_failure(formlist(dir, {}), 64);
}

TEST(Formlist, MissingFormIsNoInputAndHelpIsUsage) {
  TempDir dir;
  RunResult r = formlist(dir, {"nosuchform", "h00;"});
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nosuchform"), std::string::npos) << r.err;
  for (const char* help : {"-h", "--help"}) {
    RunResult h = formlist(dir, {help});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("usage: formlist FORM", 0), 0u) << h.out;
  }
}

TEST(Formlist, BadFilesStopTheRun) {
  struct Case {
    const char* file;
    const char* content;  // nullptr: the file is removed
    int status;
  };
  const std::vector<Case> cases = {
      {"f.0", nullptr, 66},
      {"f.1", nullptr, 66},
      {"HEAD", nullptr, 66},
      {"DOC", nullptr, 66},
      {"f", "4 3 x 0\n", 65},
      {"f", "4 3 3 0\n1 1 4 0\n", 65},
      {"f", "1 0 0 0\n1 1 4 30\n", 65},
      {"INFO", "    3      ", 65},
      {"INFO", "", 65},
      {"INFO", "no counters!", 65},
      {"INFO", "   -1      5", 65},
      {"INFO", "100000     5", 65},
      {"INFO", "999999999999", 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.content ? c.content : "removed"));
    TempDir dir;
    write_store(dir, "    3      5");
    if (c.content)
      dir.write(c.file, c.content);
    else
      std::filesystem::remove(dir.file(c.file));
    expect_failure(formlist(dir, {"f", "h00;"}), c.status);
  }
}

TEST(Formlist, CountBeyondHeadListsWhatExistsThenFails) {
  TempDir dir;
  write_store(dir, "   50      5");  // three header records
  RunResult r = formlist(dir, {"f", "h00;"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.out, "K001;\nK001;\nK002;\nK003;\n");
  EXPECT_NE(r.err.find("formcheck"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(Formlist, MissingInfoHasNoPermission) {
  TempDir dir;
  write_store(dir, "");
  std::filesystem::remove(dir.file("INFO"));
  RunResult r = formlist(dir, {"f", "h00;"});
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, "No permission ... \r\n");
  EXPECT_NE(r.err.find("INFO"), std::string::npos) << r.err;
}

// Runs formlist in `dir` as the unprivileged user 65534.
RunResult formlist_as_nobody(const TempDir& dir, const std::string& setpriv) {
  return run(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", test::tool_path("formlist"), "f", "h00;"},
             in_dir(dir));
}

TEST(Formlist, ReadOnlyInfoHasNoPermission) {
  TempDir dir;
  write_store(dir, "    1      2");
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.file("INFO").c_str(), 0444), 0);
    RunResult r = formlist(dir, {"f", "h00;"});
    EXPECT_EQ(r.status, 77);
    EXPECT_EQ(r.out, "No permission ... \r\n");
    return;
  }
  // Root writes any file: drop to an unprivileged user. A writable INFO
  // shows that such a run can list at all.
  std::string setpriv;
  for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (access(p, X_OK) == 0) setpriv = p;
  if (setpriv.empty()) GTEST_SKIP() << "running as root and setpriv is not installed";
  ASSERT_EQ(chmod(dir.file("INFO").c_str(), 0666), 0);
  RunResult control = formlist_as_nobody(dir, setpriv);
  if (control.out != "K001;\nK001;\n")
    GTEST_SKIP() << "cannot run formlist as user 65534 here (status " << control.status << ": " << control.err
                 << ")";
  ASSERT_EQ(chmod(dir.file("INFO").c_str(), 0444), 0);
  RunResult r = formlist_as_nobody(dir, setpriv);
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, "No permission ... \r\n");
  EXPECT_NE(r.err.find("INFO"), std::string::npos) << r.err;
}

TEST(Formlist, ListsTheExampleStore) {
  const std::string example = test::source_dir() + "/examples/invoices";
  ASSERT_TRUE(std::filesystem::is_directory(example)) << example << " is missing: is FORMSTORE_SOURCE set?";
  TempDir dir;
  for (const auto& e : std::filesystem::directory_iterator(example))
    std::filesystem::copy(e.path(), dir.file(e.path().filename().string()));
  RunResult r = run("formlist", {"invoice", "h00;", "h01;", "h04;", "d00;", "d02;", "h02"}, in_dir(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Stored columns; the customer reference (last) is checked by its key
  // only, since the listing follows the key with the customer's data.
  const std::vector<std::string> want = {
      "000101;03122026;20   ;P00100;2   ;C0001", "000101;03122026;20   ;P00200;1   ;C0001",
      "000102;05122026;10   ;P00300;3   ;C0002", "000102;05122026;10   ;P00400;10  ;C0002",
      "000102;05122026;10   ;P00500;1   ;C0002", "000103;07122026;20   ;P00500;4   ;C0003",
  };
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(r.out.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]) << lines[i];
  EXPECT_EQ(r.out.back(), '\n');
}

// A store of 20000 documents is listed by two readers at once, in chunks:
// the documents come out in order, and the damage both readers meet is
// named as one reader names it, the first in document order.
TEST(FormlistTest, ALargeStoreListsInOrderWithItsDamage) {
  constexpr int kDocuments = 20000;
  std::string head, doc, expected;
  char buf[64];
  for (int k = 0; k < kDocuments; ++k) {
    std::snprintf(buf, sizeof buf, "K%03d%08d   %06d-00001-00001\n", k % 1000, k, k);
    std::string record = buf;
    if (k == 5000 || k == 9000) record[6] = '\0';  // not whole: left out
    head += record;
    std::snprintf(buf, sizeof buf, "L%02d%02d%5d\n", k % 100, k % 97, k);
    doc += buf;
    if (k == 5000 || k == 9000) continue;
    std::snprintf(buf, sizeof buf, "K%03d|%08d|L%02d\n", k % 1000, k, k % 100);
    expected += buf;
  }
  TempDir dir;
  std::snprintf(buf, sizeof buf, "%5d %6d", kDocuments, kDocuments);
  write_store(dir, buf, head, doc);
  RunResult r = formlist(dir, {"f", "h00|", "h01|", "d00"});
  EXPECT_EQ(r.status, 65);
  EXPECT_TRUE(r.out == expected) << "the listing differs";
  EXPECT_EQ(r.err.rfind("formlist: damaged store: header record 5000 ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(", and 1 more record not whole"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace formstore
