#ifndef FORMSTORE_TOOLS_WEB_SERVER_H_
#define FORMSTORE_TOOLS_WEB_SERVER_H_

namespace formstore::web {

// The web front end: `formweb [option ...] [DIR]`, and `formweb --add-user
// NAME FILE`. Returns the exit status. See docs/web.md.
int formweb_main(int argc, char** argv);

}  // namespace formstore::web

#endif
