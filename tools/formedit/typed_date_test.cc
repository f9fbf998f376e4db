// Dates as typed into formedit, and the window of two-digit years.
#include "tools/formedit/typed_date.h"

#include <gtest/gtest.h>

namespace formstore {
namespace {

// The last four cases sit on a century edge: in 2080 the window starts at 2000, so 0 is still
// 2000; in 2081 it starts at 2001 and 0 moves on to 2100.
TEST(TypedDateTest, TwoDigitYearsAroundThisYear) {
  struct Case {
    int yy, this_year, year;
  } cases[] = {
      {26, 2026, 2026}, {45, 2026, 2045}, {46, 2026, 1946}, {99, 2026, 1999}, {0, 2026, 2000},
      {14, 2026, 2014}, {15, 2026, 2015},  // the window follows the year, no fixed pivot
      {0, 2080, 2000}, {99, 2080, 2099}, {0, 2081, 2100}, {1, 2081, 2001},
  };
  for (const Case& c : cases) EXPECT_EQ(full_year(c.yy, c.this_year), c.year) << c.yy << " in " << c.this_year;
}

TEST(TypedDateTest, ReadsTheFormsAPersonTypes) {
  // A nullptr marks text that must be refused. 15/1.26 mixes separators, so neither one alone
  // yields three parts.
  const std::pair<const char*, const char*> cases[] = {
      {"150126", "15012026"},   {"15012026", "15012026"}, {"310599", "31051999"},
      {"31/5/26", "31052026"},  {"1.6.2026", "01062026"}, {"01-06-50", "01061950"},
      {" 150126 ", "15012026"}, {"310426", "31042026"},  // the calendar is not checked here
      {"1501", nullptr},        {"1501262", nullptr},     {"15012026x", nullptr},
      {"15/01", nullptr},       {"15/01/202", nullptr},   {"1/2/3/4", nullptr},
      {"15/1.26", nullptr},     {"a50126", nullptr},      {"", nullptr},
      {"115/01/26", nullptr},
  };
  for (const auto& [typed, stored] : cases) {
    std::optional<std::string> got = typed_date(typed, 2026);
    if (stored == nullptr) {
      // The message is evaluated only when the check fails, that is when got holds a value to
      // print.
      EXPECT_FALSE(got.has_value()) << typed << " gave " << *got;
    } else {
      // A missing result compares as "none" and fails the check instead of reading an empty
      // optional.
      EXPECT_EQ(got.value_or("none"), stored) << typed;
    }
  }
}

}  // namespace
}  // namespace formstore
