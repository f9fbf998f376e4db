#ifndef FORMSTORE_TOOLS_FORMWEB_SIGN_IN_PAGE_H_
#define FORMSTORE_TOOLS_FORMWEB_SIGN_IN_PAGE_H_

// Signing in and out with the users file (--users): the sign-in page, which
// opens a session (a cookie, see auth.h), and signing out. HTTP Basic stays
// for API clients and scripts.
//
//   GET  /sign-in?next=PATH   the page (a page asked for without a sign-in
//                             shows it in place, status 401)
//   POST /sign-in             name, password, next: on success the session
//                             cookie and 303 to next (a path of this server)
//   POST /sign-out            ends the session: 303 to /sign-in

#include <string>

#include "tools/formweb/app.h"
#include "tools/formweb/http.h"

namespace formstore::web {

void add_sign_in_routes(Router& router, App& app);

// The sign-in page as the answer to `request`, with `status` and a
// `message` ("" for none); after signing in the browser goes on to the page
// the request asked for.
void send_sign_in_page(const App& app, const Request& request, Response& response, int status,
                       const std::string& message);

// The sign-out button of the pages' frame, for a request signed in with a
// session; "" otherwise.
std::string sign_out_control();

// `next` when it is a path of this server (begins with one '/'), else "/".
std::string local_path(const std::string& next);

}  // namespace formstore::web

#endif
