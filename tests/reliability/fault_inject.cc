// Fault injection for the reliability tests, loaded into a program with
// LD_PRELOAD. It is built only with the tests and is never linked into the
// programs.
//
// It counts the calls that change or commit files: write, pwrite, pwrite64,
// fsync, fdatasync, and lockf/lockf64 with F_LOCK or F_TLOCK, on every
// descriptor but 0, 1 and 2. The environment sets what happens:
//
//   FAULT_AT=n          the n-th counted call (from 1) is the faulty one
//   FAULT_ACTION=kill   the process is killed with SIGKILL before that call
//   FAULT_ACTION=EIO    the call fails with that errno instead (ENOSPC, EIO,
//                       ENOLCK, EDEADLK, EINTR, EAGAIN, EACCES, EBADF, EFBIG,
//                       EDQUOT)
//   FAULT_COUNT_FILE=p  every counted call is appended to p as one line
//                       "<n> <call> <file name>", before it is made; the
//                       number of lines is the number of calls
//   FAULT_SKIP_SYNC=1   fsync and fdatasync are counted but not made: a
//                       killed process loses nothing that is in the page
//                       cache, so only their place among the calls matters
//                       to the tests, and skipping them saves disk waits
//
// Without FAULT_AT nothing fails, and the calls are only counted.
//
// Calls from several threads (the syncs of one round run at once) are
// counted one at a time, in the order in which they get here: the n-th call
// is whichever thread makes it, and the trace lists the calls in that
// order, which may differ between runs within such a round.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using SyncFn = int (*)(int);
using LockfFn = int (*)(int, int, off_t);

std::mutex g_mutex;     // held while a call is counted and traced
long g_count = 0;       // counted calls so far
long g_fault_at = 0;    // 0: no fault
bool g_kill = false;    // kill, else fail with g_errno
int g_errno = 0;
int g_trace_fd = -1;
bool g_skip_sync = false;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int errno_named(const char* name) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"ENOLCK", ENOLCK}, {"EDEADLK", EDEADLK},
                {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EACCES", EACCES}, {"EBADF", EBADF},
                {"EFBIG", EFBIG},   {"EDQUOT", EDQUOT}};
  for (const auto& n : kNames)
    if (std::strcmp(n.name, name) == 0) return n.value;
  return 0;
}

__attribute__((constructor)) void init() {
  if (const char* at = std::getenv("FAULT_AT")) g_fault_at = std::atol(at);
  if (const char* action = std::getenv("FAULT_ACTION")) {
    g_kill = std::strcmp(action, "kill") == 0;
    if (!g_kill) g_errno = errno_named(action);
    if (!g_kill && g_errno == 0) {
      std::fprintf(stderr, "fault_inject: unknown FAULT_ACTION %s\n", action);
      std::_Exit(125);
    }
  }
  if (const char* skip = std::getenv("FAULT_SKIP_SYNC")) g_skip_sync = std::strcmp(skip, "1") == 0;
  if (const char* path = std::getenv("FAULT_COUNT_FILE"))
    g_trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Records call number g_count and says whether it is the one to fail; a
// call to kill at does not return.
bool counted(const char* call, int fd) {
  if (fd <= 2 || fd == g_trace_fd) return false;
  std::lock_guard<std::mutex> hold(g_mutex);
  ++g_count;
  if (g_trace_fd >= 0) {
    char link[64], target[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    const char* base = std::strrchr(target, '/');
    base = base ? base + 1 : target;
    char line[640];
    int len = std::snprintf(line, sizeof line, "%ld %s %s\n", g_count, call, base);
    static WriteFn real_write = next<WriteFn>("write");
    if (len > 0) real_write(g_trace_fd, line, static_cast<size_t>(len));
  }
  if (g_count != g_fault_at) return false;
  if (g_kill) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  return true;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static WriteFn real = next<WriteFn>("write");
  if (counted("write", fd)) {
    errno = g_errno;
    return -1;
  }
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static PwriteFn real = next<PwriteFn>("pwrite");
  if (counted("pwrite", fd)) {
    errno = g_errno;
    return -1;
  }
  return real(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  static PwriteFn real = next<PwriteFn>("pwrite64");
  if (counted("pwrite", fd)) {
    errno = g_errno;
    return -1;
  }
  return real(fd, buf, n, offset);
}

int fsync(int fd) {
  static SyncFn real = next<SyncFn>("fsync");
  if (counted("fsync", fd)) {
    errno = g_errno;
    return -1;
  }
  return g_skip_sync ? 0 : real(fd);
}

int fdatasync(int fd) {
  static SyncFn real = next<SyncFn>("fdatasync");
  if (counted("fdatasync", fd)) {
    errno = g_errno;
    return -1;
  }
  return g_skip_sync ? 0 : real(fd);
}

// Only taking the lock is counted; releasing or testing it is not.
int lockf(int fd, int cmd, off_t len) {
  static LockfFn real = next<LockfFn>("lockf");
  if ((cmd == F_LOCK || cmd == F_TLOCK) && counted("lockf", fd)) {
    errno = g_errno;
    return -1;
  }
  return real(fd, cmd, len);
}

int lockf64(int fd, int cmd, off_t len) {
  static LockfFn real = next<LockfFn>("lockf64");
  if ((cmd == F_LOCK || cmd == F_TLOCK) && counted("lockf", fd)) {
    errno = g_errno;
    return -1;
  }
  return real(fd, cmd, len);
}

}  // extern "C"
