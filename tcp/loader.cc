#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tcp/output.h"
#include "tcp/tcp.h"

namespace formstore {

namespace {

// Closes a stdio stream when leaving scope.
struct StreamCloser {
  std::FILE* f;
  ~StreamCloser() { std::fclose(f); }
};

int read_setting(std::FILE* f) {
  int c = std::getc(f);
  return c == EOF ? -1 : static_cast<signed char>(c);
}

// " Mmm dd": characters 3 to 9 of the ctime text of `now`.
std::string date_part(std::time_t now) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  if (localtime_r(&now, &t) == nullptr) t = std::tm{};
  char buf[16];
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
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  StreamCloser closer{f};
  TICS = read_setting(f);
  start = read_setting(f);
  cmpar = read_setting(f);
  int n = 0;  // entry being loaded
  int k = 0;  // bytes of it seen so far
  for (int c; n < kEntries && (c = std::getc(f)) != EOF && c != 0xFF;) {
    if (c != 0) {
      if (k < kEntrySize - 1) tc[n][k] = static_cast<char>(c);
      ++k;
    } else {
      tc[n][k < kEntrySize - 1 ? k : kEntrySize - 1] = '\0';
      ++n;
      k = 0;
    }
  }
  return true;
}

std::optional<std::string> user_log_path(const char* login,
                                         const char* remote_addr,
                                         std::time_t now) {
  std::string name;
  if (login != nullptr && std::string(login) != "(null)") {
    name = std::string(login).substr(0, 6);
    name.resize(6, ' ');
  } else {
    name = remote_addr != nullptr ? remote_addr : "(null)";
  }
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
  int fd = open(user.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) std::exit(2);
  fuser = fd;
  off_t end = lseek(fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<long>(end);
}

void box(int top, int left, int bottom, int right) {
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
