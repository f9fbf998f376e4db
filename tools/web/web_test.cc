// The pieces of the web front end that need no server: encodings, the input
// rules of fields, escaping and the sign-in checks.
#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/testsupport.h"
#include "tools/web/auth.h"
#include "tools/web/encoding.h"
#include "tools/web/fields.h"
#include "tools/web/html.h"

namespace formstore::web {
namespace {

// Covers both directions, including input that must be refused. In ISO-8859-1 the byte FC is
// U+00FC, which becomes C3 BC in UTF-8.
TEST(EncodingTest, ConvertsBetweenStoreBytesAndBrowserText) {
  // The literal is split before "e" because a hex escape would otherwise take the e as another
  // digit.
  EXPECT_EQ(to_browser("Gr\xfc\xdf" "e", Encoding::kLatin1), "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(to_store("Gr\xc3\xbc\xc3\x9f" "e", Encoding::kLatin1), std::optional<std::string>("Gr\xfc\xdf" "e"));
  // Bytes 80 to 9F map to the code points of the same number, so 80 becomes C2 80 and not a
  // printable character of some other code page.
  EXPECT_EQ(to_browser("\x80\x9f\xff", Encoding::kLatin1), "\xc2\x80\xc2\x9f\xc3\xbf");
  // Every byte survives the round trip through the browser in ISO-8859-1.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(to_store(to_browser(all, Encoding::kLatin1), Encoding::kLatin1), std::optional<std::string>(all));
  // What ISO-8859-1 cannot hold, and text that is not UTF-8, are refused.
  EXPECT_EQ(to_store("\xe2\x82\xac", Encoding::kLatin1), std::nullopt);        // U+20AC
  // One bad byte refuses the whole text; the valid "a" before it is not returned.
  EXPECT_EQ(to_store("a\xff", Encoding::kLatin1), std::nullopt);                // not UTF-8
  EXPECT_EQ(to_store("\xc0\x80", Encoding::kUtf8), std::nullopt);               // overlong
  EXPECT_EQ(to_store("\xed\xa0\x80", Encoding::kUtf8), std::nullopt);           // a surrogate
  EXPECT_EQ(to_store("\xe2\x82\xac", Encoding::kUtf8), std::optional<std::string>("\xe2\x82\xac"));
  // UTF-8 store bytes that are not UTF-8 are shown as U+FFFD, one per byte.
  EXPECT_EQ(to_browser("a\xff\xe2\x82", Encoding::kUtf8), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(parse_encoding("utf-8"), Encoding::kUtf8);
  EXPECT_EQ(parse_encoding("iso-8859-1"), Encoding::kLatin1);
  // An unknown name yields nothing instead of falling back to a default.
  EXPECT_EQ(parse_encoding("cp1252"), std::nullopt);
}

// Each row gives a type, a width, a value and whether it should pass. Widths are chosen so that
// most number and date rows fail on syntax, not on length.
TEST(FieldsTest, ValuesAreCheckedByTypeAndWidthInBytes) {
  struct Case {
    int type, len;
    std::string value;
    bool valid;
  } cases[] = {
      {0, 5, "hello", true},       {0, 5, "hello!", false},     {0, 5, "", true},
      {0, 4, "\xe9\xe9\xe9\xe9", true},  // four bytes in ISO-8859-1
      {0, 4, "\xc3\xa9\xc3\xa9\xc3\xa9", false},  // six bytes in UTF-8
      {1, 4, "12", true},          {1, 4, "-12", true},         {1, 4, "1.5", false},
      {1, 4, "1a", false},         {1, 4, "-", false},          {1, 4, " 1", false},
      {3, 8, "12.25", true},       {3, 8, "12.255", false},     {3, 8, ".5", true},
      {3, 8, "12.", true},         {5, 8, "0.1234", true},      {2, 8, "1.23", false},
      {8, 8, "29022024", true},    {8, 8, "29022023", false},   {9, 8, "31042026", false},
      {8, 8, "1122026", false},    {8, 8, "00012026", false},   {8, 8, "15132026", false},
      {51, 6, "P00100", true},     {51, 6, "P001000", false},
      {30, 4, "anything at all", true},  // computed: never taken from input
      {41, 4, "anything at all", true},  // lookup: likewise
  };
  for (const Case& c : cases) {
    // Only type and len are set, the two members that check_value reads.
    FieldDesc d;
    d.type = static_cast<int16_t>(c.type);
    d.len = static_cast<int16_t>(c.len);
    // Checks only whether there is a message, so its wording can change without breaking this
    // test.
    EXPECT_EQ(!check_value(d, c.value).has_value(), c.valid) << "type " << c.type << " value '" << c.value << "'";
  }
  EXPECT_EQ(field_name(true, 3), "h03");
  // Two digits are a minimum, not a limit.
  EXPECT_EQ(field_name(false, 123), "d123");
  EXPECT_EQ(parse_field_name("d04", 'd', 5), std::optional<int>(4));
  // A count of 5 allows fields 0 to 4.
  EXPECT_EQ(parse_field_name("d05", 'd', 5), std::nullopt);
  EXPECT_EQ(parse_field_name("h4", 'h', 5), std::nullopt);
  EXPECT_EQ(parse_field_name("h004", 'h', 5), std::nullopt);
}

// Markup characters become entities and control characters numeric references, while UTF-8 bytes
// above 7F pass through unchanged.
TEST(HtmlTest, EscapesMarkupQuotesAndControlCharacters) {
  EXPECT_EQ(escape("<script>a&b</script>"), "&lt;script&gt;a&amp;b&lt;/script&gt;");
  EXPECT_EQ(escape("\"'"), "&quot;&#39;");
  // Split before "b", which is itself a hex digit and would join the escape.
  EXPECT_EQ(escape(std::string("a\x01\x1b\x7f" "b")), "a&#1;&#27;&#127;b");
  EXPECT_EQ(escape("\xc3\xa9"), "\xc3\xa9");
  // The slash is encoded too, so a value containing one stays a single path segment. Non-ASCII
  // characters are encoded byte by byte.
  EXPECT_EQ(url_segment("a b/\xc3\xa9?"), "a%20b%2F%C3%A9%3F");
}

TEST(AuthTest, NamesAddressesAndOrigins) {
  for (const char* ok : {"ana", "eva.m", "j_doe-2", "x@y"}) EXPECT_TRUE(valid_user_name(ok)) << ok;
  // A colon would end the name early in a "name:hash" line or a Basic pair, and a newline would
  // split the line in the users file.
  for (const char* bad : {"", ".hidden", "a/b", "a b", "a\nb", "a:b", "..", "\xc3\xa9"})
    EXPECT_FALSE(valid_user_name(bad)) << bad;
  EXPECT_FALSE(valid_user_name(std::string(65, 'a')));
  // The whole 127 block counts, as does an IPv4 loopback address mapped into IPv6. The host name
  // "localhost" does not, since the function takes addresses.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback(a)) << a;
  for (const char* a : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "", "localhost"})
    EXPECT_FALSE(is_loopback(a)) << a;
  // The scheme is left out of the comparison and letter case is ignored, but the port must match.
  EXPECT_TRUE(same_origin("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(same_origin("https://Docs.Example", "docs.example"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8081", "127.0.0.1:8080"));
  // The host must be the origin's own host part; finding it later in the text is not enough.
  EXPECT_FALSE(same_origin("http://evil.example/127.0.0.1:8080", "127.0.0.1:8080"));
  // Browsers send "null" for an origin they will not disclose, and it matches no host.
  EXPECT_FALSE(same_origin("null", "127.0.0.1:8080"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8080", ""));
}

// Follows accounts from the users file through sign-in to tokens. The steps build on each other:
// the file written first supplies the users for both authenticators.
TEST(AuthTest, UsersFileAndBasicSignIn) {
  // sodium_init returns 0 the first time and 1 when already initialized, so only a negative result
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  test::TempDir dir;
  const std::string path = dir.file("users");
  add_user(path, "ana", "first");
  // The colon and blank in this password show later that a pair is split at its first colon only.
  add_user(path, "eva", "pa:ss word");
  add_user(path, "ana", "second");  // replaces ana's line
  std::string text = test::read_file(path);
  EXPECT_EQ(text.find("second"), std::string::npos) << "no password in the clear";
  // rfind with position 0 tests for a prefix: ana's line is still first after being replaced, and
  // holds an Argon2id hash.
  EXPECT_EQ(text.rfind("ana:$argon2id$", 0), 0u);
  std::map<std::string, std::string> users = read_users(path);
  ASSERT_EQ(users.size(), 2u);
  Authenticator auth(AuthMode::kBasic, users, "", "");
  auto basic = [](const std::string& pair) {
    // The length macro includes the terminating NUL, so the buffer can be read as a C string
    // below.
    std::vector<char> out(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return "Basic " + std::string(out.data());
  };
  // The rows share one authenticator and run in order, which is how the repeated first row reaches
  // the cache. The refusals cover a replaced password, an unknown user, a pair without a colon,
  // invalid base64 and another scheme.
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {{basic("ana:second"), 200}, {basic("ana:second"), 200},  // the second time from the cache
               {basic("ana:first"), 401},  {basic("eva:pa:ss word"), 200}, {basic("bob:second"), 401},
               {basic("ana"), 401},        {"Basic !!!", 401},              {"Bearer x", 401}};
  for (const Case& c : cases) {
    AuthResult r = auth.check("10.1.2.3", &c.authorization, nullptr);
    EXPECT_EQ(r.status, c.status) << c.authorization;
  }
  EXPECT_EQ(auth.check("10.1.2.3", nullptr, nullptr).status, 401);
  // Index 3 is eva's row above; adding rows before it means changing this index.
  EXPECT_EQ(auth.check("10.1.2.3", &cases[3].authorization, nullptr).user, "eva");
  // CSRF tokens belong to one user and one run of the server.
  EXPECT_TRUE(auth.csrf_ok("ana", auth.csrf_token("ana")));
  EXPECT_FALSE(auth.csrf_ok("eva", auth.csrf_token("ana")));
  EXPECT_FALSE(auth.csrf_ok("ana", ""));
  // Built from the same users, this second instance stands in for a restarted server, so tokens
  // cannot depend on the users alone.
  Authenticator other(AuthMode::kBasic, users, "", "");
  EXPECT_FALSE(other.csrf_ok("ana", auth.csrf_token("ana")));

  // A line whose second part is not a password hash makes the whole read fail.
  dir.write("bad", "ana:plaintext\n");
  EXPECT_THROW(read_users(dir.file("bad")), Failure);
  EXPECT_THROW(add_user(path, "a/b", "x"), Failure);
  EXPECT_THROW(add_user(path, "ana", ""), Failure);
}

// In both modes the peer address decides first: a peer outside loopback gets 403 whatever name it
// brings.
TEST(AuthTest, ProxyHeaderAndLocalModes) {
  Authenticator proxy(AuthMode::kHeader, {}, "X-User", "");
  const std::string ana = "ana", bad = "../etc", empty;
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, &ana).user, "ana");
  EXPECT_EQ(proxy.check("10.0.0.9", nullptr, &ana).status, 403);  // believed from loopback peers only
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, nullptr).status, 401);
  // An empty header counts as a missing one and gets 401, whereas a malformed name gets 403.
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, &empty).status, 401);
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, &bad).status, 403);
  Authenticator local(AuthMode::kLocal, {}, "", "me");
  // No credentials are needed here; the user is the name given to the constructor.
  EXPECT_EQ(local.check("::1", nullptr, nullptr).user, "me");
  EXPECT_EQ(local.check("192.168.1.5", nullptr, nullptr).status, 403);
}

}  // namespace
}  // namespace formstore::web
