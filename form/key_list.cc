#include "form/key_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/text.h"

namespace formstore {

namespace {

constexpr size_t kBlock = 64 * 1024;

// Searches of a list that scan it before an index is built.
constexpr int kScanSearches = 15;

// Positioned reads at ascending offsets served from one block of the file,
// so that loading many short keys costs few system calls.
class BlockReader {
 public:
  BlockReader(int fd, const std::string& name) : fd_(fd), name_(name), block_(kBlock) {}

  // Copies up to `n` bytes at `pos` into `dst`, as pread would deliver them
  // from a regular file; returns the count (0 at or past end of file).
  size_t read_at(long long pos, char* dst, size_t n) {
    bool covered = pos >= start_ && pos + static_cast<long long>(n) <= start_ + static_cast<long long>(len_);
    bool past_end = eof_ && pos >= start_;
    if (!covered && !past_end) {
      if (block_.size() < n) block_.resize(n);
      start_ = pos;
      len_ = formstore::read_at(fd_, block_.data(), block_.size(), static_cast<off_t>(pos), name_);
      eof_ = len_ < block_.size();
    }
    long long avail = start_ + static_cast<long long>(len_) - pos;
    size_t k = avail > 0 ? std::min(n, static_cast<size_t>(avail)) : 0;
    if (k > 0) std::memcpy(dst, block_.data() + (pos - start_), k);
    return k;
  }

 private:
  int fd_;
  const std::string& name_;
  std::vector<char> block_;
  long long start_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace

// When the records are the keys themselves (a key file), the file is read
// whole into the list, which comes to the same as reading key after key.
void KeyList::read(int fd, const std::string& name, long long stride, int width) {
  width_ = std::max(width, 0);
  keys_.clear();
  count_ = 0;
  searchers_.clear();
  searches_ = 0;
  const size_t w = static_cast<size_t>(width_);
  if (w == 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Room for the keys the file size promises, within reason: a list
    // beyond a million keys grows as it is read.
    size_t expected = std::min<size_t>(static_cast<size_t>(st.st_size / stride) + 1, size_t{1} << 20);
    keys_.reserve(expected * w);
  }
  if (stride == static_cast<long long>(w)) {
    // Read straight into the list, in room for what the file size promised,
    // then in further blocks; a short read is the end of the file.
    for (;;) {
      size_t at = keys_.size();
      size_t room = std::max(keys_.capacity() - at, kBlock);
      keys_.resize(at + room);
      size_t got = formstore::read_at(fd, keys_.data() + at, room, static_cast<off_t>(at), name);
      keys_.resize(at + got);
      if (got < room) break;
    }
    keys_.resize((keys_.size() + w - 1) / w * w, '\0');
  } else {
    BlockReader reader(fd, name);
    for (long long r = 0;; ++r) {
      size_t at = keys_.size();
      keys_.resize(at + w);
      size_t got = reader.read_at(r * stride, keys_.data() + at, w);
      if (got == 0) {
        keys_.resize(at);
        break;
      }
      std::fill(keys_.begin() + static_cast<long>(at + got), keys_.end(), '\0');
    }
  }
  count_ = keys_.size() / w;
  if (count_ >= HashIndex::kMaxEntries) fail(kExitDataError, "table " + name + ": too many keys");
}

std::vector<char> KeyList::take_entries() {
  std::vector<char> entries = std::move(keys_);
  keys_.clear();
  count_ = 0;
  searchers_.clear();
  return entries;
}

// Keys are compared as terminated strings over at most `cut` characters, so
// two keys are equal exactly when their first min(cut, length) characters
// are. Entries are at most `width` long, so every cut from the width up
// searches alike and shares one searcher.
KeyList::Searcher& KeyList::searcher(size_t cut) {
  cut = std::min(cut, static_cast<size_t>(width_));
  for (Searcher& s : searchers_) {
    if (s.cut == cut) return s;
  }
  Searcher& s = searchers_.emplace_back();
  s.cut = cut;
  return s;
}

size_t KeyList::entry_length(size_t e, size_t cut) const {
  return std::min(::strnlen(keys_.data() + e * static_cast<size_t>(width_), static_cast<size_t>(width_)), cut);
}

// Indexes the first entry of each key (cut to s.cut).
void KeyList::build_index(Searcher& s) {
  const size_t w = static_cast<size_t>(width_);
  auto hash_of = [&](size_t e) {
    return HashIndex::hash(std::string_view(keys_.data() + e * w, entry_length(e, s.cut)));
  };
  s.index = HashIndex(count_);
  s.indexed = true;
  for (size_t e = 0; e < count_; ++e) {
    const char* k = keys_.data() + e * w;
    const size_t len = entry_length(e, s.cut);
    s.index.insert(
        HashIndex::hash(std::string_view(k, len)), e,
        [&](size_t o) { return entry_length(o, s.cut) == len && std::memcmp(keys_.data() + o * w, k, len) == 0; },
        hash_of);
  }
}

long KeyList::find(std::string_view key, size_t cut, const MappedRecords& records) {
  if (count_ == 0) return -1;
  Searcher& s = searcher(cut);
  key = until_nul(key);
  key = key.substr(0, std::min(cut, key.size()));
  // The same key searched again (the reference check of a line, then its
  // lookups) has the same answer: the list never changes.
  if (s.has_last && s.last_key == key) return s.last_entry;
  long e = search(s, key, records);
  s.has_last = true;
  s.last_key.assign(key);
  s.last_entry = e;
  return e;
}

// First entry whose key, cut to s.cut, equals `key` (already cut), or -1:
// a scan of the list for the first searches, the index afterwards.
long KeyList::search(Searcher& s, std::string_view key, const MappedRecords& records) {
  const size_t w = static_cast<size_t>(width_);
  const char* keys = keys_.data();
  const size_t len = key.size();
  // Entry k is zero-padded to w bytes and `key` holds no NUL. So, once its
  // first len bytes equal the key, its length cut to s.cut equals len exactly
  // when the key fills the compared length or the entry ends there.
  auto matches = [&](const char* k) {
    return std::memcmp(k, key.data(), len) == 0 && (len == s.cut || len == w || k[len] == '\0');
  };
  if (len > w) return -1;  // no entry is that long
  if (!s.indexed) {
    if (searches_ < kScanSearches) {
      ++searches_;
      for (size_t e = 0; e < count_; ++e) {
        const char* k = keys + e * w;
        if ((len == 0 || k[0] == key[0]) && matches(k)) return static_cast<long>(e);
      }
      return -1;
    }
    build_index(s);
  }
  return s.index.find(HashIndex::hash(key), [&](size_t e) {
    // The record of a found key is usually fetched next: start loading it
    // while the key is compared.
    records.prefetch(e);
    return matches(keys + e * w);
  });
}

bool KeyList::start_probe(std::string_view key, size_t cut, Probe& probe) {
  if (count_ == 0) return false;
  Searcher& s = searcher(cut);
  if (!s.indexed) return false;
  key = until_nul(key);
  key = key.substr(0, std::min(cut, key.size()));
  probe.searcher = static_cast<size_t>(&s - searchers_.data());
  probe.hash = HashIndex::hash(key);
  s.index.prefetch(probe.hash);
  return true;
}

void KeyList::advance_probe(const Probe& probe, const MappedRecords& records) const {
  long e = searchers_[probe.searcher].index.candidate(probe.hash);
  if (e < 0) return;
  __builtin_prefetch(keys_.data() + static_cast<size_t>(e) * static_cast<size_t>(width_));
  records.prefetch(static_cast<size_t>(e));
}

}  // namespace formstore
