#ifndef FORMSTORE_TOOLS_FORMWEB_HTTP_H_
#define FORMSTORE_TOOLS_FORMWEB_HTTP_H_

// The HTTP requests and answers as formweb's routes see them, whatever
// library serves the connections (see server.h): the routes, the checks
// that run before them and the views know only these types.

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace formstore::web {

// Header names compared without case, as HTTP compares them.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string path;         // decoded, without the query
  std::string target;       // as sent: the path and the query, not decoded
  std::string remote_addr;  // the peer's address
  Headers headers;
  std::string body;
  // The query's fields and, for a form post, the body's fields, decoded.
  std::multimap<std::string, std::string> params;
  // The whole path and the groups of the route's pattern that matched it.
  std::vector<std::string> matches;
  // Who sent it, once signed in ("-" before and when nobody need be).
  std::string user = "-";

  bool has_header(std::string_view name) const;
  // The first value of header `name`, or "".
  std::string get_header_value(std::string_view name) const;
  bool has_param(std::string_view name) const;
  // The first value of field `name`, or "".
  std::string get_param_value(std::string_view name) const;
  // The value of cookie `name` (of the Cookie headers), or "".
  std::string cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  Headers headers;

  // Sets the body and its Content-Type.
  void set_content(std::string content, std::string_view type);
  // Sets header `name` (replacing an earlier value).
  void set_header(std::string_view name, std::string value);
  // Adds a header line `name` beside those of the same name (Set-Cookie).
  void add_header(std::string_view name, std::string value);
  bool has_header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The routes: a method and a pattern matched against the whole path (its
// groups become Request::matches), in the order they were added.
class Router {
 public:
  void get(const std::string& pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(const std::string& pattern, Handler handler) { add("POST", pattern, std::move(handler)); }
  void put(const std::string& pattern, Handler handler) { add("PUT", pattern, std::move(handler)); }

  // Runs the first route of the request's method whose pattern matches the
  // path, after filling in `request.matches`; false when none does (a HEAD
  // request runs the GET routes).
  bool dispatch(Request& request, Response& response) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void add(std::string method, const std::string& pattern, Handler handler);
  std::vector<Route> routes_;
};

}  // namespace formstore::web

#endif
