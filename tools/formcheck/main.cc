// formcheck: checks the store in the current directory, and with --repair
// mends what can be mended without losing data.
#include "tools/formcheck/formcheck.h"
#include "base/run_tool.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool("formcheck", [&] { return formcheck_main(argc, argv); });
}
