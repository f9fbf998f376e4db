#ifndef FORMSTORE_STORE_CHANGE_LOG_H_
#define FORMSTORE_STORE_CHANGE_LOG_H_

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace formstore {

// The per-user, per-day change log "user/<name><date>", where <date> is the
// 7 characters " Mon dd" of the ctime() text of the start time. Entries:
//   header field changed  "key:ff:old:new:hhmmss\n"
//   detail field changed  "key:ll:ff:old:new:hhmmss\n"
//   document saved        "RET\n"
//   document inserted     "key:ING:hhmmss\n"
// Values are written as they are (any bytes but the line end they cannot
// hold). The lines of a save are built first and written together, under
// the store's lock, with one write to the end of the file; a save that fails
// afterwards cuts the log back to its length before them.
class ChangeLog {
 public:
  // Opens (creating when needed, mode 0666 less the umask, never
  // truncating) the log of `user` ("(null)" when null) for the time `now`.
  // Returns false, with error() saying why, when the name holds a '/' or a
  // control character, when the path is a symbolic link or not a regular
  // file (a FIFO is not waited for), or when it cannot be opened.
  bool open(const char* user, std::time_t now, const std::string& dir = ".");
  const std::string& error() const { return error_; }
  // The errno of a failed open of the file, or 0 when the name or the time
  // was refused, or the file is not a regular file.
  int error_number() const { return error_number_; }
  const std::string& path() const { return path_; }

  // The entries, as lines to hand to append().
  std::string header_change(std::string_view key, int field, std::string_view old_value,
                            std::string_view new_value) const;
  std::string detail_change(std::string_view key, int line, int field, std::string_view old_value,
                            std::string_view new_value) const;
  std::string saved() const { return "RET\n"; }
  std::string inserted(std::string_view key) const;

  // Writes `lines` at the log's end with one write, noting the log's length
  // first unless a mark is already set. Throws Failure 74 when the write
  // fails, after cutting the log back.
  void append(std::string_view lines);
  // Cuts the log back to its mark (best effort: the caller is already
  // failing), and forgets the mark.
  void cut_back();
  // Forgets the mark: what was appended stays.
  void keep() { mark_ = -1; }

 private:
  Fd fd_;
  std::string path_;
  std::string stamp_;  // hhmmss of the start time
  std::string error_;
  int error_number_ = 0;
  off_t mark_ = -1;    // length before the appends since keep(), -1: none
};

}  // namespace formstore

#endif
