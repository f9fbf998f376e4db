#include "tools/formedit/edit_layout.h"

#include <algorithm>

#include "document/masks.h"

namespace formstore {

namespace {

// The rows of the screen of 24 rows that the masks were drawn for, and the
// columns a field may reach before it is cut at the window's edge.
constexpr int kClassicRows = 24;
constexpr int kClassicColumns = 80;
// The fewest rows: the status, one row of the form, the help and the message.
constexpr int kFewestRows = 4;
// The fewest columns: what the question before unsaved changes are lost
// needs on the message line.
constexpr int kFewestColumns = 44;

// The lines of a mask, cut to `cols` columns.
std::vector<std::string> screen_lines(const std::string& mask, int cols) {
  std::vector<std::string> lines = mask_lines(mask);
  for (std::string& line : lines)
    if (line.size() > static_cast<size_t>(cols)) line.resize(static_cast<size_t>(cols));
  return lines;
}

bool is_blank_line(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

bool is_date_type(int type) { return type == 8 || type == 9; }

// The columns field `d` needs: the field, the two more of a date shown as
// DD/MM/YYYY, and the cursor's column after an editable field; a field that
// reaches past column 80 needs 80.
int columns_needed(const FieldDesc& d) {
  if (d.row < 1 || d.col < 0 || d.len <= 0) return 0;
  bool editable = is_stored(d.type);
  int reach = d.col + d.len + (editable && is_date_type(d.type) ? 2 : 0) + (editable ? 1 : 0);
  return std::min(reach, kClassicColumns);
}

}  // namespace

EditLayout::EditLayout(const Form& form, ScreenSize size, int message_row)
    : form_(form),
      size_(size),
      message_row_(message_row >= 3 && message_row < size.rows ? message_row : size.rows - 1),
      header_mask_(screen_lines(form.header_mask, std::max(size.cols, 0))),
      detail_mask_(screen_lines(form.detail_mask, std::max(size.cols, 0))) {
  needed_.rows = kFewestRows;
  needed_.cols = kFewestColumns;
  for (int i = 0; i < form.nhead; ++i)
    needed_.cols = std::max(needed_.cols, columns_needed(form.head_fields[static_cast<size_t>(i)]));
  if (form.nlines > 0)
    for (int j = 0; j < form.nfields; ++j) needed_.cols = std::max(needed_.cols, columns_needed(form.line_field(0, j)));
  fits_ = size.rows >= needed_.rows && size.cols >= needed_.cols && view_rows() >= 1;

  for (size_t i = 0; i < header_mask_.size(); ++i)
    if (!is_blank_line(header_mask_[i])) last_form_row_ = static_cast<int>(i) + 1;
  for (int i = 0; i < form.nhead; ++i) {
    const FieldDesc& d = form.head_fields[static_cast<size_t>(i)];
    if (d.row >= 1 && d.col < size.cols) last_form_row_ = std::max<int>(last_form_row_, d.row);
  }
  if (form.nlines <= 0 || form.nfields <= 0) return;

  const int mask_size = static_cast<int>(detail_mask_.size());
  first_blank_ = static_cast<int>(first_blank_line(detail_mask_));
  if (first_blank_ == mask_size) first_blank_ = 0;
  while (first_blank_ + blank_lines_ < mask_size && has_blanks(detail_mask_[first_blank_ + blank_lines_]))
    ++blank_lines_;
  first_line_row_ = form.line_field(0, 0).row;
  detail_top_ = first_line_row_ - first_blank_;
  int page = blank_lines_;
  bool blanks_end_mask = std::all_of(detail_mask_.begin() + first_blank_ + blank_lines_, detail_mask_.end(),
                                     [](const std::string& line) { return is_blank_line(line); });
  if (blanks_end_mask) page += std::max(0, message_row_ - (kClassicRows - 1));
  int room = help_row() - first_line_row_;
  page_lines_ = std::max(1, std::min({page, form.nlines, room}));

  for (int i = 0; i < mask_size; ++i) {
    bool in_run = i >= first_blank_ && i < first_blank_ + blank_lines_;
    if (!in_run && !is_blank_line(detail_mask_[static_cast<size_t>(i)]))
      last_form_row_ = std::max(last_form_row_, detail_top_ + i);
  }
  for (int j = 0; j < form.nfields; ++j)
    last_form_row_ = std::max(last_form_row_, form.line_field(0, j).row + page_lines_ - 1);
}

FieldSpot EditLayout::spot(const FieldDesc& d, int form_row, int scroll) const {
  FieldSpot s;
  s.form_row = form_row;
  s.row = form_row - scroll;
  s.col = d.col;
  s.type = d.type;
  s.editable = is_stored(d.type);
  // An editable field keeps a column after it for the cursor.
  int reach = size_.cols - (s.editable ? 1 : 0);
  s.on_form = fits_ && form_row >= 1 && d.col >= 0 && d.col < reach;
  s.width = s.on_form ? std::min<int>(std::max<int>(d.len, 0), reach - d.col) : 0;
  s.visible = s.on_form && shows(form_row, scroll);
  return s;
}

FieldSpot EditLayout::header_field(int i, int scroll) const {
  const FieldDesc& d = form_.head_fields[static_cast<size_t>(i)];
  return spot(d, d.row, scroll);
}

FieldSpot EditLayout::line_field(int q, int j, int top, int scroll) const {
  const FieldDesc& d = form_.line_field(0, j);
  FieldSpot s = spot(d, d.row + (q - top), scroll);
  if (q < 0 || q >= form_.nlines) s.on_form = false;
  if (!s.on_form || q < top || q >= top + page_lines_) s.visible = false;
  return s;
}

int EditLayout::page_of(int q) const { return page_lines_ > 0 ? q / page_lines_ * page_lines_ : 0; }

int EditLayout::scroll_to(int row, int scroll) const {
  int most = std::max(0, last_form_row_ - view_rows());
  scroll = std::clamp(scroll, 0, most);
  if (row - scroll < 1) scroll = row - 1;
  if (row - scroll > view_rows()) scroll = row - view_rows();
  return std::max(0, scroll);
}

}  // namespace formstore
