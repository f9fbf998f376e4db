#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcp/tcp.h"

namespace formstore {

std::string punto(const char* text, int decimals) {
  if (text[0] == '\0') return {};
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  double value = std::strtod(text, nullptr);
  if (!std::isfinite(value)) value = 0;
  // The sign is taken before rounding: -0.001 shows as -0,00. A value that
  // is zero (-0 included) has none.
  bool negative = value < 0;
  // 309 integer digits at most, the point, 9 decimals and the NUL.
  char fixed[400];
  std::snprintf(fixed, sizeof fixed, "%.*f", decimals, std::fabs(value));
  std::size_t digits = std::strspn(fixed, "0123456789");
  const char* point = fixed[digits] != '\0' ? fixed + digits : nullptr;
  std::string whole(fixed, digits);
  std::string out = negative ? "-" : "";
  std::size_t lead = whole.size() % 3 == 0 ? 3 : whole.size() % 3;
  out.append(whole, 0, lead);
  for (std::size_t i = lead; i < whole.size(); i += 3)
    out.append(".").append(whole, i, 3);
  if (point != nullptr) out.append(",").append(point + 1);
  return out;
}

int punto(const char* text, char* out, std::size_t size, int decimals) {
  if (size == 0) return 1;
  std::string s = punto(text, decimals);
  std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return 1;
}

}  // namespace formstore
