// The pieces of the web front end that need no server: field names,
// escaping and the sign-in checks.
#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/testsupport.h"
#include "tools/formweb/auth.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/html.h"

namespace formstore::web {
namespace {

// With a count of 5 the last valid field is 4, so d04 passes and d05 does not. Only the two-digit
// spelling counts: h4 and h004 name field 4 too, yet both are refused, and the letter must be the
// one asked for.
TEST(FieldsTest, NamesAreFieldIdsWrittenTheUsualWay) {
  EXPECT_EQ(parse_field_name("d04", 'd', 5), std::optional<int>(4));
  EXPECT_EQ(parse_field_name("d05", 'd', 5), std::nullopt);
  EXPECT_EQ(parse_field_name("h4", 'h', 5), std::nullopt);
  EXPECT_EQ(parse_field_name("h004", 'h', 5), std::nullopt);
  EXPECT_EQ(parse_field_name("d04", 'h', 5), std::nullopt);
}

TEST(HtmlTest, EscapesMarkupQuotesAndControlCharacters) {
  EXPECT_EQ(escape("<script>a&b</script>"), "&lt;script&gt;a&amp;b&lt;/script&gt;");
  EXPECT_EQ(escape("\"'"), "&quot;&#39;");
  // The literal is split before the b because a hex escape takes in every hex digit that follows
  // it, and b is one. The references are decimal: 0x1b becomes 27 and 0x7f becomes 127.
  EXPECT_EQ(escape(std::string("a\x01\x1b\x7f" "b")), "a&#1;&#27;&#127;b");
  // Bytes from 0x80 stay as they are in HTML text, while url_segment writes each of the same two
  // bytes as its own percent escape.
  EXPECT_EQ(escape("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(url_segment("a b/\xc3\xa9?"), "a%20b%2F%C3%A9%3F");
}

TEST(AuthTest, NamesAddressesAndOrigins) {
  for (const char* ok : {"ana", "eva.m", "j_doe-2", "x@y"}) EXPECT_TRUE(valid_user_name(ok)) << ok;
  // A colon has to be refused because it separates the name from the hash in the users file.
  for (const char* bad : {"", ".hidden", "a/b", "a b", "a\nb", "a:b", "..", "\xc3\xa9"})
    EXPECT_FALSE(valid_user_name(bad)) << bad;
  EXPECT_FALSE(valid_user_name(std::string(65, 'a')));
  // The whole 127.x.x.x range counts as loopback, also when written as an IPv4-mapped IPv6
  // address. Only numeric addresses count, so the name localhost is refused below.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback(a)) << a;
  for (const char* a : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "", "localhost"})
    EXPECT_FALSE(is_loopback(a)) << a;
  EXPECT_TRUE(same_origin("http://127.0.0.1:8080", "127.0.0.1:8080"));
  // Host names compare without regard to case.
  EXPECT_TRUE(same_origin("https://Docs.Example", "docs.example"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8081", "127.0.0.1:8080"));
  // The expected host stands only in the path here, so a plain substring search would wrongly
  // accept this origin.
  EXPECT_FALSE(same_origin("http://evil.example/127.0.0.1:8080", "127.0.0.1:8080"));
  // Browsers send the word null for an origin they will not name; it must match no host.
  EXPECT_FALSE(same_origin("null", "127.0.0.1:8080"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8080", ""));
}

TEST(AuthTest, UsersFileAndBasicSignIn) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // so both 0 and 1 are fine.
  ASSERT_GE(sodium_init(), 0);
  test::TempDir dir;
  const std::string path = dir.file("users");
  add_user(path, "ana", "first");
  add_user(path, "eva", "pa:ss word");
  add_user(path, "ana", "second");  // replaces ana's line
  std::string text = test::read_file(path);
  EXPECT_EQ(text.find("second"), std::string::npos) << "no password in the clear";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("ana:$argon2id$", 0), 0u);
  std::map<std::string, std::string> users = read_users(path);
  ASSERT_EQ(users.size(), 2u);
  Authenticator auth(AuthMode::kBasic, users, "", "");
  auto basic = [](const std::string& pair) {
    // The length macro counts the terminating zero, so the buffer can be read as a C string below.
    std::vector<char> out(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return "Basic " + std::string(out.data());
  };
  // The old password comes after two good sign-ins, so a remembered success must not let it
  // through. Eva's password holds a colon, so the pair has to be split at the first one. The last
  // three are a pair without a colon, text that is not base64 and another scheme.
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
  EXPECT_EQ(auth.check("10.1.2.3", &cases[3].authorization, nullptr).user, "eva");
  // CSRF tokens belong to one user and one run of the server.
  EXPECT_TRUE(auth.csrf_ok("ana", auth.csrf_token("ana")));
  EXPECT_FALSE(auth.csrf_ok("eva", auth.csrf_token("ana")));
  EXPECT_FALSE(auth.csrf_ok("ana", ""));
  // The same users in a second object stand for a restarted server: its tokens must differ
  // although the input is equal.
  Authenticator other(AuthMode::kBasic, users, "", "");
  EXPECT_FALSE(other.csrf_ok("ana", auth.csrf_token("ana")));

  // The part after the colon is not a password hash, so reading must throw rather than skip the
  // line.
  dir.write("bad", "ana:plaintext\n");
  EXPECT_THROW(read_users(dir.file("bad")), Failure);
  EXPECT_THROW(add_user(path, "a/b", "x"), Failure);
  EXPECT_THROW(add_user(path, "ana", ""), Failure);
}

TEST(AuthTest, ProxyHeaderAndLocalModes) {
  Authenticator proxy(AuthMode::kHeader, {}, "X-User", "");
  // The empty string is a header that is present without a value, unlike the null pointer for a
  // header that is absent; both give 401.
  const std::string ana = "ana", bad = "../etc", empty;
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, &ana).user, "ana");
  EXPECT_EQ(proxy.check("10.0.0.9", nullptr, &ana).status, 403);  // believed from loopback peers only
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, nullptr).status, 401);
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, &empty).status, 401);
  // A name that is present but malformed gives 403, not the 401 of a missing one.
  EXPECT_EQ(proxy.check("127.0.0.1", nullptr, &bad).status, 403);
  Authenticator local(AuthMode::kLocal, {}, "", "me");
  EXPECT_EQ(local.check("::1", nullptr, nullptr).user, "me");
  EXPECT_EQ(local.check("192.168.1.5", nullptr, nullptr).status, 403);
}

}  // namespace
}  // namespace formstore::web
