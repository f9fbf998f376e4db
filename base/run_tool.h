#ifndef FORMSTORE_TOOLS_RUN_TOOL_H_
#define FORMSTORE_TOOLS_RUN_TOOL_H_

#include <functional>

namespace formstore {

// Runs `body` as the whole of a tool's main: returns its status, or, when it
// throws Failure, prints "tool: message" on standard error and returns the
// failure's status. Standard output is flushed in both cases.
int run_tool(const char* tool, const std::function<int()>& body);

}  // namespace formstore

#endif
