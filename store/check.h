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
// Alongside, the check works out a repair plan that never drops what a
// listing shows: H rebuilt from HEAD (created when missing); tails past the
// counters cut; the line end added to a last record that lacks only that; a
// document count lowered to the whole header records there are; the
// line-record count lowered to the whole line records there are, or raised
// over a record past it that a document names; pointers to line records that
// are not there, or not whole, marked "-00001"; a missing or empty INFO
// written from the whole records of HEAD and DOC when both are whole. A
// record cut short that the repair drops is named (the document's key, the
// line that named it); its bytes stay in the backup of its file. Nothing is
// repaired when the form does not fit the store, or when INFO is unreadable
// and HEAD and DOC are not whole.
//
// Where a finding's fix depends on which of two records is right (a line
// record named twice, an owner number that disagrees with the pointer), the
// finding names what to compare with a copy and what to restore, and nothing
// is repaired.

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

// The same check of the store in `dir` when INFO is missing: HEAD and DOC are
// opened for reading only (Failure 66 when one cannot be), and checked with
// the counts of their whole records. Nothing holds the lock (there is no
// INFO to lock, and no update tool runs without it). The repair of such a
// store starts by creating an empty INFO (create_empty_info()), then checks
// again under the lock.
CheckReport check_store_without_info(const Form& form, const RefTables* tables, int failed_table,
                                     const std::string& dir, const std::string& form_file);

}  // namespace formstore

#endif
