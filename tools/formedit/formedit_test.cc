// formedit on a real pseudo-terminal, the way a person meets it: keys typed,
// the screen read back through a small ANSI screen model, the store checked
// with formlist and the change log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pty.h"
#include "tests/testsupport.h"
#include "tests/formedit_terminal.h"
#include "tools/formedit/terminal_description.h"

namespace formstore {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

TEST_F(FormeditTest, EditsAndSavesADocument) {
  std::string before = store_.list({"h00;", "h02;", "h04;", "d00;", "d02"});
  term_.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(term_.shows("F10 quit"));
  // Date, then the customer: C0001 becomes C0003, whose name appears.
  term_.type("\t" + std::string(5, kBackspace[0]) + "C0003\t");
  ASSERT_TRUE(term_.shows("Northwind Supplies"));
  EXPECT_TRUE(term_.wait_until([](const ScreenModel& s) { return s.row(0).find("(changed)") != std::string::npos; }))
      << screen_dump(term_);
  // VAT 20 becomes 5: the factor follows.
  term_.type("\b\b5\t");
  ASSERT_TRUE(term_.shows("Factor     1.05"));
  // Down to the second line's quantity: 1 becomes 4 and the amount follows.
  term_.type("\t" + kDown + "\b4\t");
  ASSERT_TRUE(term_.shows("Screwdriver set             4 8.75           35.00"));
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Document 000101 saved"));
  EXPECT_TRUE(term_.row_lacks(0, "(changed)")) << screen_dump(term_);

  EXPECT_EQ(store_.list({"h00;", "h02;", "h04;", "d00;", "d02"}),
            "000101;C0003Northwind Supplies  York          ;5    ;P00100;2   \n"
            "000101;C0003Northwind Supplies  York          ;5    ;P00200;4   \n" +
                before.substr(before.find("000102")));
  std::string log = store_.change_log();
  EXPECT_NE(log.find("000101:02:C0001:C0003:"), std::string::npos) << log;
  EXPECT_NE(log.find("000101:04:20:5:"), std::string::npos) << log;
  EXPECT_NE(log.find("000101:01:02:1:4:"), std::string::npos) << log;
  EXPECT_NE(log.find("RET\n"), std::string::npos) << log;
  term_.type(kF10);
  int status = term_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Only whole records are shown: a document whose header record holds a
// line end is not shown at all (given at the start, the run ends with 65).
TEST_F(FormeditTest, DoesNotShowADocumentWhoseHeaderRecordIsNotWhole) {
  std::string head = store_.dir().read("HEAD");
  const size_t vat = 49 + 6 + 8 + 5;  // record 1 (000102), after its key, date and customer
  ASSERT_EQ(head.substr(vat, 5), "10   ");
  head[vat + 1] = '\n';
  store_.dir().write("HEAD", head);
  term_.start(store_.path(), {"invoice", "000102"});
  int status = term_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 65) << status;
  EXPECT_NE(term_.raw().find("damaged store: header record 1 of HEAD holds a line end inside"), std::string::npos)
      << term_.raw();
}

// A document whose line record is cut short is shown without that line,
// says so, and is not saved (the save would blank the missing line).
TEST_F(FormeditTest, ShowsADocumentWithoutItsDamagedLinesAndDoesNotSaveIt) {
  const std::string whole_doc = store_.dir().read("DOC");
  store_.dir().write("DOC", whole_doc.substr(0, whole_doc.size() - 10));
  const std::string before = store_.store_files();
  term_.start(store_.path(), {"invoice", "000103"});
  ASSERT_TRUE(term_.shows("Not shown: line record 5 of DOC (line 0 of header record 2) is cut short")) << screen_dump(term_);
  EXPECT_EQ(term_.screen().text().find("Work gloves"), std::string::npos) << screen_dump(term_);
  term_.type("\t" + std::string(5, kBackspace[0]) + "C0001\t");
  ASSERT_TRUE(term_.shows("Hardware Corner Ltd"));
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Not saved: the document's records are not all whole (run formcheck)")) << screen_dump(term_);
  EXPECT_EQ(store_.store_files(), before);
  term_.type(kF10);
  term_.type("y");
  int status = term_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FormeditTest, NewDocumentShowsLookupsAndComputedValues) {
  term_.start(store_.path(), {"invoice"});
  ASSERT_TRUE(term_.shows("new document"));
  term_.type("000200\t010203\tC0003\t");
  ASSERT_TRUE(term_.shows("Date 01/02/2003"));
  ASSERT_TRUE(term_.shows("C0003 Northwind Supplies"));
  term_.type("10\t");
  ASSERT_TRUE(term_.shows("Factor     1.10"));
  term_.type("P00300\t3\t");
  ASSERT_TRUE(term_.shows(" P00300 Coffee beans 1 kg           3 15.20          45.60"));
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Document 000200 added"));
  ASSERT_TRUE(term_.shows("document 000200 (4)"));
  std::string listing = store_.list({"h00;", "h01;", "h04;", "d00;", "d02;", "d04"});
  EXPECT_NE(listing.find("\n000200;01022003;10   ;P00300;3   ;45.60\n"), std::string::npos) << listing;
  EXPECT_NE(store_.change_log().find("000200:ING:"), std::string::npos);

  // The key is taken now: a second new document with it is refused.
  term_.type(kF2);
  ASSERT_TRUE(term_.shows("new document"));
  term_.type("000200\t");
  ASSERT_TRUE(term_.shows("A document with key 000200 exists: F3 shows it"));
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Not saved: a document with key 000200 already exists"));
  // Quitting asks first; n keeps the document on the screen.
  term_.type(kF10);
  ASSERT_TRUE(term_.shows("Unsaved changes will be lost. Go on? (y/n)"));
  term_.type("n");
  ASSERT_TRUE(term_.wait_until([](const ScreenModel& s) { return s.row(23).empty(); }));
  term_.type("\x03");  // Ctrl-C asks the same
  ASSERT_TRUE(term_.shows("(y/n)"));
  term_.type("y");
  int status = term_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FormeditTest, RefusesASaveAfterAConcurrentChange) {
  term_.start(store_.path(), {"invoice", "000103"});
  ASSERT_TRUE(term_.shows("document 000103"));
  term_.type("\t\t\b\b15\t");
  ASSERT_TRUE(term_.shows("Factor     1.15"));

  store_.dir().write("values", "H00000103\nH0430\n");
  RunResult put = test::run("formput", {"invoice", "values", "-O"}, in_dir(store_.path(), true));
  ASSERT_EQ(put.status, 0) << put.err;
  std::string files = store_.store_files();

  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Not saved: document 000103 was changed by someone else since it was shown"));
  EXPECT_EQ(store_.store_files(), files);
  EXPECT_NE(store_.list({"h00;", "h04"}).find("000103;30"), std::string::npos);
  // Shown again, the document has the other change, and can be saved.
  term_.type(kF3);
  ASSERT_TRUE(term_.shows("(y/n)"));
  term_.type("y");
  ASSERT_TRUE(term_.shows("Find key:"));
  term_.type("000103\r");
  ASSERT_TRUE(term_.shows("Factor     1.30"));
  EXPECT_TRUE(term_.row_lacks(0, "(changed)")) << screen_dump(term_);
  term_.type(kF10);
  int status = term_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Where each movement key takes the cursor: (row, column) after the text.
TEST_F(FormeditTest, MovesBetweenFieldsAndLines) {
  term_.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(term_.shows("F10 quit"));
  struct Step {
    std::string keys;
    int row, col;
  };
  const Step steps[] = {
      {"", 1, 44},            // the date, first field of a stored document
      {kBackTab, 9, 33},      // back round to the last line's quantity
      {kUp + kUp + kUp, 6, 34},  // the first line's quantity, after "2"
      {kUp, 3, 12},           // above the lines: the header's last field (VAT 20)
      {kDown, 6, 7},          // on into the first line: its product
      {"\r", 6, 34},         // Enter: the next field that can be edited
      {"\t", 7, 7},          // Tab: the next line's product
      {kUp, 6, 7},
      {kBackTab, 3, 12},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.keys);
    term_.type(s.keys);
    EXPECT_TRUE(term_.wait_until([&](const ScreenModel& m) {
      return m.cursor_row() == s.row && m.cursor_col() == s.col;
    })) << screen_dump(term_);
  }
  term_.type(kF10);
  int status = term_.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FormeditTest, MovesBetweenDocuments) {
  term_.start(store_.path(), {"invoice", "000102"});
  ASSERT_TRUE(term_.shows("document 000102 (2)"));
  std::string files = store_.store_files();
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("No changes to save"));
  EXPECT_EQ(store_.store_files(), files);
  term_.type(kF5);
  ASSERT_TRUE(term_.shows("document 000103 (3)"));
  term_.type(kF5);
  ASSERT_TRUE(term_.shows("No next document"));
  term_.type(kF4);
  ASSERT_TRUE(term_.shows("document 000102 (2)"));
  term_.type(kF3);
  ASSERT_TRUE(term_.shows("Find key:"));
  term_.type("999\r");
  ASSERT_TRUE(term_.shows("No document with key 999"));
  EXPECT_NE(term_.screen().row(0).find("document 000102"), std::string::npos);
  term_.type(kF10);
  term_.wait();
}

// A form whose detail mask shows two lines of six: the lines come in pages.
class PagingTest : public FormeditTest {
 protected:
  void SetUp() override {
    FormeditTest::SetUp();
    TempDir& d = store_.dir();
    std::string form = "2 6 2 0\n1 5 4 0\n1 19 5 1\n";
    for (int q = 0; q < 6; ++q) form += std::to_string(4 + q) + " 1 3 0\n" + std::to_string(4 + q) + " 5 4 2\n";
    d.write("pg", form);
    d.write("pg.0", " Key ____      Sum _____\n");
    d.write("pg.1", " Cod Val\n ___ ____\n ___ ____\n");
    d.write("pg.c0", "");
    store_dir_ = d.path() + "/pg-store";
    fs::create_directory(store_dir_);
    for (const char* f : {"pg", "pg.0", "pg.1", "pg.c0"}) fs::copy(d.file(f), store_dir_ + "/" + f);
    fs::create_directory(store_dir_ + "/user");
    test::write_file(store_dir_ + "/INFO", "    0      0");
    for (const char* f : {"HEAD", "DOC", "H"}) test::write_file(store_dir_ + "/" + f, "");
    test::write_file(store_dir_ + "/v", "H00K1\nH017\nD0000a\nD00011\nD0100b\nD01012\nD0200c\nD02013\n"
                                        "D0300d\nD03014\nD0400e\nD04015\n");
    RunResult put = test::run("formput", {"pg", "v"}, in_dir(store_dir_, true));
    ASSERT_EQ(put.status, 0) << put.err;
  }
  std::string list() {
    RunResult r = test::run("formlist", {"pg", "d00;", "d01"}, in_dir(store_dir_));
    return r.out;
  }
  std::string store_dir_;
};

TEST_F(PagingTest, PagesThroughTheDetailLines) {
  term_.start(store_dir_, {"pg", "K1"});
  ASSERT_TRUE(term_.shows("lines 1-2 of 6"));
  EXPECT_TRUE(term_.row_is(3, " Cod Val")) << screen_dump(term_);
  EXPECT_TRUE(term_.row_is(4, " a__  1,0")) << screen_dump(term_);
  EXPECT_TRUE(term_.row_is(5, " b__  2,0")) << screen_dump(term_);
  term_.type(kPgDn);
  ASSERT_TRUE(term_.shows("lines 3-4 of 6")) << term_.screen().text();
  EXPECT_TRUE(term_.row_is(4, " c__  3,0")) << screen_dump(term_);
  EXPECT_TRUE(term_.row_is(5, " d__  4,0")) << screen_dump(term_);
  // Down from the page's last line turns to the next page.
  term_.type(kDown + kDown);
  ASSERT_TRUE(term_.shows("lines 5-6 of 6"));
  EXPECT_TRUE(term_.row_is(4, " e__  5,0")) << screen_dump(term_);
  EXPECT_TRUE(term_.row_is(5, " ___ ____")) << screen_dump(term_);
  // The sixth line, on the last page, gets a new line record; PgUp takes
  // the value typed.
  term_.type(kDown + "f\t6" + kPgUp);
  ASSERT_TRUE(term_.shows("lines 3-4 of 6"));
  term_.type(kPgUp);
  ASSERT_TRUE(term_.shows("lines 1-2 of 6"));
  term_.type(kPgUp);  // nothing before the first page
  term_.type(kPgDn + kPgDn);
  ASSERT_TRUE(term_.shows(" f__  6,0"));
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Document K1 saved"));
  EXPECT_EQ(list(), "a  ;1   \nb  ;2   \nc  ;3   \nd  ;4   \ne  ;5   \nf  ;6   \n");
  term_.type(kF10);
  term_.wait();
}

TEST_F(FormeditTest, RestoresTheTerminalOnSignals) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal t;
    SKIP_WITHOUT_PTY(t);
    unlink(description_of(t).c_str());
    t.start(store_.path(), {"invoice", "000101"});
    ASSERT_TRUE(t.shows("F10 quit"));
    EXPECT_EQ(t.mode().c_lflag & (ECHO | ICANON), 0u);
    t.type(kBackspace + "9");  // unsaved changes are dropped, the store is unchanged
    ASSERT_TRUE(t.shows("Date 03122029"));
    std::string files = store_.store_files();
    t.signal(sig);
    int status = t.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_NE(t.mode().c_lflag & ECHO, 0u);
    EXPECT_NE(t.mode().c_lflag & ICANON, 0u);
    EXPECT_FALSE(t.screen().alternate());
    EXPECT_EQ(store_.store_files(), files);
  }
}

TEST_F(FormeditTest, UsesTheTerminalsOwnDescription) {
  // Without a description of its own: the built-in one, whose message line
  // is row 23 (shown by the message of a refused key below).
  term_.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(term_.shows("F10 quit"));
  term_.type(kF5 + kF5 + kF5);
  ASSERT_TRUE(term_.shows("No next document"));
  EXPECT_NE(term_.screen().row(23).find("No next document"), std::string::npos);
  term_.type(kF10);
  term_.wait();

  // --write-description writes the built-in description for the terminal.
  Terminal w;
  SKIP_WITHOUT_PTY(w);
  std::string path = description_of(w);
  unlink(path.c_str());
  w.start(store_.path(), {"--write-description"});
  int status = w.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.raw();
  EXPECT_EQ(test::read_file(path), builtin_description_bytes());
  EXPECT_NE(w.raw().find(w.name()), std::string::npos) << w.raw();

  // A description of the terminal's own is used: here the message line is
  // row 20 and F9 ("\033[20~", entry 27) quits.
  std::string own = builtin_description_bytes();
  own[own.find(std::string("\0\027\0", 3)) + 1] = '\024';
  size_t f10 = own.find("\033[21~");
  own.replace(f10, 5, "\033[20~");
  test::write_file(path, own);
  w.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(w.shows("F10 quit"));
  EXPECT_EQ(w.screen().row(19).substr(0, 9), " F1 save ");
  w.type("\033[20~");
  status = w.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // One that anybody may write is not used: the built-in one is, and the
  // message line says why.
  chmod(path.c_str(), 0666);
  Terminal v;
  SKIP_WITHOUT_PTY(v);
  ASSERT_EQ(rename(path.c_str(), description_of(v).c_str()), 0);
  v.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(v.shows("may be written by other users"));
  EXPECT_NE(v.screen().row(23).find("Terminal description not used"), std::string::npos);
  EXPECT_TRUE(v.wait_until([](const ScreenModel& s) { return s.row(22).substr(0, 9) == " F1 save "; }))
      << v.screen().text();
  v.type(kF10);
  status = v.wait();
  unlink(description_of(v).c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The change log's directory: created when missing; when the log cannot be
// opened at all, documents can be looked at but not saved.
TEST_F(FormeditTest, SavesOnlyWithAChangeLog) {
  fs::remove_all(store_.dir().file("user"));
  term_.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(term_.shows("F10 quit"));
  EXPECT_TRUE(fs::is_directory(store_.dir().file("user")));
  term_.type(kBackspace + "7\t");
  term_.type(kF1);
  ASSERT_TRUE(term_.shows("Document 000101 saved"));
  EXPECT_NE(store_.change_log().find("000101:01:03122026:03122027:"), std::string::npos);
  term_.type(kF10);
  term_.wait();

  fs::remove_all(store_.dir().file("user"));
  store_.dir().write("user", "not a directory");
  std::string files = store_.store_files();
  Terminal t;
  SKIP_WITHOUT_PTY(t);
  unlink(description_of(t).c_str());
  t.start(store_.path(), {"invoice", "000101"});
  ASSERT_TRUE(t.shows("Saving is off: no change log user/"));
  t.type(kBackspace + "8\t");
  t.type(kF1);
  ASSERT_TRUE(t.shows("Not saved: cannot open the change log user/"));
  EXPECT_EQ(store_.store_files(), files);
  t.type(kF10);
  ASSERT_TRUE(t.shows("(y/n)"));
  t.type("y");
  int status = t.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct CommandCase {
  std::vector<std::string> args;
  bool on_terminal;
  int status;
  std::string err;  // part of standard error
};

TEST(FormeditCommandLine, RefusesWhatItCannotRun) {
  ExampleStore store;
  const CommandCase cases[] = {
      {{}, true, 64, "usage: formedit FORM [KEY]"},
      {{"invoice", "1", "2"}, true, 64, "usage"},
      {{"invoice"}, false, 64, "must be a terminal"},
      {{"--write-description"}, false, 64, "not a terminal"},
      {{"nosuchform"}, true, 66, "cannot open the form nosuchform"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    if (!c.on_terminal) {
      RunResult r = test::run("formedit", c.args, in_dir(store.path()));
      EXPECT_EQ(r.status, c.status);
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      continue;
    }
    // On a terminal, standard error is the terminal too.
    Terminal t;
    SKIP_WITHOUT_PTY(t);
    t.start(store.path(), c.args);
    int status = t.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << " " << t.raw();
    EXPECT_NE(t.raw().find(c.err), std::string::npos) << t.raw();
  }
  RunResult help = test::run("formedit", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: formedit FORM [KEY]"), std::string::npos);
}

}  // namespace
}  // namespace formstore
