#include "tools/formweb/server.h"

#include <dirent.h>
#include <getopt.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/failure.h"
#include "tools/formweb/app.h"
#include "tools/formweb/assets.h"
#include "tools/formweb/http.h"
#include "tools/formweb/middleware.h"

namespace formstore::web {

namespace {

constexpr const char* kUsage =
    "usage: formweb [--listen ADDR:PORT] [--users FILE | --user-header NAME] [--encoding ISO-8859-1|UTF-8]\n"
    "               [--auto-number FORM=BASE ...] [--threads N] [DIR]\n"
    "       formweb --add-user NAME FILE   (reads the password from standard input)\n";

struct Options {
  std::string dir = ".";
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string users_file;
  std::string user_header;
  Encoding encoding = Encoding::kLatin1;
  std::map<std::string, long> auto_number;
  int threads = 32;
};

void parse_listen(const std::string& text, Options& o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) fail(kExitUsage, "--listen takes ADDR:PORT");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    fail(kExitUsage, "--listen takes ADDR:PORT, not " + text);
  o.host = host;
  o.port = std::stoi(port);
}

Options parse_options(int argc, char** argv) {
  static const option kLong[] = {{"listen", required_argument, nullptr, 'l'},
                                 {"users", required_argument, nullptr, 'u'},
                                 {"user-header", required_argument, nullptr, 'H'},
                                 {"encoding", required_argument, nullptr, 'e'},
                                 {"auto-number", required_argument, nullptr, 'N'},
                                 {"threads", required_argument, nullptr, 't'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "+", kLong, nullptr)) != -1) {
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'l': parse_listen(arg, o); break;
      case 'u': o.users_file = arg; break;
      case 'H':
        if (arg.empty() || arg.find_first_of(" :\r\n") != std::string::npos) fail(kExitUsage, "--user-header takes a header name");
        o.user_header = arg;
        break;
      case 'e': {
        auto e = parse_encoding(arg);
        if (!e) fail(kExitUsage, "--encoding is ISO-8859-1 or UTF-8, not " + arg);
        o.encoding = *e;
        break;
      }
      case 'N': {
        size_t eq = arg.rfind('=');
        std::string base = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (eq == 0 || base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos)
          fail(kExitUsage, "--auto-number takes FORM=BASE (a number)");
        o.auto_number[arg.substr(0, eq)] = std::stol(base);
        break;
      }
      case 't':
        if (arg.empty() || arg.size() > 3 || arg.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(arg) < 1)
          fail(kExitUsage, "--threads takes a number from 1 to 999");
        o.threads = std::stoi(arg);
        break;
      default:
        fail(kExitUsage, std::string("unknown option ") + argv[optind - 1] + "\n" + kUsage);
    }
  }
  if (optind < argc) o.dir = argv[optind++];
  if (optind < argc) fail(kExitUsage, std::string("one store directory only\n") + kUsage);
  if (!o.users_file.empty() && !o.user_header.empty()) fail(kExitUsage, "--users and --user-header exclude each other");
  return o;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The forms of the current directory: every name F with F, F.0, F.1 and
// F.c0 all regular files.
std::vector<std::string> form_names() {
  std::vector<std::string> names;
  DIR* d = opendir(".");
  if (d == nullptr) fail(kExitNoInput, std::string("cannot list the store directory: ") + std::strerror(errno));
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    if (is_regular(n) && is_regular(n + ".0") && is_regular(n + ".1") && is_regular(n + ".c0")) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string login_name() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return "formweb";
}

// Request path with control and non-ASCII bytes written as \xNN, for the log.
std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c >= 127 || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

thread_local std::chrono::steady_clock::time_point t_start;

// The static files, served from memory.
void add_asset_routes(Router& router) {
  for (const auto& [path, asset] : {std::pair{"/static/app.js", &app_js()}, std::pair{"/static/app.css", &app_css()}})
    router.get(path, [asset](const Request&, Response& res) {
      res.set_content(asset->content, asset->type);
      res.set_header("Cache-Control", "no-cache");
    });
}

// A request of the HTTP library as formweb's routes see it; the body only
// with `with_body`.
Request request_of(const httplib::Request& from, bool with_body) {
  Request r;
  r.method = from.method;
  r.path = from.path;
  r.remote_addr = from.remote_addr;
  for (const auto& [name, value] : from.headers) r.headers.emplace(name, value);
  if (with_body) {
    r.body = from.body;
    for (const auto& [name, value] : from.params) r.params.emplace(name, value);
  }
  return r;
}

// Copies formweb's answer into the HTTP library's.
void answer(const Response& from, httplib::Response& to) {
  to.status = from.status;
  std::string type = "text/plain";
  for (const auto& [name, value] : from.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0)
      type = value;
    else
      to.set_header(name.c_str(), value);
  }
  to.set_content(from.body, type.c_str());
}

}  // namespace

void load_forms(App& app, const std::map<std::string, long>& auto_number) {
  for (const std::string& name : form_names()) {
    Form form;
    try {
      if (!read_form(name, kFormwebProfile, form)) continue;
    } catch (const Failure& f) {
      std::fprintf(stderr, "formweb: form %s left out: %s\n", name.c_str(), f.message.c_str());
      continue;
    }
    auto it = auto_number.find(name);
    long base = it == auto_number.end() ? -1 : it->second;
    app.forms[name] = std::make_unique<FormService>(name, std::move(form), base, app.encoding, app.store_mutex);
  }
}

void configure_server(httplib::Server& server, int threads) {
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server.set_tcp_nodelay(true);  // answers leave at once, not after the peer's delayed ACK
  server.set_payload_max_length(1 << 20);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(100);
}

int bind_server(httplib::Server& server, const std::string& host, int port) {
  // The library listens with a backlog of 5. Under a burst of new
  // connections (64 clients at once, each opening a connection per
  // request, on a busy machine) the queue overflowed and the kernel fell
  // back to SYN cookies, and a few requests of each thousand ended at the
  // client without an answer. Listening again on the bound socket
  // only lengthens its queue; with SOMAXCONN the load runs of
  // bench/web_bench had no failed request.
  //
  // The library's own socket options would also set SO_REUSEPORT, which lets
  // a second formweb bind the same port and silently take half of the
  // connections (perhaps for another store): only SO_REUSEADDR here, so that
  // a restart finds its port free while old connections wait out TIME_WAIT.
  auto listening = std::make_shared<int>(-1);
  server.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) return -1;
  if (*listening >= 0 && ::listen(*listening, SOMAXCONN) != 0) return -1;
  return bound;
}

void install_routes(httplib::Server& server, App& app, const std::function<void(Router&)>& extra) {
  // One router for everything; the HTTP library only carries requests to
  // it. The sign-in and origin checks run on the line and headers, before
  // the library reads the body; form posts carry the CSRF token, checked by
  // the page routes.
  auto router = std::make_shared<Router>();
  add_api_routes(*router, app);
  add_page_routes(*router, app);
  add_asset_routes(*router);
  if (extra) extra(*router);
  server.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    t_start = std::chrono::steady_clock::now();
    Response refusal;
    if (admit(app, request_of(req, false), refusal)) return httplib::Server::HandlerResponse::Unhandled;
    finish(refusal);
    answer(refusal, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [router](const httplib::Request& req, httplib::Response& res) {
    Request request = request_of(req, true);
    Response response;
    route(*router, request, response);
    finish(response);
    answer(response, res);
  };
  const char* any = ".*";
  server.Get(any, serve);
  server.Post(any, serve);
  server.Put(any, serve);
  server.Delete(any, serve);
  server.Patch(any, serve);
  server.Options(any, serve);
}

int formweb_main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (sodium_init() < 0) fail(kExitSoftware, "libsodium cannot start");
  if (argc >= 2 && std::strcmp(argv[1], "--add-user") == 0) {
    if (argc != 4) fail(kExitUsage, "usage: formweb --add-user NAME FILE (the password on standard input)");
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    add_user(argv[3], argv[2], password);
    sodium_memzero(password.data(), password.size());
    return 0;
  }
  Options o = parse_options(argc, argv);

  App app;
  app.encoding = o.encoding;
  if (!o.users_file.empty()) {
    app.auth = std::make_unique<Authenticator>(AuthMode::kBasic, read_users(o.users_file), "", "");
  } else if (!o.user_header.empty()) {
    app.auth = std::make_unique<Authenticator>(AuthMode::kHeader, std::map<std::string, std::string>{}, o.user_header, "");
  } else {
    std::string host = o.host == "localhost" ? "127.0.0.1" : o.host;
    if (!is_loopback(host))
      fail(kExitUsage, "refusing to listen on " + o.host + " without --users or --user-header");
    std::string user = login_name();
    if (!valid_user_name(user)) fail(kExitUsage, "the login name " + user + " cannot name a change log");
    app.auth = std::make_unique<Authenticator>(AuthMode::kLocal, std::map<std::string, std::string>{}, "", user);
  }

  if (chdir(o.dir.c_str()) != 0) fail(kExitNoInput, "cannot enter " + o.dir + ": " + std::strerror(errno));
  load_forms(app, o.auto_number);
  for (const auto& [name, base] : o.auto_number)
    if (!app.forms.count(name)) fail(kExitUsage, "--auto-number names no form of the store: " + name);
  if (mkdir("user", 0777) == 0) std::fprintf(stderr, "formweb: created user/ for the change log\n");

  // SIGINT and SIGTERM are taken by one thread, which stops the server; the
  // workers finish the requests under way (a save is never cut) first.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  configure_server(server, o.threads);

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t_start).count();
    std::fprintf(stderr, "%s %s \"%s %s\" %d %zu %.1fms\n", req.remote_addr.c_str(), printable(current_user()).c_str(),
                 printable(req.method).c_str(), printable(req.path).c_str(), res.status, res.body.size(), us / 1000.0);
    // A request refused before routing (a malformed one) is logged with
    // no user, never with the one of this thread's previous request.
    set_current_user("-");
    t_start = std::chrono::steady_clock::now();
  });
  install_routes(server, app);

  const int port = bind_server(server, o.host, o.port);
  if (port < 0) {
    fail(kExitUnavailable, "cannot listen on " + o.host + (o.port ? ":" + std::to_string(o.port) : "") + ": " +
                 std::strerror(errno));
  }
  std::string shown_host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  std::printf("http://%s:%d/\n", shown_host.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    std::fprintf(stderr, "formweb: %s, stopping after the requests under way\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    server.stop();
  });
  bool ok = server.listen_after_bind();
  if (!stopping) {
    // listen ended on its own: wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return ok || stopping ? 0 : kExitIoError;
}

}  // namespace formstore::web
