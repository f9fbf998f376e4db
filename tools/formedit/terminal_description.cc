/*
 * Keeps one set of terminal control strings and key sequences, and hands it out either straight
 * into the terminal library's globals or as the bytes of a description file. Both forms come from
 * the same array and three settings, so they agree. Loading checks a file's type, owner and mode
 * first and returns a refusal as text; writing checks the directories down from /tmp and throws
 * instead.
 */
#include "tools/formedit/terminal_description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "tcp/tcp.h"

namespace formstore {

namespace {

constexpr int kTics = 40;
constexpr int kStart = 1;
constexpr int kBias = 0;

// The entries of the built-in description, from entry 0 on.
const char* const kEntriesOfAnsi[kEntries] = {
    "\033[?1049h", "\033[%d;%dH", "\033[7m", "\033[0m", "\033[?1049l",
    "\027",        "\177",        "",        "\033OM",  "\033[D",
    "\033[C",      "\033(0",      "\033(B",  "k",       "l",
    "m",           "j",           "x",       "q",       "",
    "",            "",            "\033OP",  "\033OQ",  "\033OR",
    "\033OS",      "\033[15~",    "\033[21~", "\033[A", "\033[B",
    "\033[5~",     "\033[6~",     "\033[Z",  "\033[3~", "\033[H",
    "\033[F",      "\033[2~",     "\033[17~", "\033[1~",  "\033[4~",
};

std::string error_text() { return std::strerror(errno); }

// Makes sure `dir` is a directory that only the user or root can change,
// creating it when missing.
void check_directory(const std::string& dir, bool create) {
  if (create && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    fail(kExitCantCreate, "cannot create " + dir + ": " + error_text());
  struct stat st;
  // lstat sees the entry itself, so a symbolic link that mkdir passed over with EEXIST fails the
  // S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) fail(kExitCantCreate, "cannot examine " + dir + ": " + error_text());
  if (!S_ISDIR(st.st_mode)) fail(kExitCantCreate, dir + " is not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0)
    fail(kExitCantCreate, dir + " belongs to another user; not writing a terminal description there");
  // The sticky bit excuses shared write access, since others then cannot rename or remove entries
  // they do not own: mode 1777 passes, 0777 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    fail(kExitCantCreate, dir + " may be written by other users; not writing a terminal description there");
}

}  // namespace

std::string load_trusted_description(const std::string& path, bool& loaded) {
  loaded = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, which S_ISREG then turns
  // away.
  Fd fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return "";
    return path + ": " + error_text();
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return path + ": " + error_text();
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0) return path + " belongs to another user";
  // No sticky-bit exception here, unlike check_directory: the bit does not stop others writing to
  // a file.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " may be written by other users";
  // Through the descriptor checked, not the name, which could change since.
  loaded = load_description("/proc/self/fd/" + std::to_string(fd.get()));
  return loaded ? "" : path + ": " + error_text();
}

void use_builtin_description() {
  // Zeroes the last byte of each entry too, which strncpy below does not reach, so the strings
  // stay terminated.
  std::memset(tc, 0, sizeof tc);
  for (int i = 0; i < kEntries; ++i) std::strncpy(tc[i], kEntriesOfAnsi[i], kEntrySize - 1);
  TICS = kTics;
  start = kStart;
  cmpar = kBias;
}

std::string builtin_description_bytes() {
  std::string bytes;
  bytes += static_cast<char>(kTics);
  bytes += static_cast<char>(kStart);
  bytes += static_cast<char>(kBias);
  for (const char* e : kEntriesOfAnsi) {
    bytes += e;
    // An empty entry still adds its NUL, so the entries after it keep their numbers.
    bytes += '\0';
  }
  bytes += '\xff';
  return bytes;
}

void write_description(const std::string& path) {
  size_t slash = path.rfind('/');
  if (path.rfind("/tmp/", 0) != 0 || slash == std::string::npos || slash + 1 == path.size())
    fail(kExitUsage, "no terminal description path for " + path);
  check_directory("/tmp", false);
  // For /tmp/dev/pts/7 the slashes at 8 and 12 check /tmp/dev, then /tmp/dev/pts, parent before
  // child.
  for (size_t i = 5; i <= slash; ++i)
    if (i == slash || path[i] == '/') check_directory(path.substr(0, i), true);

  // A new file of our own beside the final name (never an existing one,
  // never through a link), renamed over it once written and synced.
  std::string temp = path.substr(0, slash + 1) + ".formedit-" + std::to_string(getpid());
  Fd fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!fd.valid()) fail(kExitCantCreate, "cannot create " + temp + ": " + error_text());
  // fchmod gives 0644 whatever the umask. The first failing step ends the chain, so rename runs
  // only after a complete write and sync.
  bool ok = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), builtin_description_bytes()) &&
            file_system().fdatasync(fd.get()) == 0 && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // Taken before unlink, which may change errno.
    std::string reason = error_text();
    unlink(temp.c_str());
    fail(kExitIoError, "cannot write " + path + ": " + reason);
  }
}

}  // namespace formstore
