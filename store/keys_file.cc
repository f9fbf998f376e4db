#include "store/keys_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "form/failure.h"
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
  size_t got = 0;
  while (got < total) {
    size_t want = std::min<size_t>(total - got, 1 << 20);
    ssize_t n = pread(fd, keys + got, want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(kExitIoError, std::string("cannot read H: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  long count = static_cast<long>((got + w - 1) / w);
  std::memset(keys + got, 0, static_cast<size_t>(count) * w - got);
  return count;
}

bool write_key(int fd, long r, int width, const std::string& key) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail(kExitIoError, std::string("cannot read H: ") + std::strerror(errno));
  long offset = r * width;
  if (st.st_size < offset) return false;
  std::string data = format_key(key, width);
  std::string_view rest(data);
  while (!rest.empty()) {
    ssize_t n = pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(kExitIoError, std::string("cannot write H: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace formstore
