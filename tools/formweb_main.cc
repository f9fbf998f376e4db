/*
 * Runs formweb_main through run_tool under the program name formweb.
 */
#include "tools/run_tool.h"
#include "tools/web/server.h"

int main(int argc, char** argv) {
  return formstore::run_tool("formweb", [&] { return formstore::web::formweb_main(argc, argv); });
}
