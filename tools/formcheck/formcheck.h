#ifndef FORMSTORE_TOOLS_FORMCHECK_H_
#define FORMSTORE_TOOLS_FORMCHECK_H_

namespace formstore {

// Exit statuses of formcheck, as the file-system checkers give them.
enum CheckStatus {
  kCheckClean = 0,      // no error (warnings and notes allowed)
  kCheckRepaired = 1,   // errors found, and --repair mended every one
  kCheckErrorsLeft = 4, // errors the run leaves in the store
  kCheckCannotRun = 8,  // form unreadable, HEAD or DOC missing, lock refused, read or write error
  kCheckUsage = 16,     // wrong command line
};

// The store checker: `formcheck FORM [--json] [--repair]`, run in the store's
// directory. Prints every finding and a summary on standard output and
// returns the exit status above.
int formcheck_main(int argc, char** argv);

}  // namespace formstore

#endif
