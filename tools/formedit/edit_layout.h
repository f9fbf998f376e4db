#ifndef FORMSTORE_TOOLS_EDIT_LAYOUT_H_
#define FORMSTORE_TOOLS_EDIT_LAYOUT_H_

// Where formedit puts a form on a screen of 24 rows and 80 columns.
//
//   row 0                  status: form, document, lines shown, unsaved mark
//   rows 1 ...             the header mask, its line i (from 0) on row i + 1;
//                          header field i at its descriptor's row and column
//   detail area            the detail mask, placed so that its first line of
//                          blanks (the first line holding '_') is the row of
//                          detail line 0's fields; the mask's lines above it
//                          (its heading) come just before
//   message row - 1        the help line
//   message row            the message line (first byte of entry 5)
//
// A page of the detail area shows as many detail lines as the mask has lines
// of blanks one after another from its first one (at least one, at most the
// form's line count and what fits above the help line). Detail line q on a
// page starting at line `top` sits on the row of line 0 plus q - top; every
// line uses line 0's columns, widths and types (those of the line records).

#include <string>
#include <vector>

#include "form/form.h"

namespace formstore {

inline constexpr int kScreenRows = 24;
inline constexpr int kScreenColumns = 80;

// One field on the screen.
struct FieldSpot {
  int row = 0;
  int col = 0;
  int width = 0;
  int type = 0;           // the form's type of the field
  bool editable = false;  // a stored field (data or reference)
  bool visible = false;   // it lies on the screen, above the help line
};

class EditLayout {
 public:
  // `message_row` is the row of the message line (at least 2; anything else
  // counts as the last row).
  EditLayout(const Form& form, int message_row);

  int status_row() const { return 0; }
  int help_row() const { return message_row_ - 1; }
  int message_row() const { return message_row_; }

  // The header mask's lines, each cut to the screen's width, the first on
  // row 1.
  const std::vector<std::string>& header_mask() const { return header_mask_; }
  // The detail mask's lines; the first on row detail_top().
  const std::vector<std::string>& detail_mask() const { return detail_mask_; }
  int detail_top() const { return detail_top_; }
  // Index in detail_mask() of the first line of blanks: the mask line of
  // the page's first detail line.
  int first_blank() const { return first_blank_; }
  // Detail lines on one page (0 for a form without detail lines).
  int page_lines() const { return page_lines_; }
  // Screen row of the first detail line of a page.
  int first_line_row() const { return first_line_row_; }

  FieldSpot header_field(int i) const;
  // Field j of detail line q on the page that starts at line `top`.
  FieldSpot line_field(int q, int j, int top) const;
  // The first line of the page that shows line q.
  int page_of(int q) const;

 private:
  FieldSpot spot(const FieldDesc& d, int row) const;

  const Form& form_;
  int message_row_;
  std::vector<std::string> header_mask_, detail_mask_;
  int detail_top_ = 0, first_blank_ = 0, page_lines_ = 0, first_line_row_ = 0;
};

}  // namespace formstore

#endif
