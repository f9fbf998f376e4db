#ifndef FORMSTORE_TOOLS_WEB_ASSETS_H_
#define FORMSTORE_TOOLS_WEB_ASSETS_H_

// The pages' script and style sheet, built into the program from
// tools/formweb/static/ (no build step of their own).

#include <string>

namespace formstore::web {

struct Asset {
  std::string content;
  const char* type;
};

const Asset& app_js();
const Asset& app_css();

}  // namespace formstore::web

#endif
