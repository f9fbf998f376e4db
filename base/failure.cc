/*
 * Builds a Failure from the status and message and throws it.
 */
#include "base/failure.h"

#include <utility>

namespace formstore {

void fail(int status, std::string message) { throw Failure{status, std::move(message)}; }

}  // namespace formstore
