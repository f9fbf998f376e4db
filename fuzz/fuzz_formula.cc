// Fuzzes the formula file reader, the computed-field passes and the postfix
// evaluator. The input is a formula file, then (after a separator line) the
// field values of one document, one per line: the header fields, then line 0,
// line 1 and line 2 of a fixed form with computed fields in the header and in
// the lines (line 2 with its own layout); the passes are checked against
// expanding each formula into text and evaluating that. The whole input is
// also evaluated as one postfix expression.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "form/form.h"
#include "form/formula.h"
#include "form/postfix.h"
#include "fuzz/fuzz_support.h"
#include "store/document.h"
#include "tests/formula_oracle.h"
#include "form/profile.h"

namespace {

using formstore::fuzz::check;

constexpr const char* kForm =
    "8 3 5 0\n"
    "1 1 6 0\n1 10 10 0\n1 20 10 30\n1 30 10 30\n1 40 10 31\n1 50 10 -3\n1 60 12 30\n1 70 10 1\n"
    "5 1 6 0\n5 8 8 0\n5 17 10 30\n5 28 10 30\n5 39 6 2\n"
    "6 1 6 0\n6 8 8 0\n6 17 10 30\n6 28 10 30\n6 39 6 2\n"
    "7 1 6 0\n7 8 10 30\n7 19 8 0\n7 28 6 5\n7 35 10 30\n";

const formstore::Form& fixed_form() {
  static const formstore::Form form =
      formstore::fuzz::fixed([] { return formstore::parse_form(kForm, formstore::kFormlistProfile); });
  return form;
}

void check_result(int status, const std::string& out) {
  check(status == 0 || status == 1, "evaluate_postfix returned neither 0 nor 1");
  check((status == 1) == (out == "/BY0"), "evaluate_postfix status does not match its text");
  check(!out.empty() && out.size() < 400, "evaluate_postfix result length");
}

std::span<std::string> line_of(formstore::Document& d, int q) {
  return std::span<std::string>(d.doc).subspan(static_cast<size_t>(q) * d.nfields, static_cast<size_t>(d.nfields));
}

void fuzz_passes(std::string_view formulas, std::string_view values) {
  const formstore::Form& form = fixed_form();
  formstore::Computed computed(form, formstore::parse_formulas(formulas));

  formstore::Document d;
  d.reset(form);
  std::vector<std::string*> slots;
  for (std::string& v : d.head) slots.push_back(&v);
  for (std::string& v : d.doc) slots.push_back(&v);
  for (std::string* slot : slots) {
    if (values.empty()) break;
    size_t nl = values.find('\n');
    std::string_view v = values.substr(0, nl);
    values.remove_prefix(nl == std::string_view::npos ? values.size() : nl + 1);
    *slot = std::string(v.substr(0, v.find('\0')).substr(0, formstore::kMaxWidth));
  }

  // The passes must give what expanding each formula into text and
  // evaluating the text gives.
  const std::vector<formstore::Formula> parsed = formstore::parse_formulas(formulas);
  std::vector<std::string> want_head = d.head;
  formstore::test::header_pass(form, parsed, want_head);
  std::string expansion;
  computed.header_pass(d.head, expansion);
  check(d.head == want_head, "the header pass differs from evaluating the expansions");
  for (int i = 0; i < form.nhead; ++i)
    if (formstore::is_computed(form.head_fields[i].type) && !d.head[i].empty()) check(d.head[i].size() < 400, "header result");
  for (int q = -1; q <= form.nlines; ++q) {
    int row = q < 0 || q >= form.nlines ? 0 : q;
    std::span<std::string> line = line_of(d, row);
    std::vector<std::string> want(line.begin(), line.end());
    if (q == row) formstore::test::line_pass(form, parsed, q, d.head, want);
    computed.line_pass(q, d.head, line, expansion);
    check(std::equal(line.begin(), line.end(), want.begin(), want.end()),
          "a line pass differs from evaluating the expansions");
  }
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (formstore::is_computed(form.line_field(q, j).type) && !d.line(q, j).empty())
        check(d.line(q, j).size() < 400, "line result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = formstore::fuzz::as_view(data, size);
  std::vector<std::string_view> parts = formstore::fuzz::split(text, 2);
  try {
    fuzz_passes(parts[0], parts[1]);
    std::string out;
    int status = formstore::evaluate_postfix(text, out);
    check_result(status, out);
  } catch (const formstore::Failure&) {
  }
  return 0;
}
