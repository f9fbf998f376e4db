#include "tools/formedit/edit_layout.h"

#include <algorithm>

#include "document/masks.h"

namespace formstore {

namespace {

// The lines of a mask, cut to the screen.
std::vector<std::string> screen_lines(const std::string& mask) {
  std::vector<std::string> lines = mask_lines(mask);
  for (std::string& line : lines)
    if (line.size() > static_cast<size_t>(kScreenColumns)) line.resize(kScreenColumns);
  return lines;
}

}  // namespace

EditLayout::EditLayout(const Form& form, int message_row)
    : form_(form),
      message_row_(message_row >= 2 && message_row < kScreenRows ? message_row : kScreenRows - 1),
      header_mask_(screen_lines(form.header_mask)),
      detail_mask_(screen_lines(form.detail_mask)) {
  if (form.nlines <= 0 || form.nfields <= 0) return;
  first_blank_ = static_cast<int>(first_blank_line(detail_mask_));
  if (first_blank_ == static_cast<int>(detail_mask_.size())) first_blank_ = 0;
  int blank_lines = 0;
  while (first_blank_ + blank_lines < static_cast<int>(detail_mask_.size()) &&
         has_blanks(detail_mask_[first_blank_ + blank_lines]))
    ++blank_lines;
  first_line_row_ = form.line_field(0, 0).row;
  detail_top_ = first_line_row_ - first_blank_;
  int room = help_row() - first_line_row_;
  page_lines_ = std::max(1, std::min({blank_lines, form.nlines, room}));
}

FieldSpot EditLayout::spot(const FieldDesc& d, int row) const {
  FieldSpot s;
  s.row = row;
  s.col = d.col;
  s.width = std::max<int>(d.len, 0);
  s.type = d.type;
  s.editable = is_stored(d.type);
  s.visible = row >= 1 && row < help_row() && d.col >= 0 && d.col < kScreenColumns;
  if (s.visible && s.col + s.width > kScreenColumns) s.width = kScreenColumns - s.col;
  return s;
}

FieldSpot EditLayout::header_field(int i) const { return spot(form_.head_fields[i], form_.head_fields[i].row); }

FieldSpot EditLayout::line_field(int q, int j, int top) const {
  FieldSpot s = spot(form_.line_field(0, j), form_.line_field(0, j).row + (q - top));
  if (q < top || q >= top + page_lines_) s.visible = false;
  return s;
}

int EditLayout::page_of(int q) const { return page_lines_ > 0 ? q / page_lines_ * page_lines_ : 0; }

}  // namespace formstore
