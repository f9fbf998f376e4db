// formexport: writes every document of the store in the current directory
// as JSON Lines or CSV.
#include "tools/formexport/formexport.h"
#include "base/run_tool.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool("formexport", [&] { return formexport_main(argc, argv); });
}
