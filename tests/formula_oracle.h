#ifndef FORMSTORE_TESTS_FORMULA_ORACLE_H_
#define FORMSTORE_TESTS_FORMULA_ORACLE_H_

// The computed passes written out plainly, for checking the real ones (in
// the unit tests and in the formula fuzz target): every formula is expanded
// into text and the text evaluated, field after field.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "form/form.h"
#include "form/formula.h"
#include "form/postfix.h"

namespace formstore::test {

// The expansion of formula `text`: "hNN" (and in a line formula, when `line`
// is given, "dNN") becomes the value of field NN, NN read as "%2d" reads two
// characters; a value whose first non-blank character is '-' becomes " 0 ",
// the rest after it, " - "; a field outside the values, or no number, is
// nothing. Values end at their first zero byte.
inline std::string expand_formula(const std::string& text, std::span<const std::string> head,
                                  const std::span<const std::string>* line) {
  std::string out;
  for (size_t i = 0; i < text.size() && text[i] != '\0';) {
    const char c = text[i];
    if (c == 'h' || (c == 'd' && line)) {
      std::string two = text.substr(i + 1, 2);
      two = two.substr(0, two.find('\0'));
      i += 1 + text.substr(i + 1, 2).size();
      int n;
      if (std::sscanf(two.c_str(), "%2d", &n) != 1 || n < 0) continue;
      const std::span<const std::string> values = c == 'h' ? head : *line;
      if (static_cast<size_t>(n) >= values.size()) continue;
      std::string v = values[static_cast<size_t>(n)];
      v = v.substr(0, v.find('\0'));
      const size_t k = v.find_first_not_of(" \t");
      if (k != std::string::npos && v[k] == '-')
        out += " 0 " + v.substr(k + 1) + " - ";
      else
        out += v;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The text of the last formula of `area` naming field `target`, or nullptr.
inline const std::string* formula_for(const std::vector<Formula>& formulas, char area, int target) {
  const std::string* found = nullptr;
  for (const Formula& f : formulas)
    if (f.area == area && f.target == target) found = &f.text;
  return found;
}

// The header pass: each computed header field, in ascending order, gets its
// formula evaluated over the values as they are by then (empty without one).
inline void header_pass(const Form& form, const std::vector<Formula>& formulas, std::vector<std::string>& head) {
  for (int f = 0; f < form.nhead && static_cast<size_t>(f) < head.size(); ++f) {
    if (!is_computed(form.head_fields[static_cast<size_t>(f)].type)) continue;
    const std::string* text = formula_for(formulas, 'h', f);
    std::string value;
    if (text) evaluate_postfix(expand_formula(*text, head, nullptr), value);
    head[static_cast<size_t>(f)] = value;
  }
}

// The line pass of line q over `line`, its values: the computed fields of
// line q's own descriptors, in ascending order.
inline void line_pass(const Form& form, const std::vector<Formula>& formulas, int q, std::span<const std::string> head,
                      std::vector<std::string>& line) {
  for (int f = 0; f < form.nfields && static_cast<size_t>(f) < line.size(); ++f) {
    if (!is_computed(form.line_field(q, f).type)) continue;
    const std::string* text = formula_for(formulas, 'd', f);
    std::string value;
    const std::span<const std::string> values(line);
    if (text) evaluate_postfix(expand_formula(*text, head, &values), value);
    line[static_cast<size_t>(f)] = value;
  }
}

}  // namespace formstore::test

#endif
