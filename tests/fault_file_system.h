#ifndef FORMSTORE_TESTS_FAULT_FILE_SYSTEM_H_
#define FORMSTORE_TESTS_FAULT_FILE_SYSTEM_H_

// A FileSystem for tests that counts the calls by which a program changes
// or commits files (pwrite, write, fdatasync, ftruncate and lock) and makes
// the n-th one fail with an errno, or stops the program there: the call
// throws Crash and from then on no call changes anything, as if the process
// had been killed before it (what was written before stays, as the page
// cache keeps it). It can also make every read fail.

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_system.h"

namespace formstore::test {

// Thrown by the call at which a FaultFileSystem stops the program.
struct Crash {};

class FaultFileSystem : public FileSystem {
 public:
  enum class Action { kNone, kFail, kCrash };

  // The n-th counted call (from 1) fails with `error` or crashes.
  void fault_at(long n, Action action, int error = EIO) {
    at_ = n;
    action_ = action;
    errno_ = error;
  }
  long calls() const { return count_; }
  // What each counted call was: "pwrite", "fdatasync", ...
  const std::vector<std::string>& trace() const { return trace_; }
  bool crashed() const { return dead_; }
  // Makes every pread fail with `error` (0: none) from now on. Reads are
  // not counted: they change nothing.
  void fail_reads(int error) { read_error_ = error; }

  ssize_t pread(int fd, void* buf, size_t n, off_t offset) override {
    if (read_error_ != 0) {
      errno = read_error_;
      return -1;
    }
    return FileSystem::pread(fd, buf, n, offset);
  }

  ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    if (!pass("pwrite")) return dead_ ? static_cast<ssize_t>(n) : -1;
    return FileSystem::pwrite(fd, buf, n, offset);
  }
  ssize_t write(int fd, const void* buf, size_t n) override {
    if (!pass("write")) return dead_ ? static_cast<ssize_t>(n) : -1;
    return FileSystem::write(fd, buf, n);
  }
  int fdatasync(int fd) override { return pass("fdatasync") ? FileSystem::fdatasync(fd) : dead_ ? 0 : -1; }
  int ftruncate(int fd, off_t length) override {
    return pass("ftruncate") ? FileSystem::ftruncate(fd, length) : dead_ ? 0 : -1;
  }
  int lock(int fd) override { return pass("lock") ? FileSystem::lock(fd) : dead_ ? 0 : -1; }
  int unlock(int fd) override { return dead_ ? 0 : FileSystem::unlock(fd); }

 private:
  // False when the call must not reach the file: after a crash, or when it
  // is the faulty one (errno set, or Crash thrown).
  bool pass(const char* call) {
    if (dead_) return false;
    ++count_;
    trace_.push_back(call);
    if (count_ != at_ || action_ == Action::kNone) return true;
    if (action_ == Action::kCrash) {
      dead_ = true;
      throw Crash{};
    }
    errno = errno_;
    return false;
  }

  long count_ = 0;
  long at_ = 0;
  Action action_ = Action::kNone;
  int errno_ = EIO;
  int read_error_ = 0;
  bool dead_ = false;
  std::vector<std::string> trace_;
};

}  // namespace formstore::test

#endif
