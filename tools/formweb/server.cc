/*
 * Runs the web server of one form store, from the command line to the exit status. formweb_main
 * parses the options, chooses how users are identified, builds the router and handlers, enters the
 * store directory, loads the forms, binds the port and serves until a signal, or the server
 * itself, ends the run. The routes and handlers share one App by reference, so it must outlive
 * them. The order of steps matters: forms are looked up relative to the current directory, so
 * chdir comes first, and signals must be blocked before the first thread starts.
 */
#include "tools/formweb/server.h"

#include <dirent.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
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
#include "tools/formweb/password_prompt.h"
#include "tools/formweb/request_log.h"
#include "tools/formweb/sign_in_page.h"
#include "tools/formweb/users_file_watch.h"

namespace formstore::web {

namespace {

// The defaults in this text are typed by hand. Address, port and encoding come from Options, the
// thread and connection numbers from ServerLimits, so a changed default has to be changed here
// too.
constexpr const char* kUsage =
    "usage: formweb [OPTION ...] [DIR]\n"
    "       formweb --add-user NAME FILE\n"
    "Serves the forms and documents of the store in DIR (default: the current\n"
    "directory) to web browsers and to a JSON API.\n"
    "  DIR                         the store (INFO, HEAD, DOC, H) and its forms\n"
    "  --listen ADDR:PORT          where to listen (default 127.0.0.1:8080; port 0: a free one)\n"
    "  --users FILE                sign-in with the users and password hashes of FILE\n"
    "  --user-header NAME          the user as a reverse proxy on loopback names it\n"
    "  --tls-cert FILE --tls-key FILE  serve HTTPS with this certificate chain and key\n"
    "  --plain-http                plain HTTP on an address that is not loopback\n"
    "  --public-name NAME[:PORT]   another name clients reach the server under\n"
    "  --encoding ISO-8859-1|UTF-8 the encoding of the stored values (default ISO-8859-1)\n"
    "  --auto-number FORM=BASE     new documents of FORM may take the key BASE + record number\n"
    "  --threads N                 requests served at once (default 32)\n"
    "  --max-connections N         connections open at once (default 2000)\n"
    "  --max-connections-per-peer N  the same for one client address (default 250)\n"
    "  --add-user NAME FILE        adds NAME to the users file FILE, or gives it a new\n"
    "                              password (asked for, or read from standard input)\n"
    "Exit statuses:\n"
    "  0   stopped by SIGINT or SIGTERM (a save under way is finished first)\n"
    "  64  a wrong command line (also: a network address without sign-in or TLS)\n"
    "  65  a malformed users file, a certificate or key that cannot be used\n"
    "  66  the directory, the users file, the certificate or the key cannot be read\n"
    "  69  the address cannot be listened on\n"
    "  70  a library the server needs cannot start\n"
    "  74  a read or write error\n"
    "Manual page: formweb(1).\n";

// An empty string means the option was not given. formweb_main relies on this to choose between
// the users file, the proxy header and the local login name, and between HTTPS and plain HTTP.
struct Options {
  std::string dir = ".";
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string users_file;
  std::string user_header;
  Encoding encoding = Encoding::kLatin1;
  std::map<std::string, long> auto_number;
  std::string tls_cert, tls_key;
  bool plain_http = false;
  std::vector<std::string> public_names;
  ServerLimits limits;
};

// Accepts plain digits only, so signs, spaces and suffixes are refused. The length is tested
// before std::stoi runs: six digits give at most 999999, which cannot overflow an int. Leading
// zeros pass, so "007" is 7.
int number_option(const std::string& name, const std::string& arg, int low, int high) {
  if (arg.empty() || arg.size() > 6 || arg.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(arg) < low || std::stoi(arg) > high)
    fail(kExitUsage, "--" + name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
  return std::stoi(arg);
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8080" gives host
// "[::1]" and port "8080", and the brackets are then dropped to leave "::1". The port is limited
// to five digits before std::stoi, so 99999 is parsed and then refused as above 65535. `o` changes
// only once everything has passed.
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

// Checks each option as it is read, and the combinations of options at the end, when all are known
// and their order no longer matters. Where an option with a single value is repeated, the last one
// wins; --public-name and --auto-number collect their values.
Options parse_options(int argc, char** argv) {
  static const option kLong[] = {{"listen", required_argument, nullptr, 'l'},
                                 {"users", required_argument, nullptr, 'u'},
                                 {"user-header", required_argument, nullptr, 'H'},
                                 {"encoding", required_argument, nullptr, 'e'},
                                 {"auto-number", required_argument, nullptr, 'N'},
                                 {"threads", required_argument, nullptr, 't'},
                                 {"tls-cert", required_argument, nullptr, 'C'},
                                 {"tls-key", required_argument, nullptr, 'K'},
                                 {"plain-http", no_argument, nullptr, 'P'},
                                 {"public-name", required_argument, nullptr, 'n'},
                                 {"max-connections", required_argument, nullptr, 'm'},
                                 {"max-connections-per-peer", required_argument, nullptr, 'p'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  // Silences getopt's own messages, so that errors are reported through fail in one form and with
  // one exit status.
  opterr = 0;
  optind = 1;
  int c;
  // The leading "+" ends option parsing at the first word that is not an option, so DIR has to
  // come last. In "formweb store --threads 4" the words after "store" are left over and refused
  // below as extra directories.
  while ((c = getopt_long(argc, argv, "+", kLong, nullptr)) != -1) {
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case 'l': parse_listen(arg, o); break;
      case 'u': {
        // Read again while the server runs, after it entered DIR.
        char cwd[4096];
        // A relative path is joined to the starting directory: "users" given in /srv becomes
        // "/srv/users". If getcwd fails, the path stays as typed.
        o.users_file = arg.empty() || arg[0] == '/' || !getcwd(cwd, sizeof cwd) ? arg : std::string(cwd) + "/" + arg;
        break;
      }
      case 'H':
        // A space, colon or line break cannot be part of an HTTP header name, so such a name could
        // match no request.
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
        // The last '=' separates the two, so a form name may itself contain one: "a=b=100" gives
        // form "a=b" and base 100. Without any '=' the base stays empty and is refused, as is an
        // empty form name. Nine digits, at most 999999999, fit a long even where it has 32 bits.
        size_t eq = arg.rfind('=');
        std::string base = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (eq == 0 || base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos)
          fail(kExitUsage, "--auto-number takes FORM=BASE (a number)");
        o.auto_number[arg.substr(0, eq)] = std::stol(base);
        break;
      }
      case 't': o.limits.workers = number_option("threads", arg, 1, 999); break;
      case 'C': o.tls_cert = arg; break;
      case 'K': o.tls_key = arg; break;
      case 'P': o.plain_http = true; break;
      case 'n':
        // Tried on a throwaway HostNames so that a bad name stops the program here. The real list
        // is filled after bind, when the port is known.
        if (!HostNames().add(arg)) fail(kExitUsage, "--public-name takes NAME or NAME:PORT, not " + arg);
        o.public_names.push_back(arg);
        break;
      case 'm': o.limits.connections = number_option("max-connections", arg, 1, 100000); break;
      case 'p': o.limits.connections_per_peer = number_option("max-connections-per-peer", arg, 1, 100000); break;
      default:
        fail(kExitUsage, std::string("unknown option ") + argv[optind - 1] + " (see formweb --help)");
    }
  }
  if (optind < argc) o.dir = argv[optind++];
  if (optind < argc) fail(kExitUsage, "one store directory only (see formweb --help)");
  if (!o.users_file.empty() && !o.user_header.empty()) fail(kExitUsage, "--users and --user-header exclude each other");
  if (o.tls_cert.empty() != o.tls_key.empty()) fail(kExitUsage, "--tls-cert and --tls-key go together");
  if (!o.tls_cert.empty() && o.plain_http) fail(kExitUsage, "--plain-http and --tls-cert exclude each other");
  return o;
}

// stat follows symbolic links, so a link to a regular file counts as one. A missing or unreachable
// file gives false, not an error.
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
    // Asking for all four files also keeps a form's own parts out of the list: "order.0" would
    // count as a form only if "order.0.0", "order.0.1" and "order.0.c0" existed as well.
    if (is_regular(n) && is_regular(n + ".0") && is_regular(n + ".1") && is_regular(n + ".c0")) names.push_back(n);
  }
  closedir(d);
  // readdir returns names in no particular order. Sorting makes the loading order, and the
  // messages about forms left out, the same on every start.
  std::sort(names.begin(), names.end());
  return names;
}

// Goes by the effective user, the one whose rights the process has. A user id without an entry in
// the user database, as can happen in a container, gets the fixed name.
std::string login_name() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return "formweb";
}

// Request path with control and non-ASCII bytes written as \xNN, for the log.
std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte such as 0xc3 would be negative, count as below 32 and print as
    // \xffffffc3. As unsigned char it prints as \xc3.
    unsigned char c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, as \x5c, so that an escape in the log can be told from the
    // same characters sent by a client. A line feed becomes \x0a and cannot begin a new log line.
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

// The static files, served from memory. Each carries an ETag (a hash of
// its content): the browser keeps it and asks again with If-None-Match,
// answered 304 without a body until the program changes.
void add_asset_routes(Router& router) {
  for (const auto& [path, asset] : {std::pair{"/static/app.js", &app_js()}, std::pair{"/static/app.css", &app_css()}}) {
    // 16 bytes of hash make 32 hex digits, and sodium_bin2hex adds a terminating zero, hence 33
    // characters for `hex`.
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(asset->content.data()),
                       asset->content.size(), nullptr, 0);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    const std::string etag = std::string("\"") + hex + "\"";
    // The hash is computed once, at registration, and the handler keeps a copy of the tag. It
    // holds only a pointer to the asset, so the asset must live as long as the router.
    router.get(path, [asset, etag](const Request& req, Response& res) {
      res.set_header("ETag", etag);
      // no-cache lets the browser store the file but makes it ask before each use, so a new
      // program's script is picked up at once.
      res.set_header("Cache-Control", "no-cache");
      // Searching for the quoted tag also matches it inside a list of tags or behind the weak
      // prefix W/.
      if (req.get_header_value("If-None-Match").find(etag) != std::string::npos) {
        res.status = 304;
        return;
      }
      res.set_content(asset->content, asset->type);
    });
  }
}

}  // namespace

// Needs app.encoding set and the store as current directory. A form that read_form declines is
// passed over silently, while one that throws a Failure is reported; neither keeps the other forms
// from loading.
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
    // -1 tells FormService that the form has no base. A given base consists of digits only, so it
    // is never negative.
    long base = it == auto_number.end() ? -1 : it->second;
    app.forms[name] = std::make_unique<FormService>(name, std::move(form), base, app.encoding, app.store_mutex);
  }
}

std::shared_ptr<Router> make_router(App& app, const std::function<void(Router&)>& extra) {
  auto router = std::make_shared<Router>();
  add_api_routes(*router, app);
  add_page_routes(*router, app);
  add_sign_in_routes(*router, app);
  add_asset_routes(*router);
  // An empty std::function throws when called, hence the test.
  if (extra) extra(*router);
  return router;
}

// The handlers refer to `app` by reference, so it must outlive them, while the captured shared_ptr
// keeps the router alive. Each answer passes through finish in the handler that completes it:
// admit calls it only when it turns the request away, because otherwise serve will.
ServerHandlers server_handlers(App& app, std::shared_ptr<const Router> router, std::function<void(std::string)> log) {
  ServerHandlers h;
  // Sign-in, host and origin checks run on the line and headers, before
  // the body is read.
  h.admit = [&app](Request& req, Response& res) {
    if (admit(app, req, res)) return true;
    finish(res);
    return false;
  };
  h.serve = [&app, router](Request& req, Response& res) {
    // When enter returns false, the route is skipped and `res` goes out as enter left it, still
    // through finish.
    if (enter(app, req, res)) route(*router, req, res);
    finish(res);
  };
  h.refuse = [](const Request& req, int status, const std::string& message, Response& res) {
    refusal(req, status, message, res);
    finish(res);
  };
  h.log = [log](const Request& req, const Response& res, std::chrono::microseconds taken) {
    if (!log) return;
    char line[160];
    std::snprintf(line, sizeof line, "\" %d %zu %.1fms", res.status, res.body.size(), taken.count() / 1000.0);
    log(printable(req.remote_addr) + " " + printable(req.user) + " \"" + printable(req.method) + " " +
        printable(req.path) + line);
  };
  return h;
}

namespace {

// The options' name for the listening address in messages.
std::string shown_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// As many descriptors as the system lets this process have: every
// connection takes one. The connection limits stay below it.
void use_all_descriptors(ServerLimits& limits) {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    // Read again because setrlimit may have failed; what counts below is the limit really in
    // force.
    getrlimit(RLIMIT_NOFILE, &r);
  }
  // The cap of 1048576 keeps an unlimited value within range of a long. 64 descriptors are set
  // aside: a limit of 1024 leaves room for 960 connections, so a wish for 2000 is cut to 960. With
  // 64 or fewer the result is zero or negative, and one connection is allowed.
  const long room = static_cast<long>(std::min<rlim_t>(r.rlim_cur, 1 << 20)) - 64;
  if (room < limits.connections) {
    std::fprintf(stderr, "formweb: at most %ld connections at once (the limit of open files)\n", std::max(room, 1L));
    limits.connections = static_cast<int>(std::max(room, 1L));
  }
}

}  // namespace

int formweb_main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. It runs before the hashing of passwords and static files.
  if (sodium_init() < 0) fail(kExitSoftware, "libsodium cannot start");
  // Recognised only as the first argument, since parse_options does not know it and would refuse
  // it.
  if (argc >= 2 && std::strcmp(argv[1], "--add-user") == 0) {
    if (argc != 4) fail(kExitUsage, "usage: formweb --add-user NAME FILE (the password on standard input)");
    std::string password = read_new_password(argv[2]);
    add_user(argv[3], argv[2], password);
    sodium_memzero(password.data(), password.size());
    return 0;
  }
  Options o = parse_options(argc, argv);

  App app;
  app.encoding = o.encoding;
  // The loopback check and bind get the numeric address; messages keep the name as typed.
  const std::string listen_host = o.host == "localhost" ? "127.0.0.1" : o.host;
  // Password checks at once: one per two cores (each takes 64 MiB and a
  // core for about a tenth of a second); a quarter of the workers may wait
  // for a turn, so that the others serve the users already signed in.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int at_once = std::max(1, cores / 2);
  // With 8 cores and 32 workers, 4 checks run and 32 / 4 - 4 = 4 wait. With 64 cores the
  // difference is 8 - 32 = -24, so the lower bound of 1 applies.
  const int waiting = std::max(1, o.limits.workers / 4 - at_once);
  if (!o.users_file.empty()) {
    app.auth = std::make_unique<Authenticator>(AuthMode::kBasic, read_users(o.users_file), "", "", at_once, waiting);
  } else if (!o.user_header.empty()) {
    app.auth = std::make_unique<Authenticator>(AuthMode::kHeader, std::map<std::string, std::string>{}, o.user_header, "");
  } else {
    // Without sign-in every client acts as the login user, so this mode is limited to clients on
    // the same machine.
    if (!is_loopback(listen_host))
      fail(kExitUsage, "refusing to listen on " + o.host + " without --users or --user-header");
    std::string user = login_name();
    if (!valid_user_name(user)) fail(kExitUsage, "the login name " + user + " cannot name a change log");
    app.auth = std::make_unique<Authenticator>(AuthMode::kLocal, std::map<std::string, std::string>{}, "", user);
  }
  if (!is_loopback(listen_host) && o.tls_cert.empty() && !o.plain_http)
    fail(kExitUsage, "refusing to serve plain HTTP on " + o.host +
                         ", where passwords and documents would cross the network unencrypted: give --tls-cert FILE "
                         "--tls-key FILE to serve HTTPS, or listen on 127.0.0.1 behind a reverse proxy that serves "
                         "TLS (or --plain-http if the network is trusted)");

  // SIGINT and SIGTERM are taken by one thread (blocked here, before any thread starts), which stops the server; the
  // workers finish the requests under way (a save is never cut) first.
  // SIGHUP reads the users file again.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  use_all_descriptors(o.limits);
  // Declared before the server, whose log handler refers to it, so it is destroyed after it.
  RequestLog log;
  auto router = make_router(app, {});
  HttpServer server(o.limits, server_handlers(app, router, [&log](std::string line) { log.write(std::move(line)); }));
  if (!o.tls_cert.empty()) {
    // Done before chdir, since both paths are kept as typed and a relative one is meant from the
    // starting directory.
    server.use_tls(o.tls_cert, o.tls_key);
    app.tls = true;
  }

  if (chdir(o.dir.c_str()) != 0) fail(kExitNoInput, "cannot enter " + o.dir + ": " + std::strerror(errno));
  load_forms(app, o.auto_number);
  // Checked after loading, because only then are the form names known. A form that was left out as
  // unreadable counts as missing here too.
  for (const auto& [name, base] : o.auto_number)
    if (!app.forms.count(name)) fail(kExitUsage, "--auto-number names no form of the store: " + name);
  if (mkdir("user", 0777) == 0) std::fprintf(stderr, "formweb: created user/ for the change log\n");

  const int port = server.bind(listen_host, o.port);
  if (port < 0) {
    fail(kExitUnavailable, "cannot listen on " + o.host + (o.port ? ":" + std::to_string(o.port) : "") + ": " +
                 std::strerror(errno));
  }
  // With port 0 the system chooses the port, so the names can be built only from the result of
  // bind. They must be complete before run begins to serve.
  app.host_names = HostNames(listen_host, port);
  for (const std::string& name : o.public_names) app.host_names.add(name);
  std::unique_ptr<UsersFileWatch> watch;
  if (!o.users_file.empty()) watch = std::make_unique<UsersFileWatch>(o.users_file, *app.auth);

  std::printf("%s://%s:%d/\n", app.tls ? "https" : "http", shown_host(listen_host).c_str(), port);
  // Output to a pipe or file is buffered, and a script that started the server with port 0 has to
  // learn the address now.
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig == SIGHUP) {
        // Without --users there is no watch, and SIGHUP has no effect.
        if (watch) watch->reload();
        continue;
      }
      if (!stopping.exchange(true))
        std::fprintf(stderr, "formweb: %s, stopping after the requests under way\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      server.stop();
      return;
    }
  });
  server.run();
  // The stopper sets `stopping` before it calls stop, so a false value here means no signal ended
  // the run. The stopper would then sit in sigwait and the join below would never return.
  if (!stopping) {
    // run ended on its own: wake the stopper.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  // The thread uses locals of this function by reference, so it must have ended before they go.
  stopper.join();
  return 0;
}

}  // namespace formstore::web
