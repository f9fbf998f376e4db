// formedit: edits the documents of a store on the terminal.
#include "tools/formedit/formedit.h"
#include "base/run_tool.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool("formedit", [&] { return formedit_main(argc, argv); });
}
