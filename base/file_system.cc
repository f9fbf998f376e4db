/*
 * Passes each operation straight to its system call, without retrying, and keeps the pointer to
 * the FileSystem in use. Callers reach it through file_system(), so a replacement takes effect at
 * their next call.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace formstore {

namespace {

FileSystem g_posix;
FileSystem* g_current = &g_posix;

}  // namespace

int FileSystem::open(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t FileSystem::pread(int fd, void* buf, size_t n, off_t offset) { return ::pread(fd, buf, n, offset); }
ssize_t FileSystem::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t FileSystem::pwrite(int fd, const void* buf, size_t n, off_t offset) { return ::pwrite(fd, buf, n, offset); }
ssize_t FileSystem::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileSystem::fdatasync(int fd) { return ::fdatasync(fd); }
int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int FileSystem::lock(int fd) {
  // lockf counts from the current position, so it is first moved to 0; length 0 then covers the
  // file to its end, however far it grows.
  if (::lseek(fd, 0, SEEK_SET) < 0) return -1;
  return ::lockf(fd, F_LOCK, 0);
}

int FileSystem::unlock(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return -1;
  return ::lockf(fd, F_ULOCK, 0);
}

off_t FileSystem::size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

FileSystem& file_system() { return *g_current; }

// Remembers the one in use before, so installations can nest if they are destroyed in reverse
// order.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(g_current) { g_current = &fs; }
ScopedFileSystem::~ScopedFileSystem() { g_current = previous_; }

}  // namespace formstore
