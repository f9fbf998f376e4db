// formweb against hostile clients, as a program on loopback: foreign Host
// names (DNS rebinding), header floods, oversized lines and bodies, idle,
// slow and kept-alive connections beside a normal client, sign-in floods
// and the delays after failures, sessions and their form tokens, TLS, the
// users file, and the proxy's header. Each case is bounded in time and
// traffic; the speed and memory figures are bench/web_attack.cc's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/loopback.h"
#include "tests/pty.h"
#include "tests/testsupport.h"
#include "tests/web_server.h"

namespace formstore::web {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;
using Clock = std::chrono::steady_clock;

int connect_to(int port, int from = 1) { return test::loopback_connection(port, from); }

bool send_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What arrives on `fd` until the peer closes or `timeout_ms` passes.
std::string receive(int fd, int timeout_ms) {
  std::string out;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The status of an answer's first line, 0 when there is none.
int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string users_file(const TempDir& dir, const std::string& name, const std::string& password) {
  test::RunOptions o;
  o.input = password + "\n";
  RunResult r = test::run("formweb", {"--add-user", name, dir.file("users")}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return dir.file("users");
}

std::string basic(const std::string& name, const std::string& password) {
  return httplib::make_basic_authentication_header(name, password).second;
}

// Signs in through the sign-in page; the session cookie ("name=value"), or
// "" with the status in `status`.
std::string sign_in(httplib::Client& c, const std::string& name, const std::string& password, int* status = nullptr) {
  auto r = c.Post("/sign-in", "name=" + name + "&password=" + password + "&next=/forms/invoice",
                  "application/x-www-form-urlencoded");
  if (status) *status = r ? r->status : 0;
  if (!r || r->status != 303) return "";
  const std::string cookie = r->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

std::string token_of(const std::string& page) {
  const std::string mark = "name=\"csrf\" value=\"";
  size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
}

// DNS rebinding: a page of another site whose name points here reaches the
// server under that name; refused before any route, whatever the Origin.
// The names given with --public-name (a proxy's) are the server's too.
TEST(FormwebSecurityTest, ForeignHostNamesAreRefused) {
  TempDir dir;
  test::copy_example(dir);
  test::WebServer server(dir.path(), {"--public-name", "docs.example:8443"});
  const std::string port = std::to_string(server.port());
  httplib::Client c = server.client();
  const std::string doc = R"({"header":{"h00":"R1"}})";
  struct Case {
    std::string host, origin;
    int get, post;
  } cases[] = {
      {"127.0.0.1:" + port, "", 200, 201},
      {"localhost:" + port, "http://127.0.0.1:" + port, 200, 409},
      {"evil.example:" + port, "", 421, 421},
      {"evil.example:" + port, "http://evil.example:" + port, 421, 421},
      {"127.0.0.1:" + port + ".evil.example", "", 421, 421},
      {"127.0.0.1:1", "", 421, 421},
      {"docs.example:8443", "https://docs.example:8443", 200, 409},
      {"DOCS.example.:8443", "", 200, 409},
      {"docs.example", "", 421, 421},
      {"127.0.0.1:" + port, "http://docs.example", 200, 403},
  };
  for (const Case& k : cases) {
    httplib::Headers h = {{"Host", k.host}};
    if (!k.origin.empty()) h.emplace("Origin", k.origin);
    auto got = c.Get("/api/forms/invoice/documents", h);
    ASSERT_TRUE(got) << k.host;
    EXPECT_EQ(got->status, k.get) << k.host;
    auto saved = c.Post("/api/forms/invoice/documents", h, doc, "application/json");
    ASSERT_TRUE(saved) << k.host;
    EXPECT_EQ(saved->status, k.post) << k.host << " " << k.origin << ": " << saved->body;
  }
  // Two Host headers, or none (HTTP/1.0), are refused too.
  for (const std::string& head : {"GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil\r\n\r\n",
                                  std::string("GET /api/forms HTTP/1.0\r\n\r\n")}) {
    int fd = connect_to(server.port());
    ASSERT_TRUE(send_text(fd, head));
    EXPECT_EQ(status_of(receive(fd, 5000)), 400) << head;
    close(fd);
  }
  RunResult r = server.stop();
  EXPECT_NE(r.err.find("127.0.0.1 - \"GET /api/forms/invoice/documents\" 421"), std::string::npos) << r.err;
}

// Whatever a request carries, the server reads no more than its bounds
// and answers with the status that says which: a flood of header lines, too
// many fields, a long request line, a body over 1 MiB announced by any
// method or sent in chunks. The connection is closed after the answer.
TEST(FormwebSecurityTest, OversizedRequestsAreRefusedAsTheyArrive) {
  TempDir dir;
  test::copy_example(dir);
  test::WebServer server(dir.path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 101; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string then;  // sent after the answer may have come: must not be needed
    int status;
  } cases[] = {
      {"header flood", "GET /api/forms HTTP/1.1\r\n" + host, std::string(64, 'x'), 431},
      {"101 fields", "GET /api/forms HTTP/1.1\r\n" + host + many_fields + "\r\n", "", 431},
      {"long request line", "GET /api/forms?" + std::string(9000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", "", 414},
      {"GET with 1.2 GB", "GET /api/forms HTTP/1.1\r\n" + host + "Content-Length: 1200000000\r\n\r\n",
       std::string(1 << 16, 'z'), 413},
      {"POST with 2 MiB", "POST /api/forms/invoice/derive HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n", "", 413},
      {"chunked 2 MiB", "PUT /api/forms/invoice/documents/000101 HTTP/1.1\r\n" + host +
                            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "", 413},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n", "", 400},
  };
  for (const Case& k : cases) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    std::string answer;
    if (std::string(k.what) == "header flood") {
      // 8000-byte lines, more than the header block may hold.
      const std::string line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
      send_text(fd, k.head);
      for (int i = 0; i < 4; ++i) send_text(fd, line);
      answer = receive(fd, 5000);
    } else if (std::string(k.what) == "chunked 2 MiB") {
      send_text(fd, k.head);
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
      for (int i = 0; i < 32 && send_text(fd, chunk); ++i) {
      }
      answer = receive(fd, 5000);
    } else {
      send_text(fd, k.head);
      if (!k.then.empty()) send_text(fd, k.then);
      answer = receive(fd, 5000);
    }
    EXPECT_EQ(status_of(answer), k.status) << k.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << k.what;
    close(fd);
  }
  EXPECT_EQ(server.client().Get("/api/forms")->status, 200);
  RunResult r = server.stop();
  // Refused before any route, logged with the peer and the time it took.
  EXPECT_NE(r.err.find("127.0.0.1 - \"GET /api/forms\" 431 "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ms\n", r.err.find(" 431 ")) - r.err.find(" 431 ") < 40, true);
}

// Connections that send nothing, send slowly, or keep alive between
// requests hold no worker: with two workers and a cap of 30 connections
// per peer, a normal client is answered while 60 idle, 20 slow and 8
// kept-alive connections stay open, and the oldest waiting connection of
// a peer at its cap gives way to a new one.
TEST(FormwebSecurityTest, IdleSlowAndKeptAliveConnectionsHoldNoWorker) {
  TempDir dir;
  test::copy_example(dir);
  test::WebServer server(dir.path(), {"--threads", "2", "--max-connections-per-peer", "30"});
  const int port = server.port();
  std::vector<int> idle, slow;
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(port, 2 + i / 30));  // 127.0.0.2 and .3
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connect_to(port, 4));
    send_text(slow.back(), "GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  std::vector<std::unique_ptr<httplib::Client>> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    kept.back()->set_keep_alive(true);
    ASSERT_EQ(kept.back()->Get("/api/forms")->status, 200);
  }
  for (int round = 0; round < 3; ++round) {
    for (int fd : slow) send_text(fd, "s");
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    c.set_connection_timeout(5, 0);
    auto r = c.Get("/forms/invoice");
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // 127.0.0.2 holds 30 idle connections: a 31st closes the oldest of them.
  int newest = connect_to(port, 2);
  ASSERT_TRUE(send_text(newest, "GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  EXPECT_EQ(status_of(receive(newest, 3000)), 200);
  char byte;
  pollfd p{idle[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_EQ(recv(idle[0], &byte, 1, 0), 0) << "the oldest idle connection of the peer was closed";
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  close(newest);
  EXPECT_EQ(server.stop().status, 0);
}

// A flood of wrong passwords: a bounded number of checks run at once, the
// rest are told to come back (503, or 429 after repeated failures), and a
// user signed in before (a session, or Basic already checked) is served
// throughout. After five failures a name is held back for a time that
// grows with each further failure.
TEST(FormwebSecurityTest, SignInFloodIsThrottledAndSignedInUsersAreServed) {
  TempDir dir;
  test::copy_example(dir);
  const std::string users = users_file(dir, "ana", "right pass");
  test::WebServer server(dir.path(), {"--users", users, "--threads", "8"});
  httplib::Client ana = server.client();
  const std::string session = sign_in(ana, "ana", "right pass");
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(ana.Get("/api/forms", {{"Authorization", basic("ana", "right pass")}})->status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> refused_busy{0}, held_back{0}, wrong{0}, missing_retry_after{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 12; ++t)
    flood.emplace_back([&, t] {
      int n = 0;
      while (!stop) {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(30, 0);
        auto r = c.Get("/api/forms", {{"Authorization", basic(t % 2 ? "ana" : "x" + std::to_string(t), "no" + std::to_string(n++))}});
        if (!r) continue;
        if (r->status == 503) ++refused_busy;
        if (r->status == 429) ++held_back;
        if (r->status == 401) ++wrong;
        if ((r->status == 503 || r->status == 429) && r->get_header_value("Retry-After").empty()) ++missing_retry_after;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    auto a = ana.Get("/api/forms", {{"Cookie", session}});
    auto b = ana.Get("/api/forms", {{"Authorization", basic("ana", "right pass")}});
    served += (a && a->status == 200) + (b && b->status == 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(served, 20);
  EXPECT_GT(refused_busy + held_back, 0);
  EXPECT_GT(wrong.load(), 0);
  EXPECT_EQ(missing_retry_after.load(), 0);

  // The delay after failures, for one name, from a fresh server.
  server.stop();
  test::WebServer fresh(dir.path(), {"--users", users});
  httplib::Client c = fresh.client();
  int status = 0;
  for (int i = 0; i < 5; ++i) {
    sign_in(c, "ana", "wrong", &status);
    EXPECT_EQ(status, 401) << "failure " << i + 1;
  }
  auto held = c.Post("/sign-in", "name=ana&password=right+pass", "application/x-www-form-urlencoded");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 429) << "even the right password waits";
  EXPECT_EQ(held->get_header_value("Retry-After"), "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sign_in(c, "ana", "wrong", &status);
  EXPECT_EQ(status, 401);
  held = c.Post("/sign-in", "name=ana&password=right+pass", "application/x-www-form-urlencoded");
  EXPECT_EQ(held->get_header_value("Retry-After"), "2") << "the delay grows";
  EXPECT_NE(held->body.find("too many failed sign-ins"), std::string::npos);
  // Another name from the same peer is not held back.
  sign_in(c, "eva", "wrong", &status);
  EXPECT_EQ(status, 401);
}

// The sign-in page opens a session: the cookie is HttpOnly and SameSite
// (Secure only under TLS), the pages' form tokens belong to the session and
// come from the body alone, sign-out ends the session, and a page asked for
// without a sign-in shows the sign-in page. API clients use HTTP Basic.
TEST(FormwebSecurityTest, SessionsTokensAndSignOut) {
  TempDir dir;
  test::copy_example(dir);
  const std::string users = users_file(dir, "ana", "pw one");
  test::WebServer server(dir.path(), {"--users", users});
  httplib::Client c = server.client();
  auto anonymous = c.Get("/forms/invoice/new");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_NE(anonymous->body.find("action=\"/sign-in\""), std::string::npos);
  EXPECT_NE(anonymous->body.find("value=\"/forms/invoice/new\""), std::string::npos) << "comes back after";
  auto api = c.Get("/api/forms");
  EXPECT_EQ(api->get_header_value("WWW-Authenticate").rfind("Basic", 0), 0u);
  EXPECT_EQ(c.Get("/static/app.css")->status, 200) << "the sign-in page's style";

  auto r = c.Post("/sign-in", "name=ana&password=pw+one&next=//evil.example/", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/") << "no redirect to another site";
  const std::string set_cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  const std::string first = set_cookie.substr(0, set_cookie.find(';'));
  const std::string second = sign_in(c, "ana", "pw one");
  ASSERT_NE(first, second);

  auto page = c.Get("/forms/invoice/new", {{"Cookie", first}});
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"sign-out\""), std::string::npos);
  const std::string token = token_of(page->body);
  EXPECT_NE(token, token_of(c.Get("/forms/invoice/new", {{"Cookie", second}})->body)) << "a token per session";
  const char* form = "application/x-www-form-urlencoded";
  struct Case {
    std::string cookie, path, body;
    int status;
  } cases[] = {
      {second, "/forms/invoice/new", "csrf=" + token + "&h00=T1", 403},          // another session's token
      {first, "/forms/invoice/new?csrf=" + token, "h00=T2", 403},                // from the query
      {first, "/forms/invoice/new", "csrf=" + token + "&h00=T3", 303},           // right
  };
  for (const Case& k : cases) {
    auto got = c.Post(k.path, {{"Cookie", k.cookie}}, k.body, form);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, k.status) << k.path << " " << k.body;
    if (k.status == 403) {  // the form again, with what was typed
      EXPECT_NE(got->body.find("value=\"" + k.body.substr(k.body.size() - 2)), std::string::npos) << got->body;
    }
  }
  EXPECT_EQ(test::listing(dir.path(), {"invoice", "h00"}).find("T2"), std::string::npos);

  auto out = c.Post("/sign-out", {{"Cookie", first}}, "", form);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(c.Get("/api/forms", {{"Cookie", first}})->status, 401) << "the session ended";
  EXPECT_EQ(c.Get("/api/forms", {{"Cookie", second}})->status, 200) << "the other session goes on";
  std::string forged = second;
  forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(c.Get("/api/forms", {{"Cookie", forged}})->status, 401);
}

// The users file: refused at start when malformed, empty or a directory;
// a warning when every user may read it; read again while the server runs
// (a new user signs in, a new password ends the old sessions).
TEST(FormwebSecurityTest, UsersFileAtStartAndWhileRunning) {
  TempDir dir;
  test::copy_example(dir);
  const std::string users = users_file(dir, "ana", "first");
  dir.write("bad-hash", "ana:$argon2id$v=19$m=65536,t=2,p=1$broken\n");
  dir.write("empty", "# nobody yet\n\n");
  fs::create_directory(dir.file("folder"));
  struct Case {
    std::string file;
    int status;
    std::string message;
  } cases[] = {
      {dir.file("bad-hash"), 65, "line 1: not name:argon2id-hash"},
      {dir.file("empty"), 65, "names no user"},
      {dir.file("folder"), 66, "is a directory"},
  };
  for (const Case& k : cases) {
    RunResult r = test::run("formweb", {"--listen", "127.0.0.1:0", "--users", k.file, dir.path()});
    EXPECT_EQ(r.status, k.status) << k.file << ": " << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }

  chmod(users.c_str(), 0644);
  test::WebServer server(dir.path(), {"--users", users});
  httplib::Client c = server.client();
  const std::string ana = sign_in(c, "ana", "first");
  ASSERT_FALSE(ana.empty());
  int status = 0;
  sign_in(c, "eva", "second", &status);
  EXPECT_EQ(status, 401);
  users_file(dir, "eva", "second");
  users_file(dir, "ana", "changed");
  bool eva = false;
  for (int i = 0; i < 40 && !eva; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    eva = !sign_in(c, "eva", "second").empty();
  }
  EXPECT_TRUE(eva) << "a new user, without a restart";
  EXPECT_EQ(c.Get("/api/forms", {{"Cookie", ana}})->status, 401) << "a new password ends the sessions";
  EXPECT_FALSE(sign_in(c, "ana", "changed").empty());
  RunResult r = server.stop();
  EXPECT_NE(r.err.find("warning: every user of this machine may read the users file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("read again"), std::string::npos);
}

// --add-user on a terminal asks twice without echo; the two must agree.
TEST(FormwebSecurityTest, AddUserAsksWithoutEchoOnATerminal) {
  TempDir dir;
  const std::string program = test::tool_path("formweb");
  for (const auto& [again, status] : {std::pair{"Zq7secret", 0}, std::pair{"Zq7other", 65}}) {
    test::PtyProcess p;
    if (!p.ok()) GTEST_SKIP() << "no pseudo-terminal";
    p.start(program, {"--add-user", "ana", dir.file("users")});
    std::string shown = p.read(5000);
    EXPECT_NE(shown.find("Password for ana:"), std::string::npos) << shown;
    p.type("Zq7secret\r");
    for (int i = 0; i < 30 && shown.find("again") == std::string::npos; ++i) shown += p.read(100);
    EXPECT_NE(shown.find("again"), std::string::npos) << shown;
    p.type(std::string(again) + "\r");
    int wait_status = p.wait();
    shown += p.read(500);
    EXPECT_EQ(shown.find("Zq7"), std::string::npos) << "echoed: " << shown;
    EXPECT_EQ(WEXITSTATUS(wait_status), status);
  }
  EXPECT_NE(test::read_file(dir.file("users")).find("ana:$argon2id$"), std::string::npos);
}

// Without TLS formweb listens on loopback only, unless plain HTTP is asked
// for; with --tls-cert and --tls-key it serves HTTPS, and the session
// cookie is Secure.
TEST(FormwebSecurityTest, TlsAndPlainHttpOnTheNetwork) {
  TempDir dir;
  test::copy_example(dir);
  const std::string users = users_file(dir, "ana", "pw");
  RunResult refused = test::run("formweb", {"--listen", "192.0.2.1:8443", "--users", users, dir.path()});
  EXPECT_EQ(refused.status, 64);
  EXPECT_NE(refused.err.find("--tls-cert FILE --tls-key FILE"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("reverse proxy"), std::string::npos) << refused.err;
  // Asked for: past that check (and refused only because the address is
  // not this machine's).
  RunResult plain = test::run("formweb", {"--listen", "192.0.2.1:8443", "--users", users, "--plain-http", dir.path()});
  EXPECT_EQ(plain.status, 69) << plain.err;

  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "openssl or curl is missing: TLS not tried";
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                                dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  RunResult mismatch = test::run("formweb", {"--listen", "127.0.0.1:0", "--tls-cert", dir.file("cert.pem"), "--tls-key",
                                             dir.file("cert.pem"), dir.path()});
  EXPECT_EQ(mismatch.status, 65) << mismatch.err;

  const int port = test::free_port();
  test::Child server("formweb", {"--listen", "127.0.0.1:" + std::to_string(port), "--users", users, "--tls-cert",
                                 dir.file("cert.pem"), "--tls-key", dir.file("key.pem"), dir.path()});
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  const std::string curl = "curl -sk --max-time 10 -o /dev/null -D - ";
  std::string headers;
  for (int i = 0; i < 100 && headers.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    headers = test::run("/bin/sh", {"-c", curl + "-d 'name=ana&password=pw' " + url + "/sign-in"}).out;
  }
  EXPECT_NE(headers.find("HTTP/1.1 303"), std::string::npos) << headers;
  EXPECT_NE(headers.find("; Secure"), std::string::npos) << headers;
  const std::string over_plain = test::run("/bin/sh", {"-c", "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/api/forms; echo status $?"}).out;
  EXPECT_EQ(over_plain.find("invoice"), std::string::npos) << over_plain;
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.finish().status, 0);
}

// Behind a proxy, the user header must come once: a doubled one is
// refused, not taken first or last.
TEST(FormwebSecurityTest, DoubledProxyHeaderIsRefused) {
  TempDir dir;
  test::copy_example(dir);
  test::WebServer server(dir.path(), {"--user-header", "X-Remote-User"});
  int fd = connect_to(server.port());
  ASSERT_TRUE(send_text(fd, "GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nX-Remote-User: ana\r\nX-Remote-User: root\r\n\r\n"));
  EXPECT_EQ(status_of(receive(fd, 5000)), 400);
  close(fd);
  EXPECT_EQ(server.client().Get("/api/forms", {{"X-Remote-User", "ana"}})->status, 200);
}

// Redirects name the saved document's URL percent-encoded; the script and
// style sheet carry an ETag and are not sent again while they stand.
TEST(FormwebSecurityTest, LocationIsEncodedAndStaticFilesAreCached) {
  TempDir dir;
  test::copy_example(dir);
  test::WebServer server(dir.path(), {"--encoding", "UTF-8"});
  httplib::Client c = server.client();
  const std::string body = R"({"header":{"h00":"a b/\u00e9"}})";
  int fd = connect_to(server.port());
  ASSERT_TRUE(send_text(fd, "POST /api/forms/invoice/documents HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(server.port()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  const std::string saved = receive(fd, 5000);
  close(fd);
  EXPECT_EQ(status_of(saved), 201) << saved;
  EXPECT_NE(saved.find("\r\nLocation: /api/forms/invoice/documents/a%20b%2F%C3%A9\r\n"), std::string::npos) << saved;
  auto js = c.Get("/static/app.js");
  const std::string etag = js->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(js->get_header_value("Cache-Control"), "no-cache");
  auto again = c.Get("/static/app.js", {{"If-None-Match", etag}});
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
}

}  // namespace
}  // namespace formstore::web
