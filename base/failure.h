#ifndef FORMSTORE_BASE_FAILURE_H_
#define FORMSTORE_BASE_FAILURE_H_

#include <string>

namespace formstore {

// The exit statuses of the programs, named once. 1 and 2 are those of the
// update and query tools' own design; the others are the sysexits.h values.
// (formcheck has statuses of its own: see tools/formcheck/formcheck.h.)
enum ExitStatus {
  kExitTableMissing = 1,   // a reference table of the form cannot be opened
  kExitNoChangeLog = 2,    // the change log cannot be opened or is refused
  kExitUsage = 64,         // a wrong command line
  kExitDataError = 65,     // malformed form or store data, a refused value or document
  kExitNoInput = 66,       // a file that must exist cannot be opened
  kExitUnavailable = 69,   // a service cannot start (a port cannot be listened on)
  kExitSoftware = 70,      // a library the program needs cannot start
  kExitOsError = 71,       // the system refuses what the program needs (memory)
  kExitCantCreate = 73,    // the store cannot hold the insertion
  kExitIoError = 74,       // a read or write error on a store file or log
  kExitTempFail = 75,      // the lock on INFO cannot be taken
  kExitNoPermission = 77,  // INFO cannot be opened for reading and writing
};

// Thrown by library code for a failure that ends the run. The tool's main
// prints "tool: message" on standard error and exits with `status`.
struct Failure {
  int status;
  std::string message;
};

// Throws Failure{status, message}.
[[noreturn]] void fail(int status, std::string message);

}  // namespace formstore

#endif
