#include "tools/formweb/middleware.h"

#include <strings.h>

namespace formstore::web {

namespace {

bool is_state_changing(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool is_json(const std::string& content_type) {
  std::string media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  return strcasecmp(media.c_str(), "application/json") == 0;
}

bool is_api(const Request& request) { return request.path.rfind("/api/", 0) == 0; }

void refuse(Response& res, int status, const std::string& message, bool api) {
  res.status = status;
  if (api) {
    std::string body = "{\"error\":\"" + message + "\"}";
    res.set_content(body, "application/json; charset=utf-8");
  } else {
    res.set_content(message + "\n", "text/plain; charset=utf-8");
  }
}

}  // namespace

bool admit(App& app, const Request& req, Response& res) {
  set_current_user("-");
  const bool api = is_api(req);
  const std::string authorization = req.get_header_value("Authorization");
  const std::string& header_name = app.auth->header_name();
  const bool proxy = app.auth->mode() == AuthMode::kHeader;
  const std::string user_header = proxy ? req.get_header_value(header_name) : "";
  AuthResult who = app.auth->check(req.remote_addr, req.has_header("Authorization") ? &authorization : nullptr,
                                   proxy && req.has_header(header_name) ? &user_header : nullptr);
  if (who.status != 200) {
    if (who.status == 401 && app.auth->mode() == AuthMode::kBasic)
      res.set_header("WWW-Authenticate", "Basic realm=\"formweb\", charset=\"UTF-8\"");
    refuse(res, who.status, who.message, api);
    return false;
  }
  set_current_user(who.user);
  if (is_state_changing(req.method)) {
    if (req.has_header("Origin") && !same_origin(req.get_header_value("Origin"), req.get_header_value("Host"))) {
      refuse(res, 403, "a request from another origin is refused", api);
      return false;
    }
    if (api && !is_json(req.get_header_value("Content-Type"))) {
      refuse(res, 415, "a request that changes something sends application/json", api);
      return false;
    }
  }
  return true;
}

void route(const Router& router, Request& request, Response& response) {
  if (!router.dispatch(request, response)) refuse(response, 404, "no such page", is_api(request));
}

void finish(Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                 "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
}

}  // namespace formstore::web
