#include "tools/formedit/terminal_events.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace formstore {

namespace {

constexpr int kSignals[] = {SIGWINCH, SIGTSTP, SIGCONT};

// Set by the handlers, read and cleared by take().
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_continued = 0;
// The signal mask while waiting for a key: the program's, without ours.
sigset_t g_wait_mask;

extern "C" void note_signal(int sig) {
  if (sig == SIGWINCH) g_resized = 1;
  else if (sig == SIGTSTP) g_stop = 1;
  else if (sig == SIGCONT) g_continued = 1;
}

void forget_events() {
  g_resized = 0;
  g_stop = 0;
  g_continued = 0;
}

bool events_pending() { return g_resized != 0 || g_stop != 0 || g_continued != 0; }

// The read function of the key stream: waits for the terminal with the
// signals let through; an event ends the wait as a failed read. What the
// program wrote is shown first (the terminal's own stdin, line-buffered,
// had stdio do that).
extern "C" ssize_t read_keys(void*, char* buffer, size_t size) {
  std::fflush(stdout);
  for (;;) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &g_wait_mask) < 0) {
      if (errno != EINTR) return -1;
      if (events_pending()) return -1;  // errno is EINTR
      continue;                         // another signal, handled already
    }
    ssize_t n = read(STDIN_FILENO, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

sigset_t our_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

ScreenSize terminal_size() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) ws = {};
  ScreenSize size;
  if (ws.ws_row > 0) size.rows = ws.ws_row;
  if (ws.ws_col > 0) size.cols = ws.ws_col;
  return size;
}

TerminalEvents::TerminalEvents() : saved_stdin_(stdin) {
  forget_events();
  sigset_t ours = our_signals();
  sigprocmask(SIG_BLOCK, &ours, &saved_mask_);
  g_wait_mask = saved_mask_;
  for (int sig : kSignals) sigdelset(&g_wait_mask, sig);
  for (size_t i = 0; i < 3; ++i) {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &saved_actions_[i]);
  }
  cookie_io_functions_t io{read_keys, nullptr, nullptr, nullptr};
  keys_ = fopencookie(nullptr, "r", io);
  if (keys_ != nullptr) stdin = keys_;
}

TerminalEvents::~TerminalEvents() {
  if (keys_ != nullptr) {
    stdin = saved_stdin_;
    std::fclose(keys_);
  }
  for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &saved_actions_[i], nullptr);
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

bool TerminalEvents::pending() const { return events_pending(); }

TerminalEvents::Events TerminalEvents::take() {
  Events e;
  e.resized = g_resized != 0;
  e.stop = g_stop != 0;
  e.continued = g_continued != 0;
  // No race: the signals are blocked but while waiting for a key.
  forget_events();
  std::clearerr(stdin);
  return e;
}

void TerminalEvents::stop_process() {
  struct sigaction by_default {}, ours;
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(SIGTSTP, &by_default, &ours);
  // The whole process group stops, as when the terminal's Ctrl-Z stops a
  // job: a shell script that started the program stops with it.
  kill(0, SIGTSTP);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stops here until continued
  sigprocmask(SIG_BLOCK, &tstp, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  // The SIGCONT that continued it belongs to this stop: taken, not noted.
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  struct timespec now {};
  while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
  }
  g_stop = 0;
}

}  // namespace formstore
