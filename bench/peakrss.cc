// peakrss OUT PROGRAM [ARG ...]: runs PROGRAM with its arguments, with this
// process's standard input and output, writes the child's user and system
// CPU seconds and its peak resident set in KiB ("%.6f %.6f %ld\n") to the
// file OUT, and exits with the child's exit status (128 + the signal
// number when it was killed).
//
// The benchmark driver runs every program through this small process
// because the peak resident set that the kernel reports for a child starts
// from the size of the process that forked it: measured straight from the
// Python driver, every program would show the driver's own size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peakrss OUT PROGRAM [ARG ...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("peakrss: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "peakrss: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("peakrss: wait4");
      return 2;
    }
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("peakrss: cannot write the result");
    return 2;
  }
  std::fprintf(out, "%.6f %.6f %ld\n", static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6,
               static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6, ru.ru_maxrss);
  std::fclose(out);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
