/*
 * Checks on one small set that insertion and both ways of lookup, contains() and the sequence
 * start(), advance(), finish(), agree on keys cut to a fixed width.
 */
#include "store/key_set.h"

#include <string>

#include <gtest/gtest.h>

namespace formstore {
namespace {

TEST(KeySet, KeysAreCutToTheWidthAndKeepTheValueOfTheFirst) {
  KeySet set(2, 4);  // grows past the two keys it expects
  EXPECT_EQ(set.insert("ABCD", 10), -1);
  EXPECT_EQ(set.insert("ABCDEF", 11), 10);  // the same key, cut to the width
  EXPECT_EQ(set.insert("AB", 12), -1);
  // K0 to K99 have at most three characters, so the width of 4 cuts none of them and each is new.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(set.insert("K" + std::to_string(i), i), -1);
  EXPECT_EQ(set.insert("K42", 0), 42);
  EXPECT_EQ(set.insert("", 13), -1);
  struct Case {
    std::string key;
    bool found;
  };
  for (const Case& c : {Case{"ABCD", true}, Case{"ABCDX", true}, Case{"ABC", false}, Case{"AB", true},
                        Case{"K99", true}, Case{"K100", false}, Case{"", true}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(set.contains(c.key), c.found);
    uint64_t h = set.start(c.key);
    set.advance(h);
    EXPECT_EQ(set.finish(c.key, h), c.found);
  }
}

}  // namespace
}  // namespace formstore
