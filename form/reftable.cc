#include "form/reftable.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/failure.h"
#include "base/text.h"

namespace formstore {

namespace {

// Width `len` of a field as a count of characters in a value slot.
size_t slot_width(long long len) { return static_cast<size_t>(std::clamp<long long>(len, 0, kMaxWidth)); }

// Writes `text` (up to its first NUL) into `out` left-justified, padded with
// blanks and cut to `width`: the "%-W.Ws" conversion.
void put_padded(std::string& out, std::string_view text, size_t width) {
  text = until_nul(text).substr(0, width);
  out.append(text);
  out.append(width - text.size(), ' ');
}

// The value of a lookup field of width `len` from fetched `text`: padded or
// cut to the width; a value beginning with a digit loses its trailing blanks.
void set_lookup_value(std::string& out, std::string_view text, int len) {
  const size_t width = slot_width(len);
  text = until_nul(text).substr(0, width);
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    // The padding goes with the text's own trailing blanks.
    out.assign(text.substr(0, text.find_last_not_of(' ') + 1));
    return;
  }
  out.assign(text);
  out.append(width - text.size(), ' ');
}

// The compared length of a bounded comparison over `keylen` characters (a
// negative length compares whole strings).
size_t compared_length(int keylen) {
  return keylen < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(keylen);
}

}  // namespace

RefTables::RefTables(const Form& form) : form_(form) {
  tables_.reserve(kTableSlots);
  for (size_t t = 0; t < kTableSlots; ++t) tables_.emplace_back(form.table_files[t], form.tables[t].reclen);
  int nhead = std::min<int>(form.nhead, static_cast<int>(form.head_fields.size()));
  for (int i = 0; i < nhead; ++i) {
    const FieldDesc& f = form.head_fields[static_cast<size_t>(i)];
    if (is_reference(f.type) || is_lookup(f.type)) empty_ = false;
  }
  bool lines = form.nlines > 0 && form.nfields > 0 &&
               form.line_fields.size() >= static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields);
  if (!lines) return;
  for (int k = 0; k < form.nfields; ++k) {
    if (is_lookup(form.line_field(0, k).type)) empty_ = false;
  }
}

RefTables::~RefTables() = default;

RefTables::Table* RefTables::table(int t) {
  return t >= 1 && t < kTableSlots ? &tables_[static_cast<size_t>(t)] : nullptr;
}

int RefTables::nkeys(int t) const {
  return t >= 1 && t < kTableSlots ? static_cast<int>(tables_[static_cast<size_t>(t)].keys.count()) : 0;
}

int RefTables::key_width(int t) const {
  return t >= 1 && t < kTableSlots ? tables_[static_cast<size_t>(t)].keys.width() : 0;
}

std::string_view RefTables::key(int t, size_t i) const { return tables_[static_cast<size_t>(t)].keys.key(i); }

bool RefTables::keys_from_key_file(int t) const {
  return t >= 1 && t < kTableSlots && tables_[static_cast<size_t>(t)].from_key_file;
}

bool RefTables::read_record_keys(int t, std::vector<char>& keys) const {
  if (t < 1 || t >= kTableSlots) return false;
  const std::string& name = form_.table_files[static_cast<size_t>(t)];
  long long stride = form_.tables[static_cast<size_t>(t)].reclen;
  Fd fd = open_table_file(name);
  if (!fd.valid()) return false;
  KeyList list;
  if (stride >= 1) list.read(fd.get(), name, stride, key_width(t));
  keys = list.take_entries();
  return true;
}

const std::string& RefTables::fetch_buffer(int t) const {
  static const std::string kNone;
  return t >= 1 && t < kTableSlots ? tables_[static_cast<size_t>(t)].buffer : kNone;
}

std::optional<LoadFailure> RefTables::load_key_lists() {
  int nhead = std::min<int>(form_.nhead, static_cast<int>(form_.head_fields.size()));
  for (int i = 0; i < nhead; ++i) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(i)];
    if (!is_reference(f.type)) continue;
    int t = ref_table(f.type);
    if (table(t) == nullptr || nkeys(t) != 0) continue;
    if (!load_table(t, f.len)) return LoadFailure{true, form_.table_files[static_cast<size_t>(t)], t};
  }
  if (form_.nlines > 0 && form_.line_fields.size() >= static_cast<size_t>(form_.nfields)) {
    for (int j = 0; j < form_.nfields; ++j) {
      const FieldDesc& f = form_.line_field(0, j);
      if (!is_reference(f.type)) continue;
      int t = ref_table(f.type);
      if (table(t) == nullptr || nkeys(t) != 0) continue;
      if (!load_table(t, f.len)) return LoadFailure{false, form_.table_files[static_cast<size_t>(t)], t};
    }
  }
  return std::nullopt;
}

std::optional<LoadFailure> RefTables::check_tables() const {
  auto opens = [this](int t) {
    const std::string& name = form_.table_files[static_cast<size_t>(t)];
    std::string key_name = name.size() > 3 ? name.substr(0, name.size() - 3) : std::string();
    return open_table_file(key_name).valid() || open_table_file(name).valid();
  };
  int nhead = std::min<int>(form_.nhead, static_cast<int>(form_.head_fields.size()));
  for (int i = 0; i < nhead; ++i) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(i)];
    if (!is_reference(f.type)) continue;
    int t = ref_table(f.type);
    if (t < 1 || t >= kTableSlots) continue;
    if (!opens(t)) return LoadFailure{true, form_.table_files[static_cast<size_t>(t)], t};
  }
  if (form_.nlines > 0 && form_.line_fields.size() >= static_cast<size_t>(form_.nfields)) {
    for (int j = 0; j < form_.nfields; ++j) {
      const FieldDesc& f = form_.line_field(0, j);
      if (!is_reference(f.type)) continue;
      int t = ref_table(f.type);
      if (t < 1 || t >= kTableSlots) continue;
      if (!opens(t)) return LoadFailure{false, form_.table_files[static_cast<size_t>(t)], t};
    }
  }
  return std::nullopt;
}

// Reads the keys of table `t`, `width` bytes each: from the key file when it
// opens, else from the start of every record of the table file.
bool RefTables::load_table(int t, int width) {
  Table& tab = tables_[static_cast<size_t>(t)];
  const std::string& name = form_.table_files[static_cast<size_t>(t)];
  std::string key_name = name.size() > 3 ? name.substr(0, name.size() - 3) : std::string();
  long long stride = width;
  const std::string* source = &key_name;
  Fd fd = open_table_file(key_name);
  if (!fd.valid()) {
    fd = open_table_file(name);
    if (!fd.valid()) return false;
    source = &name;
    stride = form_.tables[static_cast<size_t>(t)].reclen;
  }
  tab.from_key_file = source == &key_name;
  if (width > 0 && stride < 1) fail(kExitDataError, "table " + name + ": record length below 1");
  tab.keys.read(fd.get(), *source, stride, width);
  return true;
}

// Two rounds over the reference fields of the present lines: the first
// starts loading the index slot of each key; the second reads those slots,
// loaded meanwhile, and starts loading the key entry and the record that
// each names. Tables still scanning their key list (no index yet) are left
// alone.
void RefTables::prefetch_lines(std::span<const long> ptr, std::span<const std::string> doc) {
  if (form_.nfields <= 0) return;
  const size_t nfields = static_cast<size_t>(form_.nfields);
  const size_t nlines = std::min({static_cast<size_t>(std::max(form_.nlines, 0)), ptr.size(), doc.size() / nfields,
                                  form_.line_fields.size() / nfields});
  pending_.clear();
  for (size_t q = 0; q < nlines; ++q) {
    if (ptr[q] < 0) continue;
    for (size_t j = 0; j < nfields; ++j) {
      const FieldDesc& ref = form_.line_field(static_cast<int>(q), static_cast<int>(j));
      if (!is_reference(ref.type)) continue;
      Table* tab = table(ref_table(ref.type));
      KeyList::Probe probe;
      if (tab != nullptr && tab->keys.start_probe(doc[q * nfields + j], compared_length(ref.len), probe))
        pending_.push_back({tab, probe});
    }
  }
  for (const Pending& p : pending_) p.tab->keys.advance_probe(p.probe, p.tab->file.records());
}

long RefTables::find(int t, std::string_view key, int keylen) {
  Table* tab = table(t);
  if (tab == nullptr) return -1;
  return tab->keys.find(key, compared_length(keylen), tab->file.records());
}

// Reads `size` bytes at offset `off` of record `entry` of table `t` into its
// fetch buffer. A table file that cannot be opened makes the fetch fail (0),
// leaving the buffer as it was.
int RefTables::fetch(int t, long entry, long long off, long long size) {
  Table& tab = tables_[static_cast<size_t>(t)];
  long long pos = static_cast<long long>(entry) * form_.tables[static_cast<size_t>(t)].reclen + off;
  if (pos < 0 || size < 0) return 0;
  return tab.file.read(pos, slot_width(size), tab.buffer) ? 1 : 0;
}

int RefTables::fetch_data(int t, std::string_view key, int keylen) {
  long e = find(t, key, keylen);
  if (e < 0) return 0;
  const RefTable& d = form_.tables[static_cast<size_t>(t)];
  return fetch(t, e, d.dataoff, d.datalen);
}

int RefTables::fetch_slice(int t, std::string_view key, int keylen, int16_t off, int16_t size) {
  long e = find(t, key, keylen);
  if (e < 0) return 0;
  return fetch(t, e, off, size);
}

// Fetches the header lookup fields whose source is reference field `i`
// (whose key is in key_); all of them are blank when `missing` is set or
// their own fetch finds nothing.
void RefTables::lookups_of_header_field(std::span<std::string> head, int i, bool missing) {
  int nhead = static_cast<int>(head.size());
  int keylen = form_.head_fields[static_cast<size_t>(i)].len;
  for (int k = 0; k < nhead; ++k) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(k)];
    if (!is_lookup(f.type) || f.src != i) continue;
    int u = lookup_table(f.type);
    bool found = !missing && fetch_slice(u, key_, keylen, f.off, f.size) == 1;
    if (!found) tables_[static_cast<size_t>(u)].buffer.clear();
    set_lookup_value(head[static_cast<size_t>(k)], tables_[static_cast<size_t>(u)].buffer, f.len);
  }
}

void RefTables::header_pass_list(std::span<std::string> head) {
  head = head.first(std::min<size_t>(head.size(), std::min<size_t>(form_.nhead, form_.head_fields.size())));
  for (size_t i = 0; i < head.size(); ++i) {
    const FieldDesc& f = form_.head_fields[i];
    if (!is_reference(f.type)) continue;
    int t = ref_table(f.type);
    key_.assign(until_nul(head[i]));
    bool missing = fetch_data(t, key_, f.len) == 0;
    // The key, at its width, then the data slice at exactly `datalen`.
    size_t width = slot_width(f.len);
    size_t datalen = table(t) ? slot_width(form_.tables[static_cast<size_t>(t)].datalen) : 0;
    datalen = std::min(datalen, kMaxWidth - width);
    std::string& v = head[i];
    v.clear();
    put_padded(v, key_, width);
    put_padded(v, missing ? std::string_view() : std::string_view(tables_[static_cast<size_t>(t)].buffer), datalen);
    lookups_of_header_field(head, static_cast<int>(i), missing);
  }
}

void RefTables::header_pass_update(std::span<std::string> head) {
  head = head.first(std::min<size_t>(head.size(), std::min<size_t>(form_.nhead, form_.head_fields.size())));
  for (size_t i = 0; i < head.size(); ++i) {
    if (!is_reference(form_.head_fields[i].type)) continue;
    key_.assign(until_nul(head[i]));
    lookups_of_header_field(head, static_cast<int>(i), false);
  }
}

void RefTables::line_pass(int q, std::span<std::string> line) {
  if (q < 0 || q >= form_.nlines || form_.nfields <= 0 ||
      form_.line_fields.size() < static_cast<size_t>(form_.nlines) * static_cast<size_t>(form_.nfields))
    return;
  int nfields = std::min<int>(form_.nfields, static_cast<int>(line.size()));
  for (int j = 0; j < nfields; ++j) {
    const FieldDesc& ref = form_.line_field(q, j);
    if (!is_reference(ref.type)) continue;
    // The key is copied: a lookup field of this line may overwrite its slot.
    // (Searches take it up to its first NUL.)
    key_.assign(line[static_cast<size_t>(j)]);
    // Only the presence of the key matters here; its data slice is not used.
    const int t = ref_table(ref.type);
    const long entry = find(t, key_, ref.len);
    const bool missing = entry < 0;
    const int keylen = form_.line_field(0, j).len;
    // A lookup into the same table over the same compared length would
    // search again and find the same entry.
    const bool same_search = !missing && compared_length(keylen) == compared_length(ref.len);
    for (int k = 0; k < nfields; ++k) {
      const FieldDesc& f = form_.line_field(0, k);
      if (!is_lookup(f.type) || f.src != j) continue;
      int u = lookup_table(f.type);
      bool found = !missing && (u == t && same_search ? fetch(u, entry, f.off, f.size) == 1
                                                      : fetch_slice(u, key_, keylen, f.off, f.size) == 1);
      if (!found) tables_[static_cast<size_t>(u)].buffer.clear();
      set_lookup_value(line[static_cast<size_t>(k)], tables_[static_cast<size_t>(u)].buffer, form_.line_field(q, k).len);
    }
  }
}

}  // namespace formstore
