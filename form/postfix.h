#ifndef FORMSTORE_FORM_POSTFIX_H_
#define FORMSTORE_FORM_POSTFIX_H_

#include <string>
#include <string_view>
#include <vector>

namespace formstore {

// Evaluates the postfix expression `expr` and writes the result into `out`
// ("%.2lf" of the bottom stack entry, or "/BY0"). Returns 0 after writing a
// number, 1 after writing "/BY0" (division by zero).
//
// Tokens: a run of digits and points is a number token, read as the longest
// leading decimal number ("1.2.3" is 1.2; a token of points only is 0); a
// space only separates; every other character is a one-character operator.
// "+", "-", "*" and "/" pop the right operand and then the left one (a
// missing operand counts as 0) and push the result; any other operator
// discards the top entry, if there is one. The expression ends at its first
// NUL character, if it has one. No limit on tokens or stack depth.
int evaluate_postfix(std::string_view expr, std::string& out);

// The parts of evaluate_postfix(), for evaluators that split an expression into tokens
// ahead of time and must give exactly its results:
// whether `c` belongs in a number token;
inline bool postfix_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }
// the value of a number token (digits and points only);
double postfix_number(std::string_view token);
// operator `op` applied to `stack` (false, stack unspecified, on a division
// by zero);
bool postfix_apply(char op, std::vector<double>& stack);

// True when `expr` (up to its first zero byte) holds a number token: an
// expression without one gives 0.00, even when it divides.
bool postfix_has_number(std::string_view expr);
// `value` written as "%.2lf" writes it.
void postfix_write(double value, std::string& out);

}  // namespace formstore

#endif
