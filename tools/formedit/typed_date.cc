/*
 * Turns a typed date into DDMMYYYY by cutting it into day, month and year. Text of digits alone is
 * cut by position, other text at the first separator that gives three parts; both ways end in
 * stored(), which checks the digits and widens short years. The caller passes the current year in.
 */
#include "tools/formedit/typed_date.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace formstore {

namespace {

// The years before this one that two digits still reach.
constexpr int kYearsBack = 80;

// An empty part counts as not digits, which is how 1//26 is refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of `text` between `separator`s.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string two_digits(std::string_view part) { return part.size() == 1 ? "0" + std::string(part) : std::string(part); }

// DDMMYYYY of a day, month and year of the right number of digits each.
std::optional<std::string> stored(std::string_view day, std::string_view month, std::string_view year,
                                  int this_year) {
  if (!all_digits(day) || !all_digits(month) || !all_digits(year)) return std::nullopt;
  if (day.size() > 2 || month.size() > 2 || (year.size() != 2 && year.size() != 4)) return std::nullopt;
  std::string full(year);
  if (year.size() == 2) full = std::to_string(full_year((year[0] - '0') * 10 + (year[1] - '0'), this_year));
  return two_digits(day) + two_digits(month) + full;
}

}  // namespace

int full_year(int yy, int this_year) {
  int first = this_year - kYearsBack;
  // For 2026 the window starts at 1946: 46 gives 1946 and stays, while 45 gives 1945, before the
  // window, and becomes 2045.
  int year = first - first % 100 + yy;
  return year < first ? year + 100 : year;
}

std::optional<std::string> typed_date(std::string_view text, int this_year) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
  if (all_digits(text) && (text.size() == 6 || text.size() == 8))
    return stored(text.substr(0, 2), text.substr(2, 2), text.substr(4), this_year);
  for (char separator : {'/', '.', '-'}) {
    std::vector<std::string_view> parts = split(text, separator);
    // Three parts settle the result even if stored() refuses them; no other separator is tried.
    if (parts.size() == 3) return stored(parts[0], parts[1], parts[2], this_year);
  }
  return std::nullopt;
}

int current_year() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // If local time cannot be had, 2000 stands in, which makes the two-digit window 1920 to 2019.
  if (localtime_r(&now, &t) == nullptr) return 2000;
  return t.tm_year + 1900;
}

}  // namespace formstore
