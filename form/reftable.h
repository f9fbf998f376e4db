#ifndef FORMSTORE_FORM_REFTABLE_H_
#define FORMSTORE_FORM_REFTABLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"
#include "form/key_list.h"
#include "form/table_file.h"

namespace formstore {

// A reference table that opened neither through its key file nor through its
// table file while the key lists were loaded.
struct LoadFailure {
  bool header = true;  // named by a header field (else by a field of line 0)
  std::string name;    // the table file name
  int table = 0;       // the table number
};

// The reference tables of one form: their key lists (KeyList), their table
// files (TableFile), and the lookup passes that fill a document's lookup
// fields from them.
//
// A reference table is a file of fixed-length records (`RefTable::reclen`
// bytes, record i at offset i * reclen) whose first w bytes are the record's
// key, w being the width of the reference field that loaded the table. Its
// optional key file, named as the table file without its last three
// characters, holds the same keys back to back, w bytes each. The key list of
// a table is read once, at start, and never refreshed; records are read from
// the table file at fetch time, so a record changed after start is fetched
// with its current content.
//
// The key counts (`nkeys`) live here, not in the Form, which is only read.
// Table file descriptors are opened on the first fetch from a table and kept
// until this object is destroyed; a table file that cannot be opened (or is
// not a regular file) at fetch time makes the fetch count as a key not found.
//
// Searching: see KeyList (form/key_list.h). Fetching: see TableFile
// (form/table_file.h).
class RefTables {
 public:
  // Keeps a reference to `form`, which must outlive this object.
  explicit RefTables(const Form& form);
  ~RefTables();
  RefTables(const RefTables&) = delete;
  RefTables& operator=(const RefTables&) = delete;

  // Loads the key list of every table named by a reference field of the
  // header, then of detail line 0, in field order. A table already holding
  // keys is skipped; the first field naming a table gives its key width. Keys
  // come from the key file when it opens (even an empty one), else from the
  // table file. Returns which table opened neither way, printing nothing.
  // Throws Failure{74} on a read error.
  std::optional<LoadFailure> load_key_lists();
  // The same checks as load_key_lists() (every table named by a reference
  // field of the header or of line 0 opens, through its key file or its
  // table file, in the same order), without reading any key: for a run that
  // derives nothing.
  std::optional<LoadFailure> check_tables() const;

  // Keys in the key list of table `t` (0: not loaded, or empty).
  int nkeys(int t) const;

  // The key list of table `t` as loaded: the key width (0: not loaded),
  // entry `i` (exactly key-width bytes, zero-padded), and whether the keys
  // came from the key file rather than from the table file.
  int key_width(int t) const;
  std::string_view key(int t, size_t i) const;
  bool keys_from_key_file(int t) const;

  // Reads the keys of the records of table `t`'s table file, with the key
  // list's width, as the key list holds them when there is no key file.
  // Returns false when the table file cannot be opened. Throws Failure{74}
  // on a read error.
  bool read_record_keys(int t, std::vector<char>& keys) const;

  // Searches table `t` for `key` (taken up to its first NUL), comparing over
  // at most `keylen` characters and stopping where both strings end; the
  // first matching entry wins. Found: reads the table's data slice of that
  // record into the fetch buffer and returns 1. Otherwise returns 0 and leaves
  // the fetch buffer as it was. Throws Failure{74} on a read error.
  int fetch_data(int t, std::string_view key, int keylen);

  // As fetch_data(), but fetches `size` bytes from offset `off` of the record.
  int fetch_slice(int t, std::string_view key, int keylen, int16_t off, int16_t size);

  // The bytes of the last fetch from table `t` (a slice cut short by the end
  // of the table file holds only the bytes that were there).
  const std::string& fetch_buffer(int t) const;

  // formlist's header lookup pass over the form.nhead values of `head`: each
  // reference field becomes its key (cut or padded to its width) followed by
  // the table's data slice, padded or cut to `datalen`, or by `datalen` blanks
  // when the key is not found; its lookup fields are then fetched.
  void header_pass_list(std::span<std::string> head);

  // The update tools' header lookup pass: the lookup fields of each header
  // reference field are fetched; the reference field itself is unchanged.
  void header_pass_update(std::span<std::string> head);

  // Lookup pass of present detail line `q` over its form.nfields values
  // `line`. The reference check uses the line's own descriptors, the lookup
  // definitions (class, source, slice, key length) those of line 0, and the
  // value is padded to the line's own width.
  void line_pass(int q, std::span<std::string> line);

  // A hint before the line passes of a document: starts loading into the
  // processor's caches the index slots, key list entries and table records
  // that the reference checks of its present lines (ptr[q] >= 0; the values
  // of line q are doc[q * nfields ...]) will read, so that these memory
  // accesses overlap instead of following one another. Changes nothing
  // that can be observed.
  void prefetch_lines(std::span<const long> ptr, std::span<const std::string> doc);

  // True when the form has no lookup field and no header reference field, so
  // the passes change nothing and may be skipped.
  bool empty() const { return empty_; }

 private:
  struct Table {
    Table(const std::string& name, long long reclen) : file(name, reclen) {}
    KeyList keys;
    TableFile file;
    std::string buffer;           // fetch buffer
    bool from_key_file = false;   // the keys came from the key file
  };

  // A search begun in prefetch_lines().
  struct Pending {
    Table* tab;
    KeyList::Probe probe;
  };

  Table* table(int t);
  bool load_table(int t, int width);
  // Entry number of `key` in table `t`, or -1.
  long find(int t, std::string_view key, int keylen);
  int fetch(int t, long entry, long long off, long long size);
  void lookups_of_header_field(std::span<std::string> head, int i, bool missing);

  const Form& form_;
  std::vector<Table> tables_;     // kTableSlots entries, indexed by number
  bool empty_ = true;
  std::string key_;               // scratch copy of the key under work
  std::vector<Pending> pending_;  // scratch of prefetch_lines()
};

}  // namespace formstore

#endif
