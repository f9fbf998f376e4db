// formedit on terminals of several sizes, resized while it runs, stopped
// with Ctrl-Z and continued; its own messages for refused and unknown
// values; stored bytes that a terminal would act on. After each, every label
// of the masks must be where the masks put it, and each value beside its
// own label.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testsupport.h"
#include "tests/formedit_terminal.h"
#include "tools/formedit/typed_date.h"

namespace formstore {
namespace {

// The example form as the masks and the form file lay it out: the mask
// lines on their form rows, and the columns its fields take (a date two
// more, as DD/MM/YYYY).
class ExampleForm {
 public:
  explicit ExampleForm(const ExampleStore& store) {
    std::istringstream head(test::read_file(store.path() + "/invoice.0"));
    for (std::string line; std::getline(head, line);) rows_.push_back({static_cast<int>(rows_.size()) + 1, line});
    std::istringstream detail(test::read_file(store.path() + "/invoice.1"));
    int row = 5;  // the heading, above line 0 on row 6
    for (std::string line; std::getline(detail, line);) rows_.push_back({row++, line});
    std::istringstream form(test::read_file(store.path() + "/invoice"));
    int nhead = 0, nlines = 0, nfields = 0;
    form >> nhead >> nlines >> nfields;
    std::string line;
    std::getline(form, line);
    for (int i = 0; i < nhead + nlines * nfields && std::getline(form, line); ++i) {
      std::istringstream f(line);
      Span s;
      int type = 0;
      f >> s.row >> s.col >> s.len >> type;
      if (type == 8 || type == 9) s.len += 2;
      spans_.push_back(s);
    }
  }

  // Every column of every mask row in the view (the form scrolled by
  // `scroll` rows, the view rows 1 to rows - 3) that no field takes shows
  // the mask's text; rows of the view below the form are empty. Returns
  // what differs, "" when nothing does.
  std::string misplaced(const ScreenModel& s, int scroll) const {
    std::string problems;
    const int view = s.rows() - 3;
    for (int screen_row = 1; screen_row <= view; ++screen_row) {
      int form_row = screen_row + scroll;
      const std::string* mask = nullptr;
      for (const MaskRow& m : rows_)
        if (m.row == form_row) mask = &m.text;
      std::string shown = s.row(screen_row);
      if (mask == nullptr) {
        if (form_row > 9 && !shown.empty()) problems += "row " + std::to_string(screen_row) + " not empty: " + shown + "\n";
        continue;
      }
      std::string padded = shown + std::string(static_cast<size_t>(s.cols()), ' ');
      for (int c = 0; c < static_cast<int>(mask->size()) && c < s.cols(); ++c) {
        if (taken(form_row, c)) continue;
        if (padded[static_cast<size_t>(c)] != (*mask)[static_cast<size_t>(c)]) {
          problems += "row " + std::to_string(screen_row) + " column " + std::to_string(c) + ": '" + shown +
                      "' is not the mask's '" + *mask + "'\n";
          break;
        }
      }
    }
    return problems;
  }

 private:
  struct MaskRow {
    int row;
    std::string text;
  };
  struct Span {
    int row = 0, col = 0, len = 0;
  };
  bool taken(int row, int col) const {
    for (const Span& s : spans_)
      if (s.row == row && col >= s.col && col < s.col + s.len) return true;
    return false;
  }
  std::vector<MaskRow> rows_;
  std::vector<Span> spans_;
};

struct Size {
  int rows, cols;
};
const Size kSizes[] = {{20, 60}, {24, 80}, {43, 132}};

std::string size_name(Size s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

// The help line as a window of `cols` columns shows it.
std::string help_for(int cols) {
  return cols >= 80 ? " F1 save  F2 new  F3 find  F4 previous  F5 next  F10 quit  PgUp/PgDn lines"
                    : " F1 save F2 new F3 find F4 prev F5 next F10 quit PgUp/PgDn";
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

class FormeditWindowTest : public ::testing::Test {
 protected:
  // Starts formedit on a terminal of `size`, with the built-in description,
  // in `dir` (the example store's copy when empty).
  Terminal& start(Size size, const std::vector<std::string>& args, bool job = false, std::string dir = "") {
    if (dir.empty()) dir = store_.path();
    term_ = std::make_unique<Terminal>(size.rows, size.cols);
    if (!term_->ok()) return *term_;
    unlink(description_of(*term_).c_str());
    if (job)
      term_->start_job(dir, args);
    else
      term_->start(dir, args);
    return *term_;
  }
  // Quits without saving and checks that formedit ended well.
  void quit(Terminal& t) {
    t.type(kF10);
    t.type("y");
    int status = t.wait();
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_FALSE(t.screen().alternate());
  }

  ExampleStore store_;
  ExampleForm form_{store_};
  std::unique_ptr<Terminal> term_;
};

#define START_OR_SKIP(t, ...)   \
  Terminal& t = start(__VA_ARGS__); \
  if (!t.ok()) GTEST_SKIP() << "no pseudo-terminal: openpty failed"

// At each size the document stands on its masks as at 80x24, with the help
// line above the message line at the bottom; values typed into every kind
// of field land beside their own labels.
TEST_F(FormeditWindowTest, ShowsAndEditsTheFormAtEachSize) {
  for (Size size : kSizes) {
    SCOPED_TRACE(size_name(size));
    ExampleStore store;  // a fresh copy for each size
    START_OR_SKIP(t, size, {"invoice", "000102"}, false, store.path());
    ASSERT_TRUE(t.shows("F10 quit")) << screen_dump(t) << t.raw();
    ASSERT_TRUE(t.row_is(size.rows - 2, help_for(size.cols))) << screen_dump(t);
    t.settle();
    const char* expected[] = {
        " invoice: document 000102 (2)   lines 1-4 of 4",
        " INVOICE  Number 000102        Date 05122026",  // the date being edited
        " Customer C0002 Blue Door Cafe",
        " VAT %    10___                Factor     1.10",
        "",
        " Product Description              Qty  Price     Amount",
        " P00300 Coffee beans 1 kg           3 15.20          45.60",
        " P00400 Paper cups x100            10 4.10           41.00",
        " P00500 Work gloves                 1 6.99            6.99",
        " ______                          ____",
    };
    for (int r = 0; r < 10; ++r) EXPECT_EQ(t.screen().row(r), expected[r]) << "row " << r;
    for (int r = 10; r < size.rows - 2; ++r) EXPECT_EQ(t.screen().row(r), "") << "row " << r;
    EXPECT_EQ(t.screen().row(size.rows - 1), "");
    EXPECT_TRUE(t.screen().alternate());
    // The cursor stands after the date, the first field that can be edited.
    EXPECT_EQ(t.screen().cursor_row(), 1);
    EXPECT_EQ(t.screen().cursor_col(), 44);

    // The date, the customer, the VAT, the first line's product and
    // quantity, and a product and quantity on the empty fourth line; F1
    // takes the last one and saves.
    t.type(std::string(8, kBackspace[0]) + "15012026\t" + std::string(5, kBackspace[0]) + "C0003\t\b\b7\t" +
           std::string(6, kBackspace[0]) + "P00100\t\b5\t\t\t\t\tP00200\t1" + kF1);
    ASSERT_TRUE(t.shows("Document 000102 saved")) << screen_dump(t);
    EXPECT_NE(t.screen().row(size.rows - 1).find("Document 000102 saved"), std::string::npos);
    EXPECT_TRUE(t.row_is(1, " INVOICE  Number 000102        Date 15/01/2026")) << screen_dump(t);
    EXPECT_TRUE(t.row_is(2, " Customer C0003 Northwind Supplies")) << screen_dump(t);
    EXPECT_TRUE(t.row_is(3, " VAT %    7____                Factor     1.07")) << screen_dump(t);
    EXPECT_TRUE(t.row_is(6, " P00100 Hammer, claw 16 oz          5 12.50          62.50")) << screen_dump(t);
    // The quantity still under the cursor, as the field editor shows it.
    EXPECT_TRUE(t.row_is(9, " P00200 Screwdriver set          1___ 8.75            8.75")) << screen_dump(t);
    EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
    EXPECT_EQ(t.raw().find("Warning"), std::string::npos);  // every code is known
    quit(t);
  }
}

// A window too small for the form says so on one line and shows nothing of
// the form; a short one scrolls the form, each value beside its label; made
// large again, the whole form is back.
TEST_F(FormeditWindowTest, SmallWindowsScrollOrSayTheSizeNeeded) {
  START_OR_SKIP(t, Size{20, 40}, {"invoice", "000101"});
  ASSERT_TRUE(t.shows("Window too small: needs 58x4")) << screen_dump(t);
  t.settle();
  EXPECT_EQ(t.screen().row(1), " (columns x rows); this one is 40x20");
  for (int r = 2; r < 20; ++r) EXPECT_EQ(t.screen().row(r), "") << screen_dump(t);
  t.type("x");  // no field takes it
  t.resize(8, 60);
  // Rows 1 to 5 show the form: the header, the heading, one line a page.
  ASSERT_TRUE(t.shows("lines 1-1 of 4")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(1, " INVOICE  Number 000101        Date 03122026")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(6, help_for(60))) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
  // On to the first line's product: the form scrolls up by one row.
  t.type("\t\t\t");
  ASSERT_TRUE(t.row_is(5, " P00100 Hammer, claw 16 oz          2 12.50          25.00")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(1, " Customer C0001 Hardware Corner Ltd")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(5, 7)) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 1), "") << screen_dump(t);
  // Down: the second line on its own page; its quantity edited.
  t.type(kDown + "\t\b3" + kBackTab);
  ASSERT_TRUE(t.row_is(5, " P00200 Screwdriver set             3 8.75           26.25")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(0, " invoice: document 000101 (1)   lines 2-2 of 4   (changed)")) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 1), "") << screen_dump(t);
  // Up to the header's first field: scrolled down again.
  t.type(kUp + kUp + kUp + kUp);
  ASSERT_TRUE(t.row_is(1, " INVOICE  Number 000101        Date 03122026")) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
  t.resize(24, 80);
  ASSERT_TRUE(t.row_is(22, help_for(80))) << screen_dump(t);
  EXPECT_TRUE(t.row_is(7, " P00200 Screwdriver set             3 8.75           26.25")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(6, " P00100 Hammer, claw 16 oz          2 12.50          25.00")) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
  quit(t);
}

// A resize while a value is half typed: the screen is drawn again for the
// new size, the text typed so far stays in its field, and typing goes on.
TEST_F(FormeditWindowTest, ResizeInTheMiddleOfAnEdit) {
  START_OR_SKIP(t, Size{24, 80}, {"invoice", "000101"});
  ASSERT_TRUE(t.shows("F10 quit"));
  t.type("\t" + std::string(5, kBackspace[0]) + "C00");
  ASSERT_TRUE(t.row_is(2, " Customer C00__ Hardware Corner Ltd")) << screen_dump(t);
  t.resize(20, 60);
  ASSERT_TRUE(t.row_is(18, help_for(60))) << screen_dump(t);
  EXPECT_TRUE(t.row_is(2, " Customer C00__ Hardware Corner Ltd")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(2, 13)) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
  t.type("03\t");
  ASSERT_TRUE(t.row_is(2, " Customer C0003 Northwind Supplies")) << screen_dump(t);
  t.resize(43, 132);
  ASSERT_TRUE(t.row_is(41, help_for(132))) << screen_dump(t);
  EXPECT_TRUE(t.row_is(2, " Customer C0003 Northwind Supplies")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(0, " invoice: document 000101 (1)   lines 1-4 of 4   (changed)")) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
  t.type(kF1);
  ASSERT_TRUE(t.shows("Document 000101 saved"));
  EXPECT_NE(t.screen().row(42).find("Document 000101 saved"), std::string::npos);
  EXPECT_NE(store_.list({"h00;", "h02"}).find("000101;C0003"), std::string::npos);
  quit(t);
}

// Waits (10 seconds at most) for `done`.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Ctrl-Z stops formedit as a shell's job, with the terminal as it was
// before; continued (what fg does), it takes the terminal again and draws
// everything, the value being typed still in its field. A SIGTSTP from
// elsewhere does the same.
TEST_F(FormeditWindowTest, SuspendsOnCtrlZAndResumes) {
  START_OR_SKIP(t, Size{24, 80}, {"invoice", "000101"}, true);
  ASSERT_TRUE(t.shows("F10 quit"));
  t.type(kBackspace + "9");
  ASSERT_TRUE(t.shows("Date 03122029"));
  for (bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "Ctrl-Z" : "SIGTSTP");
    if (by_key)
      t.type("\x1a");
    else
      t.signal(SIGTSTP);
    ASSERT_TRUE(t.wait_until([](const ScreenModel& s) { return !s.alternate(); })) << screen_dump(t);
    ASSERT_TRUE(eventually([&] { return t.stopped(); }));
    EXPECT_NE(t.mode().c_lflag & ICANON, 0u);
    EXPECT_NE(t.mode().c_lflag & ECHO, 0u);
    t.resize(20, 60);  // the window changes while it is stopped
    t.signal(SIGCONT);
    ASSERT_TRUE(t.wait_until([](const ScreenModel& s) { return s.alternate() && s.row(18) == help_for(60); }))
        << screen_dump(t);
    EXPECT_TRUE(t.row_is(1, " INVOICE  Number 000101        Date 03122029")) << screen_dump(t);
    EXPECT_TRUE(t.cursor_at(1, 44)) << screen_dump(t);
    EXPECT_EQ(t.mode().c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
    t.resize(24, 80);
    ASSERT_TRUE(t.row_is(22, help_for(80))) << screen_dump(t);
  }
  t.type("\t");
  ASSERT_TRUE(t.shows("Date 03/12/2029"));
  t.type(kF1);
  ASSERT_TRUE(t.shows("Document 000101 saved"));
  t.type(kF10);
  int status = t.wait();
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_NE(store_.change_log().find("000101:01:03122026:03122029:"), std::string::npos);
}

// A refused value: the editor's own words on the message line, the cursor
// back in the field, and the next key (here a Backspace) acts on the field.
TEST_F(FormeditWindowTest, RefusedValuesKeepTheCursorInTheirField) {
  START_OR_SKIP(t, Size{20, 60}, {"invoice", "000101"});
  ASSERT_TRUE(t.shows("Date 03122026"));
  struct Case {
    std::string typed;  // into the field, which already holds `held`
    std::string message;
    int row, col;       // of the cursor, after the text
  } cases[] = {
      {std::string(8, kBackspace[0]) + "310499", "Date is no day of the calendar: April 1999 has 30 days", 1, 42},
      {"\b\b\b\b\b\b011326", "Date names no month (13)", 1, 42},
      {"\b\b\b\b\b\b1/1", "Date must be typed as DDMMYY or DDMMYYYY (311226)", 1, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    t.type(c.typed + "\t");
    ASSERT_TRUE(t.shows(c.message)) << screen_dump(t);
    EXPECT_TRUE(t.cursor_at(c.row, c.col)) << screen_dump(t);
  }
  t.type(kBackspace);
  EXPECT_TRUE(t.row_is(1, " INVOICE  Number 000101        Date 1/______")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(1, 38)) << screen_dump(t);
  // A two-digit year is this century's: 15 January of this year.
  std::string year = std::to_string(current_year());
  t.type(std::string(8, kBackspace[0]) + "1501" + year.substr(2) + "\t");
  ASSERT_TRUE(t.shows("Date 15/01/" + year)) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(2, 15)) << screen_dump(t);  // on to the customer
  // A number: the quantity is whole.
  t.type("\t\t\t\b1.5\t");
  ASSERT_TRUE(t.shows("Qty of line 1 must be a whole number")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(6, 36)) << screen_dump(t);
  t.type("\b\b4\t");
  ASSERT_TRUE(t.shows(" P00100 Hammer, claw 16 oz         14 12.50         175.00")) << screen_dump(t);
  EXPECT_EQ(t.raw().find("ERROR"), std::string::npos);  // none of the library's own texts
  t.type(kF1);
  ASSERT_TRUE(t.shows("Document 000101 saved"));
  std::string log = store_.change_log();
  EXPECT_NE(log.find("000101:01:03122026:1501" + year + ":"), std::string::npos) << log;
  EXPECT_NE(log.find("000101:00:02:2:14:"), std::string::npos) << log;
  quit(t);
}

// Leaving the document with a refused value asks first; staying keeps the
// value in its field, as typed.
TEST_F(FormeditWindowTest, LeavingWithARefusedValueAsksFirst) {
  START_OR_SKIP(t, Size{24, 80}, {"invoice", "000101"});
  ASSERT_TRUE(t.shows("Date 03122026"));
  std::string files = store_.store_files();
  t.type("\b\b\b\b\b\b\b\b3104" + kF10);
  ASSERT_TRUE(t.shows("Unsaved changes will be lost. Go on? (y/n)")) << screen_dump(t);
  t.type("n");
  EXPECT_TRUE(t.row_is(1, " INVOICE  Number 000101        Date 3104____")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(1, 40)) << screen_dump(t);
  t.type(kF10 + "y");
  int status = t.wait();
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_EQ(store_.store_files(), files);
}

// A customer or product code that its table lacks is taken with a warning
// at the field when it is left; the save goes through, as in the other
// tools.
TEST_F(FormeditWindowTest, WarnsOfUnknownCodesAndSavesThem) {
  START_OR_SKIP(t, Size{24, 80}, {"invoice"});
  ASSERT_TRUE(t.shows("new document"));
  t.type("000150\t15012026\tC9999\t");
  ASSERT_TRUE(t.shows("Warning: C9999 is not in customers.dat (Customer)")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(3, 10)) << screen_dump(t);  // on to the VAT
  t.type("10\t3\t");
  ASSERT_TRUE(t.shows("Warning: 3 is not in products.dat (Product of line 1)")) << screen_dump(t);
  EXPECT_TRUE(t.cursor_at(6, 33)) << screen_dump(t);
  t.type("2\t");
  EXPECT_TRUE(t.row_is(23, "")) << screen_dump(t);
  t.type(kF1);
  ASSERT_TRUE(t.shows("Document 000150 added")) << screen_dump(t);
  EXPECT_NE(store_.list({"h00;", "h02"}).find("000150;C9999"), std::string::npos);
  std::string listing = store_.list({"h00;", "d00;", "d02"});
  EXPECT_NE(listing.find("000150;3     ;2   "), std::string::npos) << listing;
  quit(t);
}

// Stored bytes that would move the cursor or start a sequence on some
// terminal (every C1 byte, their UTF-8 forms, ESC, BEL, DEL) show as '?',
// one for each byte; none reaches the terminal.
TEST_F(FormeditWindowTest, ShowsControlBytesOfStoredValuesAsStandIns) {
  std::string customers = store_.dir().read("customers.dat");
  std::string all_c1;
  for (int b = 0x80; b <= 0x9f; ++b) all_c1 += static_cast<char>(b);
  customers.replace(40 + 5, 20, all_c1.substr(0, 20));                                        // C0002
  customers.replace(80 + 5, 20, all_c1.substr(20) + "\xc2\x85\xc2\x9b" "\033\a\x7f\x9b");  // C0003
  store_.dir().write("customers.dat", customers);
  std::string head = store_.dir().read("HEAD");
  head.replace(49 + 19, 5, "\x85\x8d\x8f\xc2\x8d");  // the VAT of 000102
  store_.dir().write("HEAD", head);

  START_OR_SKIP(t, Size{24, 80}, {"invoice", "000102"});
  ASSERT_TRUE(t.shows("F10 quit"));
  EXPECT_TRUE(t.row_is(2, " Customer C0002 " + std::string(20, '?'))) << screen_dump(t);
  EXPECT_TRUE(t.wait_until([](const ScreenModel& s) { return s.row(3).rfind(" VAT %    ?????    ", 0) == 0; }))
      << screen_dump(t);
  t.type(kF5);
  ASSERT_TRUE(t.shows("document 000103"));
  EXPECT_TRUE(t.row_is(2, " Customer C0003 " + std::string(20, '?'))) << screen_dump(t);
  EXPECT_EQ(form_.misplaced(t.screen(), 0), "") << screen_dump(t);
  quit(t);
  for (unsigned char b : t.raw()) EXPECT_FALSE(b >= 0x80 && b <= 0x9f) << static_cast<int>(b);
}

// A taller window shows more detail lines of a form whose mask ends with
// its lines of blanks: the six lines of the paging form on one page.
TEST_F(FormeditWindowTest, ATallerWindowShowsMoreLines) {
  std::string dir = store_.path() + "/pg-store";
  std::filesystem::create_directories(dir + "/user");
  test::write_file(dir + "/INFO", "    0      0");
  for (const char* f : {"HEAD", "DOC", "H"}) test::write_file(dir + "/" + f, "");
  std::string form = "2 6 2 0\n1 5 4 0\n1 19 5 1\n";
  for (int q = 0; q < 6; ++q) form += std::to_string(4 + q) + " 1 3 0\n" + std::to_string(4 + q) + " 5 4 2\n";
  test::write_file(dir + "/pg", form);
  test::write_file(dir + "/pg.0", " Key ____      Sum _____\n");
  test::write_file(dir + "/pg.1", " Cod Val\n ___ ____\n ___ ____\n");
  test::write_file(dir + "/pg.c0", "");
  test::write_file(dir + "/v", "H00K1\nH017\nD0000a\nD00011\nD0100b\nD01012\nD0200c\nD02013\nD0300d\nD03014\nD0400e\nD04015\n");
  test::RunResult put = test::run("formput", {"pg", "v"}, in_dir(dir, true));
  ASSERT_EQ(put.status, 0) << put.err;
  START_OR_SKIP(t, Size{43, 132}, {"pg", "K1"}, false, dir);
  ASSERT_TRUE(t.shows("lines 1-6 of 6")) << screen_dump(t);
  const char* rows[] = {" Cod Val", " a__  1,0", " b__  2,0", " c__  3,0", " d__  4,0", " e__  5,0", " ___ ____", ""};
  for (int r = 0; r < 8; ++r) EXPECT_TRUE(t.row_is(3 + r, rows[r])) << screen_dump(t);
  t.type("\t\t\t\t\t\t\t\t\t\t\tf\t6\t");  // the sixth line, without turning a page
  ASSERT_TRUE(t.row_is(9, " f__  6,0")) << screen_dump(t);
  EXPECT_TRUE(t.row_is(0, " pg: document K1 (1)   lines 1-6 of 6   (changed)")) << screen_dump(t);
  t.type(kF1);
  ASSERT_TRUE(t.shows("Document K1 saved"));
  quit(t);
}

}  // namespace
}  // namespace formstore
