#ifndef FORMSTORE_TOOLS_WEB_SERVER_H_
#define FORMSTORE_TOOLS_WEB_SERVER_H_

#include <functional>
#include <map>
#include <string>

namespace httplib {
class Server;
}

namespace formstore::web {

struct App;
class Router;

// Loads every form of the current directory (F with F.0, F.1 and F.c0) into
// `app`; `auto_number` gives the bases by form name. A form that cannot be
// read is left out with a line on standard error.
void load_forms(App& app, const std::map<std::string, long>& auto_number);

// The server's bounds: `threads` workers, bodies of at most 1 MiB, 5 s
// read and write timeouts, kept-alive connections idle at most 2 s and
// used for at most 100 requests; no Nagle delay.
void configure_server(httplib::Server& server, int threads);

// Binds `server` to `host`:`port` (0: any free port) and returns the port,
// or -1 with errno set (a port that another program listens on is refused).
// The socket listens with the system's longest queue of connections waiting
// to be accepted (the HTTP library's own is 5).
int bind_server(httplib::Server& server, const std::string& host, int port);

// Everything formweb answers, on `server`: sign-in and origin checks, the
// API, the pages, the script and style sheet, the headers of every answer;
// `extra` may add routes of its own (a benchmark's).
void install_routes(httplib::Server& server, App& app, const std::function<void(Router&)>& extra = {});

// The web front end: `formweb [option ...] [DIR]`, and `formweb --add-user
// NAME FILE`. Returns the exit status. See docs/web.md.
int formweb_main(int argc, char** argv);

}  // namespace formstore::web

#endif
