/*
 * Renders one document as HTML laid out like its form: the text of the form's masks, with each
 * field placed over it at its column. shown_of turns a document into display texts, and
 * document_grid takes such a Shown and builds the header grid, the line grid and a row of totals.
 * For each field it fills a FieldView, from which field_html and message_html make the markup, and
 * grid_line merges a row's cells with its mask line. The line values sit in one flat array, line
 * by line, so the index q * nfields + j must stay the same in shown_of, line_totals and
 * document_grid.
 */
#include "tools/formweb/layout.h"

#include <algorithm>

#include "base/text.h"
#include "document/masks.h"
#include "tools/formweb/decimal.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/html.h"

namespace formstore::web {

namespace {

constexpr int kDateShownWidth = 10;  // "05.12.2026"

// A piece of ready HTML and the place it takes in a grid line: `col` counts from 0, and `len` is
// the number of mask columns it covers, not the length of `html`.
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

// Computed columns are summed as well as number columns. line_totals and the totals row of
// document_grid both ask here, so that a sum is worked out for just the columns that show one.
bool totalled(int type) {
  const FieldKind k = field_kind(type);
  return k == FieldKind::kNumber || k == FieldKind::kComputed;
}

// The first match wins when a field has several messages. Header fields are looked up with line
// -1. The result points into `list`, or is null when nothing matches, so the list must outlive the
// FieldView that keeps it.
const FieldError* message_at(const std::vector<FieldError>& list, const std::string& name, int line) {
  for (const FieldError& e : list)
    if (e.field == name && e.line == line) return &e;
  return nullptr;
}

// What field_html and message_html need to know of one field. It borrows the field's description
// and its messages by reference and pointer, so it may live only as long as the form and the Shown
// it was built from.
struct FieldView {
  const FieldDesc& d;
  std::string name;     // the field id
  int line;             // -1: the header
  std::string text;
  bool input;
  bool focus;           // the page's first input
  std::string words;    // its accessible name: "Qty, line 2"
  const FieldError* error;
  const FieldError* warning;
};

// The id of the message element of a field.
std::string message_id(const std::string& post_name) { return "msg-" + post_name; }

// A field on a line posts under its line number, a dot and its name, while a header field posts
// under its name alone. `shown_width` sets only the width on the page; an input also carries the
// field's own length in data-width.
std::string field_html(const FieldView& f, int shown_width) {
  const std::string post_name = f.line >= 0 ? std::to_string(f.line) + "." + f.name : f.name;
  std::string attrs = " data-field=\"" + f.name + "\"";
  if (f.line >= 0) attrs += " data-line=\"" + std::to_string(f.line) + "\"";
  attrs += " style=\"width:" + std::to_string(std::max(shown_width, 1)) + "ch\"";
  std::string cls = std::string("f k-") + kind_class(f.d.type) + (f.error ? " invalid" : "") + (f.warning ? " warned" : "");
  if (!f.input) {
    std::string shown = f.text;
    // Only a read-only date gets its dots. An input keeps the bare digits, in the form its
    // DDMMYYYY placeholder asks for.
    if (field_kind(f.d.type) == FieldKind::kDate) shown = shown_value(f.d.type, f.text);
    return "<span class=\"" + cls + " ro\"" + attrs + " title=\"" + escape(f.words) + "\">" + escape(shown) + "</span>";
  }
  std::string out = "<input class=\"" + cls + "\" name=\"" + post_name + "\" id=\"in-" + post_name + "\"" + attrs +
                    " data-width=\"" + std::to_string(f.d.len) + "\" value=\"" + escape(f.text) +
                    "\" autocomplete=\"off\" spellcheck=\"false\" aria-label=\"" + escape(f.words) + "\"";
  switch (field_kind(f.d.type)) {
    case FieldKind::kNumber:
      out += number_decimals(f.d.type) > 0 ? " inputmode=\"decimal\"" : " inputmode=\"numeric\"";
      break;
    case FieldKind::kDate: out += " inputmode=\"numeric\" placeholder=\"DDMMYYYY\""; break;
    default: break;
  }
  if (is_reference(f.d.type)) out += " list=\"dl-" + post_name + "\"";
  if (f.error || f.warning) out += " aria-describedby=\"" + message_id(post_name) + "\"";
  if (f.error) out += " aria-invalid=\"true\"";
  if (f.focus) out += " autofocus";
  out += ">";
  if (is_reference(f.d.type)) out += "<datalist id=\"dl-" + post_name + "\"></datalist>";
  return out;
}

// The message element of a field (filled in by the server or the script).
std::string message_html(const FieldView& f) {
  const std::string post_name = f.line >= 0 ? std::to_string(f.line) + "." + f.name : f.name;
  std::string out = "<span class=\"msg" + std::string(f.error ? " err" : f.warning ? " warn" : "") + "\" id=\"" +
                    message_id(post_name) + "\" data-for=\"" + post_name + "\"";
  // The element is written even without a message, empty and hidden, so that its id is there to be
  // filled later. When a field has both an error and a warning, only the error is shown.
  if (!f.error && !f.warning) return out + " hidden></span>";
  const FieldError& m = f.error ? *f.error : *f.warning;
  return out + ">" + escape(f.words + ": " + m.message) + "</span>";
}

// One grid line: the mask text with the cells laid over it.
std::string grid_line(const std::string& mask, std::vector<Cell> cells, const std::string& attrs,
                      const std::string& messages, Encoding e) {
  // The loop below moves only to the right, so the cells must be in column order first; callers
  // add them in field order.
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.col < b.col; });
  std::string out = "<div class=\"row\"" + attrs + ">";
  size_t pos = 0;
  auto mask_text = [&](size_t from, size_t to) {
    std::string piece = from < mask.size() ? mask.substr(from, std::min(to, mask.size()) - from) : "";
    // Pads with blanks when the mask ends before `to`, so that the next cell still starts at its
    // column. The cut is made on the mask's bytes and only then turned into UTF-8; the other way
    // round, a non-ASCII letter would shift the columns.
    piece.resize(to - from, ' ');
    return "<span class=\"m\">" + escape(display_utf8(piece, e)) + "</span>";
  };
  for (const Cell& c : cells) {
    // A cell that would start inside the one before it is moved to that one's end. With a cell at
    // column 10 that is 10 wide and the next at column 19, `pos` is 20 and the second starts at
    // 20, with no mask text between them.
    size_t col = std::max(pos, static_cast<size_t>(std::max(c.col, 0)));
    if (col > pos) out += mask_text(pos, col);
    out += c.html;
    pos = col + static_cast<size_t>(std::max(c.len, 1));
  }
  if (pos < mask.size()) out += mask_text(pos, mask.size());
  out += "</div>";
  if (!messages.empty()) out += "<div class=\"msgs\">" + messages + "</div>";
  return out + "\n";
}

// The width of a grid in characters: its widest mask line or field end.
int grid_width(const Form& form) {
  size_t width = 20;
  for (const std::string& l : mask_lines(form.header_mask)) width = std::max(width, l.size());
  for (const std::string& l : mask_lines(form.detail_mask)) width = std::max(width, l.size());
  // A header field counts as at least 10 wide, the room a date with dots needs: a field of length
  // 8 at column 30 makes the grid at least 40 wide. The sum is held at 0 or more before the cast,
  // since a negative one would become a huge size_t.
  for (const FieldDesc& d : form.head_fields)
    width = std::max(width, static_cast<size_t>(std::max(d.col + std::max<int>(d.len, kDateShownWidth), 0)));
  for (const FieldDesc& d : form.line_fields)
    width = std::max(width, static_cast<size_t>(std::max(d.col + std::max<int>(d.len, 1), 0)));
  return static_cast<int>(width);
}

}  // namespace

// Puts dots into a date of exactly eight digits once its padding is off: "05122026" becomes
// "05.12.2026". Other text comes back unchanged, padding included, so a half-typed or odd value is
// shown as it stands. Whether the day exists is not checked.
std::string shown_value(int type, const std::string& text) {
  if (field_kind(type) != FieldKind::kDate) return text;
  std::string_view v = without_padding(text);
  if (v.size() != 8 || v.find_first_not_of("0123456789") != std::string_view::npos) return text;
  return std::string(v.substr(0, 2)) + "." + std::string(v.substr(2, 2)) + "." + std::string(v.substr(4));
}

// Stored fields go through input_text; the others are cut at their NUL, stripped of padding and
// converted to UTF-8. Errors and warnings are not filled in here.
Shown shown_of(const Form& form, const Document& d, Encoding e) {
  Shown s;
  s.encoding = e;
  s.head.resize(static_cast<size_t>(form.nhead));
  s.doc.resize(static_cast<size_t>(form.nlines) * form.nfields);
  s.present.assign(static_cast<size_t>(form.nlines), false);
  for (int i = 0; i < form.nhead; ++i)
    s.head[i] = is_stored(form.head_fields[i].type) ? input_text(form.head_fields[i], d.head[i], e)
                                                    : display_utf8(without_padding(until_nul(d.head[i])), e);
  for (int q = 0; q < form.nlines; ++q) {
    // A negative `ptr` marks a line the document does not have: its texts stay empty and `present`
    // stays false, which keeps it out of the totals and out of the view.
    if (d.ptr[q] < 0) continue;
    s.present[q] = true;
    for (int j = 0; j < form.nfields; ++j) {
      const FieldDesc& f = form.line_field(q, j);
      s.doc[static_cast<size_t>(q) * form.nfields + j] =
          is_stored(f.type) ? input_text(f, d.line(q, j), e) : display_utf8(without_padding(until_nul(d.line(q, j))), e);
    }
  }
  return s;
}

// The result has one entry per column, empty for a column that is not summed. The sums are taken
// from the shown texts, not from the document, and a text that does not parse as a decimal is left
// out.
std::vector<std::string> line_totals(const Form& form, const Shown& shown) {
  std::vector<std::string> out(static_cast<size_t>(form.nfields));
  if (form.nlines == 0) return out;
  for (int j = 0; j < form.nfields; ++j) {
    if (!totalled(form.line_field(0, j).type)) continue;
    DecimalSum sum;
    for (int q = 0; q < form.nlines; ++q)
      if (shown.present[static_cast<size_t>(q)])
        if (std::optional<Decimal> d = parse_decimal(shown.doc[static_cast<size_t>(q) * form.nfields + j])) sum.add(*d);
    out[static_cast<size_t>(j)] = sum.text();
  }
  return out;
}

std::string document_grid(const FormService& service, const Shown& shown, GridMode mode) {
  // Mask columns count bytes, as the field columns do.
  const Form& form = service.form();
  const Encoding e = shown.encoding;
  // At most one input gets autofocus. Starting at true in view mode means none does.
  bool focus_given = mode == GridMode::kView;
  const std::string width = " style=\"width:" + std::to_string(grid_width(form)) + "ch\"";
  // The box scrolls on a narrow screen, so it can take the focus (to
  // scroll it from the keyboard).
  std::string out = "<div class=\"sheet\" tabindex=\"0\" role=\"region\" aria-label=\"Document\"><div class=\"grid head\"" +
                    width + ">\n";
  const std::vector<std::string> head_mask = mask_lines(form.header_mask);
  int rows = static_cast<int>(head_mask.size());
  // Fields may stand below the last mask line; the rows are extended to reach them, and those rows
  // get an empty mask.
  for (const FieldDesc& d : form.head_fields) rows = std::max<int>(rows, d.row);
  for (int r = 1; r <= std::max(rows, 1); ++r) {
    std::vector<Cell> cells;
    std::string messages;
    for (int i = 0; i < form.nhead; ++i) {
      const FieldDesc& d = form.head_fields[i];
      if (std::max<int>(d.row, 1) != r || field_kind(d.type) == FieldKind::kUnstored) continue;
      const std::string name = field_id(true, i);
      // The first header field is an input only in a new document; in edit mode it is shown
      // read-only. Fields that are not stored are never inputs.
      const bool input = is_stored(d.type) && (mode == GridMode::kNew || (mode == GridMode::kEdit && i != 0));
      FieldView f{d, name, -1, shown.head[i], input, input && !focus_given, service.field_words(name, -1),
                  message_at(shown.errors, name, -1), message_at(shown.warnings, name, -1)};
      if (f.focus) focus_given = true;
      if (input) messages += message_html(f);
      // A read-only date of length 8 needs 10 columns once the dots are in; an input keeps the
      // field's own length.
      const int shown_width = !input && field_kind(d.type) == FieldKind::kDate ? std::max<int>(d.len, kDateShownWidth) : d.len;
      cells.push_back({d.col, shown_width, field_html(f, shown_width)});
    }
    out += grid_line(r - 1 < static_cast<int>(head_mask.size()) ? head_mask[r - 1] : "", std::move(cells), "",
                     messages, e);
  }
  out += "</div>\n";
  if (form.nlines == 0) return out + "</div>\n";

  const std::vector<std::string> detail_mask = mask_lines(form.detail_mask);
  const size_t first_blank = first_blank_line(detail_mask);
  out += "<div class=\"grid lines\"" + width + ">\n";
  for (size_t k = 0; k < first_blank; ++k) out += grid_line(detail_mask[k], {}, " data-heading=\"1\"", "", e);
  int last = -1;
  for (int q = 0; q < form.nlines; ++q)
    if (shown.present[q]) last = q;
  // A line with an error counts as used even if it is not present, so that its message is not
  // hidden. Header errors have line -1 and change nothing.
  for (const FieldError& err : shown.errors) last = std::max(last, err.line);
  const int shown_lines = mode == GridMode::kView ? last + 1 : std::min(form.nlines, last + 2);
  for (int q = 0; q < form.nlines; ++q) {
    if (mode == GridMode::kView && !shown.present[q]) continue;
    size_t m = first_blank + static_cast<size_t>(q);
    if (m >= detail_mask.size() || !has_blanks(detail_mask[m])) m = first_blank;
    std::vector<Cell> cells;
    std::string messages;
    for (int j = 0; j < form.nfields; ++j) {
      const FieldDesc& d = form.line_field(q, j);
      if (field_kind(d.type) == FieldKind::kUnstored) continue;
      const std::string name = field_id(false, j);
      const bool input = is_stored(d.type) && mode != GridMode::kView;
      FieldView f{d, name, q, shown.doc[static_cast<size_t>(q) * form.nfields + j], input,
                  input && !focus_given && (q == 0 || shown.present[q]), service.field_words(name, q),
                  message_at(shown.errors, name, q), message_at(shown.warnings, name, q)};
      if (f.focus) focus_given = true;
      if (input) messages += message_html(f);
      const int shown_width = !input && field_kind(d.type) == FieldKind::kDate ? std::max<int>(d.len, kDateShownWidth) : d.len;
      cells.push_back({d.col, shown_width, field_html(f, shown_width)});
    }
    std::string attrs = " data-line=\"" + std::to_string(q) + "\"";
    // The lines past `shown_lines` are still written with their inputs, only hidden.
    if (q >= shown_lines) attrs += " hidden";
    out += grid_line(m < detail_mask.size() ? detail_mask[m] : "", std::move(cells), attrs, messages, e);
  }
  // The totals, under their columns; the word where the first field would be.
  const std::vector<std::string> totals = line_totals(form, shown);
  std::vector<Cell> cells;
  // A start value above any real column, for the minimum below. It never reaches the mask text,
  // which is built only if some column was totalled and so has lowered it.
  int first_col = 1 << 30;
  bool any = false;
  for (int j = 0; j < form.nfields; ++j) {
    const FieldDesc& d = form.line_field(0, j);
    first_col = std::min<int>(first_col, d.col);
    if (!totalled(d.type)) continue;
    any = true;
    const std::string name = field_id(false, j);
    cells.push_back({d.col, d.len,
                     "<output class=\"f total\" data-total=\"" + name + "\" style=\"width:" + std::to_string(std::max<int>(d.len, 1)) +
                         "ch\" aria-label=\"" + escape("Total " + service.detail_label(j)) + "\">" +
                         escape(totals[static_cast<size_t>(j)]) + "</output>"});
  }
  if (any) {
    std::string mask(static_cast<size_t>(std::max(first_col, 0)), ' ');
    mask += "Total";
    out += grid_line(mask, std::move(cells), " data-totals=\"1\"", "", Encoding::kLatin1);
  }
  out += "</div></div>\n";
  return out;
}

}  // namespace formstore::web
