#ifndef FORMSTORE_STORE_REFERENCE_CHECK_H_
#define FORMSTORE_STORE_REFERENCE_CHECK_H_

// The part of the check of a store (store/check.h) that concerns the
// reference tables: a table that could not be opened, a key file that
// disagrees with its table, and stored reference values that are not keys
// of their table (their lookups show blanks).
//
// A stored value is compared with the keys as the lookups compare them: up
// to its first zero byte (a field read stops after a line end), with each
// key taken up to its first zero byte, both cut to the field's width. Blank
// values refer to nothing and are not looked up.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "form/form.h"
#include "form/reftable.h"
#include "store/check_report.h"
#include "store/key_set.h"

namespace formstore {

class ReferenceCheck {
 public:
  // `tables` holds the key lists loaded for `form` (null: nothing is looked
  // up); `failed_table` names a table that could not be loaded (0: none).
  // Both must outlive this object.
  ReferenceCheck(const Form& form, const RefTables* tables, int failed_table);

  // Appends the findings about the tables themselves to `findings`.
  void check_tables(std::vector<Finding>& findings);

  // Looks up the reference values of header record r, whose bytes are
  // `rec`, and of line record p, line q of header record r. The lookups go
  // in batches, so that their memory loads overlap.
  //
  // Defined here, to be inlined into the checker's loop over the records:
  // as calls, they and look_up() cost the check of a full store 1 % more
  // instructions (callgrind, the 99999-document bench store).
  void check_header(long r, std::string_view rec) {
    for (const RefField& f : head_refs_)
      look_up(f, rec.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.len)), r, -1, -1);
  }
  void check_line(long p, std::string_view line, long r, int q) {
    if (line.empty() || line[0] == ' ') return;  // an absent line
    for (const RefField& f : line_refs_[static_cast<size_t>(q)])
      look_up(f, line.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.len)), r, q, p);
  }

  // Ends the lookups, and appends to `findings` one warning for each table
  // that misses some of the values looked up in it.
  void report_missing(std::vector<Finding>& findings);

 private:
  // A stored reference field: where it lies in its record and which table
  // it names.
  struct RefField {
    long offset;
    int len;
    int table;
    int field;
    const KeySet* keys;  // the keys of the table, cut to `len`
  };

  // Reference values missing from one table.
  struct Missing {
    long count = 0;
    std::string first;  // where the first one was met, and its value
  };

  // A reference value waiting for its lookup, with where it was met.
  struct Lookup {
    const RefField* field;
    uint64_t hash;
    long r, p;  // header record; line record, or -1 for a header field
    int q;
    uint8_t len;
    char value[32];
  };
  static constexpr size_t kBatch = 256;

  void check_key_file(int t, std::vector<Finding>& findings);
  const KeySet& keys_of(int t, int len);
  // Looks up the value that a field read from `bytes` gets (cut after a
  // line end, up to its first zero byte), unless it is blank: in the batch,
  // or at once when it is too long for a batch entry.
  void look_up(const RefField& f, std::string_view bytes, long r, int q, long p) {
    size_t nl = bytes.find('\n');
    if (nl != std::string_view::npos) bytes = bytes.substr(0, nl + 1);
    std::string_view v = until_nul(bytes);
    if (v.find_first_not_of(' ') == std::string_view::npos) return;
    if (v.size() > sizeof(Lookup::value)) {
      if (!f.keys->contains(v)) missing(f, v, r, q, p);
      return;
    }
    Lookup& l = batch_.emplace_back();
    l.field = &f;
    l.hash = f.keys->start(v);
    l.r = r;
    l.p = p;
    l.q = q;
    l.len = static_cast<uint8_t>(v.size());
    std::memcpy(l.value, v.data(), v.size());
    if (batch_.size() == kBatch) finish_lookups();
  }
  void finish_lookups();
  void missing(const RefField& f, std::string_view value, long r, int q, long p);

  const Form& form_;
  const RefTables* tables_;
  int failed_table_;
  std::vector<RefField> head_refs_;
  std::vector<std::vector<RefField>> line_refs_;  // by detail line
  std::unordered_map<int, std::unique_ptr<KeySet>> key_sets_;
  std::map<int, Missing> missing_;  // by table
  std::vector<Lookup> batch_;
};

}  // namespace formstore

#endif
