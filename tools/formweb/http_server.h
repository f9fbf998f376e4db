#ifndef FORMSTORE_TOOLS_FORMWEB_HTTP_SERVER_H_
#define FORMSTORE_TOOLS_FORMWEB_HTTP_SERVER_H_

// The HTTP/1.1 server under formweb's routes: it accepts connections,
// reads requests within the bounds of ServerLimits, hands each whole
// request to a pool of workers and writes the answers, with or without
// TLS. One thread waits on every socket at once (epoll, through Boost.Asio),
// so a connection that sends nothing, or sends slowly, costs a socket and a
// few hundred bytes but never a worker; the workers only run requests that
// have arrived.
//
// A request goes through two steps, each on a worker:
//   admit(request)  once its line and headers are read, before its body:
//                   false (with the answer filled in) refuses it, and the
//                   connection is closed after the answer;
//   serve(request)  once the body is read too.
// A request that the server itself refuses (malformed, too large, too
// slow) gets its answer from `refuse`, on the server's thread. `log` is
// called once for every request that got an answer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tools/formweb/http.h"
#include "tools/formweb/limits.h"

namespace formstore::web {

struct ServerHandlers {
  std::function<bool(Request&, Response&)> admit;
  std::function<void(Request&, Response&)> serve;
  // The answer of a request refused before routing: `status` and a short
  // text; the security headers are the caller's.
  std::function<void(const Request&, int status, const std::string& message, Response&)> refuse;
  // `request` (its line and headers at least), its answer and the time
  // from its first byte to its answer's last.
  std::function<void(const Request&, const Response&, std::chrono::microseconds taken)> log;
};

class HttpServer {
 public:
  HttpServer(ServerLimits limits, ServerHandlers handlers);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves HTTPS with the certificate chain and private key of these PEM
  // files. Throws Failure (66 when a file cannot be read, 65 when it holds
  // no usable certificate or key, or they do not match).
  void use_tls(const std::string& certificate_file, const std::string& key_file);
  bool tls() const;

  // Binds to `host`:`port` (0: any free port) and listens; returns the
  // port, or -1 with errno set. A port that another program listens on is
  // refused (no SO_REUSEPORT).
  int bind(const std::string& host, int port);

  // Serves until stop(): then stops accepting, closes the connections that
  // wait for a request, lets the requests under way finish and write their
  // answers, and returns.
  void run();
  // May be called from any thread (or a signal-waiting one), also before run().
  void stop();

  // The connections open now (for tests and benchmarks).
  int open_connections() const;

  struct Impl;  // the sockets and connections, in http_server.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace formstore::web

#endif
