#include "tcp/raw_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace formstore {

namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM,
                            SIGPIPE, SIGALRM, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The mode to restore, valid while `g_raw` is set. Read by the signal
// handler, so kept in plain static storage.
struct termios g_saved;
volatile sig_atomic_t g_raw = 0;
int g_depth = 0;
bool g_exit_hook = false;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

void restore_terminal() {
  if (g_raw != 0) {
    tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved);
    g_raw = 0;
  }
}

extern "C" void restore_at_exit() { restore_terminal(); }

extern "C" void restore_and_raise(int sig) {
  if (g_raw != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_raw = 0;
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when the handler returns
}

void install_handlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
      continue;  // the program handles or ignores it itself
    struct sigaction ours {};
    ours.sa_handler = restore_and_raise;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = 0;
    if (sigaction(kSignals[i], &ours, &g_previous[i]) == 0)
      g_installed[i] = true;
  }
}

void remove_handlers() {
  for (int i = 0; i < kSignalCount; ++i)
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
}

// The raw mode made from the mode in g_saved.
struct termios raw_of_saved() {
  struct termios raw = g_saved;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

}  // namespace

RawMode::RawMode() {
  if (g_depth++ > 0) return;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  struct termios raw = raw_of_saved();
  if (!g_exit_hook) g_exit_hook = std::atexit(restore_at_exit) == 0;
  install_handlers();
  g_raw = 1;
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
    g_raw = 0;
    remove_handlers();
    return;
  }
  active_ = true;
}

void RawMode::suspend() {
  if (active_) restore_terminal();
}

void RawMode::resume() {
  if (!active_) return;
  if (g_raw == 0) {
    // The mode that the user (or the shell) gave the terminal meanwhile is
    // the one to put back at the end.
    struct termios now;
    if (tcgetattr(STDIN_FILENO, &now) != 0) return;
    g_saved = now;
  }
  struct termios raw = raw_of_saved();
  g_raw = 1;
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) g_raw = 0;
}

RawMode::~RawMode() {
  --g_depth;
  if (!active_) return;
  restore_terminal();
  remove_handlers();
}

}  // namespace formstore
