#include "document/labels.h"

#include <algorithm>
#include <string_view>

#include "document/fields.h"
#include "document/masks.h"

namespace formstore {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text left of column `col` on `row`: back to the nearest '_', gap of two
// blanks or the row's start.
std::string label_left_of(std::string_view row, int col) {
  if (col <= 0) return "";
  std::string_view s = row.substr(0, std::min(row.size(), static_cast<size_t>(col)));
  size_t blank = s.rfind('_');
  if (blank != std::string_view::npos) s.remove_prefix(blank + 1);
  // Trimmed before the gap search, or blanks between the label and its field could pass for the
  // gap and leave nothing. For "Key      ____  x  Ship to ___" and column 26, "  x  Ship to " is
  // left after the '_', and the result is "Ship to".
  s = trim(s);
  size_t gap = s.rfind("  ");
  if (gap != std::string_view::npos) s.remove_prefix(gap + 2);
  return std::string(trim(s));
}

const std::string* line_at(const std::vector<std::string>& lines, long index) {
  if (index < 0 || index >= static_cast<long>(lines.size())) return nullptr;
  return &lines[static_cast<size_t>(index)];
}

}  // namespace

std::vector<std::string> header_labels(const Form& form) {
  const std::vector<std::string> lines = mask_lines(form.header_mask);
  std::vector<std::string> labels;
  for (int i = 0; i < form.nhead; ++i) {
    const FieldDesc& f = form.head_fields[static_cast<size_t>(i)];
    const std::string* row = line_at(lines, f.row - 1L);
    // Screen rows start at 1 and indexes at 0; a row outside the mask gives null, and so the id.
    std::string label = row ? label_left_of(*row, f.col) : "";
    labels.push_back(label.empty() ? field_id(true, i) : label);
  }
  return labels;
}

std::vector<std::string> detail_labels(const Form& form) {
  std::vector<std::string> labels;
  // Without detail lines there is no line_field(0, 0) to take positions from.
  if (form.nlines <= 0) {
    for (int j = 0; j < form.nfields; ++j) labels.push_back(field_id(false, j));
    return labels;
  }
  const std::vector<std::string> lines = mask_lines(form.detail_mask);
  const size_t blank = first_blank_line(lines);
  const long first = blank < lines.size() ? static_cast<long>(blank) : -1;  // the mask line of line 0's fields
  const int row0 = form.line_field(0, 0).row;
  for (int j = 0; j < form.nfields; ++j) {
    const FieldDesc& f = form.line_field(0, j);
    std::string label;
    if (first >= 0) {
      if (const std::string* row = line_at(lines, first + (f.row - row0))) label = label_left_of(*row, f.col);
      const std::string* heading = line_at(lines, first + (f.row - row0) - 1);
      // The size test matters: substr() throws when its start lies past the end of the heading.
      if (label.empty() && heading && f.col >= 0 && static_cast<size_t>(f.col) < heading->size()) {
        // Stays this large for the last field on the row, and substr() then stops at the heading's
        // end.
        int next = 1 << 30;  // the column of the next field on the row
        for (int k = 0; k < form.nfields; ++k) {
          const FieldDesc& g = form.line_field(0, k);
          if (g.row == f.row && g.col > f.col) next = std::min<int>(next, g.col);
        }
        label = std::string(trim(std::string_view(*heading).substr(static_cast<size_t>(f.col),
                                                                   static_cast<size_t>(next - f.col))));
      }
    }
    labels.push_back(label.empty() ? field_id(false, j) : label);
  }
  return labels;
}

}  // namespace formstore
