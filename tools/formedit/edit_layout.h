#ifndef FORMSTORE_TOOLS_EDIT_LAYOUT_H_
#define FORMSTORE_TOOLS_EDIT_LAYOUT_H_

// Where formedit puts a form in a window of any size.
//
//   row 0                  status: form, document, lines shown, unsaved mark
//   rows 1 to help row - 1 the view: the form's rows, scrolled when the form
//                          is taller than the view
//   message row - 1        the help line
//   message row            the message line: the last row, or the row that
//                          the terminal description asks for when the window
//                          has it (and 2 rows above it for the form at least)
//
// The form's rows (form rows, counted from 1 as the screen of 24 rows counts
// them): the header mask, its line i (from 0) on form row i + 1, header field
// i at its descriptor's row and column; the detail area, the detail mask
// placed so that its first line of blanks (the first line holding '_') is the
// row of detail line 0's fields, the mask's lines above it (its heading) just
// before. Form row r is on screen row r - scroll; the editor keeps the field
// under the cursor in the view by scrolling.
//
// A page of the detail area shows as many detail lines as the mask has lines
// of blanks one after another from its first one, at most the form's line
// count, and at most the rows between line 0's row and the help line (at
// least one line: then the view scrolls). When the mask ends with its lines
// of blanks, a window taller than 24 rows adds one line to the page for each
// row it has beyond 24, drawn with the mask's last line of blanks. Detail
// line q on a page starting at line `top` sits on the row of line 0 plus
// q - top; every line uses line 0's columns, widths and types (those of the
// line records).
//
// Columns are never scrolled: the window must be as wide as the fields reach
// (each field whole, and one column more for the cursor after an editable
// one; a field that reached past column 80 needs only 80 columns and is cut
// at the window's edge), and have 4 rows. A smaller window shows no form,
// only a line saying the size needed. Mask lines are cut at the window's
// edge; a value is never drawn anywhere but at its own field.

#include <string>
#include <vector>

#include "form/form.h"

namespace formstore {

// A window size in character cells.
struct ScreenSize {
  int rows = 24;
  int cols = 80;
};

// One field on the screen.
struct FieldSpot {
  int form_row = 0;       // its row on the form
  int row = 0;            // its row on the screen (form_row - scroll)
  int col = 0;
  int width = 0;          // columns the field editor may use (cut at a window's edge)
  int type = 0;           // the form's type of the field
  bool editable = false;  // a stored field (data or reference)
  bool on_form = false;   // it has a place in this window (with some scroll, on its page)
  bool visible = false;   // on the screen as it is drawn now
};

class EditLayout {
 public:
  // The layout of `form` in a window of `size`. `message_row` is the row of
  // the message line that the terminal description asks for, or -1 for the
  // window's last row.
  EditLayout(const Form& form, ScreenSize size, int message_row);

  ScreenSize size() const { return size_; }
  // False when the window is smaller than needed(): no form is shown.
  bool fits() const { return fits_; }
  // The smallest window that shows the form.
  ScreenSize needed() const { return needed_; }

  int status_row() const { return 0; }
  int help_row() const { return message_row_ - 1; }
  int message_row() const { return message_row_; }
  // Screen rows of the view: 1 to view_rows().
  int view_rows() const { return help_row() - 1; }

  // The header mask's lines, each cut to the window's width; line i on form
  // row i + 1.
  const std::vector<std::string>& header_mask() const { return header_mask_; }
  // The detail mask's lines, cut likewise; line i on form row
  // detail_top() + i.
  const std::vector<std::string>& detail_mask() const { return detail_mask_; }
  int detail_top() const { return detail_top_; }
  // Index in detail_mask() of the first line of blanks: the mask line of
  // the page's first detail line.
  int first_blank() const { return first_blank_; }
  // The mask's lines of blanks one after another from first_blank().
  int blank_lines() const { return blank_lines_; }
  // Detail lines on one page (0 for a form without detail lines).
  int page_lines() const { return page_lines_; }
  // Form row of the first detail line of a page.
  int first_line_row() const { return first_line_row_; }
  // The last form row that shows something.
  int last_form_row() const { return last_form_row_; }

  // Header field i, and field j of detail line q on the page that starts at
  // line `top`, with the form scrolled by `scroll` rows.
  FieldSpot header_field(int i, int scroll) const;
  FieldSpot line_field(int q, int j, int top, int scroll) const;
  // The first line of the page that shows line q.
  int page_of(int q) const;
  // The scroll, as close to `scroll` as can be, that shows form row `row`
  // (and no more rows below the form than needed).
  int scroll_to(int row, int scroll) const;
  // True when form row `row` is on the screen with the form scrolled by
  // `scroll` rows.
  bool shows(int row, int scroll) const { return row - scroll >= 1 && row - scroll <= view_rows(); }

 private:
  FieldSpot spot(const FieldDesc& d, int form_row, int scroll) const;

  const Form& form_;
  ScreenSize size_;
  int message_row_;
  bool fits_ = true;
  ScreenSize needed_;
  std::vector<std::string> header_mask_, detail_mask_;
  int detail_top_ = 0, first_blank_ = 0, blank_lines_ = 0, page_lines_ = 0, first_line_row_ = 0;
  int last_form_row_ = 0;
};

}  // namespace formstore

#endif
