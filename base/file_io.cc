#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/failure.h"
#include "base/file_system.h"

namespace formstore {

namespace {

[[noreturn]] void fail_io(const char* what, const std::string& name) {
  fail(kExitIoError, std::string("cannot ") + what + " " + name + ": " + std::strerror(errno));
}

}  // namespace

Fd open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = file_system().open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

std::string path_in(const std::string& dir, const std::string& name) {
  return dir == "." || dir.empty() ? name : dir + "/" + name;
}

size_t read_some(int fd, char* dst, size_t n, off_t offset, const std::string& name) {
  for (;;) {
    ssize_t r = file_system().pread(fd, dst, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) fail_io("read", name);
  }
}

size_t read_at(int fd, char* dst, size_t n, off_t offset, const std::string& name) {
  size_t got = 0;
  while (got < n) {
    size_t r = read_some(fd, dst + got, n - got, offset + static_cast<off_t>(got), name);
    if (r == 0) break;
    got += r;
  }
  return got;
}

bool read_file(const std::string& path, std::string& out, const std::string& name) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return false;
  std::string text;
  char block[8192];
  for (off_t at = 0;;) {
    size_t got = read_at(fd.get(), block, sizeof block, at, name);
    text.append(block, got);
    at += static_cast<off_t>(got);
    if (got < sizeof block) break;
  }
  out = std::move(text);
  return true;
}

void write_at(int fd, std::string_view data, off_t offset, const std::string& name) {
  while (!data.empty()) {
    ssize_t w = file_system().pwrite(fd, data.data(), data.size(), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_io("write", name);
    }
    if (w == 0) fail(kExitIoError, "cannot write " + name + ": no progress");
    data.remove_prefix(static_cast<size_t>(w));
    offset += w;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = file_system().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sync_file(int fd, const std::string& name) {
  if (file_system().fdatasync(fd) != 0) fail_io("sync", name);
}

off_t file_size(int fd, const std::string& name) {
  off_t size = file_system().size(fd);
  if (size < 0) fail_io("read", name);
  return size;
}

}  // namespace formstore
