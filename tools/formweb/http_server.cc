#include "tools/formweb/http_server.h"

#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/file_io.h"
#include "tools/formweb/request_parser.h"

namespace formstore::web {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The workers: a queue of tasks and the threads that run them in turn.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A header value as it may stand on its line: bytes that would end the
// line or are not text are dropped; a Location is percent-encoded, so that
// a key with blanks or non-ASCII bytes makes a valid URL.
std::string header_value(std::string_view name, std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool location = strcasecmp(std::string(name).c_str(), "Location") == 0;
  std::string out;
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (location && (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                     c == '`' || c == '{' || c == '|' || c == '}')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '\r' || c == '\n' || c == 0) {
      continue;
    } else {
      out += ch;
    }
  }
  return out;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= 32 || c >= 127 || c == ':') return false;
  return true;
}

// The bytes of an answer: status line, headers, Content-Length, and the
// body unless the request was HEAD or the status has none.
std::string serialize(const Response& res, bool head, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (!valid_header_name(name) || strcasecmp(name.c_str(), "Content-Length") == 0 ||
        strcasecmp(name.c_str(), "Connection") == 0)
      continue;
    out += name + ": " + header_value(name, value) + "\r\n";
  }
  const bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!bodiless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && !bodiless) out += res.body;
  return out;
}

std::string peer_address(const tcp::endpoint& e) {
  asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

// --- connections ----------------------------------------------------------

struct Connection;

struct HttpServer::Impl {
  Impl(ServerLimits l, ServerHandlers h) : limits(l), handlers(std::move(h)), acceptor(io), guard(io.get_executor()) {}

  ServerLimits limits;
  ServerHandlers handlers;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::optional<ssl::context> tls;
  std::unique_ptr<WorkerPool> workers;
  std::optional<asio::steady_timer> accept_pause;

  // The server's thread only.
  std::list<Connection*> waiting;  // not being served, in the order they began to wait
  std::map<std::string, int> per_peer;
  int open = 0;
  bool stopping = false;
  std::atomic<int> open_count{0};
  std::atomic<size_t> bodies{0};  // bytes of bodies reserved

  void accept();
  void accepted(tcp::socket socket);
  bool make_room(const std::string& peer);
  void closed(Connection& c);
  void begin_stop();
};

// One client connection, on the server's thread; a worker holds it only
// while it admits or serves its request.
struct Connection : std::enable_shared_from_this<Connection> {
  enum class State { kWaiting, kReading, kWorking, kWriting, kClosing, kClosed };

  Connection(HttpServer::Impl& s, tcp::socket socket, std::string peer_address)
      : server(s), timer(s.io), peer(std::move(peer_address)) {
    if (s.tls)
      tls_stream.emplace(std::move(socket), *s.tls);
    else
      plain.emplace(std::move(socket));
  }

  HttpServer::Impl& server;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls_stream;
  asio::steady_timer timer;
  std::string peer;
  State state = State::kWaiting;
  std::list<Connection*>::iterator in_waiting;
  bool listed = false;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<Request> request;
  std::unique_ptr<RequestParser> parser;
  size_t reserved = 0;  // body bytes reserved in server.bodies
  size_t header_bytes = 0;  // of the request being read, parsed so far
  Clock::time_point first_byte;
  int served = 0;
  std::string out;  // the answer being written
  Response answer;
  bool close_after = false;
  bool head = false;
  unsigned deadline_id = 0;

  tcp::socket& socket() { return plain ? *plain : tls_stream->next_layer(); }

  template <typename Buffers, typename Handler>
  void read_some(const Buffers& b, Handler&& h) {
    if (plain)
      plain->async_read_some(b, std::forward<Handler>(h));
    else
      tls_stream->async_read_some(b, std::forward<Handler>(h));
  }
  template <typename Handler>
  void write_all(const std::string& bytes, Handler&& h) {
    if (plain)
      asio::async_write(*plain, asio::buffer(bytes), std::forward<Handler>(h));
    else
      asio::async_write(*tls_stream, asio::buffer(bytes), std::forward<Handler>(h));
  }

  // When `after` passes the connection is closed (a pending read or write
  // then ends with an error); a request still arriving is logged as 408.
  // Each call replaces the last deadline.
  void deadline(std::chrono::milliseconds after) {
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this(), id = ++deadline_id](boost::system::error_code ec) {
      if (ec || id != self->deadline_id) return;
      if (self->state == State::kReading) {
        // Too slow: closed without an answer (the client may still be
        // sending), and logged as 408.
        Response timed_out;
        timed_out.status = 408;
        if (self->request->method.empty()) self->request->method = "-";
        self->server.handlers.log(*self->request, timed_out, std::chrono::duration_cast<std::chrono::microseconds>(
                                                                 Clock::now() - self->first_byte));
      }
      self->close();
    });
  }

  void list_waiting() {
    if (listed) return;
    in_waiting = server.waiting.insert(server.waiting.end(), this);
    listed = true;
  }
  void unlist_waiting() {
    if (!listed) return;
    server.waiting.erase(in_waiting);
    listed = false;
  }

  void start() {
    list_waiting();
    deadline(server.limits.first_byte_timeout);
    if (tls_stream) {
      tls_stream->async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return self->close();
        self->wait_for_request(self->server.limits.first_byte_timeout, false);
      });
    } else {
      wait_for_request(server.limits.first_byte_timeout, false);
    }
  }

  void wait_for_request(std::chrono::milliseconds timeout, bool rearm) {
    if (server.stopping) return close();
    state = State::kWaiting;
    list_waiting();
    request = std::make_unique<Request>();
    request->remote_addr = peer;
    header_bytes = 0;
    parser = std::make_unique<RequestParser>(*request, server.limits);
    if (rearm) deadline(timeout);
    if (buffer.size() > 0) {  // a request sent before the answer to the last one
      begin_request();
      return parse();
    }
    read();
  }

  void begin_request() {
    state = State::kReading;
    first_byte = Clock::now();
  }

  void read() {
    if (state == State::kReading) {
      // The whole request within request_timeout of its first byte, and
      // no pause longer than first_byte_timeout between its bytes.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          first_byte + server.limits.request_timeout - Clock::now());
      deadline(std::max(std::chrono::milliseconds(0), std::min(left, server.limits.first_byte_timeout)));
    }
    read_some(buffer.prepare(16 * 1024), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (self->state != State::kWaiting && self->state != State::kReading) return;  // answered or closed meanwhile
      if (ec) return self->close();
      self->buffer.commit(n);
      if (self->state == State::kWaiting) self->begin_request();
      self->parse();
    });
  }

  // Feeds the parser what has arrived; reads on while it needs more.
  void parse() {
    while (!parser->is_done()) {
      if (buffer.size() == 0) return read();
      const bool header_was_done = parser->is_header_done();
      boost::beast::error_code ec;
      const size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (!header_was_done) header_bytes += used;
      if (ec == boost::beast::http::error::need_more) {
        // The parser keeps what it has parsed of the header and may wait
        // for more: the header block's bound counts it all.
        if (!parser->is_header_done() && header_bytes + buffer.size() > server.limits.header_bytes)
          return refuse(request->method.empty() ? 414 : 431, "the request's header is too large");
        return read();
      }
      if (ec) return refuse(parser->refusal_status(ec), "the request is malformed or too large");
      if (!header_was_done && parser->is_header_done()) return header_done();
      if (used == 0) return read();
    }
    body_done();
  }

  // The line and headers are in: a worker admits the request (sign-in,
  // host, origin) before its body is read.
  void header_done() {
    unlist_waiting();
    state = State::kWorking;
    timer.cancel();
    head = request->method == "HEAD";
    server.workers->post([self = shared_from_this()] {
      auto refusal = std::make_shared<Response>();
      const bool admitted = self->server.handlers.admit(*self->request, *refusal);
      if (admitted && self->parser->is_done()) {
        self->parser->finish_params();
        auto answer = std::make_shared<Response>();
        self->server.handlers.serve(*self->request, *answer);
        asio::post(self->server.io, [self, answer] { self->respond(std::move(*answer), false); });
      } else if (admitted) {
        asio::post(self->server.io, [self] { self->read_body(); });
      } else {
        asio::post(self->server.io, [self, refusal] { self->respond(std::move(*refusal), true); });
      }
    });
  }

  void read_body() {
    if (state == State::kClosed) return;
    const auto length = parser->content_length();
    const size_t wanted = length ? static_cast<size_t>(*length) : server.limits.body_bytes;
    if (server.bodies.fetch_add(wanted) + wanted > server.limits.bodies_in_memory) {
      server.bodies.fetch_sub(wanted);
      Response busy;
      busy.set_header("Retry-After", "1");
      return refuse(503, "the server is busy: try again in a moment", std::move(busy));
    }
    reserved = wanted;
    state = State::kReading;
    parser->eager(true);
    if (strcasecmp(request->get_header_value("Expect").c_str(), "100-continue") == 0) {
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      return write_all(out, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return self->close();
        self->parse();
      });
    }
    parse();
  }

  void body_done() {
    state = State::kWorking;
    timer.cancel();
    server.workers->post([self = shared_from_this()] {
      self->parser->finish_params();
      auto answer = std::make_shared<Response>();
      self->server.handlers.serve(*self->request, *answer);
      asio::post(self->server.io, [self, answer] { self->respond(std::move(*answer), false); });
    });
  }

  // A request refused by the server itself, before any route: answered and
  // the connection closed.
  void refuse(int status, const std::string& message, Response res = {}) {
    unlist_waiting();
    if (request->method.empty()) request->method = "-";
    server.handlers.refuse(*request, status, message, res);
    res.status = status;
    respond(std::move(res), true);
  }

  void respond(Response res, bool close_connection) {
    release_body();
    if (state == State::kClosed) {  // the client left while its request was served
      server.handlers.log(*request, res, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - first_byte));
      return;
    }
    ++served;
    close_after = close_connection || server.stopping || !parser || !parser->is_done() || !parser->keep_alive() ||
                  served >= server.limits.requests_per_connection;
    state = State::kWriting;
    answer = std::move(res);
    out = serialize(answer, head, close_after);
    deadline(server.limits.write_timeout);
    write_all(out, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->server.handlers.log(*self->request, self->answer, std::chrono::duration_cast<std::chrono::microseconds>(
                                                                   Clock::now() - self->first_byte));
      self->out.clear();
      self->out.shrink_to_fit();
      self->answer = Response();
      if (ec || self->close_after) return self->finish();
      if (self->buffer.capacity() > 64 * 1024) self->buffer.shrink_to_fit();
      self->wait_for_request(self->server.limits.keep_alive_timeout, true);
    });
  }

  void release_body() {
    if (reserved) server.bodies.fetch_sub(reserved);
    reserved = 0;
  }

  // After the last answer: TLS says goodbye (within a second), then
  // close. Without TLS the sending side is shut and what the client still
  // sends is read and dropped for up to two seconds, so that a client
  // still sending a refused body reads its answer rather than a reset.
  void finish() {
    if (state == State::kClosed) return;
    unlist_waiting();
    state = State::kClosing;
    if (tls_stream) {
      deadline(std::chrono::milliseconds(1000));
      tls_stream->async_shutdown([self = shared_from_this()](boost::system::error_code) { self->close(); });
      return;
    }
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    deadline(std::chrono::milliseconds(2000));
    buffer.clear();
    buffer.shrink_to_fit();
    drain();
  }

  void drain() {
    plain->async_read_some(asio::buffer(drained, sizeof drained), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec || self->state != State::kClosing) return self->close();
      self->drain();
    });
  }
  static inline char drained[4096];  // what finish() reads and drops, of every connection

  void close() {
    if (state == State::kClosed) return;
    const bool working = state == State::kWorking;
    state = State::kClosed;
    unlist_waiting();
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    timer.cancel();
    if (!working) release_body();
    server.closed(*this);
  }
};

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of descriptors: make room by closing the oldest waiting
      // connection, and try again in a moment rather than spin.
      if (!waiting.empty()) waiting.front()->close();
      accept_pause.emplace(io);
      accept_pause->expires_after(std::chrono::milliseconds(50));
      accept_pause->async_wait([this](boost::system::error_code) { accept(); });
      return;
    }
    if (!ec) accepted(std::move(socket));
    accept();
  });
}

// Room for one more connection from `peer`: when the server or the peer is
// at its limit, the oldest waiting connection (of the peer) is closed;
// false when there is none to close.
bool HttpServer::Impl::make_room(const std::string& peer) {
  if (per_peer[peer] >= limits.connections_per_peer) {
    Connection* oldest = nullptr;
    for (Connection* c : waiting)
      if (c->peer == peer) {
        oldest = c;
        break;
      }
    if (!oldest) return false;
    oldest->close();
  }
  if (open >= limits.connections) {
    if (waiting.empty()) return false;
    waiting.front()->close();
  }
  return true;
}

void HttpServer::Impl::accepted(tcp::socket socket) {
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  std::string peer = peer_address(remote);
  if (!make_room(peer)) {
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);  // answers leave at once, not after the peer's delayed ACK
  ++open;
  ++open_count;
  ++per_peer[peer];
  auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
  c->start();
}

void HttpServer::Impl::closed(Connection& c) {
  --open;
  --open_count;
  auto it = per_peer.find(c.peer);
  if (it != per_peer.end() && --it->second <= 0) per_peer.erase(it);
  if (stopping && open == 0) guard.reset();
}

void HttpServer::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (accept_pause) accept_pause->cancel();
  // Those waiting for a request close now; those being served close after
  // their answer.
  while (!waiting.empty()) waiting.front()->close();
  if (open == 0) guard.reset();
}

// --- the server -----------------------------------------------------------

HttpServer::HttpServer(ServerLimits limits, ServerHandlers handlers)
    : impl_(std::make_unique<Impl>(limits, std::move(handlers))) {}

HttpServer::~HttpServer() = default;

void HttpServer::use_tls(const std::string& certificate_file, const std::string& key_file) {
  std::string certificate, key;
  if (!read_file(certificate_file.c_str(), certificate, "certificate " + certificate_file))
    fail(kExitNoInput, "cannot read the certificate " + certificate_file + ": " + std::strerror(errno));
  if (!read_file(key_file.c_str(), key, "key " + key_file))
    fail(kExitNoInput, "cannot read the key " + key_file + ": " + std::strerror(errno));
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // Idle connections keep no buffers of their own.
  SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  context.use_certificate_chain(asio::buffer(certificate), ec);
  if (ec) fail(kExitDataError, "the certificate " + certificate_file + " holds no PEM certificate: " + ec.message());
  context.use_private_key(asio::buffer(key), ssl::context::pem, ec);
  OPENSSL_cleanse(key.data(), key.size());
  if (ec) fail(kExitDataError, "the key " + key_file + " holds no PEM private key: " + ec.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1)
    fail(kExitDataError, "the key " + key_file + " does not match the certificate " + certificate_file);
  impl_->tls.emplace(std::move(context));
}

bool HttpServer::tls() const { return impl_->tls.has_value(); }

int HttpServer::bind(const std::string& host, int port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto found = resolver.resolve(host, "", ec);
    if (ec || found.empty()) {
      errno = EADDRNOTAVAIL;
      return -1;
    }
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  tcp::acceptor& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only, so that a restart finds its port free while old
  // connections wait out TIME_WAIT; never SO_REUSEPORT, which would let a
  // second formweb bind the same port and silently take half of the
  // connections (perhaps for another store).
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  // The system's longest queue of connections waiting to be accepted: with
  // a short one, bursts of new connections overflowed it (see bench/README.md).
  if (!ec) a.listen(SOMAXCONN, ec);
  if (ec) {
    errno = ec.value();
    boost::system::error_code ignored;
    a.close(ignored);
    return -1;
  }
  return a.local_endpoint().port();
}

void HttpServer::run() {
  Impl& s = *impl_;
  s.workers = std::make_unique<WorkerPool>(s.limits.workers);
  if (!s.stopping) s.accept();
  s.io.run();
  s.workers.reset();  // the workers end after their last task
}

void HttpServer::stop() {
  asio::post(impl_->io, [this] { impl_->begin_stop(); });
}

int HttpServer::open_connections() const { return impl_->open_count.load(); }

}  // namespace formstore::web
