// Where formedit puts the fields of a form, and how it shows a value.
#include "tools/formedit/edit_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "form/form.h"
#include "form/profile.h"
#include "tools/formedit/form_editor.h"

namespace formstore {
namespace {

// The example store's form: header mask of three lines, detail mask of a
// heading and four lines of blanks, line 0 on row 6.
Form example_form() {
  std::string text = "6 4 5 0\n1 17 6 0\n1 36 8 8\n2 10 5 50 customers.dat 40 5 34\n2 16 20 40 2 5 20\n"
                     "3 10 5 0\n3 38 8 30\n";
  for (int q = 0; q < 4; ++q) {
    std::string r = std::to_string(6 + q);
    text += r + " 1 6 51" + (q == 0 ? " products.dat 40 6 33" : "") + "\n" + r + " 8 24 41" + (q == 0 ? " 0 6 24" : "") +
            "\n" + r + " 33 4 1\n" + r + " 38 9 41" + (q == 0 ? " 0 30 9" : "") + "\n" + r + " 48 10 30\n";
  }
  Form form = parse_form(text, kFormputProfile);
  form.header_mask = " INVOICE  Number ______        Date ________\n Customer _____ ____________________\n"
            " VAT %    _____                Factor ________\n";
  form.detail_mask = " Product Description              Qty  Price     Amount\n";
  for (int q = 0; q < 4; ++q) form.detail_mask += " ______ ________________________ ____ _________ __________\n";
  return form;
}

TEST(EditLayoutTest, PlacesTheExampleForm) {
  Form form = example_form();
  EditLayout layout(form, ScreenSize{24, 80}, -1);
  EXPECT_TRUE(layout.fits());
  EXPECT_EQ(layout.help_row(), 22);
  EXPECT_EQ(layout.message_row(), 23);
  EXPECT_EQ(layout.header_mask().size(), 3u);
  EXPECT_EQ(layout.detail_top(), 5);  // the heading just above line 0
  EXPECT_EQ(layout.first_blank(), 1);
  EXPECT_EQ(layout.page_lines(), 4);

  FieldSpot date = layout.header_field(1, 0);
  EXPECT_EQ(date.row, 1);
  EXPECT_EQ(date.col, 36);
  EXPECT_EQ(date.width, 8);
  EXPECT_TRUE(date.editable && date.visible);
  EXPECT_FALSE(layout.header_field(3, 0).editable);  // a lookup
  EXPECT_FALSE(layout.header_field(5, 0).editable);  // computed
  EXPECT_TRUE(layout.header_field(2, 0).editable);   // a reference

  FieldSpot qty = layout.line_field(3, 2, 0, 0);
  EXPECT_EQ(qty.row, 9);
  EXPECT_EQ(qty.col, 33);
  EXPECT_EQ(qty.type, 1);
  EXPECT_TRUE(qty.visible);
}

const char* const kTallMask =
    " A\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n __\n";

struct PageCase {
  const char* mask;
  int lines;        // detail lines of the form
  int message_row;  // row of the message line (-1: the last)
  int rows;         // of the window
  int page_lines, detail_top;
};

TEST(EditLayoutTest, PageFollowsTheDetailMask) {
  const PageCase cases[] = {
      {" A  B\n __ __\n __ __\n", 6, -1, 24, 2, 3},       // two lines of blanks
      {" A  B\n\n __ __\n __ __\n", 6, -1, 24, 2, 2},     // a blank row in the heading
      {" __ __\n __ __\n __ __\n", 2, -1, 24, 2, 4},      // fewer lines than the mask
      {" A  B\n __ __\n Total\n __ __\n", 6, -1, 24, 1, 3},  // blanks must follow one another
      {"", 3, -1, 24, 1, 4},                              // no mask: one line a page
      {kTallMask, 30, -1, 24, 18, 3},  // no further than the help line
      {" A  B\n __ __\n __ __\n", 6, 6, 24, 1, 3},        // a message line higher up
      {" A  B\n __ __\n __ __\n", 6, -1, 43, 6, 3},       // a taller window: more lines
      {" A  B\n __ __\n __ __\n", 6, -1, 25, 3, 3},       // one more row, one more line
      {" A  B\n __ __\n Total\n __ __\n", 6, -1, 43, 1, 3},  // not over the mask's text
      {kTallMask, 30, -1, 43, 30, 3},
      {kTallMask, 30, -1, 12, 6, 3},   // a shorter window: fewer lines
      {kTallMask, 30, -1, 6, 1, 3},    // too short for one line: the view scrolls
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.mask);
    std::string text = "1 " + std::to_string(c.lines) + " 1 0\n1 1 4 0\n";
    for (int q = 0; q < c.lines; ++q) text += std::to_string(4 + q) + " 1 2 0\n";
    Form form = parse_form(text, kFormputProfile);
    form.detail_mask = c.mask;
    EditLayout layout(form, ScreenSize{c.rows, 80}, c.message_row);
    ASSERT_TRUE(layout.fits());
    EXPECT_EQ(layout.page_lines(), c.page_lines);
    EXPECT_EQ(layout.detail_top(), c.detail_top);
    // Line q on the page starting at `top` sits on line 0's row + q - top.
    int top = layout.page_of(c.lines - 1);
    EXPECT_EQ(top % c.page_lines, 0);
    int row = 4 + c.lines - 1 - top;
    int scroll = layout.scroll_to(row, 0);
    FieldSpot last = layout.line_field(c.lines - 1, 0, top, scroll);
    EXPECT_EQ(last.form_row, row);
    EXPECT_EQ(last.row, row - scroll);
    EXPECT_TRUE(last.visible);
    EXPECT_LE(layout.last_form_row() - scroll, layout.view_rows());
    if (top > 0) {
      EXPECT_FALSE(layout.line_field(c.lines - 1, 0, 0, scroll).visible);
    }
  }
}

// The smallest window for the example form: 58 columns (the amount, read
// only, ends at column 57; the date, editable, at 45 with its two columns
// more and the cursor's), 4 rows; a window shorter
// than the form scrolls it, row by row, never past its last row.
TEST(EditLayoutTest, FitsAndScrollsInSmallWindows) {
  Form form = example_form();
  EXPECT_EQ(EditLayout(form, ScreenSize{20, 60}, -1).needed().cols, 58);
  EXPECT_EQ(EditLayout(form, ScreenSize{20, 60}, -1).needed().rows, 4);
  struct Case {
    int rows, cols;
    bool fits;
  } cases[] = {{20, 60, true}, {24, 58, true}, {4, 58, true}, {24, 57, false}, {3, 80, false}, {43, 132, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    EditLayout layout(form, ScreenSize{c.rows, c.cols}, -1);
    EXPECT_EQ(layout.fits(), c.fits);
    EXPECT_EQ(layout.message_row(), c.rows - 1);
    if (!c.fits) {
      EXPECT_FALSE(layout.header_field(1, 0).on_form);
      EXPECT_FALSE(layout.line_field(0, 0, 0, 0).visible);
    }
  }
  // 8 rows: the view holds rows 1 to 5 of the form, the page one line
  // (rows 6 on lie below the help line).
  EditLayout small(form, ScreenSize{8, 60}, -1);
  EXPECT_EQ(small.view_rows(), 5);
  EXPECT_EQ(small.page_lines(), 1);
  EXPECT_EQ(small.last_form_row(), 6);
  EXPECT_EQ(small.scroll_to(1, 0), 0);
  EXPECT_EQ(small.scroll_to(6, 0), 1);   // line 0 at the view's last row
  EXPECT_EQ(small.scroll_to(1, 1), 0);
  EXPECT_EQ(small.scroll_to(3, 5), 1);   // never more than the form needs
  FieldSpot qty = small.line_field(2, 2, 2, 1);
  EXPECT_EQ(qty.form_row, 6);
  EXPECT_EQ(qty.row, 5);
  EXPECT_TRUE(qty.visible);
  EXPECT_FALSE(small.header_field(1, 1).visible);  // scrolled above the view
  EXPECT_TRUE(small.header_field(1, 1).on_form);
  // A description's message row stands when the window has it.
  EXPECT_EQ(EditLayout(form, ScreenSize{43, 132}, 20).message_row(), 20);
  EXPECT_EQ(EditLayout(form, ScreenSize{20, 60}, 20).message_row(), 19);
}

struct ShownCase {
  int type;
  bool editable;
  int width;
  std::string value, shown;
};

TEST(ShownValueTest, ShowsEachKindOfField) {
  const ShownCase cases[] = {
      {0, true, 6, "abc", "abc___"},
      {0, true, 3, "abcdef", "abc"},
      {0, true, 4, "", "____"},
      {51, true, 6, "P001", "P001__"},           // a reference: text
      {1, true, 6, "1234", " 1.234"},            // numbers as the field editor shows them
      {3, true, 10, "-1234.5", " -1.234,50"},
      {2, true, 4, "", "____"},
      {8, true, 8, "05122026", "05/12/2026"},    // a date: two columns more
      {8, true, 8, "0512", "0512____  "},
      {8, true, 8, "", "________  "},
      {30, false, 8, "1.20", "    1.20"},        // computed: right-aligned
      {41, false, 6, "Hammer, claw", "Hammer"},  // a lookup
      {41, false, 6, "ab", "ab    "},
      {0, true, 6, "a\033[2Jb", "a?[2Jb"},       // never a command for the terminal
      {0, true, 4, std::string("x\x9b" "1m", 4), "x?1m"},
      {0, true, 4, std::string("\xa4\xe9", 2), "\xa4\xe9__"},  // letters of 8-bit encodings stay
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.value);
    FieldSpot spot;
    spot.type = c.type;
    spot.editable = c.editable;
    spot.width = c.width;
    EXPECT_EQ(shown_value(spot, c.value), c.shown);
  }
}

// Messages are centred as the terminal library centres them in 78 columns,
// in any width, and cut to it.
TEST(CentredTest, CentresInAnyWidth) {
  struct Case {
    std::string text;
    int width;
    std::string line;
  } cases[] = {
      {"abc", 78, std::string(37, ' ') + "abc" + std::string(38, ' ')},  // as the library: 39 - 2 before
      {"ab", 78, std::string(38, ' ') + "ab" + std::string(38, ' ')},
      {"abcdef", 7, "abcdef "},
      {"abcdefgh", 7, "abcdefg"},   // an odd width and a text as long: nothing before
      {"abcdefgh", 6, "abcdef"},
      {"", 4, "    "},
      {"abc", 0, ""},
      {"abc", -2, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(centred(c.text, c.width), c.line) << c.text << " in " << c.width;
}

// Every byte a terminal could act on becomes '?', one for one: C0, DEL,
// the C1 controls of 8-bit encodings (NEL, RI, SS3, CSI, OSC, ...), and
// both bytes of their UTF-8 forms; other UTF-8 text stays.
TEST(PrintableTest, ShowsEveryControlAsAStandIn) {
  for (int b = 0; b < 256; ++b) {
    bool control = b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0x9f);
    std::string value = "a" + std::string(1, static_cast<char>(b)) + "b";
    if (b == 0) continue;  // a value ends at its first zero byte
    EXPECT_EQ(printable(value), control ? "a?b" : value) << b;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"\xc2\x85x", "??x"},          // U+0085 NEL in UTF-8
      {"\xc2\x9b" "2J", "??2J"},     // U+009B CSI
      {"\xc2\x80\xc2\x9f", "????"},
      {"\xc2\xa9 \xc3\xa9", "\xc2\xa9 \xc3\xa9"},  // (c) and e acute stay
      {"\xc2", "\xc2"},
      {std::string("ab\0\x85", 4), "ab"},  // up to the zero byte
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(printable(value), shown);
}

}  // namespace
}  // namespace formstore
