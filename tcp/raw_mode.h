#ifndef FORMSTORE_TCP_RAW_MODE_H_
#define FORMSTORE_TCP_RAW_MODE_H_

namespace formstore {

// Puts the terminal on standard input into the mode the key reader needs for
// as long as the object lives: every byte handed over as it is typed, no
// echo, no line editing, no signal or flow-control keys (Ctrl-Z, Ctrl-Q and
// Ctrl-S reach the program as the codes 26, 17 and 19), carriage return not
// turned into a line feed. Output processing is left as it was.
//
// The previous mode comes back when the object is destroyed, when the process
// ends through exit(), and when it is ended by SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE, SIGALRM or SIGABRT (for those whose disposition was the
// default: the handler restores the mode and raises the signal again).
// Does nothing when standard input is not a terminal. Objects may nest; only
// the outermost one changes anything.
class RawMode {
 public:
  RawMode();
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // True when this object changed the terminal mode.
  bool active() const { return active_; }

  // Around a stop of the process (job control): suspend() puts the previous
  // mode back; resume(), once the process goes on, sets raw mode again,
  // after a suspend() taking the mode the terminal has then as the one to
  // put back later (without one, after a stop that this object did not see,
  // only setting raw mode again over whatever the shell set meanwhile).
  // Nothing when this object changed nothing.
  void suspend();
  void resume();

 private:
  bool active_ = false;
};

}  // namespace formstore

#endif
