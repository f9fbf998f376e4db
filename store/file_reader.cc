#include "store/file_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/file_io.h"

namespace formstore {

FileReader::FileReader(int fd, std::string name, size_t block_size)
    : fd_(fd), direct_(opened_direct(fd)), name_(std::move(name)), buf_(new char[block_size + 8]), size_(block_size) {
  std::memset(buf_.get() + size_, 0, 8);
}

void FileReader::seek(long offset) {
  if (offset >= buf_off_ && offset <= buf_off_ + static_cast<long>(len_)) {
    pos_ = static_cast<size_t>(offset - buf_off_);
    return;
  }
  buf_off_ = offset;
  len_ = pos_ = 0;
}

bool FileReader::fill() {
  buf_off_ += static_cast<long>(len_);
  len_ = pos_ = 0;
  len_ = read_some(fd_, buf_.get(), size_, buf_off_, name_, direct_);
  return len_ > 0;
}

const char* FileReader::bytes_at(long offset, size_t n) {
  if (n > size_) return nullptr;
  if (offset < buf_off_ || offset + static_cast<long>(n) > buf_off_ + static_cast<long>(len_)) {
    buf_off_ = offset;
    len_ = pos_ = 0;
    while (len_ < n) {
      const size_t got = read_some(fd_, buf_.get() + len_, size_ - len_, buf_off_ + static_cast<long>(len_), name_,
                                   direct_);
      if (got == 0) return nullptr;
      len_ += got;
    }
  }
  pos_ = static_cast<size_t>(offset - buf_off_) + n;
  return buf_.get() + (offset - buf_off_);
}

std::string_view FileReader::bytes_upto(long offset, size_t n, std::string& spill) {
  if (n > size_) {
    spill.resize(n);
    size_t got = 0;
    while (got < n) {
      const size_t more = read_some(fd_, spill.data() + got, n - got, offset + static_cast<long>(got), name_, direct_);
      if (more == 0) break;
      got += more;
    }
    spill.resize(got);
    return spill;
  }
  if (const char* p = bytes_at(offset, n)) return std::string_view(p, n);
  // The file ends first: bytes_at() has read what there is from `offset`.
  pos_ = len_;
  return std::string_view(buf_.get(), len_);
}

int FileReader::get() {
  if (pos_ == len_ && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_++]);
}

bool FileReader::read_field(int width, std::string& out) {
  if (width <= 0) {
    out.clear();
    return true;
  }
  size_t want = static_cast<size_t>(width);
  if (want <= len_ - pos_) {  // the whole field is in the buffer
    const char* p = buf_.get() + pos_;
    const size_t k = value_end(p, want);
    if (k == want || p[k] == '\n') {
      const size_t n = k == want ? want : k + 1;  // a line end is part of the value
      out.clear();  // clear() and append() are cheaper than assign(), which allows for overlap
      out.append(p, n);
      pos_ += n;
      return true;
    }
    out.assign(p, k);  // up to the zero byte; the field goes on to its width or line end
    const void* nl = std::memchr(p + k, '\n', want - k);
    pos_ += nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : want;
    return true;
  }
  bool got = false;
  bool ended = false;  // a zero byte was met: the rest does not count
  while (want > 0) {
    if (pos_ == len_ && !fill()) break;
    const char* p = buf_.get() + pos_;
    size_t avail = len_ - pos_;
    size_t n = avail < want ? avail : want;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    if (nl) n = static_cast<size_t>(nl - p) + 1;
    if (!got) {
      out.clear();
      got = true;
    }
    if (!ended) {
      const char* z = static_cast<const char*>(std::memchr(p, '\0', n));
      size_t take = z ? static_cast<size_t>(z - p) : n;
      out.append(p, take);
      if (z) ended = true;
    }
    pos_ += n;
    want -= n;
    if (nl) break;
  }
  return got;
}

bool FileReader::read_pointer_slowly(long& value) {
  int c;
  do {
    c = get();
  } while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
  if (c < 0) return false;
  int width = 6;
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    --width;
    c = get();
  }
  long v = 0;
  int digits = 0;
  while (width > 0 && c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    ++digits;
    --width;
    if (width > 0) c = get();
    else c = -2;  // width used up: nothing more was taken
  }
  if (c >= 0) --pos_;  // the character that ended the number stays unread
  if (digits == 0) return false;
  value = negative ? -v : v;
  return true;
}

}  // namespace formstore
