#ifndef FORMSTORE_TOOLS_WEB_LAYOUT_H_
#define FORMSTORE_TOOLS_WEB_LAYOUT_H_

// A document laid out on its form's masks, as HTML: a monospace grid in
// which every character of a mask keeps its place and every field sits at
// its column with its width.
//
// Placement. The header mask's line n (from 1) is row n: a header field of
// row r and column c (from 0) covers characters c to c + len - 1 of mask
// line r. The detail mask begins with its heading: the lines before the
// first line that holds a '_' (a blank of the mask). Detail line q is drawn
// on the mask's q-th line of blanks (the first one again when the mask has
// fewer), and its fields at their own columns; their rows only order them.
// A field that would overlap the one before it on its line is moved right
// (a date shown as a date, "05.12.2026", takes two columns more than its
// eight).
//
// Below the lines, a row of totals: the sum of every number and computed
// field of the present lines, under its column.
//
// Names. Every input is named for assistive technology by its label
// (document/labels.h) and, on a detail line, the line's number from 1; a
// message at a field is linked to it (aria-describedby) and marks it
// invalid. Warnings (an unknown reference key) are shown the same way but
// do not mark the field invalid.

#include <string>
#include <vector>

#include "form/form.h"
#include "tools/formweb/app.h"

namespace formstore::web {

// What the grid shows, in UTF-8: every field's text and the messages at
// fields; `present[q]`: line q holds values.
struct Shown {
  std::vector<std::string> head;
  std::vector<std::string> doc;  // nlines * nfields
  std::vector<bool> present;
  std::vector<FieldError> errors;
  std::vector<FieldError> warnings;
  Encoding encoding = Encoding::kLatin1;  // of the masks
};

// Texts of a loaded or derived document: stored fields as an editor shows
// them, derived ones as the listing gives them.
Shown shown_of(const Form& form, const Document& d, Encoding e);

enum class GridMode { kView, kEdit, kNew };

// The header grid, the detail grid and the totals. In kEdit and kNew the
// stored fields are inputs (header field 0 only in kNew); derived fields
// are always text. Lines up to the last present one and one more are shown;
// the others are hidden, for the "add a line" button. The first input has
// the focus when the page opens.
std::string document_grid(const FormService& service, const Shown& shown, GridMode mode);

// The totals of the number and computed fields of the lines that `shown`
// holds: per field of a line, empty for the others.
std::vector<std::string> line_totals(const Form& form, const Shown& shown);

// A value of a field of `type` as the pages show it: a date field's
// DDMMYYYY as "05.12.2026" (other texts as they are).
std::string shown_value(int type, const std::string& text);

}  // namespace formstore::web

#endif
