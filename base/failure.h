#ifndef FORMSTORE_BASE_FAILURE_H_
#define FORMSTORE_BASE_FAILURE_H_

#include <string>

namespace formstore {

// Exit statuses of the failures that the tools add to the ones of the
// original design (sysexits.h values).
enum ExitStatus {
  kExitUsage = 64,        // missing arguments
  kExitDataError = 65,    // malformed form or store data
  kExitNoInput = 66,      // a file that must exist cannot be opened
  kExitCantCreate = 73,   // the store cannot hold the insertion
  kExitIoError = 74,      // a read or write error on a store file or log
  kExitTempFail = 75,     // the lock on INFO cannot be taken
  kExitNoPermission = 77, // INFO cannot be opened for reading and writing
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
