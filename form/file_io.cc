/*
 * Reads and writes byte ranges at explicit offsets, looping until the range is done. read_file()
 * builds on read_at() and hands over the text only once the whole file is in.
 */
#include "form/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "form/failure.h"

namespace formstore {

size_t read_at(int fd, char* dst, size_t n, off_t offset, const std::string& name) {
  size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's own position alone, so each retry works out its place from the
    // bytes already got.
    ssize_t r = ::pread(fd, dst + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(kExitIoError, "cannot read " + name + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool read_file(const std::string& path, std::string& out, const std::string& name) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Collected in a local string, so a read error leaves the caller's `out` as it was.
  std::string text;
  try {
    char block[8192];
    for (off_t at = 0;;) {
      size_t got = read_at(fd, block, sizeof block, at, name);
      text.append(block, got);
      at += static_cast<off_t>(got);
      // read_at() returns less than a full block only at the end of the file; a file of exactly
      // 8192 bytes takes a second read that gets 0.
      if (got < sizeof block) break;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  out = std::move(text);
  return true;
}

void write_at(int fd, std::string_view data, off_t offset, const std::string& name) {
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(kExitIoError, "cannot write " + name + ": " + std::strerror(errno));
    }
    // Without this, a write that transfers nothing would repeat forever.
    if (w == 0) fail(kExitIoError, "cannot write " + name + ": no progress");
    data.remove_prefix(static_cast<size_t>(w));
    offset += w;
  }
}

}  // namespace formstore
