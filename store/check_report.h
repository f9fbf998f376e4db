#ifndef FORMSTORE_STORE_CHECK_REPORT_H_
#define FORMSTORE_STORE_CHECK_REPORT_H_

// What the check of a store found (see store/check.h), and the plan of the
// repair that it worked out (carried out by store/repair.h).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A record that the repair drops because it is cut short (no listing shows
// it); its bytes stay in the backup of its file.
struct DroppedRecord {
  std::string file;  // "HEAD" or "DOC"
  long record = -1;
  std::string what;  // what it held, e.g. "document '000103' (29 of its 49 bytes)"
};

// What repair_store() would change.
struct RepairPlan {
  bool allowed = false;       // false: the store is left alone
  long documents = -1;        // the counters to keep (after the repair)
  long line_records = -1;
  bool counters_change = false;
  // INFO is missing or empty: the counters are written from the whole
  // records of HEAD and DOC (there is nothing to copy first).
  bool counters_from_files = false;
  std::vector<DroppedRecord> dropped;
  std::vector<std::pair<long, int>> absent;  // (header record, line) to mark "-00001"
  bool rebuild_keys = false;  // H rewritten from HEAD
  bool create_keys = false;   // H is missing: created, then written from HEAD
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

// A value of a file as findings and repairs show it: in single quotes, the
// bytes outside printable ASCII (and the quote and the backslash) as \xNN.
std::string quoted(std::string_view v);

}  // namespace formstore

#endif
