#ifndef FORMSTORE_TOOLS_TERMINAL_SESSION_H_
#define FORMSTORE_TOOLS_TERMINAL_SESSION_H_

#include <string>

#include "tcp/raw_mode.h"

namespace formstore {

// The terminal of a full-screen session, for as long as the object lives:
// raw mode (see RawMode), the session's opening text (entry 0 of the
// capability table) printed at the start, and its closing text (entry 3,
// then entry 4, or, when entry 4 is empty, the cursor to the start of the
// row below `last_row`) printed at the end: when the object is destroyed,
// also by an exception, and when SIGHUP, SIGINT, SIGQUIT or SIGTERM ends the
// process. The capability table must be loaded first.
class TerminalSession {
 public:
  explicit TerminalSession(int last_row);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Before the process stops: the closing text, and the terminal's mode as
  // it was. After it goes on: raw mode again and the opening text; the
  // caller then draws the screen again.
  void suspend();
  void resume();

 private:
  RawMode raw_;
};

}  // namespace formstore

#endif
