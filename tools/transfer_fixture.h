#ifndef FORMSTORE_TOOLS_TRANSFER_FIXTURE_H_
#define FORMSTORE_TOOLS_TRANSFER_FIXTURE_H_

// Stores for the tests of formexport and formimport.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace formstore::test {

// The same form and tables as copy_example(), with no documents.
inline void empty_example(const TempDir& dir) {
  copy_example(dir);
  dir.write("INFO", "    0      0");
  dir.write("HEAD", "");
  dir.write("DOC", "");
  dir.write("H", "");
}

// Runs `program` in `dir` with `args` (the change log user is "ana").
inline RunResult run_in(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                        const std::string& input = "") {
  RunOptions o;
  o.dir = dir.path();
  o.input = input;
  o.env = {{"REMOTE_USER", "ana"}, {"TZ", "UTC"}};
  return run(program, args, o);
}

}  // namespace formstore::test

#endif
