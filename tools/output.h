#ifndef FORMSTORE_TOOLS_OUTPUT_H_
#define FORMSTORE_TOOLS_OUTPUT_H_

#include <string>
#include <string_view>

namespace formstore {

// Buffered output to a file descriptor. A write error throws Failure 74.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buf_.reserve(kLimit + 4096); }
  ~Output() = default;
  void put(char c) {
    buf_ += c;
    if (buf_.size() >= kLimit) flush();
  }
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kLimit) flush();
  }
  // Writes `s` up to its first zero byte, as "%s" would.
  void put_c_string(std::string_view s);
  void flush();

 private:
  static constexpr size_t kLimit = 1 << 16;
  int fd_;
  std::string buf_;
};

// Writes all of `data` to `fd`; returns false on an error.
bool write_all(int fd, std::string_view data);

}  // namespace formstore

#endif
