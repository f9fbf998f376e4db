#ifndef FORMSTORE_FORM_KEY_LIST_H_
#define FORMSTORE_FORM_KEY_LIST_H_

// The key list of a reference table, and the searches in it.
//
// The list holds the key of every record of the table, in record order,
// each exactly `width` bytes (zero-padded): entry i is the key of record i.
// It is read once, from the table's key file (the keys back to back) or from
// the start of every record of its table file, and never changes.
//
// A key is searched as a terminated string (up to its first NUL) compared
// over a bounded length, so the list keeps one searcher per compared length
// in use. The first searches scan the list (an update tool loads one
// document, and hashing 50000 keys for a few lines costs more than
// scanning); from the 16th search on, a searcher builds a HashIndex of the
// first entry of each key and probes it. Each searcher also remembers its
// last key and result, so the reference check of a line and the lookups that
// follow it in the same table search once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_index.h"
#include "form/table_file.h"

namespace formstore {

class KeyList {
 public:
  // Replaces the list with the keys read from the open file `fd` (`name` in
  // messages) of records of `stride` bytes (1 or more), each key the first
  // `width` bytes of a record. Each read of a key that delivers at least one
  // byte adds a key (a short last key is zero-padded); the first that
  // delivers nothing ends the list. Throws Failure{74} on a read error,
  // Failure{65} when there are too many keys for an index.
  void read(int fd, const std::string& name, long long stride, int width);

  // The key width (0: nothing read), the number of keys, and entry `i`
  // (exactly `width` bytes).
  int width() const { return width_; }
  size_t count() const { return count_; }
  std::string_view key(size_t i) const {
    return std::string_view(keys_.data() + i * static_cast<size_t>(width_), static_cast<size_t>(width_));
  }
  // Gives the entries up, back to back, leaving the list empty.
  std::vector<char> take_entries();

  // The first entry whose key equals `key` as terminated strings compared
  // over at most `cut` characters, or -1. While it searches, it starts
  // loading the record in `records` of an entry it is about to compare.
  long find(std::string_view key, size_t cut, const MappedRecords& records);

  // A search begun ahead, by start_probe().
  struct Probe {
    size_t searcher;
    uint64_t hash;
  };
  // Hints that find(key, cut) comes soon: when its searcher has an index,
  // hashes the key, starts loading the slot where its probe begins and
  // returns true, `probe` set. Changes nothing that can be observed.
  bool start_probe(std::string_view key, size_t cut, Probe& probe);
  // The second step of the hint, once the slot has had time to load:
  // starts loading the entry that the probe reaches and its record.
  void advance_probe(const Probe& probe, const MappedRecords& records) const;

 private:
  // Searches of the list for one compared length `cut` (at most the width).
  struct Searcher {
    size_t cut = 0;
    HashIndex index;  // empty until built
    bool indexed = false;
    // The last key searched (cut to `cut`) and its entry number, or -1.
    bool has_last = false;
    std::string last_key;
    long last_entry = -1;
  };

  Searcher& searcher(size_t cut);
  void build_index(Searcher& s);
  long search(Searcher& s, std::string_view key, const MappedRecords& records);
  // The length of entry `e` up to its first NUL, at most `cut`.
  size_t entry_length(size_t e, size_t cut) const;

  int width_ = 0;
  std::vector<char> keys_;  // count_ entries, each zero-padded to width_ bytes
  size_t count_ = 0;
  std::vector<Searcher> searchers_;
  int searches_ = 0;  // searches that scanned the list
};

}  // namespace formstore

#endif
