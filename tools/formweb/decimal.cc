/*
 * Turns decimal text into a whole number plus a count of decimals, and sums such pairs without
 * rounding. The parser's cap of nine decimals lets the sum scale each term by a whole factor to
 * one shared unit, and text() divides back down to the widest term. Only to_double can round.
 */
#include "tools/formweb/decimal.h"

namespace formstore::web {

namespace {
constexpr int kMaxDecimals = 9;
constexpr int kMaxDigits = 18;

long long power_of_ten(int n) {
  long long p = 1;
  while (n-- > 0) p *= 10;
  return p;
}
}  // namespace

std::optional<Decimal> parse_decimal(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  Decimal d;
  int digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros count too; 18 digits stay below 10^18, so units cannot overflow.
    if (++digits > kMaxDigits) return std::nullopt;
    if (point && ++d.decimals > kMaxDecimals) return std::nullopt;
    d.units = d.units * 10 + (c - '0');
  }
  // Rejects "", "-" and "."; "5." and ".5" pass.
  if (digits == 0) return std::nullopt;
  if (negative) d.units = -d.units;
  return d;
}

double to_double(const Decimal& d) { return static_cast<double>(d.units) / static_cast<double>(power_of_ten(d.decimals)); }

void DecimalSum::add(const Decimal& d) {
  // Needs decimals from 0 to 9, so callers skip the -1 marker first. 37.50 arrives as 3750 with 2
  // decimals and adds 3750 * 10^7.
  nano_ += static_cast<__int128>(d.units) * power_of_ten(kMaxDecimals - d.decimals);
  if (d.decimals > decimals_) decimals_ = d.decimals;
  ++terms_;
}

std::string DecimalSum::text() const {
  unsigned __int128 v = static_cast<unsigned __int128>(nano_ < 0 ? -nano_ : nano_);
  v /= static_cast<unsigned __int128>(power_of_ten(kMaxDecimals - decimals_));  // exact: no term has more decimals
  char buf[64];  // written from the end
  char* p = buf + sizeof buf;
  int written = 0;
  do {
    if (written == decimals_ && decimals_ > 0) *--p = '.';
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
    // Running until written exceeds decimals_ pads with zeros: 5 with two decimals gives "0.05".
    ++written;
  } while (v > 0 || written <= decimals_);
  if (nano_ < 0) *--p = '-';
  return std::string(p, static_cast<size_t>(buf + sizeof buf - p));
}

}  // namespace formstore::web
