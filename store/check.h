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

#include <string>

#include "form/reftable.h"
#include "store/check_report.h"
#include "store/repair.h"  // repair_store(), which carries out the plan of the check
#include "store/store.h"

namespace formstore {

// Checks the store of `store` (opened for update) in `dir`, whose form file
// is named `form_file`. `tables` holds the key lists loaded for the form
// (null: references are not checked); `failed_table` names a table that
// could not be loaded (0: none). The caller holds the lock on INFO. Throws
// Failure on a read error.
CheckReport check_store(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
                        const std::string& form_file);

}  // namespace formstore

#endif
