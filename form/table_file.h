#ifndef FORMSTORE_FORM_TABLE_FILE_H_
#define FORMSTORE_FORM_TABLE_FILE_H_

// The table file of a reference table, read at fetch time: a file of
// fixed-length records, record i at offset i * reclen.
//
// The file is opened on the first fetch and kept open; a table file that
// cannot be opened (or is not a regular file) makes the fetch fail. A
// non-empty table file is then mapped read-only and shared, with the length
// it has then, so a fetch is a copy from the page cache and a record changed
// in place later is still read with its current content. A slice that ends
// beyond the mapped length (the file has grown), or that holds a NUL byte
// (bytes past the end of a file cut short read as zeros in its last page),
// is read again with pread. A table cut short while the program runs makes
// the copy touch a page past the end of the file: the copy is guarded
// (base/mapped_copy.h) and the slice is read with pread, which returns what
// the file still holds. An empty table file, or one that cannot be mapped,
// is always read with pread.

#include <cstddef>
#include <string>

#include "base/fd.h"

namespace formstore {

// Opens `name` for reading. An invalid Fd when it does not open or is not a
// regular file (a directory or a device is never a table).
Fd open_table_file(const std::string& name);

// Where the records of a mapped table file lie in memory: record e at
// base + e * reclen, for e below count (none while the file is not mapped).
struct MappedRecords {
  const char* base = nullptr;
  size_t reclen = 0;
  size_t count = 0;

  // Starts loading record e into the processor's caches when it is mapped:
  // a hint, which never faults. (Always inlined: see HashIndex::prefetch.)
  [[gnu::always_inline]] void prefetch(size_t e) const {
    if (e >= count) return;
    const char* rec = base + e * reclen;
    __builtin_prefetch(rec);
    if (reclen > 64) __builtin_prefetch(rec + 64);
  }
};

class TableFile {
 public:
  // The table file `name` (which must outlive this object) with records of
  // `reclen` bytes. Nothing is opened yet.
  TableFile(const std::string& name, long long reclen) : name_(&name), reclen_(reclen) {}
  TableFile(TableFile&& other) noexcept;
  TableFile& operator=(TableFile&&) = delete;
  ~TableFile();

  // Reads `n` bytes at offset `pos` (0 or more) of the file into `out` (fewer when the
  // file ends before them), opening and mapping it first when this is the
  // first read. False, leaving `out` as it was, when the file cannot be
  // opened. Throws Failure{74} on a read error.
  bool read(long long pos, size_t n, std::string& out);

  // The records as mapped (none before the first read).
  const MappedRecords& records() const { return records_; }

 private:
  void map();

  const std::string* name_;
  long long reclen_;
  int fd_ = -1;
  bool map_tried_ = false;
  size_t map_len_ = 0;     // the mapped length
  MappedRecords records_;  // base: the mapping, or nullptr
};

}  // namespace formstore

#endif
