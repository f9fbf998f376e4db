// The conversions of the exchange files: character sets both ways, JSON
// and CSV quoting.
#include "document/encoding.h"
#include "document/exchange.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>


namespace formstore {
namespace {

// Names are matched in any case, and a name outside the known ones gives an empty optional rather
// than a default.
TEST(Names, EncodingsAndFormats) {
  EXPECT_EQ(parse_encoding("iso-8859-1"), Encoding::kLatin1);
  EXPECT_EQ(parse_encoding("UTF8"), Encoding::kUtf8);
  EXPECT_FALSE(parse_encoding("cp1252"));
  EXPECT_EQ(parse_format("CSV"), ExchangeFormat::kCsv);
  EXPECT_FALSE(parse_format("json"));
}

// JSON is checked by parsing it back with another library, CSV by comparing the exact bytes.
TEST(Quoting, JsonAndCsvFieldsReadBack) {
  const std::string values[] = {"", "plain", "a,b", "say \"hi\"", "back\\slash", "tab\tand\rcr\nlf",
                                std::string("\x01\x1f\x7f", 3), "caf\xc3\xa9"};
  for (const std::string& v : values) {
    std::string json;
    append_json_string(v, json);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), v);
    std::string csv;
    append_csv_field(v, csv);
    // Only these four characters call for quotes, so the values with a backslash or control bytes
    // must come out unchanged.
    bool quoted = v.find_first_of(",\"\r\n") != std::string::npos;
    if (!quoted) {
      EXPECT_EQ(csv, v);
    } else {
      std::string expected = "\"";
      // Each inner quote is doubled: say "hi" becomes "say ""hi""" once the outer quotes are on.
      for (char c : v) expected += c == '"' ? std::string("\"\"") : std::string(1, c);
      EXPECT_EQ(csv, expected + "\"");
    }
  }
}

}  // namespace
}  // namespace formstore
