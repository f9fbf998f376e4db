#include "store/keys_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "form/failure.h"
#include "form/file_io.h"
#include "store/records.h"

namespace formstore {

int open_keys_file(const std::string& dir) {
  std::string path = dir == "." ? "H" : dir + "/H";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

long read_keys(int fd, int width, long max_keys, char* keys) {
  if (width <= 0 || max_keys <= 0) return 0;
  const size_t w = static_cast<size_t>(width);
  const size_t total = static_cast<size_t>(max_keys) * w;
  size_t got = read_at(fd, keys, total, 0, "H");
  long count = static_cast<long>((got + w - 1) / w);
  std::memset(keys + got, 0, static_cast<size_t>(count) * w - got);
  return count;
}

bool write_key(int fd, long r, int width, const std::string& key) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail(kExitIoError, std::string("cannot read H: ") + std::strerror(errno));
  long offset = r * width;
  if (st.st_size < offset) return false;
  write_at(fd, format_key(key, width), static_cast<off_t>(offset), "H");
  return true;
}

}  // namespace formstore
