#include "form/pol.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace formstore {
namespace {

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Value of a number token (digits and points only): the longest leading part
// that forms a decimal number, 0 when there is none (only points).
double number_value(std::string_view token) {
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

// Pops the top entry of `stack`; 0 when it is empty.
double pop(std::vector<double>& stack) {
  if (stack.empty()) return 0;
  double top = stack.back();
  stack.pop_back();
  return top;
}

// Applies operator `op` to `stack`. Returns false on a division by zero.
bool apply(char op, std::vector<double>& stack) {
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

}  // namespace

int pol(std::string_view expr, std::string& out) {
  // The stack keeps its capacity from call to call: no allocation once warm.
  thread_local std::vector<double> stack;
  stack.clear();

  size_t i = 0;
  const size_t n = expr.size();
  while (i < n && expr[i] != '\0') {
    char c = expr[i];
    if (is_number_char(c)) {
      size_t start = i;
      while (i < n && is_number_char(expr[i])) ++i;
      stack.push_back(number_value(expr.substr(start, i - start)));
      continue;
    }
    ++i;
    if (c == ' ') continue;
    if (!apply(c, stack)) {
      out.assign("/BY0");
      return 1;
    }
  }

  // Written as "%.2lf" writes it (to_chars with a precision is that format,
  // without the locale); the largest double takes 313 characters with its
  // sign.
  char text[400];
  auto written = std::to_chars(text, text + sizeof text, stack.empty() ? 0.0 : stack.front(),
                               std::chars_format::fixed, 2);
  out.assign(text, written.ptr);
  return 0;
}

}  // namespace formstore
