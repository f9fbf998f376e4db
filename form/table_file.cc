/*
 * Serves slices of a table file from a shared mapping when it can, and with positioned reads
 * otherwise. The first read opens the descriptor and tries the mapping; later reads reuse both
 * until the destructor releases them. A failed open is tried again on the next read, a failed
 * mapping is not.
 */
#include "form/table_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <utility>

#include "base/file_io.h"
#include "base/mapped_copy.h"

namespace formstore {

Fd open_table_file(const std::string& name) {
  if (name.empty()) return Fd();
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before fstat can reject it.
  Fd fd = open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

// The source is left without descriptor or mapping, so its destructor releases nothing.
TableFile::TableFile(TableFile&& other) noexcept
    : name_(other.name_),
      reclen_(other.reclen_),
      fd_(std::exchange(other.fd_, -1)),
      map_tried_(other.map_tried_),
      map_len_(other.map_len_),
      records_(std::exchange(other.records_, MappedRecords())) {}

TableFile::~TableFile() {
  if (records_.base != nullptr) ::munmap(const_cast<char*>(records_.base), map_len_);
  if (fd_ >= 0) ::close(fd_);
}

void TableFile::map() {
  map_tried_ = true;
  struct stat st;
  if (!guard_mapped_copies() || ::fstat(fd_, &st) != 0 || st.st_size <= 0 ||
      static_cast<unsigned long long>(st.st_size) > std::numeric_limits<size_t>::max())
    return;
  size_t len = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return;
  map_len_ = len;
  records_.base = static_cast<const char*>(map);
  records_.reclen = reclen_ > 0 ? static_cast<size_t>(reclen_) : 0;
  // Rounds down: 87 bytes in records of 20 give 4, leaving a short last record out of prefetching
  // but still readable.
  records_.count = reclen_ > 0 ? len / static_cast<size_t>(reclen_) : 0;
}

bool TableFile::read(long long pos, size_t n, std::string& out) {
  if (fd_ < 0) {
    fd_ = open_table_file(*name_).release();
    if (fd_ < 0) return false;
  }
  if (!map_tried_) map();
  out.resize(n);
  // Bytes past the end of a file cut short read as zeros in its last page:
  // a slice holding a NUL is read again.
  const char* map = records_.base;
  // Checking pos first keeps the subtraction from wrapping.
  if (map != nullptr && static_cast<unsigned long long>(pos) <= map_len_ && n <= map_len_ - static_cast<size_t>(pos) &&
      copy_from_mapping(out.data(), map + pos, n) && std::memchr(out.data(), 0, n) == nullptr)
    return true;
  out.resize(read_at(fd_, out.data(), n, static_cast<off_t>(pos), *name_));
  return true;
}

}  // namespace formstore
