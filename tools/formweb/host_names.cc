/*
 * Decides whether a Host or Origin header names this server. The constructors and add() fill a
 * list of names, and allows() and allows_origin() look a header up in it through matches(). Names
 * from the command line and from headers pass through the same split_host(), so both sides are
 * compared in one spelling. Listener entries hold a marker instead of a number and take the port
 * from listen_port_ at each comparison.
 */
#include "tools/formweb/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "base/text.h"

namespace formstore::web {

namespace {

bool is_wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

// An address or name as it stands in a Host header.
std::string host_form(std::string host) {
  // A colon here means an IPv6 address, as no port is attached: ::1 becomes [::1], the spelling
  // split_host gives.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return ascii_lower(host);
}

}  // namespace

bool split_host(std::string_view text, std::string& host, int& port) {
  port = 0;
  std::string_view name = text, digits;
  // Brackets are handled first because the colons inside them do not separate a port.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      digits = rest.substr(1);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      name = text.substr(0, colon);
      digits = text.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where the port could not be told
      // apart.
      if (name.find(':') != std::string_view::npos) return false;
    }
  }
  // The second condition catches "host:", whose digits are empty although a colon was given; it is
  // refused, not read as having no port.
  if (!digits.empty() || (name.size() < text.size() && text.back() == ':')) {
    // Five digits at most keep stoi within range; 99999 still gets this far and fails the next
    // test.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    port = std::stoi(std::string(digits));
    if (port < 1 || port > 65535) return false;
  }
  if (name.empty()) return false;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') return false;
  }
  host = ascii_lower(name);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return true;
}

HostNames::HostNames() {
  for (const char* n : {"localhost", "127.0.0.1", "[::1]"}) add_listener_name(n);
}

// The loopback names are added by the delegated constructor before the port is set, yet they
// follow it, since matches() reads listen_port_ when asked.
HostNames::HostNames(const std::string& listen_host, int port) : HostNames() {
  listen_port_ = port;
  if (!is_wildcard(listen_host)) {
    add_listener_name(host_form(listen_host));
    return;
  }
  // Every address of the machine, and its name.
  ifaddrs* list = nullptr;
  // If the addresses cannot be listed, the loopback names and the host name still serve.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = "";
      if (a->ifa_addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      else if (a->ifa_addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      else
        continue;
      std::string address = text;
      const size_t zone = address.find('%');
      if (zone != std::string::npos) address.resize(zone);
      if (!address.empty()) add_listener_name(host_form(address));
    }
    freeifaddrs(list);
  }
  // The zeroed buffer and the length less one keep the name terminated even when it is cut.
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') add_listener_name(ascii_lower(name));
}

void HostNames::add_listener_name(std::string host) {
  if (!matches(host, listen_port_ ? listen_port_ : 0)) names_.push_back({std::move(host), kListener});
}

bool HostNames::add(std::string_view name) {
  std::string host;
  int port;
  if (!split_host(name, host, port)) return false;
  names_.push_back({host, port});
  return true;
}

// With listening port 8080, a listener name matches port 8080 or none. A name added without a port
// matches none, 80 or 443, and one added with a port matches that port alone.
bool HostNames::matches(const std::string& host, int port) const {
  for (const Name& n : names_) {
    if (n.host != host) continue;
    if (n.port == kListener) {
      if (port == 0 || listen_port_ == 0 || port == listen_port_) return true;
    } else if (n.port == 0) {
      if (port == 0 || port == 80 || port == 443) return true;
    } else if (n.port == port) {
      return true;
    }
  }
  return false;
}

bool HostNames::allows(std::string_view header) const {
  std::string host;
  int port;
  return split_host(header, host, port) && matches(host, port);
}

bool HostNames::allows_origin(std::string_view origin) const {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && strncasecmp(origin.data(), scheme.data(), scheme.size()) == 0)
      return allows(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace formstore::web
