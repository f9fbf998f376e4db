#ifndef FORMSTORE_STORE_SAVE_H_
#define FORMSTORE_STORE_SAVE_H_

// The save transaction: everything between "here are the new values of a
// document" and "saved". One Transaction holds the lock on INFO from its
// start to its commit (or its end): it reads the counters under the lock,
// checks that the store holds what they count, finds and loads each
// document afresh, merges the new values in, gives records to new detail
// lines, refuses what the caller's rules refuse, and then writes in the
// order that keeps a killed run harmless:
//
//   new line records, new header records and their keys in H   (appended)
//   fdatasync DOC, HEAD, H
//   the change-log lines of the saves                         (one write)
//   the counters in INFO, then fdatasync INFO                   (the commit)
//   records rewritten in place, then fdatasync DOC and HEAD
//
// so a new document is in the store whole or not at all, the counters never
// cover a record that was not written, and no line record is ever named by
// two documents. A write or sync that fails puts back what the transaction
// had written (records rewritten in place, the counters, the change log cut
// back to its length before the transaction) and throws Failure 74.
//
// Before anything is written the transaction refuses, with Failure 65 and a
// message naming the damage, a store it would make worse: HEAD or DOC
// shorter than the counters say, a key in H that is not the key of its
// header record, a line pointer at or past the line-record count, or a line
// record that names another document as its owner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/change_log.h"
#include "store/document.h"
#include "store/store.h"

namespace formstore {

// Which saves a caller accepts for a key.
enum class SaveMode {
  kAny,         // update the document with the key, else insert a new one
  kInsertOnly,  // -I: refuse when a document has the key
  kUpdateOnly,  // -U: refuse when no document has the key
};

struct SaveOptions {
  bool overlay = false;        // only non-empty new values replace loaded ones
  long auto_number_base = -1;  // 0 or more: a new document's key is base + record number
  SaveMode mode = SaveMode::kAny;
  // When set, an update is refused (kConflict) unless the document's
  // version (Store::version) is still this one.
  std::optional<std::string> expected_version;
};

enum class SaveStatus {
  kUpdated,    // an existing document was changed
  kInserted,   // a new document was added
  kDuplicate,  // a new key was found among the documents added since the search
  kExists,     // kInsertOnly, and a document has the key
  kNotFound,   // kUpdateOnly, and no document has the key
  kConflict,   // expected_version, and the document changed since
};

struct SaveResult {
  SaveStatus status = SaveStatus::kUpdated;
  long record = -1;  // the document's header record number
  std::string key;   // its key as stored: cut to the key width, not padded
};

// Called with the key of an auto-numbered document before the counters that
// make it part of the store are written; returning false abandons the
// transaction (nothing is committed).
using KeyAnnouncer = bool (*)(const std::string& key, void* context);

class Transaction {
 public:
  // Takes the lock on INFO (Failure 75 when it cannot be taken), reads the
  // counters (65 when they are not numbers within the formats' limits) and
  // checks that HEAD and DOC hold every record they count (65). `log` may
  // be null: then nothing is logged.
  Transaction(Store& store, ChangeLog* log);
  // Without commit(), puts back whatever was written, then releases the
  // lock.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Saves one document: the one whose key is `values` header field 0, or a
  // new one. A refusal (kDuplicate, kExists, kNotFound, kConflict) writes
  // nothing and leaves the transaction usable. Damage throws Failure 65.
  SaveResult put(const NewValues& values, const SaveOptions& options);

  // Writes and syncs everything put so far, in the order above, and
  // releases the lock. `announce` (may be null) is called for each
  // auto-numbered key first.
  void commit(KeyAnnouncer announce = nullptr, void* context = nullptr);

  long documents() const { return documents_; }
  long line_records() const { return line_records_; }

 private:
  struct Pending;
  Store& store_;
  ChangeLog* log_;
  long documents_ = 0, line_records_ = 0;  // as committed so far
  std::vector<Pending>* pending_ = nullptr;
  bool done_ = false;
};

// One save in a transaction of its own: what formput does.
SaveResult save(Store& store, ChangeLog* log, const NewValues& values, const SaveOptions& options,
                KeyAnnouncer announce = nullptr, void* context = nullptr);

}  // namespace formstore

#endif
