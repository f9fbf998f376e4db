#ifndef FORMSTORE_BASE_FILE_SYSTEM_H_
#define FORMSTORE_BASE_FILE_SYSTEM_H_

// Every system call by which the programs open, read, change, sync or lock a
// file goes through one FileSystem, so that a test can make the n-th write,
// sync or lock fail, or stop the program there, in-process (see
// tests/fault_file_system.h). The calls keep the POSIX conventions: a result
// below 0 means failure, with errno set.

#include <sys/types.h>

#include <string>

namespace formstore {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t offset);
  // read(): for what cannot be read at an offset (a pipe, standard input).
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);
  // write(): for files opened with O_APPEND.
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t length);
  // The exclusive lock on the whole file (lockf F_LOCK from offset 0),
  // waiting for it, and its release.
  virtual int lock(int fd);
  virtual int unlock(int fd);
  // The size of the open file; -1 on an error.
  virtual off_t size(int fd);
};

// The file system in use: the real one, unless a test installed another.
FileSystem& file_system();

// Installs `fs` for the lifetime of this object (tests only).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace formstore

#endif
