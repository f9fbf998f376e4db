#ifndef FORMSTORE_DOCUMENT_MASKS_H_
#define FORMSTORE_DOCUMENT_MASKS_H_

// The screen masks of a form, "<form>.0" (the header) and "<form>.1" (the
// detail lines), as lines of text.
//
// A mask is text laid out as the screen shows it: labels, and runs of '_'
// (the blanks) where fields go. Header mask line n (from 1) is screen row n:
// a header field of row r and column c covers characters c to c + len - 1
// of mask line r. The detail mask begins with its heading, the lines before
// its first line that holds a '_'; that line is the row of detail line 0's
// fields, and the lines of blanks after it belong to the lines after.
// Columns count bytes, as the field columns do.

#include <string>
#include <string_view>
#include <vector>

namespace formstore {

// The lines of a mask text: up to its first zero byte, split at line feeds,
// a carriage return before a line feed dropped; no empty last line after a
// final line end.
std::vector<std::string> mask_lines(std::string_view text);

// The index of the first line that holds a '_' (a blank of the mask), or
// lines.size() when none does.
size_t first_blank_line(const std::vector<std::string>& lines);

// True when `line` holds a '_'.
inline bool has_blanks(std::string_view line) { return line.find('_') != std::string_view::npos; }

}  // namespace formstore

#endif
