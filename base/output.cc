/*
 * Moves what put() has buffered to the string sink or the descriptor.
 */
#include "base/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"

namespace formstore {

void Output::write_out(std::string_view s) {
  if (sink_) {
    sink_->append(s);
    return;
  }
  if (!write_all(fd_, s)) fail(kExitIoError, std::string("cannot write the listing: ") + std::strerror(errno));
}

void Output::flush() {
  if (len_ == 0) return;
  size_t n = len_;
  // Cleared before the write, so that after a throw the same bytes are not written again.
  len_ = 0;
  write_out(std::string_view(buf_.get(), n));
}

}  // namespace formstore
