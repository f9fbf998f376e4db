#ifndef FORMSTORE_BASE_HASH_INDEX_H_
#define FORMSTORE_BASE_HASH_INDEX_H_

// A hash index over keys kept elsewhere: the caller keeps its keys (back to
// back in one array, as a list read from a file, ...) and numbers them from
// 0; the index maps the hash of a key to the numbers of the entries that may
// hold it, and the caller tells which of them holds an equal key.
//
// The index is one array of 64-bit slots, open addressing with linear
// probing. A used slot holds the high 32 bits of its key's hash in its high
// 32 bits and the entry number + 1 in its low 32 bits; 0 is a free slot. The
// probe of a key starts at the slot that the low bits of its hash pick and
// goes on to the next slot up to a free one; an entry whose 32 hash bits
// differ from the key's is passed over without its key being read. At most
// half of the slots are used, so a lookup mostly reads one slot and one key.
//
// A lookup can also go in steps, so that many lookups wait for memory at
// once: prefetch() starts loading the slot where a probe begins, candidate()
// reads the slots (loaded meanwhile) and names the entry whose key find()
// would compare first, whose key the caller can start loading, and find()
// then finds the slots and the key in the caches.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace formstore {

class HashIndex {
 public:
  // Entry numbers must stay below this (they are kept in 32 bits).
  static constexpr size_t kMaxEntries = 0xffffffffu;

  // An empty index with room for `expected` entries before it grows.
  explicit HashIndex(size_t expected = 0) : slots_(capacity_for(expected), 0) {}

  // The hash of `key`: eight bytes at a time multiplied and folded, then a
  // final mix, so that every byte of the key moves the low bits (which pick
  // the slot) and the high bits (which the slot keeps).
  static uint64_t hash(std::string_view key) {
    constexpr uint64_t kMul = 0xff51afd7ed558ccdULL;
    const char* p = key.data();
    size_t n = key.size();
    uint64_t h = 0x9e3779b97f4a7c15ULL * (n + 1);
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      h = (h ^ v) * kMul;
      h ^= h >> 32;
    }
    if (n > 0) {
      uint64_t v = 0;
      std::memcpy(&v, p, n);
      h = (h ^ v) * kMul;
    }
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

  // Entries added.
  size_t size() const { return size_; }

  // The entry added with hash `h` for which `same(entry)` is true, trying
  // them in the order they were added, or -1. `same` is called only for
  // entries whose hash agrees with `h` in 32 bits.
  template <typename Same>
  long find(uint64_t h, Same same) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return -1;
      if ((slot >> 32) == (h >> 32) && same(entry_of(slot))) return entry_of(slot);
    }
  }

  // Adds `entry` (below kMaxEntries) with hash `h`, unless find(h, same)
  // finds an entry: returns that entry, or -1 when `entry` was added. When
  // one more entry would fill more than half of the slots, the index first
  // doubles: `hash_of(e)` then gives the hash of each entry e added before.
  template <typename Same, typename HashOf>
  long insert(uint64_t h, size_t entry, Same same, HashOf hash_of) {
    if (2 * (size_ + 1) > slots_.size()) grow(hash_of);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) break;
      if ((slot >> 32) == (h >> 32) && same(entry_of(slot))) return entry_of(slot);
    }
    slots_[i] = (h & ~uint64_t{0xffffffffu}) | (static_cast<uint64_t>(entry) + 1);
    ++size_;
    return -1;
  }

  // Starts loading the slot where the probe of hash `h` begins.
  //
  // Always inlined, as every function that only prefetches must be: GCC 12
  // finds that such a function has no effect and drops the calls to it
  // when it is not inlined early (measured: without the record prefetches
  // of the lookups, the full listing took 15 % more time).
  [[gnu::always_inline]] void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  // The first entry on the probe of hash `h` whose hash agrees with it in
  // 32 bits: the one whose key find() compares first; -1 when there is none
  // (no key with hash `h` is there). Reads slots only.
  long candidate(uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return -1;
      if ((slot >> 32) == (h >> 32)) return entry_of(slot);
    }
  }

 private:
  // The least power of two, at least 16, with at least twice `expected`
  // slots.
  static size_t capacity_for(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    return capacity;
  }

  static long entry_of(uint64_t slot) { return static_cast<long>(slot & 0xffffffffu) - 1; }

  template <typename HashOf>
  void grow(HashOf hash_of) {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t slot : old) {
      if (slot == 0) continue;
      size_t i = hash_of(static_cast<size_t>(entry_of(slot))) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace formstore

#endif
