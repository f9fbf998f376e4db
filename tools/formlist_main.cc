// formlist: lists the documents of the store in the current directory.
#include "tools/formlist.h"
#include "form/profile.h"
#include "tools/run_tool.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool(FORMSTORE_PROFILE.tool, [&] { return formlist_main(argc, argv, FORMSTORE_PROFILE); });
}
