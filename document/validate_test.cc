// The rules of the values that the front ends take in.
#include "document/validate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "document/open.h"
#include "form/profile.h"
#include "store/document.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

FieldDesc field(int type, int len) {
  FieldDesc d;
  d.type = static_cast<int16_t>(type);
  d.len = static_cast<int16_t>(len);
  return d;
}

TEST(Validate, ValuesByTypeAndWidth) {
  struct Case {
    int type, len;
    std::string value;
    bool valid;
  } cases[] = {
      {0, 5, "hello", true},       {0, 5, "hello!", false},     {0, 5, "", true},
      {0, 5, "hell   ", true},  // trailing blanks are the records' padding
      {0, 4, "\xe9\xe9\xe9\xe9", true},  // four bytes in ISO-8859-1
      {0, 4, "\xc3\xa9\xc3\xa9\xc3\xa9", false},  // six bytes in UTF-8
      {0, 9, "a\nb", false},       {0, 9, std::string("a\0b", 3), false},
      {0, 9, "a\rb", true},  // a carriage return is data, as a value file with CRLF line ends gives it
      {1, 4, "12", true},          {1, 4, "-12", true},         {1, 4, "1.5", false},
      {1, 4, "1a", false},         {1, 4, "-", false},          {1, 4, " 1", false},
      {1, 4, "12345", false},
      {3, 8, "12.25", true},       {3, 8, "12.255", false},     {3, 8, ".5", true},
      {3, 8, "12.", true},         {5, 8, "0.1234", true},      {2, 8, "1.23", false},
      {8, 8, "29022024", true},    {8, 8, "29022023", false},   {9, 8, "31042026", false},
      {8, 8, "1122026", false},    {8, 8, "00012026", false},   {8, 8, "15132026", false},
      {51, 6, "P00100", true},     {51, 6, "P001000", false},   {51, 6, "P\n0100", false},
      {30, 4, "anything\nat all", true},  // computed: never taken from input
      {41, 4, "anything at all", true},   // lookup: likewise
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!check_value(field(c.type, c.len), c.value, {}).has_value(), c.valid)
        << "type " << c.type << " value '" << c.value << "'";
  }
}

TEST(Validate, MessagesSayWhatIsWrong) {
  ValueRules rules;
  EXPECT_EQ(check_value(field(8, 8), "31022026", rules), "is no day of the calendar: February 2026 has 28 days");
  EXPECT_EQ(check_value(field(8, 8), "0102", rules), "must be a date written DDMMYYYY, as 31122026");
  EXPECT_EQ(check_value(field(1, 4), "12345", rules), "is wider than the field: at most 4 characters (this one has 5)");
  EXPECT_EQ(check_value(field(0, 9), "a\nb", rules), "holds a line end");
  rules.encoding = Encoding::kUtf8;
  EXPECT_EQ(check_value(field(0, 2), "\xc3\xa9\xc3\xa9", rules), "is wider than the field: at most 2 bytes (this one has 4)");
}

TEST(Validate, RuleSetsOfTheFrontEnds) {
  ValueRules cut;  // formput: over-wide values are cut, types are not checked
  cut.cut_over_wide = true;
  cut.type_rules = false;
  EXPECT_FALSE(check_value(field(1, 4), "12345x", cut));
  EXPECT_TRUE(check_value(field(1, 4), "1\n2", cut));  // a line end never passes
  std::string out;
  ValueRules utf8;
  utf8.encoding = Encoding::kUtf8;
  EXPECT_EQ(value_from_utf8(field(0, 4), "\xc3\xa9", utf8, out), std::nullopt);
  EXPECT_EQ(out, "\xc3\xa9");
  EXPECT_EQ(value_from_utf8(field(0, 4), "\xe2\x82\xac", {}, out), "holds a character that ISO-8859-1 cannot encode");
  EXPECT_EQ(value_from_utf8(field(0, 4), "\xff", {}, out), "is not valid UTF-8");
}

TEST(Validate, WholeDocuments) {
  Form form;
  form.nhead = 2;
  form.head_fields = {field(0, 4), field(1, 3)};
  form.nlines = 2;
  form.nfields = 2;
  form.line_fields = {field(0, 4), field(1, 2), field(0, 4), field(1, 2)};
  NewValues values;
  values.reset(form);
  values.head[1] = "x";
  values.line(1, 1) = "7";  // a line without its first field
  ValueRules rules;
  rules.key_needed = true;
  std::vector<FieldError> errors = check_values(form, values, rules);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].field, "h01");
  EXPECT_EQ(errors[0].message, "must be a whole number");
  EXPECT_EQ(errors[1].field, "d00");
  EXPECT_EQ(errors[1].line, 1);
  values.head[1] = "5";
  errors = check_values(form, values, rules);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].field, "h00");  // the key, once the rest of the header is right
  EXPECT_EQ(errors[0].message, "is needed: it is the document's key");
}

}  // namespace
}  // namespace formstore
