#ifndef FORMSTORE_BASE_OUTPUT_H_
#define FORMSTORE_BASE_OUTPUT_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace formstore {

// Buffered output to a file descriptor, written in blocks of at most 64 KiB
// (a longer piece is written on its own), or to the end of a string. A
// write error throws Failure 74. What is still buffered when the object is
// destroyed is not written.
class Output {
 public:
  explicit Output(int fd) : fd_(fd), buf_(new char[kSize]) {}
  explicit Output(std::string& sink) : fd_(-1), sink_(&sink), buf_(new char[kSize]) {}
  void put(char c) {
    if (len_ == kSize) flush();
    buf_[len_++] = c;
  }
  void put(std::string_view s) {
    if (s.size() > kSize - len_) {
      flush();
      if (s.size() > kSize) {
        write_out(s);
        return;
      }
    }
    copy(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void flush();

  static constexpr size_t kSize = 1 << 16;

 private:
  // memcpy, with the short pieces that a listing writes (most of them at
  // most 16 bytes) copied in place by two loads and stores that may
  // overlap: a call of memcpy for each value cost more than the copy. In
  // the plain listing of the full-size store memcpy ran 15 instead of 63
  // million instructions, and the listing 48 million fewer (callgrind).
  static void copy(char* dst, const char* src, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + n - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + n - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 16) {
      std::memcpy(dst, src, n);
    } else {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
  }

  void write_out(std::string_view s);
  int fd_;
  std::string* sink_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
};

}  // namespace formstore

#endif
