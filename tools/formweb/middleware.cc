#include "tools/formweb/middleware.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "tools/formweb/html.h"
#include "tools/formweb/request_context.h"
#include "tools/formweb/request_parser.h"
#include "tools/formweb/sign_in_page.h"

namespace formstore::web {

namespace {

bool is_state_changing(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool is_json(const std::string& content_type) {
  std::string media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  return strcasecmp(media.c_str(), "application/json") == 0;
}

bool is_api(const Request& request) { return request.path.rfind("/api/", 0) == 0; }

// What a client may ask for before signing in with the users file: the
// sign-in page itself, signing out, and the script and style sheet.
bool open_to_all(const Request& request) {
  return request.path == "/sign-in" || request.path == "/sign-out" || request.path.rfind("/static/", 0) == 0;
}

// A form post needs no token where it cannot harm: signing in (the
// Origin check and SameSite cookies stop a foreign page) and signing out.
bool needs_form_token(const Request& request) {
  return is_state_changing(request.method) && !is_api(request) && request.path != "/sign-in" &&
         request.path != "/sign-out";
}

// A post of a document's form (new, edit, or a version restored from its
// history): its page refuses a missing or expired token itself, showing
// the form again with everything that was typed (request_context()
// .form_token_ok), so that a token gone stale with a restart loses nothing.
bool keeps_typed_values(const Request& request) {
  const std::string_view path = request.path;
  if (request.method != "POST" || path.substr(0, 7) != "/forms/") return false;
  const size_t slash = path.find('/', 7);
  if (slash == std::string_view::npos || slash == 7) return false;
  const std::string_view rest = path.substr(slash + 1);
  return rest == "new" || (rest.substr(0, 5) == "edit/" && rest.size() > 5) ||
         (rest.substr(0, 8) == "history/" && rest.size() > 8);
}

// A seed of the form tokens as the browser's cookie holds it: 32 hex digits.
bool valid_seed(const std::string& seed) {
  return seed.size() == 32 && seed.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void start_context(const App& app, const Request& request) {
  RequestContext& c = request_context();
  c = RequestContext();
  c.secure = app.tls || (is_loopback(request.remote_addr) &&
                         strcasecmp(request.get_header_value("X-Forwarded-Proto").c_str(), "https") == 0);
}

}  // namespace

void refusal(const Request& request, int status, const std::string& message, Response& res) {
  res.status = status;
  if (is_api(request)) {
    res.set_content(nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json; charset=utf-8");
  } else {
    res.set_content(message + "\n", "text/plain; charset=utf-8");
  }
}

bool admit(App& app, Request& req, Response& res) {
  set_current_user("-");
  req.user = "-";
  start_context(app, req);
  // The Host names this server: once, and one of its names.
  if (req.headers.count("Host") != 1) {
    refusal(req, 400, "a request names its host (Host) once", res);
    return false;
  }
  if (!app.host_names.allows(req.get_header_value("Host"))) {
    refusal(req, 421, "this server does not answer to the name " + req.get_header_value("Host"), res);
    return false;
  }

  Credentials credentials;
  credentials.peer = req.remote_addr;
  const std::string authorization = req.get_header_value("Authorization");
  if (req.has_header("Authorization")) credentials.authorization = &authorization;
  const bool proxy = app.auth->mode() == AuthMode::kHeader;
  const std::string user_header = proxy ? req.get_header_value(app.auth->header_name()) : "";
  if (proxy) {
    credentials.proxy_user_count = static_cast<int>(req.headers.count(app.auth->header_name()));
    if (credentials.proxy_user_count > 0) credentials.proxy_user = &user_header;
  }
  const std::string session = req.cookie(kSessionCookie);
  credentials.session = session;
  AuthResult who = app.auth->check(credentials);
  if (who.status != 200 && !(app.auth->mode() == AuthMode::kBasic && who.status == 401 && open_to_all(req))) {
    if (who.retry_after > 0) res.set_header("Retry-After", std::to_string(who.retry_after));
    if (app.auth->mode() == AuthMode::kBasic && !is_api(req) && who.status != 400) {
      send_sign_in_page(app, req, res, who.status, who.status == 401 && !credentials.authorization ? "" : who.message);
    } else {
      if (who.status == 401 && app.auth->mode() == AuthMode::kBasic)
        res.set_header("WWW-Authenticate", "Basic realm=\"formweb\", charset=\"UTF-8\"");
      refusal(req, who.status, who.message, res);
    }
    return false;
  }
  if (who.status == 200) {
    req.user = who.user;
    set_current_user(who.user);
  }
  if (is_state_changing(req.method)) {
    if (req.has_header("Origin") && !app.host_names.allows_origin(req.get_header_value("Origin"))) {
      refusal(req, 403, "a request from another origin is refused", res);
      return false;
    }
    if (is_api(req) && !is_json(req.get_header_value("Content-Type"))) {
      refusal(req, 415, "a request that changes something sends application/json", res);
      return false;
    }
  }
  return true;
}

bool enter(App& app, const Request& req, Response& res) {
  set_current_user(req.user);
  start_context(app, req);
  RequestContext& c = request_context();
  const std::string session = req.cookie(kSessionCookie);
  if (!session.empty() && req.user != "-") {
    Credentials credentials;
    credentials.peer = req.remote_addr;
    credentials.session = session;
    AuthResult r = app.auth->check(credentials);
    if (r.status == 200 && r.user == req.user && !r.csrf_seed.empty()) {
      c.session = true;
      c.csrf_key = r.csrf_key;
      c.csrf_seed = r.csrf_seed;
    }
  }
  if (!c.session) {
    const std::string seed = req.cookie(kTokenCookie);
    if (valid_seed(seed)) c.csrf_seed = seed;
  }
  if (!needs_form_token(req)) return true;
  // The token of a form post: from its body (or a header), never from the
  // query, where it would show in logs and Referer headers.
  std::multimap<std::string, std::string> fields;
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  if (strcasecmp(type.c_str(), "application/x-www-form-urlencoded") == 0) decode_fields(req.body, fields);
  auto field = fields.find("csrf");
  const std::string token = req.has_header("X-Form-Token") ? req.get_header_value("X-Form-Token")
                            : field != fields.end()       ? field->second
                                                          : std::string();
  c.form_token_ok = !c.csrf_seed.empty() && app.auth->csrf_ok(req.user, token);
  if (!c.form_token_ok && !keeps_typed_values(req)) {
    res.status = 403;
    res.set_content(html_page("Not saved",
                              "<h1>Not saved</h1><p class=\"error\" role=\"alert\">The form token is missing or "
                              "wrong: reload the page and save again.</p>",
                              req.user),
                    "text/html; charset=utf-8");
    return false;
  }
  return true;
}

void route(const Router& router, Request& request, Response& response) {
  if (!router.dispatch(request, response)) refusal(request, 404, "no such page", response);
}

void finish(Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                 "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  RequestContext& c = request_context();
  if (!c.new_csrf_seed.empty()) res.add_header("Set-Cookie", cookie_header(kTokenCookie, c.new_csrf_seed, -1, c.secure));
  for (std::string& cookie : c.set_cookies) res.add_header("Set-Cookie", std::move(cookie));
  c = RequestContext();
}

}  // namespace formstore::web
