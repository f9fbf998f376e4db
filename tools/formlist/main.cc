// formlist: lists the documents of the store in the current directory.
#include "base/run_tool.h"
#include "form/profile.h"
#include "tools/formlist/formlist.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool(kFormlistProfile.tool, [&] { return formlist_main(argc, argv, kFormlistProfile); });
}
