#ifndef FORMSTORE_TOOLS_TERMINAL_EVENTS_H_
#define FORMSTORE_TOOLS_TERMINAL_EVENTS_H_

// What happens to a full-screen session between two keys: the window is
// resized (SIGWINCH), someone asks the program to stop (SIGTSTP sent to it;
// Ctrl-Z itself arrives as a key, since raw mode turns the terminal's signal
// keys off), the program goes on after a stop (SIGCONT).
//
// While a TerminalEvents object lives, these three signals are blocked, and
// let through only while the program waits for a key: standard input is read
// through a stream (installed as `stdin`) whose reads wait for the terminal
// with ppoll and the signals unblocked. So a signal always ends a wait for a
// key, never arrives between a look at the events and the next wait: the
// key reader then sees the end of the input (getin1() gives -1, with the
// error flag of stdin set) while pending() is true. A signal that comes in
// the middle of a key sequence only makes the key reader read its next byte
// again.

#include <csignal>
#include <cstdio>

#include "tools/formedit/edit_layout.h"

namespace formstore {

// The size of the terminal on standard output (else standard input); 24
// rows or 80 columns for a size it does not tell.
ScreenSize terminal_size();

class TerminalEvents {
 public:
  struct Events {
    bool resized = false;
    bool stop = false;       // a SIGTSTP came
    bool continued = false;  // a SIGCONT came (the program was stopped)
    bool any() const { return resized || stop || continued; }
  };

  TerminalEvents();
  // Puts back stdin, the signal actions and the signal mask.
  ~TerminalEvents();
  TerminalEvents(const TerminalEvents&) = delete;
  TerminalEvents& operator=(const TerminalEvents&) = delete;

  // True when an event came since the last take().
  bool pending() const;
  // The events since the last take(), now forgotten; clears the error flag
  // of stdin that the interrupted wait for a key left.
  Events take();

  // Stops the program's process group the way job control does (SIGTSTP,
  // with its default action), and returns once it is continued. Returns at
  // once when nobody could continue it (the kernel does not stop a process
  // group that no shell of its session controls). The caller restores the
  // terminal first and takes it again after.
  void stop_process();

 private:
  std::FILE* saved_stdin_;
  std::FILE* keys_ = nullptr;
  sigset_t saved_mask_;
  struct sigaction saved_actions_[3];
};

}  // namespace formstore

#endif
