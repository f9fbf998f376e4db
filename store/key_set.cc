/*
 * Keeps each key's bytes and its value under one entry number, which the hash index finds again.
 */
#include "store/key_set.h"

namespace formstore {

KeySet::KeySet(size_t expected, size_t width) : stride_(width + 2), index_(expected) {
  bytes_.reserve(expected * stride_);
  values_.reserve(expected);
}

long KeySet::insert(std::string_view k, long value) {
  k = cut(k);
  const size_t entry = values_.size();
  long found = index_.insert(HashIndex::hash(k), entry, same_as(k),
                             [this](size_t e) { return HashIndex::hash(key(e)); });
  if (found >= 0) return values_[static_cast<size_t>(found)];
  // Growing may move the bytes, so the entry's address is taken only afterwards.
  bytes_.resize((entry + 1) * stride_);
  char* at = bytes_.data() + entry * stride_;
  // key() reads this order back: length 300 is stored as 44, then 1.
  at[0] = static_cast<char>(k.size() & 0xff);
  at[1] = static_cast<char>(k.size() >> 8);
  std::memcpy(at + 2, k.data(), k.size());
  values_.push_back(value);
  return -1;
}

}  // namespace formstore
