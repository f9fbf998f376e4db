#ifndef FORMSTORE_STORE_CHANGE_LOG_H_
#define FORMSTORE_STORE_CHANGE_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace formstore {

// The per-user, per-day change log "user/<name><date>", where <date> is the
// 7 characters " Mon dd" of the ctime() text of the start time. Every line is
// appended with one write, so lines of concurrent runs never overwrite each
// other. Entries:
//   header field changed  "key:ff:old:new:hhmmss\n"
//   detail field changed  "key:ll:ff:old:new:hhmmss\n"
//   document saved        "RET\n"
//   document inserted     "key:ING:hhmmss\n"
class ChangeLog {
 public:
  // Opens (creating when needed, mode 0666 less the umask, never
  // truncating) the log of `user` ("(null)" when null) for the time `now`.
  // Returns false when the name holds a '/' or the file cannot be opened.
  bool open(const char* user, std::time_t now, const std::string& dir = ".");

  const std::string& path() const { return path_; }
  void header_change(std::string_view key, int field, std::string_view old_value, std::string_view new_value);
  void detail_change(std::string_view key, int line, int field, std::string_view old_value,
                     std::string_view new_value);
  void saved();
  void inserted(std::string_view key);

 private:
  // Appends one line; throws Failure 74 when the write fails.
  void append(const std::string& line);

  Fd fd_;
  std::string path_;
  std::string stamp_;  // hhmmss of the start time
};

}  // namespace formstore

#endif
