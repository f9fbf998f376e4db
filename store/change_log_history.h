#ifndef FORMSTORE_STORE_CHANGE_LOG_HISTORY_H_
#define FORMSTORE_STORE_CHANGE_LOG_HISTORY_H_

// The history of a document, read back from the change log (written by
// change_log.cc): the files
// "user/<name> Mon dd" (one per user and day, the year not recorded) and
// their lines
//   key:ff:old:new:hhmmss        header field ff changed
//   key:ll:ff:old:new:hhmmss     field ff of detail line ll changed
//   key:ING:hhmmss               inserted
//   RET                          saved (follows the change lines of a save)
// Values are logged as they are, so a value holding ':' makes a line that
// cannot be split for sure; such a line is shown whole.

#include <string>
#include <string_view>
#include <vector>

namespace formstore {

struct HistoryEntry {
  std::string user;   // from the file name
  std::string day;    // "Dec 15"
  std::string time;   // "hh:mm:ss"
  std::string what;   // "inserted", "saved", "field", or "" (unparsed)
  int line = -1;      // detail line of a field change
  int field = -1;     // field of a field change
  std::string old_value, new_value;
  std::string raw;    // the log line
};

// The lines about the document with `key` (as stored, without padding) in
// the change log under `dir`/user, by day and time. Store bytes throughout.
// A log file that does not open, or is not a regular file of at most 64
// MiB, is passed over; one that opens and cannot be read throws Failure 74.
std::vector<HistoryEntry> history_of(std::string_view key, const std::string& dir = ".");

}  // namespace formstore

#endif
