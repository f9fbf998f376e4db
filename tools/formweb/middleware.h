#ifndef FORMSTORE_TOOLS_FORMWEB_MIDDLEWARE_H_
#define FORMSTORE_TOOLS_FORMWEB_MIDDLEWARE_H_

// What runs around every route, whatever library serves the connections:
// the checks of a request before its body is read, and the headers of
// every answer.

#include "tools/formweb/app.h"
#include "tools/formweb/http.h"

namespace formstore::web {

// Checks what a request's line and headers say, before its body is read:
// the sign-in of the authenticator, that a request that changes something
// comes from the server's own pages (Origin) and that an API request that
// changes something sends JSON. Returns true and sets the current user
// (current_user()) when the request may go on; otherwise fills in
// `response` with the refusal and returns false.
bool admit(App& app, const Request& request, Response& response);

// Runs the route of `request`, or answers 404 when no route has its method
// and path.
void route(const Router& router, Request& request, Response& response);

// Adds the headers every answer carries: the content security policy,
// nosniff, no framing, the referrer policy, and no caching unless the route
// said otherwise.
void finish(Response& response);

}  // namespace formstore::web

#endif
