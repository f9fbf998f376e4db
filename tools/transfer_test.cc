// The conversions of formexport and formimport: character sets both ways,
// field ids, mask labels, JSON and CSV quoting.
#include "tools/transfer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "form/form.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

// Each valid case goes from store bytes to UTF-8 and back; each invalid one must be refused by all
// the conversions alike.
TEST(Encoding, StoreBytesToUtf8AndBack) {
  struct Case {
    const char* name;
    std::string store;  // bytes in the store
    Encoding encoding;
    bool valid;
    std::string utf8;
  };
  const Case cases[] = {
      {"ascii", "Ab 1,\"x\"", Encoding::kLatin1, true, "Ab 1,\"x\""},
      {"latin1 letters", "caf\xe9 \xdf\xff", Encoding::kLatin1, true, "caf\xc3\xa9 \xc3\x9f\xc3\xbf"},
      {"latin1 control bytes", "\x80\x9f", Encoding::kLatin1, true, "\xc2\x80\xc2\x9f"},
      {"utf8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", Encoding::kUtf8, true,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"utf8 stray byte", "caf\xe9", Encoding::kUtf8, false, ""},
      {"utf8 cut sequence", "\xe2\x82", Encoding::kUtf8, false, ""},
      {"utf8 overlong", "\xc0\xaf", Encoding::kUtf8, false, ""},
      {"utf8 surrogate", "\xed\xa0\x80", Encoding::kUtf8, false, ""},
      {"utf8 past U+10FFFF", "\xf4\x90\x80\x80", Encoding::kUtf8, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, json, csv;
    ASSERT_EQ(store_to_utf8(c.store, c.encoding, out), c.valid);
    // The one-pass conversions of the export agree.
    ASSERT_EQ(append_json_value(c.store, c.encoding, json), c.valid);
    ASSERT_EQ(append_csv_value(c.store, c.encoding, csv), c.valid);
    if (!c.valid) {
      // The invalid cases are all meant as UTF-8, so the same bytes read as incoming text must
      // fail too.
      EXPECT_EQ(utf8_to_store(c.store, Encoding::kUtf8, out), ConvertError::kBadUtf8);
      // There is no converted text to compare for a refused value.
      continue;
    }
    EXPECT_EQ(out, c.utf8);
    // Parsed back instead of compared as text, so the test does not depend on which escape
    // spelling is used.
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.utf8);
    // The direct conversion must give the same field as converting first and quoting afterwards;
    // the ASCII case holds a comma and quotes, so it covers the quoted form.
    std::string quoted;
    append_csv_field(c.utf8, quoted);
    EXPECT_EQ(csv, quoted);
    std::string back;
    ASSERT_EQ(utf8_to_store(out, c.encoding, back), ConvertError::kNone);
    EXPECT_EQ(back, c.store);
  }
  std::string out;
  // These bytes are valid UTF-8 for U+20AC, which is above 0xff, so the error differs from the one
  // for malformed text.
  EXPECT_EQ(utf8_to_store("\xe2\x82\xac", Encoding::kLatin1, out), ConvertError::kNotLatin1);
  // 0xe9 is a letter in Latin-1, but in UTF-8 it announces three bytes and two are missing.
  EXPECT_EQ(utf8_to_store("\xe9", Encoding::kLatin1, out), ConvertError::kBadUtf8);
}

TEST(Names, EncodingsFormatsAndFieldIds) {
  EXPECT_EQ(parse_encoding("iso-8859-1"), Encoding::kLatin1);
  EXPECT_EQ(parse_encoding("UTF8"), Encoding::kUtf8);
  EXPECT_FALSE(parse_encoding("cp1252"));
  EXPECT_EQ(parse_format("CSV"), TransferFormat::kCsv);
  EXPECT_FALSE(parse_format("json"));

  EXPECT_EQ(field_id(true, 0), "h00");
  EXPECT_EQ(field_id(false, 7), "d07");
  EXPECT_EQ(field_id(true, 123), "h123");
  for (const char* id : {"h00", "d07", "h123", "H5"}) {
    std::optional<FieldId> f = parse_field_id(id);
    ASSERT_TRUE(f) << id;
    // Only the digits are compared, because field_id writes a small letter and H5 has a capital.
    // H5 also comes back padded to two digits, which the test on id[1] allows for.
    EXPECT_EQ(field_id(f->header, f->field).substr(1), std::string(id[1] == '5' ? "05" : id + 1));
  }
  // The last one has seven digits and fails on length alone; the others lack digits, start with a
  // wrong letter or hold a character that is not a digit.
  for (const char* bad : {"", "h", "x01", "h-1", "h 1", "h1a", "d1234567"}) EXPECT_FALSE(parse_field_id(bad)) << bad;
}

TEST(Labels, FromTheExampleMasks) {
  // The form is read from the example's files, so changing the masks there changes the labels
  // expected here.
  Form form;
  const std::string stem = test::source_dir() + "/examples/invoices/invoice";
  ASSERT_TRUE(read_form(stem, kFormputProfile, form));
  // A header field without text on its left (the customer name, right of
  // the customer's blanks) is named by its id.
  EXPECT_EQ(header_labels(form), (std::vector<std::string>{"Number", "Date", "Customer", "h03", "VAT %", "Factor"}));
  // Detail fields stand under the heading row.
  EXPECT_EQ(detail_labels(form), (std::vector<std::string>{"Product", "Description", "Qty", "Price", "Amount"}));
}

TEST(Labels, TextLeftOfTheFieldOnItsRow) {
  Form form;
  form.nhead = 3;
  form.head_fields.resize(3);
  // The first two numbers are the row and the column. Column 9 is where the first blanks of the
  // header mask begin, and column 26 where the second ones do.
  form.head_fields[0] = {1, 9, 4, 0};    // "Code"
  form.head_fields[1] = {1, 26, 3, 0};   // after "  Ship to"
  form.head_fields[2] = {5, 3, 3, 0};    // a row the mask does not have
  // The x between the two fields must not end up in the second label: the gap of two blanks after
  // it cuts it off.
  form.header_mask = "Key      ____  x  Ship to ___\n";
  form.nlines = 2;
  form.nfields = 2;
  // Two lines of two fields, line by line; only the first two entries, those on row 3, decide the
  // labels.
  form.line_fields = {{3, 7, 4, 0}, {3, 13, 2, 0}, {4, 7, 4, 0}, {4, 13, 2, 0}};
  // Row 3 falls on the second mask line, the first one with blanks. Field 0 has "Item:" on its
  // left and ignores the heading "Item"; field 1 at column 13 has only blanks there and takes "No"
  // from the line above.
  form.detail_mask = "       Item  No\n Item: ____  __\n       ____  __\n";
  EXPECT_EQ(header_labels(form), (std::vector<std::string>{"Key", "Ship to", "h02"}));
  // Line 0 sits on the detail mask's first line with blanks.
  EXPECT_EQ(detail_labels(form), (std::vector<std::string>{"Item:", "No"}));
}

TEST(Quoting, JsonAndCsvFieldsReadBack) {
  // The control characters include 0x7f, which JSON allows unescaped, and the last value checks
  // that UTF-8 bytes survive both formats.
  const std::string values[] = {"", "plain", "a,b", "say \"hi\"", "back\\slash", "tab\tand\rcr\nlf",
                                std::string("\x01\x1f\x7f", 3), "caf\xc3\xa9"};
  for (const std::string& v : values) {
    std::string json;
    append_json_string(v, json);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), v);
    std::string csv;
    append_csv_field(v, csv);
    // The need for quotes is worked out here separately, so a change to the set of special
    // characters in the code shows up as a failure.
    bool quoted = v.find_first_of(",\"\r\n") != std::string::npos;
    if (!quoted) {
      EXPECT_EQ(csv, v);
    } else {
      std::string expected = "\"";
      // Builds the expected field by hand: each quote doubled, everything else, line ends
      // included, copied as it is.
      for (char c : v) expected += c == '"' ? std::string("\"\"") : std::string(1, c);
      EXPECT_EQ(csv, expected + "\"");
    }
  }
}

}  // namespace
}  // namespace formstore
