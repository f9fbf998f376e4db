// append_floor HEAD-RECORD-LENGTH LINE-RECORD-LENGTH KEY-WIDTH LINES: the
// least that any insertion into a store must do, run in the store's
// directory: lock INFO, read the counters, append one header record, LINES
// line records and one key to HEAD, DOC and H, sync the three at once (two
// threads and the main one, as formput's save does), then write and sync
// the counters. The benchmarks time formput's insertion against it. Built
// statically, as the programs are.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int open_or_die(const char* name) {
  int fd = open(name, O_RDWR);
  if (fd < 0) {
    std::perror(name);
    std::exit(1);
  }
  return fd;
}

void write_or_die(int fd, const std::string& bytes, off_t at) {
  if (pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
    std::perror("write");
    std::exit(1);
  }
}

void sync_or_die(int fd) {
  if (fdatasync(fd) != 0) {
    std::perror("fdatasync");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: append_floor head-reclen line-reclen key-width lines\n");
    return 64;
  }
  const long head_reclen = std::atol(argv[1]), line_reclen = std::atol(argv[2]);
  const long width = std::atol(argv[3]), lines = std::atol(argv[4]);
  int info = open_or_die("INFO"), head = open_or_die("HEAD"), doc = open_or_die("DOC"), h = open_or_die("H");
  if (lockf(info, F_LOCK, 0) != 0) return 75;
  char counters[64] = {0};
  if (pread(info, counters, 12, 0) != 12) return 65;
  long documents = 0, line_records = 0;
  if (std::sscanf(counters, "%ld%ld", &documents, &line_records) != 2) return 65;
  std::string records(static_cast<size_t>(lines * line_reclen), 'x');
  write_or_die(doc, records, line_records * line_reclen);
  write_or_die(head, std::string(static_cast<size_t>(head_reclen), 'y'), documents * head_reclen);
  write_or_die(h, std::string(static_cast<size_t>(width), 'k'), documents * width);
  {
    std::thread sync_head(sync_or_die, head), sync_h(sync_or_die, h);
    sync_or_die(doc);
    sync_head.join();
    sync_h.join();
  }
  std::snprintf(counters, sizeof counters, "%5ld %6ld", documents + 1, line_records + lines);
  write_or_die(info, std::string(counters, std::strlen(counters)), 0);
  sync_or_die(info);
  lockf(info, F_ULOCK, 0);
  return 0;
}
