#include "form/formula.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "form/postfix.h"
#include "tests/formula_oracle.h"
#include "tests/testsupport.h"

namespace formstore {

void PrintTo(const Formula& f, std::ostream* os) {
  *os << f.area << '[' << int(f.target) << "] \"" << f.text << '"';
}

namespace {

struct ParseCase {
  std::string file;
  std::vector<Formula> want;
};

TEST(ParseFormulas, ReadsLinesAsTheFileFormatSays) {
  const std::vector<ParseCase> cases = {
      {"", {}},
      {"h07 h05 h06 *\nd04 d02 h09 *\n", {{'h', 7, " h05 h06 *"}, {'d', 4, " d02 h09 *"}}},
      // Blank lines are skipped; a last line without a newline counts.
      {"\n\nh1 2\n\r\n   \n\nd3 4 5 +", {{'h', 1, " 2"}, {'d', 3, " 4 5 +"}}},
      // Trailing spaces go, a carriage return stays and ends the trimming.
      {"h05 1 2 +   \nh06 1 2 +\r\nh07 1 + \r\n", {{'h', 5, " 1 2 +"}, {'h', 6, " 1 2 +\r"}, {'h', 7, " 1 + \r"}}},
      // The target is read as "%2d": white space skipped, two characters
      // at most (a sign counts), the rest belongs to the text.
      {"h 5 3\nh  7 1\nh-1 3\nh123 +\nh+5x\nh05\nh9", {{'h', 5, " 3"}, {'h', 7, " 1"}, {'h', -1, " 3"},
                                                    {'h', 12, "3 +"}, {'h', 5, "x"}, {'h', 5, ""}, {'h', 9, ""}}},
      // No number after the area letter: the line is skipped.
      {"hx 1\nh\nd- 5\nh+\nh \nh\r\nd05 1\n", {{'d', 5, " 1"}}},
      // Any area letter is kept; the text ends at a NUL.
      {std::string("x05 1\ny06 2\0 3\n", 15), {{'x', 5, " 1"}, {'y', 6, " 2"}}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parse_formulas(c.file), c.want) << '"' << c.file << '"';
}

TEST(ParseFormulas, HasNoLimitOnCountOrLength) {
  std::string file;
  for (int i = 0; i < 50; ++i) file += "h" + std::to_string(i % 100) + " " + std::string(2000, '1') + " +\n";
  std::vector<Formula> formulas = parse_formulas(file);
  ASSERT_EQ(formulas.size(), 50u);
  EXPECT_EQ(formulas[49].target, 49);
  EXPECT_EQ(formulas[49].text.size(), 2003u);
}

TEST(ReadFormulas, ReadsTheFormulaFileOrNothing) {
  test::TempDir dir;
  EXPECT_TRUE(read_formulas(dir.file("none")).empty());
  dir.write("inv.c0", "h07 h05 h06 *\nd04 d02 h09 *");
  EXPECT_EQ(read_formulas(dir.file("inv")),
            (std::vector<Formula>{{'h', 7, " h05 h06 *"}, {'d', 4, " d02 h09 *"}}));
  // A directory opens but cannot be read.
  dir.write("dir.c0/x", "");
  try {
    read_formulas(dir.file("dir"));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.status, kExitIoError);
  }
}

// A form with the given header field types and one descriptor row of types
// per detail line.
Form make_form(const std::vector<int>& head_types, const std::vector<std::vector<int>>& line_types = {}) {
  Form form;
  form.nhead = static_cast<int>(head_types.size());
  form.nlines = static_cast<int>(line_types.size());
  form.nfields = line_types.empty() ? 0 : static_cast<int>(line_types[0].size());
  for (int t : head_types) form.head_fields.push_back(FieldDesc{.len = 10, .type = static_cast<int16_t>(t)});
  for (const auto& row : line_types)
    for (int t : row) form.line_fields.push_back(FieldDesc{.len = 10, .type = static_cast<int16_t>(t)});
  return form;
}

// Runs the header pass of `formulas` over `head` and returns the values.
std::vector<std::string> header_after(const Form& form, const std::string& formulas, std::vector<std::string> head,
                                      std::string* expansion_out = nullptr) {
  Computed computed(form, parse_formulas(formulas));
  std::string expansion = "earlier work";
  computed.header_pass(head, expansion);
  if (expansion_out) *expansion_out = expansion;
  return head;
}

constexpr int C = 30;  // computed field type

TEST(ComputedHeaderPass, ComputesFieldsOfType30WithTheLastFormulaOfArea) {
  Form form = make_form({0, 0, 40, C, C, C, 50, 0});
  const std::string formulas =
      "h03 h01 h02 *\n"       // data times lookup
      "h04 1 1 +\n"
      "h04 h01 2 /\n"         // replaces the line before
      "d05 1 1 +\n"           // a detail formula does not apply to the header
      "h07 9\n"               // not a computed field: left alone
      "h06 9\n";
  std::vector<std::string> head = header_after(form, formulas, {"K1", "2.5", "4", "x", "x", "x", "R", "S"});
  EXPECT_EQ(head, (std::vector<std::string>{"K1", "2.5", "4", "10.00", "1.25", "", "R", "S"}));
  EXPECT_FALSE(Computed(form, {}).empty());
  EXPECT_TRUE(Computed(make_form({0, 40, 50}, {{0, 31}}), parse_formulas("h01 1\nd01 1\n")).empty());
}

TEST(ComputedHeaderPass, EvaluatesInAscendingOrder) {
  // Field 1 sees field 2's previous content, field 3 sees field 1's new value.
  Form form = make_form({0, C, C, C});
  std::vector<std::string> head = header_after(form, "h03 h01 1 +\nh02 5\nh01 h02 1 +\n", {"K", "", "9", ""});
  EXPECT_EQ(head, (std::vector<std::string>{"K", "10.00", "5.00", "11.00"}));
  EXPECT_EQ(header_after(form, "h01 1 0 /\n", {"K", "", "", ""})[1], "/BY0");
}

TEST(ComputedHeaderPass, RewritesNegativeValuesAsASubtractionFromZero) {
  Form form = make_form({0, 0, C});
  std::string expansion;
  EXPECT_EQ(header_after(form, "h02 h01 2 *\n", {"K", "-5.00", ""})[2], "-10.00");
  // "-5 3" enters as " 0 5 3 - ": 0 stays at the bottom.
  EXPECT_EQ(header_after(form, "h02 h01 2 *\n", {"K", "-5 3", ""}, &expansion)[2], "0.00");
  EXPECT_EQ(expansion, "  0 5 3 -  2 *");
  // A minus after blanks counts; one after a digit is a subtraction.
  EXPECT_EQ(header_after(form, "h02 h01 2 *\n", {"K", "   -5.00  ", ""})[2], "-10.00");
  EXPECT_EQ(header_after(form, "h02 h01 2 *\n", {"K", "\t-5", ""})[2], "-10.00");
  EXPECT_EQ(header_after(form, "h02 h01\n", {"K", "7 3-", ""})[2], "4.00");
}

struct ReferenceCase {
  std::string formula;  // text after "h06"
  std::string want;
};

TEST(ComputedHeaderPass, ReadsReferencesAsTwoCharactersOfPercent2d) {
  // Field 1 holds 4, field 5 holds 6; field 6 is computed.
  Form form = make_form({0, 0, 0, 0, 0, 0, C});
  const std::vector<ReferenceCase> cases = {
      {" h01 h05 +", "10.00"},
      {" h 5 1 +", "7.00"},       // " 5"
      {" h5 1 +", "61.00"},       // "5 ": the space goes with it, 6 and 1 join
      {" h+1 2 *", "8.00"},       // "+1"
      {" h5", "6.00"},            // a reference cut short by the end of the text
      {" 2 hxx *", "0.00"},       // no number: empty value, so 0 × 2
      {" 2 h-1 *", "0.00"},       // negative: outside the form
      {" 2 h07 *", "0.00"},       // beyond the header fields
      {" 2 h99 *", "0.00"},
      {" 2 h", "2.00"},
      {" h05 d01 +", "1.00"},     // "d" is no reference here: it discards the 6
      {" h015", "45.00"},         // values are inserted without separators
  };
  for (const ReferenceCase& c : cases) {
    std::vector<std::string> head = header_after(form, "h06" + c.formula + "\n", {"K", "4", "", "", "", "6", ""});
    EXPECT_EQ(head[6], c.want) << c.formula;
  }
}

// Line pass helper: runs the pass for line q of `lines` (one vector of values
// per line).
struct LineRun {
  Form form;
  Computed computed;
  std::string expansion;
  LineRun(Form f, const std::string& formulas) : form(std::move(f)), computed(form, parse_formulas(formulas)) {}
  std::vector<std::string> line(int q, const std::vector<std::string>& head, std::vector<std::string> values) {
    computed.line_pass(q, head, values, expansion);
    return values;
  }
};

TEST(ComputedLinePass, ComputesTheLinesOwnComputedFields) {
  // Field 4 is computed in lines 0 and 1 only; field 3 in line 2 only.
  LineRun run(make_form({0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                        {{0, 0, 0, C, C}, {0, 0, 0, 0, C}, {0, 0, 0, C, 0}}),
              "d04 d02 h09 *\nh04 1\n");
  std::vector<std::string> head(10);
  head[9] = "1.50";
  head[2] = "100";
  EXPECT_EQ(run.line(0, head, {"P", "", "3", "x", ""}), (std::vector<std::string>{"P", "", "3", "", "4.50"}));
  EXPECT_EQ(run.line(1, head, {"P", "", "-2", "x", ""}), (std::vector<std::string>{"P", "", "-2", "x", "-3.00"}));
  EXPECT_EQ(run.line(2, head, {"P", "", "3", "x", "x"}), (std::vector<std::string>{"P", "", "3", "", "x"}));
  // A line outside the form is left alone.
  EXPECT_EQ(run.line(3, head, {"P", "", "3", "x", "x"}), (std::vector<std::string>{"P", "", "3", "x", "x"}));
  EXPECT_EQ(run.line(-1, head, {"P", "", "3", "x", "x"}), (std::vector<std::string>{"P", "", "3", "x", "x"}));
}

TEST(ComputedLinePass, ReadsHeaderAndLineReferencesInFieldOrder) {
  // Ten fields per line: h09 and d09 name different values.
  std::vector<int> row(10, 0);
  row[1] = row[2] = row[3] = C;
  LineRun run(make_form({0, 0, 0, 0, 0, 0, 0, 0, 0, -5}, {row}),
              "d01 h09 d09 -\n"
              "d02 d03 1 +\n"       // field 3 still holds what it held
              "d03 d02 d01 +\n"     // fields 1 and 2 are already new
              "d00 9\n");           // not computed
  std::vector<std::string> head(10);
  head[9] = "10";
  std::vector<std::string> line = {"P", "", "", "  -4.00  ", "", "", "", "", "", "  -2 "};
  line = run.line(0, head, line);
  EXPECT_EQ(line[0], "P");
  EXPECT_EQ(line[1], "12.00");  // 10 - (0 - 2)
  EXPECT_EQ(line[2], "-3.00");
  EXPECT_EQ(line[3], "9.00");
}

TEST(ComputedLinePass, GivesEmptyValuesForBadReferences) {
  LineRun run(make_form({0, 0}, {{0, 0, C}}), "d02 2 d05 * h07 + h 1 + d-1 + dxx +\n");
  EXPECT_EQ(run.line(0, {"K", "3"}, {"P", "4", ""})[2], "3.00");
  EXPECT_EQ(run.expansion, " 2  *  + 3 +  +  +");
}

TEST(ComputedLinePass, HandlesExpansionsOfAnyLength) {
  LineRun run(make_form({0}, {{0, C}}), "d01 d00 d00 + d00 + d00 +\n");
  std::string big = std::string(3000, '0') + "1";
  EXPECT_EQ(run.line(0, {"K"}, {big, ""})[1], "4.00");
  // The same through the expansion: each value is three tokens, 1 0 +.
  EXPECT_EQ(run.line(0, {"K"}, {big + " 0 +", ""})[1], "4.00");
  EXPECT_GT(run.expansion.size(), 12000u);
}

TEST(Computed, AgreesWithEvaluatingTheExpansionOnRandomFormulasAndValues) {
  std::mt19937 rng(2027);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> values = {"",     "  ",   "7",      " 12.5 ", "-3",    "  -0.25  ", "-",
                                           "1 2",  "\t-5", "5-",     "x",      "0",     "-0",        ".",
                                           "1.2.3", "99999999999999999999", "+4", "3 *", "0.005", "- 2", "2.675"};
  const std::vector<std::string> parts = {"h00", "h01", "h02", "h03", "h07", "h99", "hxx", "h 1", "h1",
                                          "d00", "d01", "d02", "d09", "2",   "0.5", "10",  "3.",  "0",
                                          "+",   "-",   "*",   "/",   "/",   "x",   "\t",  "1.5.2"};
  const Form form = make_form({0, 0, 0, C}, {{0, 0, C}});
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) {
      text += pick(parts);
      if (rng() % 4 != 0) text += std::string(1 + rng() % 2, ' ');
    }
    std::vector<std::string> head = {pick(values), pick(values), pick(values), pick(values)};
    std::vector<std::string> line = {pick(values), pick(values), pick(values)};
    SCOPED_TRACE("formula \"" + text + "\" head \"" + head[0] + "\" \"" + head[1] + "\" \"" + head[2] + "\" \"" +
                 head[3] + "\" line \"" + line[0] + "\" \"" + line[1] + "\" \"" + line[2] + "\"");

    std::vector<std::string> want_head = head;
    test::header_pass(form, parse_formulas("h03" + text + "\n"), want_head);
    EXPECT_EQ(header_after(form, "h03" + text + "\n", head), want_head);

    std::vector<std::string> want_line = line;
    test::line_pass(form, parse_formulas("d02" + text + "\n"), 0, head, want_line);
    LineRun run(form, "d02" + text + "\n");
    EXPECT_EQ(run.line(0, head, line), want_line);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace formstore
