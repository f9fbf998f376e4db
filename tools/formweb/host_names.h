#ifndef FORMSTORE_TOOLS_FORMWEB_HOST_NAMES_H_
#define FORMSTORE_TOOLS_FORMWEB_HOST_NAMES_H_

// The names under which clients reach the server: what a request's Host
// header and an Origin header must name. A page of another web site whose
// name its owner points at this machine (DNS rebinding) is addressed by
// that other name, so its requests are refused before any route.
//
// The names are: the loopback names (localhost, 127.0.0.1, [::1]) and the
// listening address, on the listening port (or without a port); when the
// server listens on every address (0.0.0.0, ::), also the machine's own
// addresses and its host name; and the names given with --public-name,
// "name" (then the Host carries no port, or 80 or 443) or "name:port".
// Names are compared without case and without a final dot.

#include <string>
#include <string_view>
#include <vector>

namespace formstore::web {

class HostNames {
 public:
  // The loopback names on any port (a server whose port is not known yet).
  HostNames();
  // The names of a server listening on `listen_host`:`port`.
  HostNames(const std::string& listen_host, int port);

  // Adds a name given on the command line ("name", "name:port",
  // "[v6]:port"); false when it is not one.
  bool add(std::string_view name);

  // True when the Host header `host` names this server.
  bool allows(std::string_view host) const;
  // True when the Origin header `origin` ("http://host[:port]" or
  // "https://...") is a page of this server.
  bool allows_origin(std::string_view origin) const;

 private:
  struct Name {
    std::string host;  // lowercase, IPv6 in brackets
    int port;          // kListener: the listening port or none; 0: none (or 80, 443); else that port
  };
  static constexpr int kListener = -1;
  void add_listener_name(std::string host);
  bool matches(const std::string& host, int port) const;

  std::vector<Name> names_;
  int listen_port_ = 0;  // 0: any
};

// Splits "host", "host:port" or "[v6]:port" into a lowercase host (IPv6 in
// brackets, final dot removed) and the port (0 when none); false when
// malformed.
bool split_host(std::string_view text, std::string& host, int& port);

}  // namespace formstore::web

#endif
