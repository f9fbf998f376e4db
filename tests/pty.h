#ifndef FORMSTORE_TESTS_PTY_H_
#define FORMSTORE_TESTS_PTY_H_

// A program running on a fresh pseudo-terminal (of 24 rows and 80 columns
// unless the test asks for another size), for the tests of terminal
// programs. The test keeps its own descriptor of the terminal side too, so
// the terminal's mode can be read after the program has ended. Header-only;
// link the test with libutil.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace formstore::test {

class PtyProcess {
 public:
  explicit PtyProcess(int rows = 24, int cols = 80) {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      master_ = slave_ = -1;
      return;
    }
    name_ = name;
    resize(rows, cols);
  }
  ~PtyProcess() {
    if (job_ && pid_ > 0) {
      pid_t group = foreground();
      if (group > 0 && group != pid_) kill(-group, SIGKILL);
    }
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
    take_terminal(dir);
    exec(program, args);
  }

  // Starts `program` as a shell starts a job: in a process group of its own
  // that is the terminal's foreground, under a small parent process that
  // leads the terminal's session and ends as the program ends (with its exit
  // status, or killed by the same signal). So the program can stop itself
  // with SIGTSTP as under a shell, and signal() and stopped() speak of the
  // program, while wait() and ended() wait for it through its parent.
  void start_job(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "") {
    job_ = true;
    pid_ = fork();
    if (pid_ != 0) return;
    take_terminal(dir);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      // Taking the terminal from the background needs SIGTTOU held off.
      sigset_t ttou, old;
      sigemptyset(&ttou);
      sigaddset(&ttou, SIGTTOU);
      sigprocmask(SIG_BLOCK, &ttou, &old);
      tcsetpgrp(STDIN_FILENO, getpid());
      sigprocmask(SIG_SETMASK, &old, nullptr);
      exec(program, args);
    }
    int status = 0;
    while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
      ::signal(WTERMSIG(status), SIG_DFL);
      kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }

  // Sets the terminal's size: the program gets SIGWINCH when it changes.
  bool resize(int rows, int cols) {
    struct winsize ws = {static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    return ioctl(master_, TIOCSWINSZ, &ws) == 0;
  }

  // The terminal's foreground process group, or -1.
  pid_t foreground() const { return tcgetpgrp(master_); }

  // True when the program (of start_job(): its process group) is stopped.
  bool stopped() const {
    pid_t pid = job_ ? foreground() : pid_;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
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

  // Sends `sig` to the program (of start_job(): to its process group).
  void signal(int sig) {
    if (!job_) {
      kill(pid_, sig);
      return;
    }
    pid_t group = foreground();
    if (group > 0 && group != pid_) kill(-group, sig);
  }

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
  // In the child: the terminal as its controlling terminal and standard
  // streams, `dir` (when not empty) as its directory, TERM=xterm.
  void take_terminal(const std::string& dir) {
    close(master_);
    if (login_tty(slave_) != 0) _exit(120);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(121);
    setenv("TERM", "xterm", 1);
  }

  // Runs `program` with `args` in this process (in the child).
  [[noreturn]] static void exec(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(122);
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool job_ = false;
  std::string name_;
};

}  // namespace formstore::test

#endif
