#ifndef FORMSTORE_TOOLS_FORMWEB_LIMITS_H_
#define FORMSTORE_TOOLS_FORMWEB_LIMITS_H_

// What the server grants a client, whatever it sends: every bound on the
// bytes, connections and time one client may take. The defaults are those
// of docs/web.md ("Bounds").

#include <chrono>
#include <cstddef>

namespace formstore::web {

struct ServerLimits {
  // A request's line: method, target and version.
  size_t request_line = 8 * 1024;
  // The whole header block (the request line included), and its fields.
  size_t header_bytes = 16 * 1024;
  int header_fields = 100;
  // The body of any request, whatever its method.
  size_t body_bytes = 1024 * 1024;
  // Bodies held in memory at once, by all connections together: a request
  // whose body does not fit is answered 503 before its body is read.
  size_t bodies_in_memory = 64 * 1024 * 1024;

  // Connections open at once, in total and from one peer address. When
  // either is reached, a new connection closes the oldest connection that
  // is not being served (waiting for a request or still sending one); when
  // there is none, the new connection is closed.
  int connections = 2000;
  int connections_per_peer = 250;

  // A new connection, and a request under way, is closed when no byte
  // comes for first_byte_timeout; a kept-alive connection between requests
  // after keep_alive_timeout.
  std::chrono::milliseconds first_byte_timeout{5000};
  std::chrono::milliseconds keep_alive_timeout{2000};
  // A request (line, headers and body) must have arrived whole this long
  // after its first byte; an answer must have left within this time.
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  // Requests on one connection.
  int requests_per_connection = 100;

  // Requests served at once (the workers). Waiting and slow connections
  // never hold one: a worker takes a request only once it has arrived.
  int workers = 32;
};

}  // namespace formstore::web

#endif
