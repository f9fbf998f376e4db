/*
 * Loads the block of whole records that starts at the one asked for, from which record() serves
 * its neighbours without another read.
 */
#include "store/record_reader.h"

#include <algorithm>
#include <string>

#include "base/failure.h"
#include "base/file_io.h"

namespace formstore {

// A block holds at least one record: 100 bytes take three records of 30, or one of 300.
RecordReader::RecordReader(int fd, const char* name, long reclen, long file_size, size_t block)
    : fd_(fd),
      name_(name),
      reclen_(reclen),
      whole_(reclen > 0 ? file_size / reclen : 0),
      per_block_(std::max<long>(1, static_cast<long>(block) / std::max<long>(reclen, 1))),
      buf_(static_cast<size_t>(per_block_ * reclen)) {}

void RecordReader::read_block(long r) {
  long n = std::min(per_block_, whole_ - r);
  size_t got = read_at(fd_, buf_.data(), static_cast<size_t>(n * reclen_), static_cast<off_t>(r * reclen_), name_);
  first_ = r;
  // A record cut by a short read is not counted.
  count_ = static_cast<long>(got) / reclen_;
  if (count_ == 0) fail(kExitIoError, std::string(name_) + " changed while it was read");
}

}  // namespace formstore
