// The store's two encodings and their conversions to UTF-8 and back.
#include "document/encoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "document/exchange.h"

namespace formstore {
namespace {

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
      EXPECT_EQ(utf8_to_store(c.store, Encoding::kUtf8, out), ConvertError::kBadUtf8);
      continue;
    }
    EXPECT_EQ(out, c.utf8);
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.utf8);
    std::string quoted;
    append_csv_field(c.utf8, quoted);
    EXPECT_EQ(csv, quoted);
    std::string back;
    ASSERT_EQ(utf8_to_store(out, c.encoding, back), ConvertError::kNone);
    EXPECT_EQ(back, c.store);
  }
  std::string out;
  EXPECT_EQ(utf8_to_store("\xe2\x82\xac", Encoding::kLatin1, out), ConvertError::kNotLatin1);
  EXPECT_EQ(utf8_to_store("\xe9", Encoding::kLatin1, out), ConvertError::kBadUtf8);
}

TEST(Encoding, DisplayedAndStoredThroughTheBrowser) {
  EXPECT_EQ(display_utf8("Gr\xfc\xdf" "e", Encoding::kLatin1), "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(to_store("Gr\xc3\xbc\xc3\x9f" "e", Encoding::kLatin1), std::optional<std::string>("Gr\xfc\xdf" "e"));
  EXPECT_EQ(display_utf8("\x80\x9f\xff", Encoding::kLatin1), "\xc2\x80\xc2\x9f\xc3\xbf");
  // Every byte survives the round trip through the browser in ISO-8859-1.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(to_store(display_utf8(all, Encoding::kLatin1), Encoding::kLatin1), std::optional<std::string>(all));
  // What ISO-8859-1 cannot hold, and text that is not UTF-8, are refused.
  EXPECT_EQ(to_store("\xe2\x82\xac", Encoding::kLatin1), std::nullopt);        // U+20AC
  EXPECT_EQ(to_store("a\xff", Encoding::kLatin1), std::nullopt);                // not UTF-8
  EXPECT_EQ(to_store("\xc0\x80", Encoding::kUtf8), std::nullopt);               // overlong
  EXPECT_EQ(to_store("\xed\xa0\x80", Encoding::kUtf8), std::nullopt);           // a surrogate
  EXPECT_EQ(to_store("\xe2\x82\xac", Encoding::kUtf8), std::optional<std::string>("\xe2\x82\xac"));
  // UTF-8 store bytes that are not UTF-8 are shown as U+FFFD, one per byte.
  EXPECT_EQ(display_utf8("a\xff\xe2\x82", Encoding::kUtf8), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(parse_encoding("utf-8"), Encoding::kUtf8);
  EXPECT_EQ(parse_encoding("iso-8859-1"), Encoding::kLatin1);
  EXPECT_EQ(parse_encoding("cp1252"), std::nullopt);
}

}  // namespace
}  // namespace formstore
