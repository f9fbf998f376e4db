/*
 * Closes the owned descriptor exactly once, leaving -1 in a moved-from Fd.
 */
#include "base/fd.h"

#include <unistd.h>

namespace formstore {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace formstore
