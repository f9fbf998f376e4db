/*
 * Maps field types to input kinds, turns field numbers into names and back, and checks submitted
 * values. The value check tests zero bytes and width first, then uses the kind to choose a number
 * or date syntax check. Each function depends on its arguments alone.
 */
#include "tools/web/fields.h"

#include <cstdio>

namespace formstore::web {

FieldKind field_kind(int type) {
  if (is_computed(type)) return FieldKind::kComputed;
  if (is_lookup(type)) return FieldKind::kLookup;
  if (is_reference(type)) return FieldKind::kReference;
  if (!is_stored(type)) return FieldKind::kUnstored;
  if (type >= 1 && type <= 5) return FieldKind::kNumber;
  if (type == 8 || type == 9) return FieldKind::kDate;
  return FieldKind::kText;
}

std::string field_name(bool header, int field) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d", header ? 'h' : 'd', field);
  return buf;
}

std::optional<int> parse_field_name(std::string_view name, char area, int count) {
  // At most four digits follow the area letter, so n stays at or below 9999 and cannot overflow.
  if (name.size() < 3 || name.size() > 5 || name[0] != area) return std::nullopt;
  int n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // A leading zero is accepted only in the two-digit form, so "h04" parses and "h004" does not:
  // each field has one spelling.
  if (n >= count || (name.size() > 3 && name[1] == '0')) return std::nullopt;
  return n;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits on both sides of the point are counted together, so "12." and ".5" pass while "-" and "."
// fail.
bool valid_number(std::string_view v, int decimals) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  size_t digits = 0;
  while (i < v.size() && is_digit(v[i])) ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    if (decimals == 0) return false;
    ++i;
    size_t fraction = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++fraction;
    if (fraction > static_cast<size_t>(decimals)) return false;
    digits += fraction;
  }
  return i == v.size() && digits > 0;
}

bool valid_date(std::string_view v) {
  if (v.size() != 8) return false;
  for (char c : v)
    if (!is_digit(c)) return false;
  int day = (v[0] - '0') * 10 + (v[1] - '0');
  int month = (v[2] - '0') * 10 + (v[3] - '0');
  int year = (v[4] - '0') * 1000 + (v[5] - '0') * 100 + (v[6] - '0') * 10 + (v[7] - '0');
  // February is listed with 29 days; the leap year test below then refuses 29022023.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes kDays.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

}  // namespace

std::optional<std::string> check_value(const FieldDesc& d, std::string_view value) {
  if (!is_input(d.type)) return std::nullopt;
  if (value.find('\0') != std::string_view::npos) return "holds a zero byte";
  if (value.size() > static_cast<size_t>(d.len < 0 ? 0 : d.len))
    return "at most " + std::to_string(d.len) + " bytes (this value has " + std::to_string(value.size()) + ")";
  // An empty value is valid for every input type, so a field can be cleared.
  if (value.empty()) return std::nullopt;
  switch (field_kind(d.type)) {
    case FieldKind::kNumber: {
      // Type 3 gives 2 decimals: "12.25" passes, "12.255" does not.
      int decimals = d.type - 1;
      if (!valid_number(value, decimals))
        return decimals == 0 ? std::string("a whole number")
                             : "a number with at most " + std::to_string(decimals) + " decimals";
      break;
    }
    case FieldKind::kDate:
      if (!valid_date(value)) return "a date written DDMMYYYY";
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace formstore::web
