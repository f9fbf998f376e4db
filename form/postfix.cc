#include "form/postfix.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace formstore {

// Value of a number token (digits and points only): the longest leading part
// that forms a decimal number, 0 when there is none (only points).
double postfix_number(std::string_view token) {
  // Short numbers: at most 15 digits make an integer m below 2^53 and the
  // power of ten 10^k (k <= 15) is exact, so m / 10^k, one correctly
  // rounded division, is the nearest double to the decimal number, as
  // from_chars gives it.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  {
    uint64_t m = 0;
    size_t i = 0, digits = 0, frac = 0;
    for (; i < token.size() && token[i] != '.'; ++i, ++digits) m = m * 10 + static_cast<uint64_t>(token[i] - '0');
    if (i < token.size()) {
      for (++i; i < token.size() && token[i] != '.'; ++i, ++digits, ++frac)
        m = m * 10 + static_cast<uint64_t>(token[i] - '0');
    }
    if (digits > 0 && digits <= 15) return static_cast<double>(m) / kPow10[frac];
  }
  double value = 0;
  std::errc ec = std::from_chars(token.data(), token.data() + token.size(), value,
                                 std::chars_format::fixed).ec;
  if (ec == std::errc()) return value;
  if (ec == std::errc::invalid_argument) return 0;
  // Out of range: let strtod give its overflow/underflow value (HUGE_VAL, or
  // the nearest subnormal or zero), on a terminated copy.
  thread_local std::string copy;
  copy.assign(token);
  int saved = errno;
  value = std::strtod(copy.c_str(), nullptr);
  errno = saved;
  return value;
}

namespace {

// Pops the top entry of `stack`; 0 when it is empty.
double pop(std::vector<double>& stack) {
  if (stack.empty()) return 0;
  double top = stack.back();
  stack.pop_back();
  return top;
}

}  // namespace

// Applies operator `op` to `stack`. Returns false on a division by zero.
bool postfix_apply(char op, std::vector<double>& stack) {
  if (op != '+' && op != '-' && op != '*' && op != '/') {
    if (!stack.empty()) stack.pop_back();
    return true;
  }
  double right = pop(stack);
  double left = pop(stack);
  double result = 0;
  switch (op) {
    case '+': result = left + right; break;
    case '-': result = left - right; break;
    case '*': result = left * right; break;
    default:
      if (right == 0) return false;  // also -0
      result = left / right;
      break;
  }
  stack.push_back(result);
  return true;
}

namespace {

// Writes `v` as "%.2lf" does when that is cheap to get exactly: |v| below
// 2^40, and its exact value not within reach of a half cent. The exact
// value of v * 100 is t + err (the product rounded, and its rounding error,
// which fma gives exactly); n, the integer nearest to t, is then the number
// of cents "%.2lf" prints unless t + err lies near n +- 0.5. Returns false
// (nothing written) in the other cases.
bool two_decimals(double v, std::string& out) {
  if (!(std::fabs(v) < 1099511627776.0)) return false;  // also NaN
  double t = v * 100;
  double err = std::fma(v, 100, -t);
  double n = std::nearbyint(t);
  double d = (t - n) + err;  // t - n is exact: both lie within 2^47
  if (!(std::fabs(d) < 0.49)) return false;
  uint64_t cents = static_cast<uint64_t>(std::fabs(n));
  char text[32];
  char* end = text + sizeof text;
  char* p = end;
  *--p = static_cast<char>('0' + cents % 10);
  *--p = static_cast<char>('0' + cents / 10 % 10);
  *--p = '.';
  uint64_t whole = cents / 100;
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (std::signbit(v)) *--p = '-';
  out.assign(p, end);
  return true;
}

}  // namespace

void postfix_write(double value, std::string& out) {
  // to_chars with a precision is "%.2lf" without the locale; the largest
  // double takes 313 characters with its sign.
  if (two_decimals(value, out)) return;
  char text[400];
  auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  out.assign(text, written.ptr);
}

int evaluate_postfix(std::string_view expr, std::string& out) {
  // The stack keeps its capacity from call to call: no allocation once warm.
  thread_local std::vector<double> stack;
  stack.clear();

  size_t i = 0;
  const size_t n = expr.size();
  while (i < n && expr[i] != '\0') {
    char c = expr[i];
    if (postfix_number_char(c)) {
      size_t start = i;
      while (i < n && postfix_number_char(expr[i])) ++i;
      stack.push_back(postfix_number(expr.substr(start, i - start)));
      continue;
    }
    ++i;
    if (c == ' ') continue;
    if (!postfix_apply(c, stack)) {
      // An expression with no number token gives 0.00, whatever operators
      // it holds (two blank values divided: "  /").
      if (!postfix_has_number(expr)) break;
      out.assign("/BY0");
      return 1;
    }
  }
  postfix_write(stack.empty() ? 0.0 : stack.front(), out);
  return 0;
}

bool postfix_has_number(std::string_view expr) {
  for (char c : expr) {
    if (c == '\0') break;
    if (postfix_number_char(c)) return true;
  }
  return false;
}

}  // namespace formstore
