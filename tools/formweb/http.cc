/*
 * Looks up the parts of a request, sets the headers of a response and picks the handler for a
 * path. Absent headers, fields and cookies read as empty text, so callers that must tell absent
 * from empty use the has_ methods. Routes are tried in the order they were added, and the first
 * match ends the search.
 */
#include "tools/formweb/http.h"

#include <strings.h>

#include <algorithm>

namespace formstore::web {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool Request::has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }

std::string Request::get_header_value(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_param(std::string_view name) const { return params.count(std::string(name)) > 0; }

std::string Request::get_param_value(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::cookie(std::string_view name) const {
  // Cookie: a=1; b=2 (one or more headers)
  auto [from, to] = headers.equal_range("Cookie");
  for (auto it = from; it != to; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      // When no semicolon is left, find gives npos and min turns it into the rest's length, so the
      // last pair is handled like the others.
      const size_t end = std::min(rest.find(';'), rest.size());
      std::string_view pair = rest.substr(0, end);
      rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t eq = pair.find('=');
      // Cookie names are compared with case, unlike header names; a pair without an equals sign is
      // passed over.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        std::string_view value = pair.substr(eq + 1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        return std::string(value);
      }
    }
  }
  return "";
}

void Response::set_content(std::string content, std::string_view type) {
  body = std::move(content);
  set_header("Content-Type", std::string(type));
}

void Response::set_header(std::string_view name, std::string value) {
  // Erases every earlier line of this name, whatever its case, since emplace alone would add
  // another.
  headers.erase(std::string(name));
  headers.emplace(std::string(name), std::move(value));
}

void Response::add_header(std::string_view name, std::string value) {
  headers.emplace(std::string(name), std::move(value));
}

bool Response::has_header(std::string_view name) const { return headers.count(std::string(name)) > 0; }

void Router::add(std::string method, const std::string& pattern, Handler handler) {
  // The pattern is compiled here, so a malformed one throws when the route is added, not when a
  // request comes.
  routes_.push_back({std::move(method), std::regex(pattern), std::move(handler)});
}

bool Router::dispatch(Request& request, Response& response) const {
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  for (const Route& route : routes_) {
    std::smatch m;
    // regex_match must cover the whole path, so a pattern for /forms does not catch /forms/a.
    if (route.method != method || !std::regex_match(request.path, m, route.pattern)) continue;
    // Filled in before the handler runs, as copies: element 0 is the whole path, the groups follow
    // from 1, and a group that took no part is empty.
    request.matches.assign(m.begin(), m.end());
    route.handler(request, response);
    return true;
  }
  return false;
}

}  // namespace formstore::web
