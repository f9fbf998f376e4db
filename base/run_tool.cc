/*
 * Turns a Failure or a standard exception thrown by a tool's body into a message and an exit
 * status.
 */
#include "base/run_tool.h"

#include <cstdio>
#include <exception>

#include "base/failure.h"

namespace formstore {

int run_tool(const char* tool, const std::function<int()>& body) {
  try {
    int status = body();
    std::fflush(stdout);
    return status;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", tool, f.message.c_str());
    return f.status;
  } catch (const std::exception& e) {
    // Exceptions without a status of their own end as an I/O error.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return kExitIoError;
  }
}

}  // namespace formstore
