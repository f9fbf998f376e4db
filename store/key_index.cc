#include "store/key_index.h"

#include <algorithm>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/text.h"
#include "store/keys_file.h"

namespace formstore {

std::string search_key(std::string_view value, int width) {
  std::string key(until_nul(value));
  if (key.size() < static_cast<size_t>(width)) key.resize(static_cast<size_t>(width), ' ');
  return key;
}

namespace {

// The key of header record k as a key-list entry: exactly `width` bytes,
// zero-padded when the record is cut short or holds a line end.
void head_key(Store& store, long k, int width, std::string& entry) {
  entry.clear();
  store.read_key(k, entry);
  entry.resize(static_cast<size_t>(width), '\0');
}

bool same_key(std::string_view entry, std::string_view key, int width) {
  return std::memcmp(entry.data(), key.data(), static_cast<size_t>(width)) == 0;
}

}  // namespace

long KeyIndex::find_in_files(Store& store, std::string_view key, long documents, long* h_keys) {
  const int width = store.form().key_width();
  const std::string wanted = search_key(key, width);
  long found = -1;
  long covered = 0;  // records whose keys H holds
  Fd h(open_keys_file(store.dir()));
  if (h.valid() && width > 0) {
    KeySearch search = find_key(h.get(), width, documents, wanted);
    // A last piece of H shorter than a key is no key: its record's key is
    // read from HEAD.
    long whole = static_cast<long>(file_size(h.get(), "H") / width);
    covered = std::min(search.keys_read, whole);
    if (search.found >= 0 && search.found < covered) found = search.found;
  }
  std::string entry;
  if (found >= 0) {
    // H is only a shortcut: the header record must agree with it.
    head_key(store, found, width, entry);
    if (!same_key(entry, wanted, width))
      fail(kExitDataError, "damaged store: the key of record " + std::to_string(found) +
                               " in H is not the key of its header record (formcheck shows and mends this)");
  }
  for (long k = covered; k < documents && found < 0; ++k) {
    head_key(store, k, width, entry);
    if (same_key(entry, wanted, width)) found = k;
  }
  if (h_keys) *h_keys = covered;
  return found;
}

void KeyIndex::load(Store& store, long documents) {
  width_ = store.form().key_width();
  keys_.clear();
  count_ = 0;
  first_ = HashIndex(static_cast<size_t>(std::max(documents, 0L)));
  keys_.reserve(static_cast<size_t>(std::max(documents, 0L)) * static_cast<size_t>(std::max(width_, 0)));
  std::string entry;
  for (long k = 0; k < documents; ++k) {
    head_key(store, k, width_, entry);
    add(entry);
  }
}

long KeyIndex::find(std::string_view key) const {
  std::string wanted = search_key(key, width_);
  wanted.resize(static_cast<size_t>(width_));
  return first_.find(HashIndex::hash(wanted), [&](size_t r) { return this->key(static_cast<long>(r)) == wanted; });
}

void KeyIndex::add(std::string_view new_key) {
  // The entry goes at the end of keys_ first, cut or zero-padded to the
  // key width, and is compared from there.
  const size_t width = static_cast<size_t>(width_);
  keys_.append(new_key.substr(0, std::min(new_key.size(), width)));
  keys_.resize(static_cast<size_t>(count_ + 1) * width, '\0');
  const std::string_view entry = key(count_);
  first_.insert(
      HashIndex::hash(entry), static_cast<size_t>(count_),
      [&](size_t r) { return key(static_cast<long>(r)) == entry; },
      [&](size_t r) { return HashIndex::hash(key(static_cast<long>(r))); });
  ++count_;
}

}  // namespace formstore
