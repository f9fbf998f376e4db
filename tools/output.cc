/*
 * Writes buffered output to a file descriptor, continuing after partial writes and turning an
 * error into a failure.
 */
#include "tools/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "form/failure.h"

namespace formstore {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Output::write_out(std::string_view s) {
  if (!write_all(fd_, s)) fail(kExitIoError, std::string("cannot write the listing: ") + std::strerror(errno));
}

void Output::flush() {
  if (len_ == 0) return;
  size_t n = len_;
  // Reset first, so bytes are not written again if write_out throws.
  len_ = 0;
  write_out(std::string_view(buf_.get(), n));
}

}  // namespace formstore
