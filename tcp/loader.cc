/*
 * Loads the terminal description into the shared tables, opens the user's log file and draws boxes
 * with the description's entries. tcp loads the description first and ignores a failure, which
 * leaves the tables as they were. With a zero flag it stops there; otherwise it opens the log,
 * leaves the descriptor in fuser and returns the file's size, or exits with status 2 when there is
 * no path or the open fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/file_io.h"
#include "tcp/output.h"
#include "tcp/tcp.h"

namespace formstore {

namespace {

// The bytes of an open file one after the other, read in blocks through
// the file-system seam.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}

  // The next byte (0 to 255), or -1 at the end of the file or after a read
  // error (failed() tells them apart, errno is set).
  int get() {
    if (at_ == have_) {
      if (failed_) return -1;
      ssize_t got = try_read_at(fd_, block_, sizeof block_, offset_);
      if (got < 0) failed_ = true;
      have_ = got > 0 ? static_cast<size_t>(got) : 0;
      at_ = 0;
      offset_ += static_cast<off_t>(have_);
      if (have_ == 0) return -1;
    }
    return static_cast<unsigned char>(block_[at_++]);
  }
  bool failed() const { return failed_; }

 private:
  // Borrowed: the reader never closes it, so the owner must outlive the reader.
  int fd_;
  char block_[4096];
  size_t have_ = 0, at_ = 0;
  off_t offset_ = 0;
  bool failed_ = false;
};

int read_setting(ByteReader& in) {
  int c = in.get();
  // Settings are signed bytes, so a stored 0xFF and a missing byte both read as -1.
  return c < 0 ? -1 : static_cast<signed char>(c);
}

// " Mmm dd": characters 3 to 9 of the ctime text of `now`.
std::string date_part(std::time_t now) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  if (localtime_r(&now, &t) == nullptr) t = std::tm{};
  char buf[16];
  // The day is padded to three columns, so 5 March gives " Mar  5". The remainder keeps the month
  // index within 0 to 11.
  std::snprintf(buf, sizeof buf, " %.3s%3d", kMonths[(t.tm_mon % 12 + 12) % 12],
                t.tm_mday);
  return buf;
}

}  // namespace

std::string description_path() {
  const char* tty = ttyname(0);
  return std::string("/tmp/") + (tty != nullptr ? tty : "(null)");
}

bool load_description(const std::string& path) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return false;
  ByteReader in(fd.get());
  // Read into copies, which take effect once the whole file is read.
  const int tics = read_setting(in);
  const int first = read_setting(in);
  const int bias = read_setting(in);
  char entries[kEntries][kEntrySize];
  // Starting from the current table lets entries that a short file does not reach keep their
  // contents.
  std::memcpy(entries, tc, sizeof entries);
  int n = 0;  // entry being loaded
  int k = 0;  // bytes of it seen so far
  for (int c; n < kEntries && (c = in.get()) >= 0 && c != 0xFF;) {
    if (c != 0) {
      // Excess bytes are counted but not stored, so an overlong entry is cut to kEntrySize - 1
      // bytes and its NUL lands in the last place.
      if (k < kEntrySize - 1) entries[n][k] = static_cast<char>(c);
      ++k;
    } else {
      entries[n][k < kEntrySize - 1 ? k : kEntrySize - 1] = '\0';
      ++n;
      k = 0;
    }
  }
  if (in.failed()) return false;
  TICS = tics;
  start = first;
  cmpar = bias;
  std::memcpy(tc, entries, sizeof entries);
  return true;
}

std::optional<std::string> user_log_path(const char* login,
                                         const char* remote_addr,
                                         std::time_t now) {
  std::string name;
  if (login != nullptr && std::string(login) != "(null)") {
    // Login names take exactly six characters: "abc" gains three blanks and "abcdefgh" becomes
    // "abcdef".
    name = std::string(login).substr(0, 6);
    name.resize(6, ' ');
  } else {
    name = remote_addr != nullptr ? remote_addr : "(null)";
  }
  // A slash would make part of the name a directory.
  if (name.find('/') != std::string::npos) return std::nullopt;
  return "user/" + name + date_part(now);
}

long tcp(int flag) {
  load_description(description_path());
  if (flag == 0) {
    fuser = 0;
    return 0;
  }
  std::optional<std::string> path =
      user_log_path(getlogin(), std::getenv("REMOTE_ADDR"), std::time(nullptr));
  if (!path) std::exit(2);
  user = *path;
  // Ownership is given up here so that the descriptor stays open after the return.
  int fd = open_file(user, O_RDWR | O_CREAT, 0666).release();
  if (fd < 0) std::exit(2);
  fuser = fd;
  off_t end = lseek(fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<long>(end);
}

void box(int top, int left, int bottom, int right) {
  // With left 5 and right 8, three pieces cover columns 5 to 7. The corners are drawn afterwards,
  // replacing the piece at 5 and filling column 8. The wider type keeps the subtraction from
  // overflowing.
  long long pieces = static_cast<long long>(right) - left;
  put(entry(11));
  pos(top, left);
  for (long long i = 0; i < pieces; ++i) put(entry(18));
  pos(bottom, left);
  for (long long i = 0; i < pieces; ++i) put(entry(18));
  pos(top, left);
  put(entry(14));
  pos(top, right);
  put(entry(13));
  for (long long r = static_cast<long long>(top) + 1; r < bottom; ++r) {
    pos(static_cast<int>(r), left);
    put(entry(17));
    pos(static_cast<int>(r), right);
    put(entry(17));
  }
  pos(bottom, left);
  put(entry(15));
  pos(bottom, right);
  put(entry(16));
  put(entry(12));
}

}  // namespace formstore
