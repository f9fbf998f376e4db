/*
 * Checks values from input against their field descriptors and returns the complaint as text
 * instead of throwing. check_value() holds the rules for one field, value_from_utf8() converts
 * before applying them, and check_values() applies them to a whole document and adds the rules
 * that span fields: the key and the first field of a line.
 */
#include "document/validate.h"

#include "base/text.h"
#include "document/fields.h"
#include "store/records.h"

namespace formstore {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks over sign, digits and fraction in turn; the value is valid only if this reaches its end,
// so "1a" and " 1" fail.
bool valid_number(std::string_view v, int decimals) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  size_t digits = 0;
  while (i < v.size() && is_digit(v[i])) ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    // A whole number field refuses even a bare point, while with decimals allowed "12." passes
    // with an empty fraction.
    if (decimals == 0) return false;
    ++i;
    size_t fraction = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++fraction;
    if (fraction > static_cast<size_t>(decimals)) return false;
    digits += fraction;
  }
  // Digits on both sides of the point count together, so ".5" is a number but "-" and "." are not.
  return i == v.size() && digits > 0;
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

int days_in_month(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 has not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// What is wrong with a date value, or nothing.
std::optional<std::string> check_date(std::string_view v) {
  // The length and digits are settled first, because the lines below index v[0] to v[7] and
  // subtract '0' from each.
  bool digits = v.size() == 8;
  for (char c : v) digits = digits && is_digit(c);
  if (!digits) return "must be a date written DDMMYYYY, as 31122026";
  int day = (v[0] - '0') * 10 + (v[1] - '0');
  int month = (v[2] - '0') * 10 + (v[3] - '0');
  int year = (v[4] - '0') * 1000 + (v[5] - '0') * 100 + (v[6] - '0') * 10 + (v[7] - '0');
  if (month < 1 || month > 12) return "names no month (" + std::to_string(month) + "): a date is written DDMMYYYY";
  // The month must already be within 1 to 12 here, as it indexes kDays and kMonths from month - 1.
  int days = days_in_month(month, year);
  if (day < 1 || day > days)
    return "is no day of the calendar: " + std::string(kMonths[month - 1]) + " " + std::to_string(year) +
           " has " + std::to_string(days) + " days";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_value(const FieldDesc& d, std::string_view value, const ValueRules& rules) {
  if (!is_stored(d.type)) return std::nullopt;
  if (const char* why = unstorable(value)) return std::string(why);
  // Trailing blanks do not count: "hell   " has width 4 and fits a field of 5.
  const size_t width = without_padding(value).size();
  // A negative length becomes 0; cast directly to size_t it would turn into a huge width that
  // accepts anything.
  const size_t room = static_cast<size_t>(d.len < 0 ? 0 : d.len);
  if (width > room && !rules.cut_over_wide)
    return "is wider than the field: at most " + std::to_string(room) +
           (rules.encoding == Encoding::kUtf8 ? " bytes" : " characters") + " (this one has " +
           std::to_string(width) + ")";
  // An empty value passes the type rules in any field; whether one is needed is decided in
  // check_values().
  if (!rules.type_rules || value.empty()) return std::nullopt;
  switch (field_kind(d.type)) {
    case FieldKind::kNumber: {
      const int decimals = number_decimals(d.type);
      if (!valid_number(value, decimals))
        return decimals == 0 ? std::string("must be a whole number")
                             : "must be a number with at most " + std::to_string(decimals) + " decimals";
      break;
    }
    case FieldKind::kDate:
      return check_date(value);
    default:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> value_from_utf8(const FieldDesc& d, std::string_view text, const ValueRules& rules,
                                           std::string& out) {
  // The width is checked on the converted bytes, so "é" takes one place in ISO-8859-1 and two in
  // UTF-8.
  if (ConvertError e = utf8_to_store(text, rules.encoding, out); e != ConvertError::kNone)
    return convert_error_text(e);
  return check_value(d, out, rules);
}

bool line_has_values(const Form& form, const NewValues& values, int q) {
  for (int j = 0; j < form.nfields; ++j)
    if (is_stored(form.line_field(q, j).type) && !values.line(q, j).empty()) return true;
  return false;
}

std::vector<FieldError> check_values(const Form& form, const NewValues& values, const ValueRules& rules) {
  std::vector<FieldError> errors;
  for (int i = 0; i < form.nhead; ++i)
    if (auto m = check_value(form.head_fields[static_cast<size_t>(i)], values.head[static_cast<size_t>(i)], rules))
      errors.push_back({field_id(true, i), -1, *m});
  // The missing key is reported only when no header field was refused, so it can appear on a
  // second check after the others are corrected. A key of blanks counts as missing.
  if (rules.key_needed && form.nhead > 0 && without_padding(values.head[0]).empty() && errors.empty())
    errors.push_back({field_id(true, 0), -1, "is needed: it is the document's key"});
  for (int q = 0; q < form.nlines; ++q) {
    // Unused lines are passed over, so they are not asked for a first field.
    if (!line_has_values(form, values, q)) continue;
    if (rules.type_rules && !line_kept(values.line(q, 0)))
      errors.push_back({field_id(false, 0), q, "is needed: a line is kept only when its first field is filled in"});
    for (int j = 0; j < form.nfields; ++j)
      if (auto m = check_value(form.line_field(q, j), values.line(q, j), rules))
        errors.push_back({field_id(false, j), q, *m});
  }
  return errors;
}

}  // namespace formstore
