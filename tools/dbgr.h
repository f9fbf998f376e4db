#ifndef FORMSTORE_TOOLS_DBGR_H_
#define FORMSTORE_TOOLS_DBGR_H_

namespace formstore {

// The debug switch read by dbgr; 0 at start, and nothing in the tools sets it.
extern int debug;

// Debug pause. With a non-zero `flag` and `debug` 0: returns 0 at once, no
// output, no input. Otherwise shows `msg` on the message line (coment); with
// `flag` 0 then sleeps 2 seconds, else waits for one key (getin1) and ends
// the process with status 1 when it is Escape (27). Returns 0.
int dbgr(int flag, const char* msg);

}  // namespace formstore

#endif
