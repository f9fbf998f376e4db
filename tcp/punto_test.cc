// Number formatting.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tcp/tcp.h"

namespace formstore {
namespace {

TEST(Punto, FormatsAsShownNumbers) {
  struct Case {
    const char* text;
    int decimals;
    std::string shown;
  };
  const Case cases[] = {
      {"1234567.891", 2, "1.234.567,89"},
      {"-1234.5", 2, "-1.234,50"},
      {"1000", 0, "1.000"},
      {"999", 0, "999"},
      {"1234567890", 0, "1.234.567.890"},
      {"99999999999", 0, "99.999.999.999"},
      {"12", 3, "12,000"},
      {"0.6", 0, "1"},
      {"-0.001", 2, "-0,00"},  // the sign is taken before rounding
      {"", 2, ""},
      {"abc", 2, "0,00"},
      {"-", 2, "0,00"},
      {"12.5.3", 1, "12,5"},
      {" 42", 0, "42"},
      {"1.5", 9, "1,500000000"},
      {"999.999", 2, "1.000,00"},  // rounding carries into a new group
      // Zero is never negative.
      {"-0", 2, "0,00"},
      {"-0.0", 0, "0"},
      {"-.0e5", 1, "0,0"},
      // Past 11 integer digits the grouping goes on.
      {"123456789012", 0, "123.456.789.012"},
      {"-1234567890123.456", 2, "-1.234.567.890.123,46"},
      {"1e20", 0, "100.000.000.000.000.000.000"},
      // Not finite: no number.
      {"inf", 2, "0,00"},
      {"-nan", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(punto(c.text, c.decimals), c.shown);
    char out[64];
    EXPECT_EQ(punto(c.text, out, c.decimals), 1);
    EXPECT_EQ(std::string(out), c.shown);
  }
}

TEST(Punto, LargestDoubleFits) {
  std::string shown = punto("1.7976931348623157e308", 2);
  EXPECT_EQ(shown.substr(0, 8), "179.769.");
  EXPECT_EQ(shown.size(), 309u + 102u + 3u);  // digits, points, ",00"
}

TEST(Punto, BufferIsNeverOverrun) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(punto("1234567890", out, 6, 0), 1);
  EXPECT_EQ(std::string(out), "1.234");
  EXPECT_EQ(out[6], '#');
  EXPECT_EQ(punto("1", out, 0, 0), 1);  // no room at all: untouched
  EXPECT_EQ(out[0], '1');
}

}  // namespace
}  // namespace formstore
