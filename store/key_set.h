#ifndef FORMSTORE_STORE_KEY_SET_H_
#define FORMSTORE_STORE_KEY_SET_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/hash_index.h"

namespace formstore {

// A set of keys of at most `width` bytes, each with a number, for many
// lookups (the check of a store). The keys lie back to back, `width` + 2
// bytes each (their length first, low byte first), under a HashIndex: a
// lookup touches one slot and one key. A key longer than the width is cut to
// it, on insertion and on lookup alike.
class KeySet {
 public:
  // An empty set with room for `expected` keys before it grows; `width`
  // below 65536.
  KeySet(size_t expected, size_t width);

  // Adds `key` with `value` unless an equal key is there; returns the value
  // of the key that is there, or -1 when `key` was added.
  long insert(std::string_view key, long value);

  // The keys held, numbered 0, 1, ... in the order they were added.
  size_t size() const { return values_.size(); }
  std::string_view key_of(size_t entry) const { return key(entry); }
  // The value of `key`, or -1 when the set does not hold it.
  long find(std::string_view key) const {
    key = cut(key);
    const long e = index_.find(HashIndex::hash(key), same_as(key));
    return e < 0 ? -1 : values_[static_cast<size_t>(e)];
  }
  bool contains(std::string_view key) const {
    key = cut(key);
    return index_.find(HashIndex::hash(key), same_as(key)) >= 0;
  }

  // contains() in three steps, so that many lookups can wait for memory at
  // once: start() hashes `key` and starts loading its first slot, advance()
  // starts loading the key that the slots name, finish() gives the answer.
  [[gnu::always_inline]] uint64_t start(std::string_view key) const {
    uint64_t h = HashIndex::hash(cut(key));
    index_.prefetch(h);
    return h;
  }
  // (Always inlined: see HashIndex::prefetch.)
  [[gnu::always_inline]] void advance(uint64_t h) const {
    long e = index_.candidate(h);
    if (e >= 0) __builtin_prefetch(bytes_.data() + static_cast<size_t>(e) * stride_);
  }
  bool finish(std::string_view key, uint64_t h) const { return index_.find(h, same_as(cut(key))) >= 0; }

 private:
  std::string_view cut(std::string_view key) const { return key.substr(0, stride_ - 2); }

  std::string_view key(size_t entry) const {
    const char* k = bytes_.data() + entry * stride_;
    size_t n = static_cast<unsigned char>(k[0]) | static_cast<size_t>(static_cast<unsigned char>(k[1])) << 8;
    return std::string_view(k + 2, n);
  }

  // Whether an entry holds the key `wanted`.
  struct SameAs {
    const KeySet* set;
    std::string_view wanted;
    bool operator()(size_t entry) const { return set->key(entry) == wanted; }
  };
  SameAs same_as(std::string_view wanted) const { return SameAs{this, wanted}; }

  size_t stride_;
  std::vector<char> bytes_;
  std::vector<long> values_;
  HashIndex index_;
};

}  // namespace formstore

#endif
