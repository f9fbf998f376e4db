// formweb under hostile clients: the server is started as a program on a
// copy of a store, on loopback, with a users file, and each scenario runs
// for a few seconds while a normal client (a new connection, signed in)
// asks for a page four times a second; the normal client's latency and the
// server's resident memory (VmRSS, sampled every 50 ms) are reported.
// Run by bench/web.sh (see bench/README.md); loopback only, bounded in time.
//
//   web_attack FORMWEB STORE [--seconds N] [--only NAME]
//
// Scenarios: 1000 idle connections kept open (closed ones are opened
// again; from ten addresses, then from the normal client's own), four connections streaming 8000-byte header lines, 200 slow
// clients sending a header byte a second, 32 kept-alive clients with a
// request every 1.5 s, 64 clients signing in with wrong passwords, and one
// GET that announces a body of 1.2 GB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback.h"

using Clock = std::chrono::steady_clock;

namespace {

const char kUser[] = "bench";
const char kPassword[] = "bench password";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Only the header's value: httplib returns the name and the value as a pair.
std::string basic(const std::string& user, const std::string& password) {
  return httplib::make_basic_authentication_header(user, password).second;
}

// formweb as a child process, its standard error kept in a file.
struct Server {
  pid_t pid = -1;
  int port = 0;

  // Asks for port 0, so that the kernel picks a free one, and learns the choice from the first
  // line the child prints. The constructor blocks until that line is complete or the pipe ends.
  Server(const std::string& formweb, const std::string& store, const std::string& users, const std::string& log) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      // Truncated at each start, so the log holds the messages of the latest server only.
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(out[0]);
      execl(formweb.c_str(), formweb.c_str(), "--listen", "127.0.0.1:0", "--users", users.c_str(), store.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
      // unwritten, and the pipe then ends without a line, which the parent reports.
      _exit(127);
    }
    // While the parent kept this end open, the read loop below would never see the end of the pipe
    // if the child died without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    if (line.rfind("http", 0) != 0 || colon == std::string::npos) {
      std::fprintf(stderr, "web_attack: formweb did not start (see %s)\n", log.c_str());
      std::exit(1);
    }
    port = std::atoi(line.c_str() + colon + 1);
  }
  // Waits for the child to end, so that the next scenario's server starts only after this one is
  // gone.
  ~Server() {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  }
  // The kernel gives VmRSS in KiB, so a line with 20480 yields 20. The result is 0 when there is
  // no such line, as for a process that has ended.
  double rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    return 0;
  }
};

// A non-blocking connection to the server from loopback address 127.0.0.`from`.
int open_connection(int port, int from = 1) { return formstore::test::loopback_connection(port, from, true); }

// True while the connection is open (EOF or an error: closed by the server).
bool still_open(int fd) {
  // What the server has sent is read and dropped, because the end of the stream shows only after
  // the bytes before it. EAGAIN means open with nothing to read; ENOTCONN and EINPROGRESS cover a
  // non-blocking connect that has not finished yet.
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS;
  }
}

// The figures of one scenario. While it runs, the sampler thread alone touches rss_max and the
// calling thread alone the latencies and failures, so no lock is needed.
struct Outcome {
  std::vector<double> latencies;  // of the normal client's requests, ms
  int failed = 0;                 // requests of the normal client without a 200
  // Both in MiB: the highest sample taken before the stop, and one reading a second after the
  // attack has ended.
  double rss_max = 0, rss_after = 0;
  std::string note;
};

// Runs `attack` (which must return when `stop` is set) for `seconds`
// while the normal client and the memory sampler run.
Outcome run_scenario(Server& server, double seconds, const std::function<void(std::atomic<bool>&, std::string&)>& attack) {
  Outcome o;
  std::atomic<bool> stop{false};
  // Written by the attack's thread and read only after that thread is joined.
  std::string note;
  std::thread attacker([&] { attack(stop, note); });
  std::thread sampler([&] {
    while (!stop) {
      o.rss_max = std::max(o.rss_max, server.rss_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the attack under way
  // The time is checked only between requests: one that starts just before the end still runs to
  // its answer or timeout, and the scenario lasts that much longer.
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (Clock::now() < end) {
    // A new client has no connection yet. Get() makes it, so the wait to be connected is part of
    // the measured time.
    httplib::Client c("127.0.0.1", server.port);
    c.set_connection_timeout(120, 0);
    c.set_read_timeout(120, 0);
    auto start = Clock::now();
    auto r = c.Get("/api/forms", {{"Authorization", basic(kUser, kPassword)}});
    // A request that fails adds its time too, so the median and the worst value cover failures as
    // well.
    o.latencies.push_back(ms_since(start));
    if (!r || r->status != 200) ++o.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // The attack and the sampler both loop until this is set, so it must come before the joins.
  stop = true;
  attacker.join();
  sampler.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  o.rss_after = server.rss_mib();
  o.note = note;
  return o;
}

// Keeps `count` connections open from 127.0.0.2 on (100 to an address;
// all from 127.0.0.1, the normal client's own address, with `same_peer`),
// calling `feed(fd, i)` on each every `every` and opening again those the
// server closed. The note counts the connections opened.
void hold_connections(int port, int count, std::chrono::milliseconds every, std::atomic<bool>& stop, std::string& note,
                      const std::function<void(int fd, int i)>& feed, bool same_peer = false) {
  // -1 marks a place without a connection, so the first round opens them all.
  std::vector<int> fds(static_cast<size_t>(count), -1);
  long opened = 0;
  while (!stop) {
    for (int i = 0; i < count && !stop; ++i) {
      int& fd = fds[static_cast<size_t>(i)];
      // Closed before the place is marked empty, or the descriptor would leak; the next line fills
      // the place again in the same round.
      if (fd >= 0 && !still_open(fd)) close(fd), fd = -1;
      if (fd < 0) fd = open_connection(port, same_peer ? 1 : 2 + i / 100), ++opened;
      if (fd >= 0 && feed) feed(fd, i);
    }
    // The pause follows a whole round over the places, so a feed that sends one byte with a pause
    // of 1000 ms makes about a byte a second on each connection.
    std::this_thread::sleep_for(every);
  }
  int open_at_end = 0;
  for (int fd : fds)
    if (fd >= 0) open_at_end += still_open(fd), close(fd);
  note = std::to_string(opened) + " connections opened, " + std::to_string(open_at_end) + " open at the end";
}

void report(const char* what, const Outcome& o) {
  std::vector<double> t = o.latencies;
  std::sort(t.begin(), t.end());
  // The upper of the two middle values when the number is even: of four sorted latencies, t[2],
  // the third. Both figures are 0 when there is none.
  double median = t.empty() ? 0 : t[t.size() / 2], worst = t.empty() ? 0 : t.back();
  std::printf("| %-40s | %5zu | %9.1f | %9.1f | %6d | %8.1f | %8.1f | %s |\n", what, t.size(), median, worst, o.failed,
              o.rss_max, o.rss_after, o.note.c_str());
  // Shows each row as soon as its scenario ends, even when the output goes to a file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: web_attack FORMWEB STORE [--seconds N] [--only NAME]\n");
    return 64;
  }
  // A write to a connection that the server has closed then returns an error instead of ending the
  // program. The ignored signal passes through fork and exec to the server as well.
  signal(SIGPIPE, SIG_IGN);
  const std::string formweb = argv[1], store = argv[2];
  double seconds = 8;
  std::string only;
  // Options are read as pairs of a name and a value; the bound i + 1 < argc keeps the value within
  // the arguments.
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  // mkdtemp writes the name it chose over the X's, so the template has to be a writable array.
  char dir_template[] = "/tmp/web-attack-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string users = dir + "/users", log = dir + "/formweb.log";
  {
    // formweb itself makes the entry in the users file, taking the password from its standard
    // input. The servers started below read the same file.
    std::string command = "printf '%s\\n' '" + std::string(kPassword) + "' | '" + formweb + "' --add-user " + kUser +
                          " '" + users + "'";
    if (std::system(command.c_str()) != 0) return 1;
  }

  std::printf("formweb under hostile clients, %.0f s each; the normal client: GET /api/forms on a new connection, "
              "signed in, every 250 ms\n\n", seconds);
  std::printf("| %-40s | %5s | %9s | %9s | %6s | %8s | %8s | %s |\n", "scenario", "asked", "median ms", "worst ms",
              "failed", "RSS max", "RSS after", "what the attack saw");
  std::printf("|---|---|---|---|---|---|---|---|\n");

  struct Scenario {
    const char* name;
    const char* what;
    std::function<void(int port, std::atomic<bool>&, std::string&)> attack;
  };
  // Each line has 9 + 8000 + 2 = 8011 bytes. No blank line is ever sent after them, so the headers
  // of the request do not end.
  const std::string flood_line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
  std::vector<Scenario> scenarios = {
      {"quiet", "no attack", [](int, std::atomic<bool>& stop, std::string&) {
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
       }},
      {"idle", "1000 idle connections", [](int port, std::atomic<bool>& stop, std::string& note) {
         // Without a feed the connections never send a byte; the loop only replaces the ones that
         // were closed.
         hold_connections(port, 1000, std::chrono::milliseconds(100), stop, note, nullptr);
       }},
      {"idle1", "1000 idle connections from the same address",
       [](int port, std::atomic<bool>& stop, std::string& note) {
         hold_connections(port, 1000, std::chrono::milliseconds(100), stop, note, nullptr, true);
       }},
      {"headers", "4 connections streaming header lines", [&](int port, std::atomic<bool>& stop, std::string& note) {
         std::vector<int> fds(4, -1);
         long sent = 0, opened = 0;
         while (!stop) {
           for (int& fd : fds) {
             if (fd >= 0 && !still_open(fd)) close(fd), fd = -1;
             if (fd < 0) {
               fd = open_connection(port);
               ++opened;
               // The connect does not block, so this waits up to a second for the socket to become
               // writable before the request begins.
               pollfd p{fd, POLLOUT, 0};
               poll(&p, 1, 1000);
               std::string start = "GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1\r\n";
               if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) continue;
             }
             // When the server reads more slowly than this writes, the socket's buffer is full and
             // the send fails at once, so one stalled connection does not hold up the others. Only
             // the bytes taken are counted.
             ssize_t n = send(fd, flood_line.data(), flood_line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
             if (n > 0) sent += n;
           }
           std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
         for (int fd : fds)
           if (fd >= 0) close(fd);
         note = std::to_string(sent >> 20) + " MiB of header lines sent, " + std::to_string(opened) + " connections";
       }},
      {"slow", "200 clients sending a header byte a second", [](int port, std::atomic<bool>& stop, std::string& note) {
         // How many bytes each client has sent so far, by its place in hold_connections.
         std::vector<size_t> at(200, 0);
         // 25 + 17 + 8 + 4000 = 4050 bytes without the blank line that ends the headers. At a byte
         // a second that lasts over an hour, and the request never becomes complete.
         const std::string request = "GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'b');
         hold_connections(port, 200, std::chrono::milliseconds(1000), stop, note, [&](int fd, int i) {
           size_t& k = at[static_cast<size_t>(i)];
           // The position moves on only when the socket took the byte; otherwise the same byte is
           // tried again in the next round.
           if (send(fd, request.data() + k % request.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++k;
         });
       }},
      {"keepalive", "32 kept-alive clients, a request every 1.5 s", [](int port, std::atomic<bool>& stop, std::string& note) {
         std::atomic<int> answered{0};
         std::vector<std::thread> clients;
         for (int t = 0; t < 32; ++t)
           clients.emplace_back([&] {
             httplib::Client c("127.0.0.1", port);
             c.set_keep_alive(true);
             c.set_read_timeout(120, 0);
             while (!stop) {
               auto r = c.Get("/api/forms", {{"Authorization", basic(kUser, kPassword)}});
               if (r && r->status == 200) ++answered;
               // Fifteen waits of 100 ms make the 1.5 s, and let a client notice the stop within
               // about 100 ms instead of holding up the join.
               for (int i = 0; i < 15 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
           });
         for (auto& t : clients) t.join();
         note = std::to_string(answered.load()) + " of their requests answered";
       }},
      {"signin", "64 clients signing in with wrong passwords", [](int port, std::atomic<bool>& stop, std::string& note) {
         std::atomic<int> statuses[6] = {};  // 401, 429, 503, other, none
         std::vector<std::thread> clients;
         for (int t = 0; t < 64; ++t)
           clients.emplace_back([&, t] {
             int n = 0;
             while (!stop) {
               httplib::Client c("127.0.0.1", port);
               c.set_read_timeout(120, 0);
               // Odd clients name the user that exists, even ones a user that was not added. The
               // counter gives each client a new password every time, so it never repeats an
               // attempt.
               auto r = c.Get("/api/forms", {{"Authorization", basic(t % 2 ? kUser : "nobody", "wrong " + std::to_string(n++))}});
               // A missing answer is tested first, since r->status may be read only when there is
               // a result.
               int k = !r ? 4 : r->status == 401 ? 0 : r->status == 429 ? 1 : r->status == 503 ? 2 : 3;
               ++statuses[k];
               // Only clients that were turned away with 429 or 503 pause; the others try again at
               // once.
               if (r && (r->status == 429 || r->status == 503)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
           });
         for (auto& t : clients) t.join();
         note = std::to_string(statuses[0].load()) + " 401, " + std::to_string(statuses[1].load()) + " 429, " +
                std::to_string(statuses[2].load()) + " 503, " + std::to_string(statuses[3].load()) + " other, " +
                std::to_string(statuses[4].load()) + " without answer";
       }},
      {"getbody", "a GET announcing a body of 1.2 GB", [](int port, std::atomic<bool>& stop, std::string& note) {
         int fd = open_connection(port);
         pollfd p{fd, POLLOUT, 0};
         poll(&p, 1, 1000);
         std::string head = "GET /api/forms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + basic(kUser, kPassword) +
                            "\r\nContent-Length: 1200000000\r\n\r\n";
         send(fd, head.data(), head.size(), MSG_NOSIGNAL);
         std::string chunk(1 << 16, 'z');
         long sent = 0;
         std::string answer;
         // At most about 256 MiB is sent, under a quarter of the 1,200,000,000 bytes announced, so
         // the body stays unfinished however fast the server reads.
         while (!stop && sent < (256L << 20)) {
           ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
           if (n > 0) sent += n;
           char buf[512];
           // Read between the writes, because the server may answer or close without waiting for
           // the whole body.
           ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
           if (got > 0) answer.append(buf, static_cast<size_t>(got));
           if (got == 0 || (n < 0 && errno != EAGAIN)) break;
           if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         // The connection was held open until the stop, so an answer that came after the sending
         // ended is picked up here.
         char buf[512];
         ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
         if (got > 0) answer.append(buf, static_cast<size_t>(got));
         close(fd);
         // The answer is cut at its first carriage return, which leaves the status line. The shift
         // turns bytes into MiB: 5242880 >> 20 is 5.
         note = std::to_string(sent >> 20) + " MiB of body sent; answer: " +
                (answer.empty() ? std::string("none") : answer.substr(0, answer.find('\r')));
       }},
  };
  for (const Scenario& s : scenarios) {
    if (!only.empty() && only != s.name) continue;
    // Each scenario has a server of its own, stopped at the end of the pass, so memory or
    // connections left by one do not show in the figures of the next.
    Server server(formweb, store, users, log);
    {  // the normal client's password is verified once before the attack
      httplib::Client c("127.0.0.1", server.port);
      c.Get("/api/forms", {{"Authorization", basic(kUser, kPassword)}});
    }
    const int port = server.port;
    Outcome o = run_scenario(server, seconds, [&](std::atomic<bool>& stop, std::string& note) { s.attack(port, stop, note); });
    report(s.what, o);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  // The status tells only whether the directory, with the users file and the log, was removed;
  // requests that failed show in the table alone.
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
