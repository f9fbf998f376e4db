/*
 * Turns single system calls into transfers of whole ranges: loops repeat a call that a signal
 * interrupted and carry on after a short one. Reads that may throw meet in read_some(), which
 * sends O_DIRECT descriptors through an aligned buffer. Most errors leave as a Failure of status
 * 74, while open_file(), try_read_at() and write_all() report through their result and errno. The
 * size functions build on the same reads, since on a shared file system only a direct read finds
 * the current end.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/file_system.h"

namespace formstore {

namespace {

// Takes the reason from errno, so it must run before another call can change it.
[[noreturn]] void fail_io(const char* what, const std::string& name) {
  fail(kExitIoError, std::string("cannot ") + what + " " + name + ": " + std::strerror(errno));
}

}  // namespace

Fd open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = file_system().open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

bool absent_or_refused(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case ENAMETOOLONG:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// An empty `dir` also gives the bare name; joining it would give "/name", a path from the root.
std::string path_in(const std::string& dir, const std::string& name) {
  return dir == "." || dir.empty() ? name : dir + "/" + name;
}

namespace {

// A read through a descriptor opened with O_DIRECT must start and end at
// multiples of the device's block size, into memory aligned the same way;
// 4096 is a multiple of every usual one.
constexpr size_t kDirectAlign = 4096;

// read_some() for a descriptor opened with O_DIRECT: reads the aligned blocks
// that hold the range and copies the range out of them.
size_t read_some_direct(int fd, char* dst, size_t n, off_t offset, const std::string& name) {
  // For offset 4095 and n 2, start is 0, lead is 4095 and span is 8192: both blocks are read and
  // the two bytes are copied from the middle.
  const off_t start = offset - offset % static_cast<off_t>(kDirectAlign);
  const size_t lead = static_cast<size_t>(offset - start);
  const size_t span = (lead + n + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(std::aligned_alloc(kDirectAlign, span)),
                                                    &std::free);
  if (!block) fail(kExitIoError, "cannot read " + name + ": out of memory");
  for (;;) {
    ssize_t r = file_system().pread(fd, block.get(), span, start);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_io("read", name);
    }
    // The blocks read begin `lead` bytes before the range, so a result no longer than that means
    // the file ends at or before `offset`.
    if (static_cast<size_t>(r) <= lead) return 0;
    const size_t got = std::min(n, static_cast<size_t>(r) - lead);
    std::memcpy(dst, block.get() + lead, got);
    return got;
  }
}

}  // namespace

bool opened_direct(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

size_t read_some(int fd, char* dst, size_t n, off_t offset, const std::string& name) {
  // An empty read skips the fcntl call.
  return read_some(fd, dst, n, offset, name, n > 0 && opened_direct(fd));
}

size_t read_some(int fd, char* dst, size_t n, off_t offset, const std::string& name, bool direct) {
  if (n > 0 && direct) return read_some_direct(fd, dst, n, offset, name);
  for (;;) {
    ssize_t r = file_system().pread(fd, dst, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) fail_io("read", name);
  }
}

size_t read_at(int fd, char* dst, size_t n, off_t offset, const std::string& name) {
  size_t got = 0;
  while (got < n) {
    size_t r = read_some(fd, dst + got, n - got, offset + static_cast<off_t>(got), name);
    // Only 0 bytes means the end; a short read just moves the start of the next one.
    if (r == 0) break;
    got += r;
  }
  return got;
}

ssize_t try_read_at(int fd, char* dst, size_t n, off_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = file_system().pread(fd, dst + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::string read_whole(int fd, const std::string& name) {
  off_t size = file_size(fd, name);
  std::string out(static_cast<size_t>(std::max<off_t>(size, 0)), '\0');
  // Cuts off the zero bytes left over when fewer bytes arrived than the size promised.
  out.resize(read_at(fd, out.data(), out.size(), 0, name));
  return out;
}

bool read_file(const std::string& path, std::string& out, const std::string& name) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return false;
  std::string text;
  char block[8192];
  // Goes by the reads alone, not by a size: a block that comes back short is the last. A file of
  // exactly 8192 bytes takes a second read that gives 0.
  for (off_t at = 0;;) {
    size_t got = read_at(fd.get(), block, sizeof block, at, name);
    text.append(block, got);
    at += static_cast<off_t>(got);
    if (got < sizeof block) break;
  }
  // Assigned only once all was read, so a read error also leaves `out` as it was.
  out = std::move(text);
  return true;
}

void write_at(int fd, std::string_view data, off_t offset, const std::string& name) {
  while (!data.empty()) {
    ssize_t w = file_system().pwrite(fd, data.data(), data.size(), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_io("write", name);
    }
    // Without this, a write that accepts nothing would be repeated forever.
    if (w == 0) fail(kExitIoError, "cannot write " + name + ": no progress");
    data.remove_prefix(static_cast<size_t>(w));
    offset += w;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = file_system().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that returns 0 sets no errno, yet the caller is promised one with false.
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void sync_file(int fd, const std::string& name) {
  if (file_system().fdatasync(fd) != 0) fail_io("sync", name);
}

void sync_files(std::span<const FileToSync> files) {
  // One slot for each file, written only by the thread that syncs it, so no lock is needed. An
  // exception must be caught and kept here, because one that leaves a thread's function ends the
  // process.
  std::vector<std::exception_ptr> thrown(files.size());
  auto sync_one = [&](size_t i) {
    try {
      sync_file(files[i].fd, files[i].name);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  // With the room taken beforehand, emplace_back never reallocates while threads are running.
  threads.reserve(files.size());
  // Index 0 is the caller's own. If starting the thread for file 2 of 4 fails, `started` stays 2
  // and the caller syncs 2, 3 and then 0.
  size_t started = 1;
  for (; started < files.size(); ++started) {
    try {
      threads.emplace_back(sync_one, started);
    } catch (const std::system_error&) {
      break;  // no more threads: the caller syncs the rest
    }
  }
  for (size_t i = started; i < files.size(); ++i) sync_one(i);
  if (!files.empty()) sync_one(0);
  // All threads are joined before anything is rethrown: they use `thrown` and `files` by
  // reference, and destroying a joinable thread ends the process.
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : thrown)
    if (e) std::rethrow_exception(e);
}

off_t file_size(int fd, const std::string& name) {
  off_t size = file_system().size(fd);
  if (size < 0) fail_io("read", name);
  if (!opened_direct(fd)) return size;
  // The size the caches give may be old: read on from there to the end (or
  // from the start, when nothing is left there). Store files only grow.
  char block[1 << 16];
  // Starts at the block holding the last known byte, so that the first read normally finds data.
  // With size 5000, `at` is 4096, the read gives 904 bytes, and the next one, at 5000, gives 0 and
  // ends the search.
  const off_t last = size > 0 ? size - 1 : 0;
  off_t at = last - last % static_cast<off_t>(kDirectAlign);
  for (bool first = true;; first = false) {
    size_t got = read_some(fd, block, sizeof block, at, name);
    if (got == 0) {
      // Nothing at the very first position means the file is shorter than the given size, so the
      // search restarts at 0. After any successful read, or at 0 itself, an empty read marks the
      // end.
      if (!first || at == 0) return at;
      at = 0;
      continue;
    }
    at += static_cast<off_t>(got);
  }
}

bool shared_between_machines(int fd) {
  struct statfs st;
  // When the type cannot be told, the file counts as local and its fstat size is used.
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x65735546:  // FUSE
    case 0x6969:      // NFS
    case 0x517b:      // SMB
    case 0xff534d42:  // CIFS
    case 0xfe534d42:  // SMB2
    case 0x01021997:  // 9P
      return true;
    default:
      return false;
  }
}

void drop_client_cache(int fd) { (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1); }

off_t current_file_size(int fd, const std::string& name) {
  if (shared_between_machines(fd)) {
    // Opening through /proc/self/fd reaches the same file without knowing its path and gives a
    // descriptor with flags of its own, so `fd` does not become O_DIRECT. If the file system
    // refuses O_DIRECT, the size comes from `fd` instead.
    Fd direct = open_file("/proc/self/fd/" + std::to_string(fd), O_RDONLY | O_DIRECT);
    if (direct.valid()) {
      drop_client_cache(fd);
      return file_size(direct.get(), name);
    }
  }
  return file_size(fd, name);
}

bool file_reaches(int fd, off_t length, const std::string& name) {
  // A length of 0 or less is answered without any system call.
  return length <= 0 || current_file_size(fd, name) >= length;
}

}  // namespace formstore
