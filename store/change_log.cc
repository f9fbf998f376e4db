/*
 * Opens one user's change log for one day, builds its lines and takes back what a failed save
 * added. open() fixes the path and the time stamp, so every stamped line carries the time given
 * there, not the time of the change. The line builders only return text; append() writes it, and
 * notes the file length in mark_ before the first write so that cut_back() can return to it. The
 * log must be open before append(), and keep() ends a save, or a later cut_back() would remove
 * that save too.
 */
#include "store/change_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "base/text.h"

namespace formstore {

namespace {

// Two is the least width, not a limit: 3 gives "03" and 123 gives "123".
std::string two_digits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2d", n);
  return buf;
}

bool holds_control_character(const std::string& s) {
  // As unsigned char, bytes from 128 up stay above 32; as signed char they would be negative and
  // be refused.
  for (unsigned char c : s)
    if (c < 32 || c == 127) return true;
  return false;
}

}  // namespace

bool ChangeLog::open(const char* user, std::time_t now, const std::string& dir) {
  std::string name = user ? user : "(null)";
  error_number_ = 0;
  if (name.find('/') != std::string::npos) {
    error_ = "the user name holds a '/'";
    return false;
  }
  if (holds_control_character(name)) {
    error_ = "the user name holds a control character";
    return false;
  }
  char text[64];
  // The text looks like "Fri Dec  4 09:05:07 2026" and a line end; at least 24 characters keep the
  // offsets used below inside it.
  if (ctime_r(&now, text) == nullptr || std::strlen(text) < 24) {
    error_ = "the time cannot be written as a date";
    return false;
  }
  // The seven characters from offset 3 are " Dec  4", whose leading blank parts the name from the
  // day.
  path_ = "user/" + name + std::string(text + 3, 7);
  stamp_ = std::string(text + 11, 2) + std::string(text + 14, 2) + std::string(text + 17, 2);
  // No symbolic link is followed (a link in user/ would make the run append
  // to any file it may write), and a FIFO is not waited for.
  fd_ = open_file(path_in(dir, path_), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd_.valid()) {
    error_number_ = errno;
    error_ = "cannot open the change log " + path_ + ": " +
             (errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno)));
    return false;
  }
  struct stat st;
  if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "the change log " + path_ + " is not a regular file";
    fd_ = Fd();
    return false;
  }
  int flags = fcntl(fd_.get(), F_GETFL);
  // Only the open needed O_NONBLOCK, so it is cleared for the writes.
  if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

std::string ChangeLog::header_change(std::string_view key, int field, std::string_view old_value,
                                     std::string_view new_value) const {
  std::string line;
  line.append(until_nul(key)).append(":").append(two_digits(field)).append(":");
  line.append(until_nul(old_value)).append(":").append(until_nul(new_value)).append(":");
  line.append(stamp_).append("\n");
  return line;
}

std::string ChangeLog::detail_change(std::string_view key, int q, int field, std::string_view old_value,
                                     std::string_view new_value) const {
  std::string line;
  line.append(until_nul(key)).append(":").append(two_digits(q)).append(":").append(two_digits(field)).append(":");
  line.append(until_nul(old_value)).append(":").append(until_nul(new_value)).append(":");
  line.append(stamp_).append("\n");
  return line;
}

std::string ChangeLog::inserted(std::string_view key) const {
  std::string line;
  line.append(until_nul(key)).append(":ING:").append(stamp_).append("\n");
  return line;
}

void ChangeLog::append(std::string_view lines) {
  if (lines.empty()) return;
  // Later appends of the same save leave the mark alone, so a cut removes all of them.
  if (mark_ < 0) mark_ = file_size(fd_.get(), path_);
  if (!write_all(fd_.get(), lines)) {
    // The calls in cut_back() may change errno, so the write's own error is kept for the message.
    int e = errno;
    cut_back();
    errno = e;
    fail(kExitIoError, "cannot write the change log " + path_ + ": " + std::strerror(e));
  }
}

void ChangeLog::cut_back() {
  if (mark_ < 0) return;
  if (file_system().ftruncate(fd_.get(), mark_) == 0) file_system().fdatasync(fd_.get());
  // The mark goes even when the truncation fails, so a second call does nothing.
  mark_ = -1;
}

}  // namespace formstore
