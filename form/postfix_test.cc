#include "form/postfix.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace formstore {
namespace {

struct PostfixCase {
  std::string expr;
  std::string out;
  int status;
};

TEST(Postfix, EvaluatesTable) {
  const std::vector<PostfixCase> cases = {
      {"12 3 +", "15.00", 0},
      {"10 4 -", "6.00", 0},
      {"10 4 /", "2.50", 0},
      {"2 3 4 * +", "14.00", 0},
      {"1 2+", "3.00", 0},
      {"5", "5.00", 0},
      {"3.14159", "3.14", 0},
      {"1.2.3 1 +", "2.20", 0},
      {"3 4", "3.00", 0},  // leftovers: the bottom entry is written
      {"5 3 x", "5.00", 0},
      {"5 x", "0.00", 0},
      {"7 0 /", "/BY0", 1},
      {"7 0.00 / 5 +", "/BY0", 1},
      {"7 0 0 - /", "/BY0", 1},  // negative zero divides by zero too
      {"  2   3  *  ", "6.00", 0},
      {"5\t", "0.00", 0},  // a tab is an operator that discards
      {"5 3\r", "5.00", 0},
      {"0.126", "0.13", 0},
      {"0.125", "0.12", 0},  // printf rounding: an exact tie goes to even
      {"1 3 -", "-2.00", 0},
      {"0 1 - 0 *", "-0.00", 0},
      // Missing operands count as 0, the right one taken first.
      {"5 -", "-5.00", 0},
      {"5 /", "0.00", 0},
      {"-", "0.00", 0},
      {"+ 4 +", "4.00", 0},
      {"0 /", "/BY0", 1},
      {". /", "/BY0", 1},  // a number token of points only is a number token
      {"x", "0.00", 0},  // unknown operator on an empty stack
      {"x 5", "5.00", 0},
      // No number token at all: 0.00, also when it divides.
      {"", "0.00", 0},
      {"/", "0.00", 0},
      {"m  /", "0.00", 0},  // two referenced values without a number
      {"  / /", "0.00", 0},
      {"    ", "0.00", 0},
      // Number tokens "%lf" cannot fully read.
      {".", "0.00", 0},
      {"..5", "0.00", 0},
      {".5", "0.50", 0},
      {"5.", "5.00", 0},
      {"3 . +", "3.00", 0},
      {"12.34.56", "12.34", 0},
      {std::string("2 3 +\0 9 *", 10), "5.00", 0},  // stops at a NUL
  };
  for (const PostfixCase& c : cases) {
    std::string out = "previous";
    EXPECT_EQ(evaluate_postfix(c.expr, out), c.status) << '"' << c.expr << '"';
    EXPECT_EQ(out, c.out) << '"' << c.expr << '"';
  }
}

TEST(Postfix, HasNoTokenOrDepthLimit) {
  // 1000 pushes then 999 additions, and a 40-character number token.
  std::string expr;
  for (int i = 0; i < 1000; ++i) expr += "1 ";
  for (int i = 0; i < 999; ++i) expr += "+";
  std::string out;
  EXPECT_EQ(evaluate_postfix(expr, out), 0);
  EXPECT_EQ(out, "1000.00");
  EXPECT_EQ(evaluate_postfix("1234567890123456789012345.678901234567890 0 +", out), 0);
  EXPECT_EQ(out, "1234567890123456824475648.00");
  // A token too large for a double reads as infinity, as "%lf" reads it.
  EXPECT_EQ(evaluate_postfix(std::string(400, '9'), out), 0);
  EXPECT_EQ(out, "inf");
  EXPECT_EQ(evaluate_postfix("0." + std::string(400, '0') + "1 1 +", out), 0);
  EXPECT_EQ(out, "1.00");
}

// A separate evaluator written the plain way: tokenize first, read numbers
// with sscanf("%lf"), keep a fixed array stack whose popped entries are
// reset to 0, and write entry 0.
int reference_pol(const std::string& expr, std::string& out) {
  std::vector<std::string> tokens;
  std::string number;
  for (char c : expr) {
    if ((c >= '0' && c <= '9') || c == '.') {
      number += c;
      continue;
    }
    if (!number.empty()) tokens.push_back(number);
    number.clear();
    if (c != ' ') tokens.push_back(std::string(1, c));
  }
  if (!number.empty()) tokens.push_back(number);

  std::vector<double> s(tokens.size() + 2, 0.0);
  size_t d = 0;
  for (const std::string& t : tokens) {
    char c = t[0];
    if ((c >= '0' && c <= '9') || c == '.') {
      double v = 0;
      if (std::sscanf(t.c_str(), "%lf", &v) != 1) v = 0;
      s[d++] = v;
      continue;
    }
    if (c != '+' && c != '-' && c != '*' && c != '/') {
      if (d > 0) s[--d] = 0;
      continue;
    }
    double r = 0, l = 0;
    if (d >= 1) { r = s[d - 1]; s[d - 1] = 0; --d; }
    if (d >= 1) { l = s[d - 1]; s[d - 1] = 0; --d; }
    if (c == '/' && r == 0) {
      bool numbers = false;
      for (const std::string& u : tokens) numbers = numbers || (u[0] >= '0' && u[0] <= '9') || u[0] == '.';
      if (!numbers) break;  // no number token at all: 0.00
      out = "/BY0";
      return 1;
    }
    s[d++] = c == '+' ? l + r : c == '-' ? l - r : c == '*' ? l * r : l / r;
  }
  char text[400];
  std::snprintf(text, sizeof text, "%.2lf", s[0]);
  out = text;
  return 0;
}

TEST(Postfix, AgreesWithPlainEvaluatorOnRandomExpressions) {
  std::mt19937 rng(12345);
  const std::string pieces[] = {"0", "1", "7", "12", "3.5", ".25", "4.", "1.2.3", ".", "0.00",
                                "100", "0.125", "2.675", "99999.995", "+", "-", "*", "/", "x", "\t", " ", "  "};
  const size_t npieces = sizeof pieces / sizeof pieces[0];
  for (int round = 0; round < 20000; ++round) {
    std::string expr;
    int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) {
      expr += pieces[rng() % npieces];
      if (rng() % 3 != 0) expr += ' ';
    }
    std::string got, want;
    int got_status = evaluate_postfix(expr, got);
    int want_status = reference_pol(expr, want);
    ASSERT_EQ(got_status, want_status) << '"' << expr << '"';
    ASSERT_EQ(got, want) << '"' << expr << '"';
  }
}

// Numbers of up to 20 digits with the point anywhere, and their products and
// quotients (many of them within a rounding error of a half cent), read and
// printed as sscanf and "%.2lf" do.
TEST(Postfix, ReadsAndPrintsNumbersExactly) {
  std::mt19937_64 rng(2026);
  auto number = [&rng] {
    std::string digits;
    size_t n = 1 + rng() % 20;
    for (size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + rng() % 10);
    size_t point = rng() % (n + 2);
    if (point <= n) digits.insert(point, ".");
    return digits;
  };
  const char* ops[] = {"*", "/", "+", "-"};
  for (int round = 0; round < 50000; ++round) {
    std::string expr = number() + " " + number() + " " + ops[rng() % 4];
    if (round % 5 == 0) expr = number() + " 0 " + number() + " - *";
    std::string got, want;
    int got_status = evaluate_postfix(expr, got);
    int want_status = reference_pol(expr, want);
    ASSERT_EQ(got_status, want_status) << '"' << expr << '"';
    ASSERT_EQ(got, want) << '"' << expr << '"';
  }
}

}  // namespace
}  // namespace formstore
