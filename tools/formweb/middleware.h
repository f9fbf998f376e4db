#ifndef FORMSTORE_TOOLS_FORMWEB_MIDDLEWARE_H_
#define FORMSTORE_TOOLS_FORMWEB_MIDDLEWARE_H_

// What runs around every route, whatever serves the connections: the
// checks of a request before its body is read, the checks before its
// route runs, and the headers of every answer.

#include "tools/formweb/app.h"
#include "tools/formweb/http.h"

namespace formstore::web {

// Checks what a request's line and headers say, before its body is read:
// that its Host names this server (else 421), the sign-in (a session, HTTP
// Basic, the proxy's header or a loopback peer), that a request that
// changes something comes from the server's own pages (Origin, else 403)
// and that an API request that changes something sends JSON (else 415).
// Returns true and sets `request.user` when the request may go on;
// otherwise fills in `response` with the refusal (a page request without a
// sign-in gets the sign-in page) and returns false.
bool admit(App& app, Request& request, Response& response);

// On the thread that runs the route, once the body is in: sets the user
// (current_user()) and the request's context (request_context()), and
// checks the form token of a form post that changes something (from the
// body's field "csrf" or the header X-Form-Token, never from the query).
// False with the refusal in `response`.
bool enter(App& app, const Request& request, Response& response);

// Runs the route of `request`, or answers 404 when no route has its method
// and path.
void route(const Router& router, Request& request, Response& response);

// Adds the headers every answer carries: the content security policy,
// nosniff, no framing, the referrer policy, no caching unless the route
// said otherwise, and the cookies of the request's context.
void finish(Response& response);

// The answer to a request refused before any route: `status` with
// `message`, as JSON for the API and as text otherwise.
void refusal(const Request& request, int status, const std::string& message, Response& response);

}  // namespace formstore::web

#endif
