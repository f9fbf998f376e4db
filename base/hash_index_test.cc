#include "base/hash_index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace formstore {
namespace {

// Keys kept by the caller, as the users of the index keep them.
struct Keys {
  std::vector<std::string> keys;
  HashIndex index;
  uint64_t (*hash)(std::string_view) = HashIndex::hash;

  long add(const std::string& key) {
    long found = index.insert(
        hash(key), keys.size(), [&](size_t e) { return keys[e] == key; },
        [&](size_t e) { return hash(keys[e]); });
    if (found < 0) keys.push_back(key);
    return found;
  }
  long find(const std::string& key) const {
    return index.find(hash(key), [&](size_t e) { return keys[e] == key; });
  }
};

TEST(HashIndex, FindsEveryKeyAddedAndKeepsTheFirstOfEqualKeys) {
  Keys k;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(k.add("key" + std::to_string(i)), -1);  // grows past 16 slots
  EXPECT_EQ(k.add("key7"), 7);
  EXPECT_EQ(k.index.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(k.find("key" + std::to_string(i)), i);
  EXPECT_EQ(k.find("key1000"), -1);
  EXPECT_EQ(k.find(""), -1);
  EXPECT_EQ(k.add(""), -1);  // the empty key is a key like any other
  EXPECT_EQ(k.find(""), 1000);
}

TEST(HashIndex, KeysWhoseHashesAreEqualAreToldApartByTheirKeys) {
  Keys k;
  k.hash = [](std::string_view) -> uint64_t { return 0x1234567800000005ULL; };
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) EXPECT_EQ(k.add(key), -1);
  EXPECT_EQ(k.find("a"), 0);
  EXPECT_EQ(k.find("i"), 8);
  EXPECT_EQ(k.find("z"), -1);
  EXPECT_EQ(k.index.candidate(k.hash("z")), 0);  // the first key that a lookup would compare
}

TEST(HashIndex, CandidateNamesTheEntryAFindComparesFirst) {
  Keys k;
  k.add("alpha");
  k.add("beta");
  EXPECT_EQ(k.index.candidate(HashIndex::hash("beta")), 1);
  EXPECT_EQ(k.index.candidate(HashIndex::hash("gamma")), -1);
}

}  // namespace
}  // namespace formstore
