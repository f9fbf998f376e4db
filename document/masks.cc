/*
 * Splits mask text into lines and finds the line where the blanks begin, from which detail rows
 * are counted.
 */
#include "document/masks.h"

#include "base/text.h"

namespace formstore {

std::vector<std::string> mask_lines(std::string_view text) {
  std::vector<std::string> lines;
  text = until_nul(text);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    // After a final line feed nothing remains and the loop ends: "a\n\nb\n" gives "a", "" and "b".
    text.remove_prefix(end + 1);
  }
  return lines;
}

size_t first_blank_line(const std::vector<std::string>& lines) {
  size_t k = 0;
  while (k < lines.size() && !has_blanks(lines[k])) ++k;
  return k;
}

}  // namespace formstore
