#ifndef FORMSTORE_TOOLS_FORMWEB_DECIMAL_H_
#define FORMSTORE_TOOLS_FORMWEB_DECIMAL_H_

// Decimal numbers as the store's number and computed fields write them
// ("12", "-3.5", "37.50", blanks around), read exactly and added up
// exactly: the totals of a list or of a document's lines never go through
// binary fractions.

#include <optional>
#include <string>
#include <string_view>

namespace formstore::web {

// A number read from text: `units` of 10^-`decimals`.
struct Decimal {
  long long units = 0;
  int decimals = 0;
};

// The number that `text` writes: blanks around it, an optional '-', digits,
// and an optional '.' with up to 9 decimals; at most 18 digits in all.
// Nothing for anything else (an empty text included).
std::optional<Decimal> parse_decimal(std::string_view text);

// The number as a double, for sorting and comparing.
double to_double(const Decimal& d);

// A sum of decimals, written with the most decimals of its terms.
class DecimalSum {
 public:
  void add(const Decimal& d);
  bool empty() const { return terms_ == 0; }
  // "123.45"; "0" when nothing was added.
  std::string text() const;

 private:
  __int128 nano_ = 0;  // the sum in units of 10^-9
  int decimals_ = 0;
  long long terms_ = 0;
};

}  // namespace formstore::web

#endif
