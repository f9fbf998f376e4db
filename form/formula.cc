#include "form/formula.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/failure.h"
#include "base/file_io.h"
#include "form/postfix.h"
#include "base/text.h"

namespace formstore {
namespace {

// Appends the value `v` of a referenced field to `expansion`. A value whose first
// non-blank character is '-' becomes " 0 <rest> - ", a subtraction from 0.
void append_value(std::string_view v, std::string& expansion) {
  v = until_nul(v);
  size_t k = 0;
  while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
  if (k < v.size() && v[k] == '-') {
    expansion += " 0 ";
    expansion += v.substr(k + 1);
    expansion += " - ";
  } else {
    expansion += v;
  }
}

// Reads `v` as a value that enters an expansion as exactly one number: blanks,
// an optional '-' right before the number, its digits and points, blanks.
// The value is what the expansion's tokens give: the number, or for " 0 ",
// the number and " - ", 0 minus the number.
bool one_number(std::string_view v, double& value) {
  v = until_nul(v);
  size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  const bool negative = i < v.size() && v[i] == '-';
  if (negative) ++i;
  const size_t start = i;
  while (i < v.size() && postfix_number_char(v[i])) ++i;
  if (i == start) return false;
  const std::string_view token = v.substr(start, i - start);
  while (i < v.size() && v[i] == ' ') ++i;
  if (i != v.size()) return false;
  const double number = postfix_number(token);
  value = negative ? 0.0 - number : number;
  return true;
}

// The field number that a reference's two characters hold; -1 when they
// hold none.
int reference_number(std::string_view two) {
  size_t used = 0;
  std::optional<int> n = read_2d(two, used);
  return n && *n >= 0 ? *n : -1;
}

constexpr int kTargets = 128;  // every non-negative signed char

}  // namespace

std::vector<Formula> parse_formulas(std::string_view text) {
  std::vector<Formula> formulas;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;

    if (line.empty()) continue;
    size_t used = 0;
    std::optional<int> target = read_2d(line.substr(1), used);
    if (!target) continue;
    std::string_view body = until_nul(line.substr(1 + used));
    while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
    formulas.push_back(Formula{line[0], static_cast<signed char>(*target), std::string(body)});
  }
  return formulas;
}

std::vector<Formula> read_formulas(const std::string& form_name) {
  const std::string path = form_name + ".c0";
  std::string text;
  if (!read_file(path, text, path)) return {};
  return parse_formulas(text);
}

Computed::Computed(const Form& form, std::vector<Formula> formulas) : formulas_(std::move(formulas)) {
  // The last formula of each area naming a target wins.
  std::array<int, kTargets> head_formula;
  std::array<int, kTargets> line_formula;
  head_formula.fill(-1);
  line_formula.fill(-1);
  for (size_t i = 0; i < formulas_.size(); ++i) {
    int t = formulas_[i].target;
    if (t < 0 || t >= kTargets) continue;
    if (formulas_[i].area == 'h') head_formula[t] = static_cast<int>(i);
    if (formulas_[i].area == 'd') line_formula[t] = static_cast<int>(i);
  }
  auto formula_of = [](const std::array<int, kTargets>& by_target, int f) {
    return f < kTargets ? by_target[f] : -1;
  };

  const int nhead = std::min<int>(form.nhead, static_cast<int>(form.head_fields.size()));
  for (int f = 0; f < nhead; ++f)
    if (is_computed(form.head_fields[f].type)) head_steps_.push_back(Step{f, formula_of(head_formula, f)});
  for (Step& step : head_steps_)
    if (step.formula >= 0) compile(step, formulas_[static_cast<size_t>(step.formula)].text, false);

  const bool rows_complete =
      form.nlines > 0 && form.nfields > 0 &&
      form.line_fields.size() >= static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields);
  const int nlines = rows_complete ? form.nlines : 0;
  line_begin_.reserve(static_cast<size_t>(nlines) + 1);
  for (int q = 0; q < nlines; ++q) {
    line_begin_.push_back(line_steps_.size());
    for (int f = 0; f < form.nfields; ++f)
      if (is_computed(form.line_field(q, f).type)) line_steps_.push_back(Step{f, formula_of(line_formula, f)});
  }
  line_begin_.push_back(line_steps_.size());
  for (Step& step : line_steps_)
    if (step.formula >= 0) compile(step, formulas_[static_cast<size_t>(step.formula)].text, true);
}

// "h" plus the two characters after it is a header reference; in a detail
// formula so is "d" plus two characters a reference to the line. Other
// characters are text.
void Computed::compile(Step& step, std::string_view text, bool line) {
  text = until_nul(text);
  step.begin = pieces_.size();
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == 'h' || (c == 'd' && line)) {
      std::string_view two = text.substr(i + 1, 2);
      int n = reference_number(two);
      if (n >= 0) pieces_.push_back(Piece{c == 'h' ? kHead : kLine, static_cast<size_t>(n), 0});
      i += 1 + two.size();
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] != 'h' && !(text[i] == 'd' && line)) ++i;
    if (step.begin < pieces_.size() && pieces_.back().kind == kText &&
        pieces_.back().pos + pieces_.back().len == text_.size()) {
      pieces_.back().len += i - start;
    } else {
      pieces_.push_back(Piece{kText, text_.size(), i - start});
    }
    text_.append(text.substr(start, i - start));
  }
  step.end = pieces_.size();
  tokenize(step);
}

// A reference's value joins the text around it in the expansion: when a
// digit or point of the text touches it, or another reference does, the
// tokens depend on the values and the formula is not split ahead of time.
void Computed::tokenize(Step& step) {
  step.token_begin = tokens_.size();
  for (size_t p = step.begin; p < step.end; ++p) {
    const Piece& piece = pieces_[p];
    if (piece.kind != kText) {
      const bool apart_before = p == step.begin || (pieces_[p - 1].kind == kText &&
                                                    !postfix_number_char(text_[pieces_[p - 1].pos + pieces_[p - 1].len - 1]));
      const bool apart_after =
          p + 1 == step.end || (pieces_[p + 1].kind == kText && !postfix_number_char(text_[pieces_[p + 1].pos]));
      if (!apart_before || !apart_after) {
        tokens_.resize(step.token_begin);
        return;
      }
      tokens_.push_back(Token{kValue, piece.kind, 0, piece.pos, 0});
      continue;
    }
    const std::string_view text(text_.data() + piece.pos, piece.len);
    for (size_t i = 0; i < text.size();) {
      if (postfix_number_char(text[i])) {
        const size_t start = i;
        while (i < text.size() && postfix_number_char(text[i])) ++i;
        tokens_.push_back(Token{kNumber, kText, 0, 0, postfix_number(text.substr(start, i - start))});
        continue;
      }
      if (text[i] != ' ') tokens_.push_back(Token{kOperator, kText, text[i], 0, 0});
      ++i;
    }
  }
  step.token_end = tokens_.size();
  step.tokenized = true;
}

bool Computed::evaluate(const Step& step, std::span<const std::string> head, std::span<const std::string> line,
                        std::string& out) const {
  stack_.clear();
  for (size_t t = step.token_begin; t < step.token_end; ++t) {
    const Token& token = tokens_[t];
    switch (token.kind) {
      case kNumber:
        stack_.push_back(token.number);
        break;
      case kValue: {
        const std::span<const std::string> values = token.area == kHead ? head : line;
        double value;
        if (token.pos >= values.size() || !one_number(values[token.pos], value)) return false;
        stack_.push_back(value);
        break;
      }
      case kOperator:
        if (!postfix_apply(token.op, stack_)) {
          // Without any number token the expression gives 0.00. Whether
          // the values further on are numbers the expansion tells.
          bool numbers = false;
          for (size_t u = step.token_begin; u < step.token_end; ++u) {
            const Token& later = tokens_[u];
            if (later.kind == kNumber) numbers = true;
            if (later.kind != kValue) continue;
            const std::span<const std::string> values = later.area == kHead ? head : line;
            double unused;
            if (later.pos >= values.size() || !one_number(values[later.pos], unused)) return false;
            numbers = true;
          }
          if (!numbers) {
            postfix_write(0.0, out);
            return true;
          }
          out.assign("/BY0");
          return true;
        }
        break;
    }
  }
  postfix_write(stack_.empty() ? 0.0 : stack_.front(), out);
  return true;
}

void Computed::compute(const Step& step, std::span<const std::string> head, std::span<const std::string> line,
                       std::string& expansion, std::string& out) const {
  if (step.tokenized && evaluate(step, head, line, out)) return;
  expand(step, head, line, expansion);
  evaluate_postfix(expansion, out);
}

// Expands the formula of `step` into `expansion`, replacing every reference by the
// value it names (nothing when the field is outside the values given).
void Computed::expand(const Step& step, std::span<const std::string> head, std::span<const std::string> line,
                      std::string& expansion) const {
  expansion.clear();
  for (size_t p = step.begin; p < step.end; ++p) {
    const Piece& piece = pieces_[p];
    if (piece.kind == kText) {
      expansion.append(text_, piece.pos, piece.len);
    } else {
      std::span<const std::string> values = piece.kind == kHead ? head : line;
      if (piece.pos < values.size()) append_value(values[piece.pos], expansion);
    }
  }
}

void Computed::header_pass(std::span<std::string> head, std::string& expansion) const {
  std::span<const std::string> values(head.data(), head.size());
  for (const Step& step : head_steps_) {
    if (static_cast<size_t>(step.field) >= head.size()) break;
    std::string& target = head[static_cast<size_t>(step.field)];
    if (step.formula < 0) {
      target.clear();
      continue;
    }
    compute(step, values, {}, expansion, target);
  }
}

void Computed::line_pass(int q, std::span<const std::string> head, std::span<std::string> line,
                         std::string& expansion) const {
  if (q < 0 || static_cast<size_t>(q) + 1 >= line_begin_.size()) return;
  std::span<const std::string> values(line.data(), line.size());
  for (size_t s = line_begin_[static_cast<size_t>(q)]; s < line_begin_[static_cast<size_t>(q) + 1]; ++s) {
    const Step& step = line_steps_[s];
    if (static_cast<size_t>(step.field) >= line.size()) break;
    std::string& target = line[static_cast<size_t>(step.field)];
    if (step.formula < 0) {
      target.clear();
      continue;
    }
    compute(step, head, values, expansion, target);
  }
}

}  // namespace formstore
