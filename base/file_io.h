#ifndef FORMSTORE_BASE_FILE_IO_H_
#define FORMSTORE_BASE_FILE_IO_H_

// Opening files, and reads and writes of whole byte ranges, retried after
// interruptions and short transfers, all through file_system(). `name` names
// the file in the message of the Failure (status 74) thrown on an error.

#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/fd.h"

namespace formstore {

// Opens `path` (O_CLOEXEC added), retrying after interruptions. An invalid
// Fd, with errno set, when it cannot be opened.
Fd open_file(const std::string& path, int flags, mode_t mode = 0);

// True when an open that failed with `error` says that the file is not
// there or may not be opened as asked (ENOENT, EACCES, EROFS, ...): what a
// program reports with its own status for a missing file. Any other error
// (EIO, ENOTCONN, ESTALE: the file system failed) is a read error, 74.
bool absent_or_refused(int error);

// `name` inside the directory `dir` ("." gives `name` itself).
std::string path_in(const std::string& dir, const std::string& name);

// One read of at most `n` bytes at `offset`, retried after interruptions;
// returns the bytes read, 0 at the end of the file. A descriptor opened with
// O_DIRECT is read in whole aligned blocks, as it requires.
size_t read_some(int fd, char* dst, size_t n, off_t offset, const std::string& name);
// The same, for a caller that knows whether `fd` was opened with O_DIRECT
// (opened_direct()): read_some() asks the system at every read, a call
// as dear as the read of a small block (a listing of the full-size store
// made 1100 of them).
size_t read_some(int fd, char* dst, size_t n, off_t offset, const std::string& name, bool direct);
// Whether `fd` was opened with O_DIRECT.
bool opened_direct(int fd);

// Reads up to `n` bytes at `offset` into `dst`, stopping early only at the
// end of the file; returns the bytes read.
size_t read_at(int fd, char* dst, size_t n, off_t offset, const std::string& name);

// read_at() for a reader that reports a read error rather than throwing
// it: the bytes read, or -1 with errno set (some bytes may have reached
// `dst`). Not for a descriptor opened with O_DIRECT.
ssize_t try_read_at(int fd, char* dst, size_t n, off_t offset);

// The bytes of the open file from its start up to the size that
// file_size() gives (fewer when the file shrinks meanwhile).
std::string read_whole(int fd, const std::string& name);

// Reads the whole file at `path` into `out`. Returns false (errno set,
// `out` unchanged) when the file cannot be opened; a read error throws the
// Failure, naming the file as `name`.
bool read_file(const std::string& path, std::string& out, const std::string& name);

// Writes all of `data` at `offset`.
void write_at(int fd, std::string_view data, off_t offset, const std::string& name);

// Writes all of `data` at the file's current position (its end, for a file
// opened with O_APPEND); returns false, errno set, on an error.
bool write_all(int fd, std::string_view data);

// Makes the data written to `fd` reach the disk (fdatasync).
void sync_file(int fd, const std::string& name);

// A file whose data sync_files() makes durable: its descriptor, and its name
// for the message.
struct FileToSync {
  int fd;
  const char* name;
};

// Makes the data written to each of `files` reach the disk, all at once:
// every file but the first is synced by a thread of its own while the
// caller syncs the first (when no thread can be started, the caller syncs
// them in turn). Returns once every sync has ended, then throws what the
// first of them, in the order given, threw (the Failure 74 of a failed
// sync). Syncs of different files wait for the disk together: on ext4 here
// three syncs at once took 8 ms against 16 ms one after the other
// (medians of 60 rounds, bench/README.md).
void sync_files(std::span<const FileToSync> files);

// The size of the open file. For a descriptor opened with O_DIRECT, the end
// found by reading on past the size that fstat gives, which a client cache
// may hold from before another machine's write.
off_t file_size(int fd, const std::string& name);

// True when the open file lies on a file system whose clients may each cache
// it (FUSE, such as GlusterFS; NFS; SMB; 9P): there another machine's write
// can be missed by a read through the caches, even under a lock that both
// respect, and a read that must see it goes through O_DIRECT.
bool shared_between_machines(int fd);

// Asks the client of such a file system to forget the content it caches of
// the file `fd` (open for writing): a fallocate that keeps the size and
// changes no byte. GlusterFS caches small files whole and serves them even
// to O_DIRECT reads until its client changes them, or a second has passed;
// a fallocate counts as a change. Errors are ignored: a file system without
// fallocate was not caching that way.
void drop_client_cache(int fd);

// The size of the open file as its server knows it now: on a file system
// shared between machines, where fstat may give a cached, older size, it
// is found through a new O_DIRECT descriptor of the same file (see
// file_size()) once the client cache is dropped. Never for a file the
// process holds a lock on: closing that descriptor would give the lock up.
off_t current_file_size(int fd, const std::string& name);

// True when the file open as `fd` holds at least `length` bytes, by
// current_file_size().
bool file_reaches(int fd, off_t length, const std::string& name);

}  // namespace formstore

#endif
