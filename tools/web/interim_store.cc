// Stand-ins for the key index and the save transaction of the store, until
// their own implementation is merged. Same declarations, simpler insides:
// one save per transaction, no roll-back of a failed write.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/failure.h"
#include "base/fd.h"
#include "base/text.h"
#include "store/key_index.h"
#include "store/keys_file.h"
#include "store/records.h"
#include "tools/value_file.h"
#include "store/save.h"
#include "tools/web/documents.h"

namespace formstore {

// Pads with blanks but does not shorten: a value longer than width comes back whole, and save
// compares only the first width bytes.
std::string search_key(std::string_view value, int width) {
  std::string key(until_nul(value));
  if (key.size() < static_cast<size_t>(width)) key.resize(static_cast<size_t>(width), ' ');
  return key;
}

// Keys are added in record order from an empty index, so a key's position in keys_ is its record
// number.
void KeyIndex::load(Store& store, long documents) {
  width_ = store.form().key_width();
  keys_.clear();
  first_.clear();
  std::string k;
  for (long r = 0; r < documents; ++r) {
    k.clear();
    store.read_key(r, k);
    k.resize(static_cast<size_t>(width_), ' ');
    add(k);
  }
}

// Cuts and pads exactly as add does, so short and overlong keys meet their stored form. Returns -1
// when there is no match.
long KeyIndex::find(std::string_view key) const {
  std::string k(key.substr(0, static_cast<size_t>(width_)));
  k.resize(static_cast<size_t>(width_), ' ');
  auto it = first_.find(k);
  return it == first_.end() ? -1 : it->second;
}

void KeyIndex::add(std::string_view key) {
  std::string k(key.substr(0, static_cast<size_t>(width_)));
  k.resize(static_cast<size_t>(width_), ' ');
  // emplace leaves an existing entry alone, so a duplicate key keeps its lowest record number. The
  // key is still pushed below, which keeps later positions in step with the records.
  first_.emplace(k, static_cast<long>(keys_.size()));
  keys_.push_back(k);
}

// Finds the document by key, applies the mode and version checks, merges the new values into the
// old document, then writes. Every refusal returns before the first write.
SaveResult save(Store& store, ChangeLog* log, const NewValues& values, const SaveOptions& options,
                KeyAnnouncer announce, void* context) {
  const Form& form = store.form();
  const int width = form.key_width();
  store.lock();
  // The destructor releases the lock on each return path and when an exception leaves the
  // function.
  struct Unlock {
    Store& s;
    ~Unlock() { s.unlock(); }
  } unlock{store};
  store.invalidate();
  long documents = 0, line_records = 0;
  store.read_counters(&documents, &line_records);
  const bool numbered = options.auto_number_base >= 0;
  const std::string wanted = search_key(values.head[0], width);
  long found = -1;
  std::string k;
  // A numbered save with a blank key skips the search, since its key is only made up further down;
  // found stays -1. Otherwise the scan stops at the first match, the lowest record.
  if (!(numbered && until_nul(values.head[0]).find_first_not_of(' ') == std::string_view::npos))
    for (long r = 0; r < documents && found < 0; ++r) {
      k.clear();
      store.read_key(r, k);
      k.resize(static_cast<size_t>(width), ' ');
      if (std::memcmp(k.data(), wanted.data(), static_cast<size_t>(width)) == 0) found = r;
    }
  SaveResult result;
  if (found >= 0 && options.mode == SaveMode::kInsertOnly) return {SaveStatus::kExists, found, ""};
  if (found < 0 && options.mode == SaveMode::kUpdateOnly) return {SaveStatus::kNotFound, -1, ""};
  if (found >= 0 && options.expected_version && web::document_version(store, found) != *options.expected_version)
    return {SaveStatus::kConflict, found, ""};

  Document d;
  d.reset(form);
  if (found >= 0) {
    store.load(found, d, true, nullptr);
    // Must run before the merge below, while d still holds the old values to compare and log.
    if (log && !options.overlay) {
      for (int i = 0; i < form.nhead; ++i)
        if (is_stored(form.ph[i].type) && until_nul(d.head[i]) != until_nul(values.head[i]))
          log->header_change(d.head[0], i, d.head[i], values.head[i]);
      for (int q = 0; q < form.nlines; ++q)
        for (int j = 0; j < form.nfields; ++j)
          if (is_stored(form.d(q, j).type) && until_nul(d.line(q, j)) != until_nul(values.line(q, j)))
            log->detail_change(d.head[0], q, j, d.line(q, j), values.line(q, j));
    }
  }
  // With overlay an empty new value leaves the old one in place; without it, the empty value
  // clears the field.
  for (int i = 0; i < form.nhead; ++i)
    if (!options.overlay || !until_nul(values.head[i]).empty()) d.head[i] = until_nul(values.head[i]);
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (!options.overlay || !until_nul(values.line(q, j)).empty()) d.line(q, j) = until_nul(values.line(q, j));
  long next = line_records;
  std::vector<int> fresh;
  for (int q = 0; q < form.nlines; ++q) {
    const std::string& f0 = d.line(q, 0);
    if (d.ptr[q] >= 0 || f0.empty() || f0[0] == ' ') continue;
    d.ptr[q] = next++;
    fresh.push_back(q);
  }
  if (found < 0) {
    const long record = documents;
    if (numbered) {
      std::string key = std::to_string(options.auto_number_base + record);
      // Base 1000, record 7 and width 6 give "001007". A number wider than the key is not
      // shortened here.
      if (key.size() < static_cast<size_t>(width)) key.insert(0, static_cast<size_t>(width) - key.size(), '0');
      d.head[0] = key;
    }
    for (int q : fresh) store.write_line_record(q, d, record);
    store.write_head_record(record, d);
    int h = open_keys_file();
    if (h >= 0) {
      Fd h_fd(h);
      write_key(h, record, width, d.head[0]);
    }
    if (log) log->inserted(std::string(until_nul(d.head[0])).substr(0, static_cast<size_t>(width)));
    store.sync_doc();
    store.sync_head();
    // A refused announcement returns before the counters are written, so the document count does
    // not grow and the next insert takes the same record number. The caller sees record -1 and an
    // empty key.
    if (numbered && announce && !announce(d.head[0], context)) return {SaveStatus::kInserted, -1, ""};
    // The counters come last: until they are raised, the new record lies beyond the count and the
    // key search above does not reach it.
    store.write_counters(documents + 1, next);
    store.sync_info();
    result = {SaveStatus::kInserted, record, std::string(until_nul(d.head[0])).substr(0, static_cast<size_t>(width))};
  } else {
    if (log) log->saved();
    // New lines are written and synced, and the counter raised over them, before existing lines
    // and the header are touched.
    for (int q : fresh) store.write_line_record(q, d, found);
    store.sync_doc();
    if (next != line_records) {
      store.write_counters(documents, next);
      store.sync_info();
    }
    // Skips the fresh lines, which are already written.
    for (int q = 0; q < form.nlines; ++q)
      if (d.ptr[q] >= 0 && std::find(fresh.begin(), fresh.end(), q) == fresh.end()) store.write_line_record(q, d, found);
    store.write_head_record(found, d);
    store.sync_doc();
    store.sync_head();
    result = {SaveStatus::kUpdated, found, std::string(until_nul(d.head[0])).substr(0, static_cast<size_t>(width))};
  }
  trim_right(result.key);
  return result;
}

}  // namespace formstore
