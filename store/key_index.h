#ifndef FORMSTORE_STORE_KEY_INDEX_H_
#define FORMSTORE_STORE_KEY_INDEX_H_

// Finding a document by its key. A document's key is the first key-width
// bytes of its header record. The keys are read from H for the first
// records (H holds at most one key per counted document, a prefix of the
// keys in record order; a last piece shorter than the key width is no key)
// and from HEAD for the records that H does not cover. A searched key is
// padded with blanks to the key width and compared over the key width; the
// lowest record number wins.

#include <string>
#include <string_view>
#include <vector>

#include "base/hash_index.h"
#include "store/store.h"

namespace formstore {

// The key searched for: `value` up to its first zero byte, padded with blanks
// to `width` (not cut: only its first `width` bytes are compared).
std::string search_key(std::string_view value, int width);

class KeyIndex {
 public:
  // One search straight from the files, keeping no keys in memory (what one
  // run of the update tool needs). `h_keys` (may be null) receives the
  // number of keys that H covered. Returns the record number, or -1.
  static long find_in_files(Store& store, std::string_view key, long documents, long* h_keys = nullptr);

  // Reads the keys of the first `documents` records into memory, for many
  // searches (the front ends, imports).
  void load(Store& store, long documents);
  // The record of `key` (compared as above), or -1.
  long find(std::string_view key) const;
  // Adds the key of a new record (its number must be size()).
  void add(std::string_view key);
  long size() const { return count_; }
  // The key of record r, exactly key-width bytes.
  std::string_view key(long r) const {
    return std::string_view(keys_).substr(static_cast<size_t>(r) * static_cast<size_t>(width_),
                                          static_cast<size_t>(width_));
  }

 private:
  int width_ = 0;
  // The keys back to back, key-width bytes each: a vector of strings took
  // a third of the page faults of an import of 100000 documents.
  std::string keys_;
  long count_ = 0;
  HashIndex first_;  // the lowest record of each key in keys_
};

}  // namespace formstore

#endif
