#ifndef FORMSTORE_STORE_CHECK_H_
#define FORMSTORE_STORE_CHECK_H_

// Checking a store and repairing what can be repaired without losing
// anything that a listing shows.
//
// The check reads INFO, HEAD, DOC and H whole, and the key lists and table
// files of the reference tables, and reports every finding:
//
//   error    the update tools refuse the store, or a listing shows wrong data:
//            INFO unreadable or out of range; HEAD or DOC shorter than the
//            counters say; a header record without its line end; a line
//            pointer that is neither "-00001" nor six digits, or at or past
//            the line-record count; a line record named twice; a named line
//            record whose owner number is not its document's record number;
//            a key of H that differs from its header record's key; a form
//            whose record lengths do not fit the store files; a reference
//            table that cannot be opened
//   warning  the store works, but something is likely wrong: duplicate
//            document keys, reference values missing from their table, a key
//            file that disagrees with its table, bytes after the counters
//   note     harmless leftovers: bytes past the counted records (a stopped
//            run), line records named by no document (replace mode)
//
// Alongside, the check works out a repair plan that changes only what no
// listing shows: H rebuilt from HEAD; tails past the counters cut; the line
// end added to a last record that lacks only that; a document
// count lowered to the header records there are; the line-record count
// lowered to the line records there are, or raised over a record past it
// that a document names (and a listing shows); pointers to line records
// that are not there marked "-00001". Nothing is repaired when the form does
// not fit the store.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "form/reftable.h"
#include "store/store.h"

namespace formstore {

enum class Severity { kError, kWarning, kNote };

// One finding of the check, about one file, and where given one record and
// one detail line of it.
struct Finding {
  Severity severity = Severity::kError;
  std::string file;  // "INFO", "HEAD", "DOC", "H", a form or table file
  long record = -1;  // record number, or -1
  int line = -1;     // detail line, or -1
  std::string what;
  bool repairable = false;  // repair_store() mends it
};

// One change that repair_store() made, or a backup it wrote.
struct RepairAction {
  std::string file;
  long record = -1;
  int line = -1;
  std::string what;
  bool backup = false;  // `what` is the name of the copy of `file`
};

// What repair_store() would change.
struct RepairPlan {
  bool allowed = false;       // false: the store is left alone
  long documents = -1;        // the counters to keep (after the repair)
  long line_records = -1;
  bool counters_change = false;
  std::vector<std::pair<long, int>> absent;  // (header record, line) to mark "-00001"
  bool rebuild_keys = false;  // H rewritten from HEAD
  // The last counted record of HEAD or of DOC when it lacks only its line
  // end (the file is one byte short): the repair adds the line end. -1: none.
  long head_line_end = -1;
  long doc_line_end = -1;
  // DOC is neither cut nor its count lowered: some line pointers are read
  // out of place, so which of its records a listing shows is not known, or
  // one names a record past the counters that DOC holds cut short.
  bool keep_doc = false;
  // The bytes past the counted header records stay: the last record's
  // pointers are read out of place, perhaps from them.
  bool keep_head_tail = false;
};

struct CheckReport {
  std::vector<Finding> findings;
  RepairPlan plan;
  long errors() const;
  long warnings() const;
  long notes() const;
};

// Checks the store of `store` (opened for update) in `dir`, whose form file
// is named `form_file`. `tables` holds the key lists loaded for the form
// (null: references are not checked); `failed_table` names a table that
// could not be loaded (0: none). The caller holds the lock on INFO. Throws
// Failure on a read error.
CheckReport check_store(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
                        const std::string& form_file);

// Carries out `report.plan` under the lock the caller holds. Before a file
// changes, a copy of it is written beside it as "<file>.<stamp>.bak", `stamp`
// being `now` as YYYYMMDD-HHMMSS in local time (with "-2", "-3" ... added
// when that name is taken). Every change reaches the disk before the next
// one starts. Returns what was done, backups included. Throws Failure on an
// error.
std::vector<RepairAction> repair_store(Store& store, const CheckReport& report, const std::string& dir,
                                       std::time_t now);

}  // namespace formstore

#endif
