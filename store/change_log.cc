#include "store/change_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/text.h"

namespace formstore {

namespace {

std::string two_digits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2d", n);
  return buf;
}

}  // namespace

bool ChangeLog::open(const char* user, std::time_t now, const std::string& dir) {
  std::string name = user ? user : "(null)";
  if (name.find('/') != std::string::npos) return false;
  char text[64];
  if (ctime_r(&now, text) == nullptr || std::strlen(text) < 24) return false;
  path_ = "user/" + name + std::string(text + 3, 7);
  stamp_ = std::string(text + 11, 2) + std::string(text + 14, 2) + std::string(text + 17, 2);
  std::string full = dir == "." ? path_ : dir + "/" + path_;
  fd_ = open_file(full, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!fd_.valid()) return false;
  return true;
}

void ChangeLog::append(const std::string& line) {
  if (!write_all(fd_.get(), line))
    fail(kExitIoError, "cannot write the change log " + path_ + ": " + std::strerror(errno));
}

void ChangeLog::header_change(std::string_view key, int field, std::string_view old_value,
                              std::string_view new_value) {
  std::string line;
  line.append(until_nul(key)).append(":").append(two_digits(field)).append(":");
  line.append(until_nul(old_value)).append(":").append(until_nul(new_value)).append(":");
  line.append(stamp_).append("\n");
  append(line);
}

void ChangeLog::detail_change(std::string_view key, int q, int field, std::string_view old_value,
                              std::string_view new_value) {
  std::string line;
  line.append(until_nul(key)).append(":").append(two_digits(q)).append(":").append(two_digits(field)).append(":");
  line.append(until_nul(old_value)).append(":").append(until_nul(new_value)).append(":");
  line.append(stamp_).append("\n");
  append(line);
}

void ChangeLog::saved() { append("RET\n"); }

void ChangeLog::inserted(std::string_view key) {
  std::string line;
  line.append(until_nul(key)).append(":ING:").append(stamp_).append("\n");
  append(line);
}

}  // namespace formstore
