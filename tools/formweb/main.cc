/*
 * Runs formweb_main inside run_tool and returns its result as exit status.
 */
#include "base/run_tool.h"
#include "tools/formweb/server.h"

int main(int argc, char** argv) {
  return formstore::run_tool("formweb", [&] { return formstore::web::formweb_main(argc, argv); });
}
