#ifndef FORMSTORE_TESTS_PTY_H_
#define FORMSTORE_TESTS_PTY_H_

// A program running on a fresh pseudo-terminal of 24 rows and 80 columns,
// for the tests of terminal programs. The test keeps its own descriptor of
// the terminal side too, so the terminal's mode can be read after the
// program has ended. Header-only; link the test with libutil.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

namespace formstore::test {

class PtyProcess {
 public:
  PtyProcess() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      master_ = slave_ = -1;
      return;
    }
    name_ = name;
    struct winsize ws = {24, 80, 0, 0};
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  ~PtyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // False when no pseudo-terminal could be had.
  bool ok() const { return master_ >= 0; }
  // The device path of the terminal side, as ttyname() gives it.
  const std::string& terminal_name() const { return name_; }

  // Starts `program` with `args` on the terminal (its controlling terminal
  // and its standard streams), in `dir` when not empty, with TERM=xterm.
  void start(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "") {
    pid_ = fork();
    if (pid_ != 0) return;
    close(master_);
    if (login_tty(slave_) != 0) _exit(120);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(121);
    setenv("TERM", "xterm", 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(122);
  }

  // Types `keys`; false when they could not all be written.
  bool type(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // What the terminal shows next, waiting at most `timeout_ms` for it; ""
  // when nothing comes.
  std::string read(int timeout_ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[4096];
    ssize_t got = ::read(master_, buf, sizeof buf);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
  }

  // Sends `sig` to the program.
  void signal(int sig) { kill(pid_, sig); }

  // Waits for the program to end and returns its wait status. What it
  // showed is left for read().
  int wait() {
    if (pid_ > 0) waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  // True once the program has ended (its status is then kept by wait()).
  bool ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  int status() const { return status_; }

  // The terminal's mode now.
  struct termios mode() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string name_;
};

}  // namespace formstore::test

#endif
