#ifndef FORMSTORE_TOOLS_WEB_SERVER_H_
#define FORMSTORE_TOOLS_WEB_SERVER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/formweb/http_server.h"

namespace formstore::web {

struct App;
class Router;

// Loads every form of the current directory (F with F.0, F.1 and F.c0) into
// `app`; `auto_number` gives the bases by form name. A form that cannot be
// read is left out with a line on standard error.
void load_forms(App& app, const std::map<std::string, long>& auto_number);

// Everything formweb answers: the API, the pages, sign-in and sign-out,
// the script and style sheet; `extra` may add routes of its own (a
// benchmark's).
std::shared_ptr<Router> make_router(App& app, const std::function<void(Router&)>& extra = {});

// The server's steps around `router` (see http_server.h): the checks of
// middleware.h before and around every route, the headers of every answer,
// and a log line per request handed to `log` (none when it is empty).
ServerHandlers server_handlers(App& app, std::shared_ptr<const Router> router,
                               std::function<void(std::string line)> log = {});

// The web front end: `formweb [option ...] [DIR]`, and `formweb --add-user
// NAME FILE`. Returns the exit status. See docs/web.md.
int formweb_main(int argc, char** argv);

}  // namespace formstore::web

#endif
