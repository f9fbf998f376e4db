#ifndef FORMSTORE_TESTS_FAULT_FILE_SYSTEM_H_
#define FORMSTORE_TESTS_FAULT_FILE_SYSTEM_H_

// A FileSystem for tests that counts the calls by which a program changes
// or commits files (pwrite, write, fdatasync, ftruncate and lock) and makes
// the n-th one fail with an errno, or stops the program there: the call
// throws Crash and from then on no call changes anything, as if the process
// had been killed before it (what was written before stays, as the page
// cache keeps it). It can also make every read fail.
//
// The calls may come from several threads (the syncs of one round run at
// once, see sync_files()): they are counted one at a time, in the order in
// which they reach the file system, which can differ from run to run
// within such a round. The n-th call is then whichever thread makes it;
// once one call has crashed, no call of any thread changes anything, and a
// call already under way on another thread ends as it would in a killed
// process.
//
// It also keeps, for every file changed through it, the bytes that its
// last sync made durable (or that it held before its first change, when it
// was never synced): lose_unsynced() puts them back, as a power cut would
// leave the files on a disk that kept nothing it was not made to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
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
  // The first sync of the file named `name` (in any directory) crashes,
  // whichever call it is.
  void crash_at_sync_of(const std::string& name) { crash_sync_of_ = "/" + name; }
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

  // Puts every file changed through this file system back to the bytes its
  // last sync made durable (see above). For after a crash.
  void lose_unsynced() {
    for (const auto& [path, bytes] : durable_) {
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) continue;
      for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    if (!pass("pwrite", fd)) return dead_ ? static_cast<ssize_t>(n) : -1;
    return FileSystem::pwrite(fd, buf, n, offset);
  }
  ssize_t write(int fd, const void* buf, size_t n) override {
    if (!pass("write", fd)) return dead_ ? static_cast<ssize_t>(n) : -1;
    return FileSystem::write(fd, buf, n);
  }
  int fdatasync(int fd) override {
    if (!pass("fdatasync", fd)) return dead_ ? 0 : -1;
    std::string bytes = contents(fd);
    int r = FileSystem::fdatasync(fd);
    if (r == 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      durable_[path_of(fd)] = std::move(bytes);
    }
    return r;
  }
  int ftruncate(int fd, off_t length) override {
    return pass("ftruncate", fd) ? FileSystem::ftruncate(fd, length) : dead_ ? 0 : -1;
  }
  int lock(int fd) override { return pass("lock", -1) ? FileSystem::lock(fd) : dead_ ? 0 : -1; }
  int unlock(int fd) override { return dead_ ? 0 : FileSystem::unlock(fd); }

 private:
  // False when the call must not reach the file: after a crash, or when it
  // is the faulty one (errno set, or Crash thrown). Before the first change
  // of a file (fd >= 0), keeps what it holds as durable.
  bool pass(const char* call, int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (dead_) return false;
    ++count_;
    trace_.push_back(call);
    const std::string path = fd >= 0 ? path_of(fd) : std::string();
    if (fd >= 0 && !durable_.count(path)) durable_[path] = contents(fd);
    const bool sync_to_crash = !crash_sync_of_.empty() && std::string(call) == "fdatasync" &&
                               path.size() >= crash_sync_of_.size() &&
                               path.compare(path.size() - crash_sync_of_.size(), crash_sync_of_.size(),
                                            crash_sync_of_) == 0;
    if (!sync_to_crash && (count_ != at_ || action_ == Action::kNone)) return true;
    if (sync_to_crash || action_ == Action::kCrash) {
      dead_ = true;
      throw Crash{};
    }
    errno = errno_;
    return false;
  }

  static std::string path_of(int fd) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }

  // The whole file open as `fd`, read past the file system (errno kept).
  static std::string contents(int fd) {
    const int saved = errno;
    struct stat st;
    std::string bytes;
    if (::fstat(fd, &st) == 0) {
      bytes.resize(static_cast<size_t>(st.st_size));
      ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    errno = saved;
    return bytes;
  }

  std::mutex mutex_;
  long count_ = 0;
  long at_ = 0;
  Action action_ = Action::kNone;
  int errno_ = EIO;
  int read_error_ = 0;
  std::atomic<bool> dead_{false};  // read by the calls of every thread
  std::vector<std::string> trace_;
  std::string crash_sync_of_;  // "/NAME": crash at the first sync of that file
  std::map<std::string, std::string> durable_;  // by path
};

}  // namespace formstore::test

#endif
