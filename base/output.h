#ifndef FORMSTORE_BASE_OUTPUT_H_
#define FORMSTORE_BASE_OUTPUT_H_

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace formstore {

// Buffered output to a file descriptor, written in blocks of at most 64 KiB
// (a longer piece is written on its own). A write error throws Failure 74.
// What is still buffered when the object is destroyed is not written.
class Output {
 public:
  explicit Output(int fd) : fd_(fd), buf_(new char[kSize]) {}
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
    std::memcpy(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void flush();

 private:
  static constexpr size_t kSize = 1 << 16;
  void write_out(std::string_view s);
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
};

}  // namespace formstore

#endif
