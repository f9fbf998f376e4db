// formimport: saves many documents, read from JSON Lines or CSV, into the
// store in the current directory in one run.
#include "tools/formimport/formimport.h"
#include "base/run_tool.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool("formimport", [&] { return formimport_main(argc, argv); });
}
