/*
 * Serves the sign-in form, opens a session from its fields and closes it again. The target page
 * travels through the form as the hidden field `next`; local_path filters it both when the page is
 * built and when the form comes back, since the browser may send anything. Cookies are handed over
 * through the request context rather than set on the response here.
 */
#include "tools/formweb/sign_in_page.h"

#include "tools/formweb/html.h"
#include "tools/formweb/request_context.h"
#include "tools/formweb/request_parser.h"

namespace formstore::web {

std::string local_path(const std::string& next) {
  // "//host" leads to another server, and browsers read "/\" the same way, so both become "/".
  if (next.size() < 1 || next.size() > 2048 || next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\')))
    return "/";
  for (char c : next) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Browsers drop tabs and line breaks from a URL, which could turn "/", tab, "/host" into
    // "//host".
    if (u < 32 || u == 127 || c == '\\') return "/";
  }
  // Returning to these after signing in would show the form again or lead nowhere. "/sign-in-help"
  // is not affected.
  if (next == "/sign-in" || next.rfind("/sign-in?", 0) == 0 || next == "/sign-out") return "/";
  return next;
}

void send_sign_in_page(const App& app, const Request& request, Response& res, int status, const std::string& message) {
  // On /sign-in itself the target is in the parameter; on any other page, shown in place of an
  // answer, it is the requested address with its query.
  const std::string next =
      request.path == "/sign-in" ? local_path(request.get_param_value("next")) : local_path(request.target);
  std::string body = "<h1>Sign in</h1>";
  if (!message.empty()) body += "<p class=\"error\" id=\"sign-in-error\" role=\"alert\">" + escape(message) + "</p>";
  body += "<form method=\"post\" action=\"/sign-in\" class=\"sign-in\" accept-charset=\"utf-8\">"
          "<input type=\"hidden\" name=\"next\" value=\"" + escape(next) + "\">"
          "<p><label for=\"name\">User name</label><br><input id=\"name\" name=\"name\" autocomplete=\"username\" "
          "autocapitalize=\"none\" spellcheck=\"false\" required autofocus></p>"
          "<p><label for=\"password\">Password</label><br><input id=\"password\" name=\"password\" type=\"password\" "
          "autocomplete=\"current-password\" required></p>"
          "<p><button type=\"submit\" id=\"sign-in\">Sign in</button></p></form>";
  (void)app;
  res.status = status;
  // Not a challenge a browser answers with its own dialog: the page is the way in.
  if (status == 401) res.set_header("WWW-Authenticate", "FormSignIn realm=\"formweb\"");
  res.set_content(html_page("Sign in", body, ""), "text/html; charset=utf-8");
}

std::string sign_out_control() {
  // Users identified by other means have no session to end.
  if (!request_context().session) return "";
  return "<form method=\"post\" action=\"/sign-out\" class=\"sign-out\"><button type=\"submit\" id=\"sign-out\">"
         "Sign out</button></form>";
}

void add_sign_in_routes(Router& router, App& app) {
  router.get("/sign-in", [&app](const Request& req, Response& res) {
    if (app.auth->mode() != AuthMode::kBasic) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    send_sign_in_page(app, req, res, 200, "");
  });

  router.post("/sign-in", [&app](const Request& req, Response& res) {
    if (app.auth->mode() != AuthMode::kBasic) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    // The fields of the body only: a password never travels in a URL.
    std::multimap<std::string, std::string> fields;
    // A field missing from the body reads as "", so an incomplete form goes through sign_in like
    // any other attempt.
    decode_fields(req.body, fields);
    auto field = [&](const char* name) {
      auto it = fields.find(name);
      return it == fields.end() ? std::string() : it->second;
    };
    const std::string next = local_path(field("next"));
    std::string password = field("password");
    AuthResult r = app.auth->sign_in(req.remote_addr, field("name"), password);
    std::fill(password.begin(), password.end(), '\0');
    for (auto& [name, value] : fields) std::fill(value.begin(), value.end(), '\0');
    if (r.status != 200) {
      if (r.retry_after > 0) res.set_header("Retry-After", std::to_string(r.retry_after));
      // The path is still /sign-in, so the page looks for `next` in the parameters. They are
      // replaced by the value from the body, and the user keeps the target after a mistyped
      // password.
      Request again = req;
      again.params = {{"next", next}};
      return send_sign_in_page(app, again, res, r.status, r.message);
    }
    RequestContext& c = request_context();
    c.set_cookies.push_back(cookie_header(
        kSessionCookie, r.session, std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count(),
        c.secure));
    // 303 makes the browser fetch the target with GET, so reloading that page does not send the
    // password again.
    res.status = 303;
    res.set_header("Location", next);
  });

  router.post("/sign-out", [&app](const Request& req, Response& res) {
    app.auth->sign_out(req.cookie(kSessionCookie));
    RequestContext& c = request_context();
    // An empty value with a lifetime of 0 makes the browser drop the cookie.
    c.set_cookies.push_back(cookie_header(kSessionCookie, "", 0, c.secure));
    res.status = 303;
    res.set_header("Location", app.auth->mode() == AuthMode::kBasic ? "/sign-in" : "/");
  });
}

}  // namespace formstore::web
