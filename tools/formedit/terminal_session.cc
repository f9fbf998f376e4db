/*
 * Prints a terminal's opening text, and its closing text however the session ends. The constructor
 * expands the closing text into a static buffer before it installs any handler, so the handler,
 * suspend() and the destructor need only write those bytes. The raw mode member is built before
 * the constructor body and destroyed after the destructor body, so its handlers are the ones saved
 * here and the closing text goes out before it is torn down.
 */
#include "tools/formedit/terminal_session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tcp/output.h"
#include "tcp/tcp.h"

namespace formstore {

namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The closing text, in static storage for the signal handler.
char g_closing[256];
size_t g_closing_size = 0;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void close_and_pass_on(int sig) {
  // stdio may not be called from a signal handler; write() may.
  ssize_t ignored = write(STDOUT_FILENO, g_closing, g_closing_size);
  (void)ignored;
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != sig || !g_installed[i]) continue;
    // The handler that was there before (the raw mode's, which puts the
    // terminal mode back and ends the process), else the default action.
    sigaction(sig, &g_previous[i], nullptr);
    if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler != SIG_DFL &&
        g_previous[i].sa_handler != SIG_IGN) {
      g_previous[i].sa_handler(sig);
      return;
    }
  }
  // The signal is blocked while its handler runs, so the raised one is delivered on return and
  // takes the default action.
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string closing_text(int last_row) {
  std::string text = expand_format(entry(3), nullptr, 0);
  if (!entry(4).empty()) {
    text += expand_format(entry(4), nullptr, 0);
  } else {
    unsigned bias = start != 0 ? 1u : static_cast<unsigned>(cmpar);
    int args[2] = {static_cast<int>(static_cast<unsigned>(last_row) + bias), static_cast<int>(bias)};
    text += expand_format(entry(1), args, 2);
    text += "\r\n";
  }
  return text;
}

}  // namespace

TerminalSession::TerminalSession(int last_row) {
  std::string closing = closing_text(last_row);
  // A closing text longer than the buffer is cut to its 256 bytes.
  g_closing_size = std::min(closing.size(), sizeof g_closing);
  std::memcpy(g_closing, closing.data(), g_closing_size);
  for (int i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    // A signal the program was started to ignore, as under nohup, stays ignored.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    struct sigaction ours {};
    ours.sa_handler = close_and_pass_on;
    sigemptyset(&ours.sa_mask);
    // All four are held back during the handler, so a second one cannot cut into the closing text.
    for (int s : kSignals) sigaddset(&ours.sa_mask, s);
    if (sigaction(kSignals[i], &ours, &g_previous[i]) == 0) g_installed[i] = true;
  }
  put(expand_format(entry(0), nullptr, 0));
  std::fflush(stdout);
}

void TerminalSession::suspend() {
  // write() bypasses stdio's buffer: without this flush, screen output still waiting there would
  // appear after the closing text.
  std::fflush(stdout);
  ssize_t ignored = write(STDOUT_FILENO, g_closing, g_closing_size);
  (void)ignored;
  raw_.suspend();
}

void TerminalSession::resume() {
  raw_.resume();
  put(expand_format(entry(0), nullptr, 0));
  std::fflush(stdout);
}

TerminalSession::~TerminalSession() {
  for (int i = 0; i < kSignalCount; ++i)
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
  std::fflush(stdout);
  ssize_t ignored = write(STDOUT_FILENO, g_closing, g_closing_size);
  (void)ignored;
}

}  // namespace formstore
