#include "tools/formweb/layout.h"

#include <algorithm>

#include "base/text.h"
#include "document/masks.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/html.h"

namespace formstore::web {

namespace {

struct Cell {
  int col;
  int len;
  std::string html;
};

const char* kind_class(int type) {
  switch (field_kind(type)) {
    case FieldKind::kNumber: return "number";
    case FieldKind::kDate: return "date";
    case FieldKind::kReference: return "reference";
    case FieldKind::kLookup: return "lookup";
    case FieldKind::kComputed: return "computed";
    case FieldKind::kUnstored: return "unstored";
    default: return "text";
  }
}

// The element of one field. `line` < 0: a header field.
std::string field_html(const FieldDesc& d, const std::string& name, int line, const std::string& text, bool input,
                       const std::string& error) {
  const int width = std::max<int>(d.len, 1);
  std::string attrs = " data-field=\"" + name + "\"";
  if (line >= 0) attrs += " data-line=\"" + std::to_string(line) + "\"";
  attrs += " style=\"width:" + std::to_string(width) + "ch\"";
  std::string cls = std::string("f k-") + kind_class(d.type) + (error.empty() ? "" : " invalid");
  if (!input)
    return "<span class=\"" + cls + " ro\"" + attrs + ">" + escape(text) + "</span>";
  std::string post_name = line >= 0 ? std::to_string(line) + "." + name : name;
  std::string out = "<input class=\"" + cls + "\" name=\"" + post_name + "\"" + attrs + " data-width=\"" +
                    std::to_string(d.len) + "\" value=\"" + escape(text) + "\" autocomplete=\"off\" spellcheck=\"false\"";
  if (is_reference(d.type)) out += " list=\"dl-" + post_name + "\"";
  if (!error.empty()) out += " title=\"" + escape(error) + "\" aria-invalid=\"true\"";
  out += ">";
  if (is_reference(d.type)) out += "<datalist id=\"dl-" + post_name + "\"></datalist>";
  return out;
}

// One grid line: the mask text with the cells laid over it.
std::string grid_line(const std::string& mask, std::vector<Cell> cells, const std::string& attrs,
                      const std::vector<std::string>& messages, Encoding e) {
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.col < b.col; });
  std::string out = "<div class=\"row\"" + attrs + ">";
  size_t pos = 0;
  auto mask_text = [&](size_t from, size_t to) {
    std::string piece = from < mask.size() ? mask.substr(from, std::min(to, mask.size()) - from) : "";
    piece.resize(to - from, ' ');
    return "<span class=\"m\">" + escape(display_utf8(piece, e)) + "</span>";
  };
  for (const Cell& c : cells) {
    size_t col = std::max(pos, static_cast<size_t>(std::max(c.col, 0)));
    if (col > pos) out += mask_text(pos, col);
    out += c.html;
    pos = col + static_cast<size_t>(std::max(c.len, 1));
  }
  if (pos < mask.size()) out += mask_text(pos, mask.size());
  out += "</div><div class=\"errs\">";
  for (const std::string& m : messages) out += "<span class=\"err\">" + escape(m) + "</span>";
  out += "</div>\n";
  return out;
}

std::string error_at(const Shown& shown, const std::string& name, int line) {
  for (const FieldError& e : shown.errors)
    if (e.field == name && e.line == line) return e.message;
  return "";
}

}  // namespace

Shown shown_of(const Form& form, const Document& d, Encoding e) {
  Shown s;
  s.encoding = e;
  s.head.resize(static_cast<size_t>(form.nhead));
  s.doc.resize(static_cast<size_t>(form.nlines) * form.nfields);
  s.present.assign(static_cast<size_t>(form.nlines), false);
  for (int i = 0; i < form.nhead; ++i)
    s.head[i] = is_stored(form.head_fields[i].type) ? input_text(form.head_fields[i], d.head[i], e) : display_utf8(until_nul(d.head[i]), e);
  for (int q = 0; q < form.nlines; ++q) {
    if (d.ptr[q] < 0) continue;
    s.present[q] = true;
    for (int j = 0; j < form.nfields; ++j) {
      const FieldDesc& f = form.line_field(q, j);
      s.doc[static_cast<size_t>(q) * form.nfields + j] =
          is_stored(f.type) ? input_text(f, d.line(q, j), e) : display_utf8(until_nul(d.line(q, j)), e);
    }
  }
  return s;
}

std::string document_grid(const Form& form, const Shown& shown, GridMode mode) {
  // Mask columns count bytes, as the field columns do.
  const Encoding e = shown.encoding;
  std::string out = "<div class=\"grid head\">\n";
  const std::vector<std::string> head_mask = mask_lines(form.header_mask);
  int rows = static_cast<int>(head_mask.size());
  for (const FieldDesc& d : form.head_fields) rows = std::max<int>(rows, d.row);
  for (int r = 1; r <= std::max(rows, 1); ++r) {
    std::vector<Cell> cells;
    std::vector<std::string> messages;
    for (int i = 0; i < form.nhead; ++i) {
      const FieldDesc& d = form.head_fields[i];
      if (std::max<int>(d.row, 1) != r || field_kind(d.type) == FieldKind::kUnstored) continue;
      const std::string name = field_id(true, i);
      bool input = is_stored(d.type) && (mode == GridMode::kNew || (mode == GridMode::kEdit && i != 0));
      std::string error = error_at(shown, name, -1);
      if (!error.empty()) messages.push_back(name + ": " + error);
      cells.push_back({d.col, d.len, field_html(d, name, -1, shown.head[i], input, error)});
    }
    out += grid_line(r - 1 < static_cast<int>(head_mask.size()) ? head_mask[r - 1] : "", std::move(cells), "",
                     messages, e);
  }
  out += "</div>\n";
  if (form.nlines == 0) return out;

  const std::vector<std::string> detail_mask = mask_lines(form.detail_mask);
  const size_t first_blank = first_blank_line(detail_mask);
  out += "<div class=\"grid lines\">\n";
  for (size_t k = 0; k < first_blank; ++k) out += grid_line(detail_mask[k], {}, " data-heading=\"1\"", {}, e);
  int last = -1;
  for (int q = 0; q < form.nlines; ++q)
    if (shown.present[q]) last = q;
  for (const FieldError& e : shown.errors) last = std::max(last, e.line);
  const int shown_lines = mode == GridMode::kView ? last + 1 : std::min(form.nlines, last + 2);
  for (int q = 0; q < form.nlines; ++q) {
    if (mode == GridMode::kView && !shown.present[q]) continue;
    size_t m = first_blank + static_cast<size_t>(q);
    if (m >= detail_mask.size() || !has_blanks(detail_mask[m])) m = first_blank;
    std::vector<Cell> cells;
    std::vector<std::string> messages;
    for (int j = 0; j < form.nfields; ++j) {
      const FieldDesc& d = form.line_field(q, j);
      if (field_kind(d.type) == FieldKind::kUnstored) continue;
      const std::string name = field_id(false, j);
      bool input = is_stored(d.type) && mode != GridMode::kView;
      std::string error = error_at(shown, name, q);
      if (!error.empty()) messages.push_back("line " + std::to_string(q) + ", " + name + ": " + error);
      cells.push_back({d.col, d.len,
                       field_html(d, name, q, shown.doc[static_cast<size_t>(q) * form.nfields + j], input, error)});
    }
    std::string attrs = " data-line=\"" + std::to_string(q) + "\"";
    if (q >= shown_lines) attrs += " hidden";
    out += grid_line(m < detail_mask.size() ? detail_mask[m] : "", std::move(cells), attrs, messages, e);
  }
  out += "</div>\n";
  return out;
}

}  // namespace formstore::web
