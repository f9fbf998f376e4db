#include "store/keys_file.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

using std::string_literals::operator""s;

// Searches an H holding `content` as the update tools do.
KeySearch search(const std::string& content, int width, long max_keys, const std::string& key) {
  test::TempDir dir;
  test::write_file(dir.path() + "/H", content);
  Fd h(open_keys_file(dir.path()));
  EXPECT_TRUE(h.valid());
  return find_key(h.get(), width, max_keys, key);
}

TEST(KeysFile, FindKeyFindsTheFirstEqualKeyAndCountsWhatItRead) {
  struct Case {
    std::string h;
    int width;
    long max_keys;
    std::string key;
    long found, keys_read;
  };
  const std::vector<Case> cases = {
      {"", 3, 5, "AAA", -1, 0},
      {"AAABBBCCC", 3, 3, "BBB", 1, 2},
      {"AAABBBBBB", 3, 3, "BBB", 1, 2},          // the first of two equal keys
      {"AAABBBCCC", 3, 2, "CCC", -1, 2},         // only max_keys keys are searched
      {"AAA", 3, 5, "ZZZ", -1, 1},               // H holds fewer keys than asked for
      {"AAAB", 3, 5, "B\0\0"s, 1, 2},            // a short last piece is padded with zero bytes
      {"AAAB", 3, 5, "B  ", -1, 2},              // ... not with blanks
      {"AAABBB", 3, 2, "BBBX", 1, 2},            // the key is compared over the width only
      {"AAABBB", 0, 2, "AAA", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("H=" + c.h + " key=" + c.key);
    KeySearch s = search(c.h, c.width, c.max_keys, c.key);
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.keys_read, c.keys_read);
  }
}

TEST(KeysFile, FindKeySearchesAcrossItsReadBlocks) {
  std::string h;
  const long n = 30000;  // 180000 bytes: several blocks, the last one partly filled
  for (long k = 0; k < n; ++k) {
    char key[8];
    std::snprintf(key, sizeof key, "%06ld", k);
    h += key;
  }
  for (long k : {0L, 10922L, 10923L, 21845L, 21846L, n - 1}) {
    char key[8];
    std::snprintf(key, sizeof key, "%06ld", k);
    KeySearch s = search(h, 6, n, key);
    EXPECT_EQ(s.found, k) << key;
    EXPECT_EQ(s.keys_read, k + 1) << key;
  }
  KeySearch missing = search(h, 6, n + 10, "999999");
  EXPECT_EQ(missing.found, -1);
  EXPECT_EQ(missing.keys_read, n);
}

}  // namespace
}  // namespace formstore
