#ifndef FORMSTORE_DOCUMENT_CHANGE_HISTORY_H_
#define FORMSTORE_DOCUMENT_CHANGE_HISTORY_H_

// The history of a document from the change log, with full dates, grouped
// into the saves that made it, and the versions it had.
//
// The year. A log file is named "<user> Mon dd": its day, without the year.
// Its lines are appended on that day only, so the file's last modification
// time names the day of its last line, year included; the year of the
// file's day is the year of that time, or the year before when the day
// comes later in the calendar than the time (a file "Dec 31" written to
// just past midnight). A file copied without its times (cp without -p)
// gets the latest past year with that day. A file that holds the same day
// of several years (a log kept for more than a year) dates all its lines to
// the last of them.
//
// Versions. The log writes, for each save that changed an existing
// document, every changed stored field with its old and new value, then
// "RET"; for a new document only "key:ING". Walking back from the values
// stored now, undoing each save's changes newest first, gives the values
// after each earlier save, back to those the document was inserted with.
// A change line that cannot be split for sure (a value holding ':'), or a
// new value that differs from what the walk holds (a save missing from the
// log), makes that version and the ones before it uncertain.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"
#include "store/change_log_history.h"
#include "store/document.h"

namespace formstore {

struct DatedEntry {
  HistoryEntry entry;
  int year = 0, month = 0, day = 0;  // the full date of the entry
};

// The year of the log file day `month`/`day` whose file was last modified
// at `modified` (see above).
int log_year(int month, int day, std::time_t modified);

// history_of() with the full dates, in the order of time.
std::vector<DatedEntry> dated_history(std::string_view key, const std::string& dir = ".");

// One save of the document, and the values it left.
struct Version {
  int year = 0, month = 0, day = 0;
  std::string time;  // "hh:mm:ss"
  std::string user;
  bool inserted = false;  // the insertion; otherwise a save of changes
  std::vector<HistoryEntry> changes;  // the field changes of the save
  bool uncertain = false;  // the log does not tell these values for sure
  NewValues values;        // the stored values after this save
};

// The versions of a document whose stored values are `now` (as an editor
// loads them: data fields without trailing blanks), oldest first, from its
// dated history. The last one holds `now`. Empty when the log holds nothing
// about the document.
std::vector<Version> versions_of(const Form& form, const NewValues& now, const std::vector<DatedEntry>& history);

// "05.12.2026".
std::string date_text(int year, int month, int day);

}  // namespace formstore

#endif
