// formput / formputs: inserts or changes one document of the store in the
// current directory. The two programs differ only in their profile.
#include "tools/formput/formput.h"
#include "form/profile.h"
#include "base/run_tool.h"

int main(int argc, char** argv) {
  using namespace formstore;
  return run_tool(FORMSTORE_PROFILE.tool, [&] { return formput_main(argc, argv, FORMSTORE_PROFILE); });
}
