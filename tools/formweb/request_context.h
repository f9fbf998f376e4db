#ifndef FORMSTORE_TOOLS_FORMWEB_REQUEST_CONTEXT_H_
#define FORMSTORE_TOOLS_FORMWEB_REQUEST_CONTEXT_H_

// What the request being served on this thread carries besides its user
// (current_user(), app.h): how it was signed in, the key and seed of its
// form tokens, and the cookies its answer must set. Set by the checks
// around every route (middleware.h) before the route runs.

#include <string>
#include <vector>

namespace formstore::web {

struct RequestContext {
  bool session = false;        // signed in by the sign-in page's session
  bool secure = false;         // served over TLS (here, or at the proxy): cookies are Secure
  std::string csrf_key;        // the key of the form tokens
  std::string csrf_seed;       // the session's nonce, or the browser's token cookie
  std::string new_csrf_seed;   // a token cookie to give the browser with the answer
  bool form_token_ok = false;  // a form post carried a valid token (in its body or X-Form-Token)
  std::vector<std::string> set_cookies;  // Set-Cookie values for the answer
};

RequestContext& request_context();

// The name of the browser's token cookie (requests without a session).
constexpr const char* kTokenCookie = "formweb_token";

// A Set-Cookie value: `name`=`value`, Path=/, HttpOnly, SameSite=Lax, and
// Secure under TLS; `max_age` seconds (0: removes the cookie; -1: none,
// the browser keeps it for its session).
std::string cookie_header(const std::string& name, const std::string& value, long max_age, bool secure);

}  // namespace formstore::web

#endif
