// formweb on a full-size store: the server's answers timed from a loopback
// client, each beside a static answer of the same size from the same
// server; a save through the server beside a formput run doing the same
// save; and a bounded load run of concurrent clients mixing reads and saves,
// checked afterwards. Run by bench/web.sh (see bench/README.md).
//
//   web_bench STORE FORMPUT [--requests N] [--rounds N]
//   web_bench STORE FORMPUT --save-rates [--saves N]
//
// STORE is a copy of the generated full store (it is written to); its
// bench.json gives the update target and its value file. With
// --save-rates, only new documents saved by one client and by sixteen at
// once, beside sqlite3 inserting the same rows (the document of
// bench.json) from one and sixteen threads into STORE/work.sqlite, a copy
// of the same store in sqlite3; STORE must have room for the documents.
#include <httplib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/document.h"
#include "tools/formput/value_file.h"
#include "tools/formweb/app.h"
#include "document/fields.h"
#include "tools/formweb/http.h"
#include "tools/formweb/server.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double median = 0, p99 = 0;
  size_t bytes = 0;
};

Figures figures(std::vector<double> times, size_t bytes) {
  std::sort(times.begin(), times.end());
  Figures f;
  f.median = times[times.size() / 2];
  f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  f.bytes = bytes;
  return f;
}

// Times `rounds` GETs of the paths `path_of(i)` over one kept-alive connection.
template <typename PathOf>
Figures time_gets(int port, int rounds, PathOf path_of) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::vector<double> times;
  size_t bytes = 0;
  for (int i = 0; i < rounds + 5; ++i) {
    std::string path = path_of(i);
    auto start = Clock::now();
    auto r = c.Get(path.c_str());
    double t = ms_since(start);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "web_bench: GET %s failed\n", path.c_str());
      std::exit(1);
    }
    if (i >= 5) times.push_back(t), bytes += r->body.size();  // the first ones warm up
  }
  return figures(times, bytes / static_cast<size_t>(rounds));
}

void row(const char* what, const Figures& f, const Figures& base) {
  std::printf("| %-34s | %8zu | %8.3f | %8.3f | %8.3f | %8.3f | %5.2f | %5.2f |\n", what, f.bytes, f.median, f.p99,
              base.median, base.p99, f.median / base.median, f.p99 / base.p99);
}

// The body of a save through the API from a value file's values.
json save_body(const formstore::Form& form, const formstore::NewValues& v) {
  json header = json::object(), lines = json::array();
  for (int i = 0; i < form.nhead; ++i)
    if (formstore::is_stored(form.head_fields[i].type) && !v.head[i].empty())
      header[formstore::field_id(true, i)] = v.head[i];
  for (int q = 0; q < form.nlines; ++q) {
    json fields = json::object();
    for (int j = 0; j < form.nfields; ++j)
      if (formstore::is_stored(form.line_field(q, j).type) && !v.line(q, j).empty())
        fields[formstore::field_id(false, j)] = v.line(q, j);
    if (!fields.empty()) lines.push_back({{"line", q}, {"fields", fields}});
  }
  return {{"header", header}, {"lines", lines}};
}

double run_formput(const std::string& formput, const std::string& values_file) {
  std::fflush(stdout);  // else the child's copy of the buffer is written too
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("REMOTE_USER", "bench", 1);
    execl(formput.c_str(), formput.c_str(), "invoice", values_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "web_bench: formput failed\n");
    std::exit(1);
  }
  return ms_since(start);
}

// Says on standard error which request of a load run failed and how.
void report_error(const char* method, const std::string& path, const httplib::Result& got) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (got)
    std::fprintf(stderr, "load run: %s %s answered %d: %s\n", method, path.c_str(), got->status,
                 got->body.substr(0, 200).c_str());
  else
    std::fprintf(stderr, "load run: %s %s failed: %s\n", method, path.c_str(), httplib::to_string(got.error()).c_str());
}

// The machine's load averages (1, 5 and 15 minutes), as /proc/loadavg has them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs `count` jobs numbered from `first` on `threads` threads, each taking
// the next number; `job(thread, n)` returns false to stop the run. Returns
// the seconds taken.
double run_jobs(int threads, long first, long count, const std::function<bool(int, long)>& job) {
  std::atomic<long> next{first};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (long n; !failed && (n = next++) < first + count;)
        if (!job(t, n)) failed = true;
    });
  for (std::thread& w : workers) w.join();
  if (failed) std::exit(1);
  return ms_since(start) / 1000;
}

// A sqlite3 connection in WAL mode with synchronous=FULL, with the
// statements that insert a document: its header row and its line rows.
class SqliteWriter {
 public:
  explicit SqliteWriter(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("open");
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=60000;");
    if (sqlite3_prepare_v2(db_, "INSERT INTO headers VALUES(?,?,?,?,?,?)", -1, &header_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "INSERT INTO lines VALUES(?,?,?,?)", -1, &line_, nullptr) != SQLITE_OK)
      die("prepare");
  }
  ~SqliteWriter() {
    sqlite3_finalize(header_);
    sqlite3_finalize(line_);
    sqlite3_close(db_);
  }
  // Inserts bench.json's document as record `rec` with key `key`, in a
  // transaction of its own.
  void insert(const json& row, const json& lines, long rec, const std::string& key) {
    exec("BEGIN IMMEDIATE");
    sqlite3_bind_int64(header_, 1, rec);
    sqlite3_bind_text(header_, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    for (int c = 2; c < 6; ++c) bind(header_, c + 1, row[c]);
    step(header_);
    for (const json& l : lines) {
      sqlite3_bind_int64(line_, 1, rec);
      for (int c = 1; c < 4; ++c) bind(line_, c + 1, l[c]);
      step(line_);
    }
    exec("COMMIT");
  }

 private:
  void die(const char* what) {
    std::fprintf(stderr, "web_bench: sqlite3 %s: %s\n", what, db_ ? sqlite3_errmsg(db_) : "no memory");
    std::exit(1);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
  static void bind(sqlite3_stmt* s, int at, const json& v) {
    if (v.is_string())
      sqlite3_bind_text(s, at, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(s, at, v.get<long long>());
  }
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die("insert");
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* header_ = nullptr;
  sqlite3_stmt* line_ = nullptr;
};

// New documents saved through the server (POST, each its own save) from
// one client and from sixteen at once, where saves that wait are written
// together (document/group_commit.h); beside them sqlite3 inserting the
// same rows, each document a transaction, from one thread and from sixteen
// with a connection each or sharing one. The five runs alternate for
// `rounds` rounds of `saves` documents each; the table gives the median
// rates.
void save_rates(int port, const formstore::Form& form, const json& setup, const std::string& db, int saves,
                int rounds) {
  constexpr int kMany = 16;
  const formstore::NewValues values =
      formstore::apply_entries(form, formstore::parse_value_file(setup["insert_values"].get<std::string>()));
  const json body = save_body(form, values);
  const int width = form.key_width();
  auto key_of = [width](char prefix, long n) {  // prefix, then n zero-filled to the key width
    const std::string digits = std::to_string(n);
    std::string key(1, prefix);
    key.append(static_cast<size_t>(std::max(0, width - 1 - static_cast<int>(digits.size()))), '0');
    return key + digits;
  };
  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::unique_ptr<SqliteWriter>> writers;
  for (int t = 0; t < kMany; ++t) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    clients.back()->set_keep_alive(true);
    clients.back()->set_tcp_nodelay(true);
    clients.back()->set_read_timeout(60, 0);
    writers.push_back(std::make_unique<SqliteWriter>(db));
  }
  auto web = [&](int t, long n) {
    json b = body;
    b["header"]["h00"] = key_of('W', n);
    auto r = clients[static_cast<size_t>(t)]->Post("/api/forms/invoice/documents", b.dump(), "application/json");
    if (!r || r->status != 201) report_error("POST", "/api/forms/invoice/documents", r);
    return r && r->status == 201;
  };
  const long base_rec = setup["docs"].get<long>() + 1000;
  auto sql = [&](int t, long n) {
    writers[static_cast<size_t>(t)]->insert(setup["insert_sql_row"], setup["insert_sql_lines"], base_rec + n,
                                            key_of('Q', n));
    return true;
  };
  // sqlite3's other way for threads: one connection, taken in turn (no
  // waiting on its busy handler between the connections).
  std::mutex shared_mutex;
  auto sql_shared = [&](int, long n) {
    std::lock_guard<std::mutex> hold(shared_mutex);
    return sql(0, n);
  };
  const std::string load_before = load_average();
  struct Run {
    std::function<bool(int, long)> job;
    int threads;
    std::vector<double> rates;
  } runs[] = {{web, 1, {}}, {web, kMany, {}}, {sql, 1, {}}, {sql, kMany, {}}, {sql_shared, kMany, {}}};
  long next = 0;
  for (int round = 0; round < rounds; ++round)
    for (Run& run : runs) {
      run.rates.push_back(saves / run_jobs(run.threads, next, saves, run.job));
      next += saves;
    }
  double rate[std::size(runs)];
  for (size_t i = 0; i < std::size(runs); ++i) {
    std::sort(runs[i].rates.begin(), runs[i].rates.end());
    rate[i] = runs[i].rates[runs[i].rates.size() / 2];
  }
  std::printf("\n| new documents per second (%d each, %d rounds, medians) | 1 at once | 16 at once | 16 / 1 |\n"
              "|---|---|---|---|\n", saves, rounds);
  std::printf("| formweb, a POST each | %.0f | %.0f | %.2f |\n", rate[0], rate[1], rate[1] / rate[0]);
  std::printf("| sqlite3 (WAL, synchronous=FULL), a connection each | %.0f | %.0f | %.2f |\n", rate[2], rate[3],
              rate[3] / rate[2]);
  std::printf("| sqlite3, one connection taken in turn | | %.0f | %.2f |\n", rate[4], rate[4] / rate[2]);
  std::printf("| formweb / sqlite3 | %.2f | %.2f / %.2f | |\n", rate[0] / rate[2], rate[1] / rate[3], rate[1] / rate[4]);
  std::printf("\nload averages: %s before, %s after\n", load_before.c_str(), load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: web_bench STORE FORMPUT [--requests N] [--rounds N]\n");
    return 64;
  }
  const std::string store = argv[1];
  const std::string formput = argv[2];
  int requests = 4000, rounds = 300, saves = 200;
  bool save_rates_only = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--save-rates") == 0) save_rates_only = true;
    if (i + 1 == argc) break;
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--saves") == 0) saves = std::atoi(argv[i + 1]);
  }
  if (chdir(store.c_str()) != 0) {
    std::perror(store.c_str());
    return 66;
  }
  std::ifstream in("bench.json");
  json setup = json::parse(in);
  const long documents = setup["docs"];

  using namespace formstore::web;
  App app;
  app.auth = std::make_unique<Authenticator>(AuthMode::kLocal, std::map<std::string, std::string>{}, "", "bench");
  load_forms(app, {});
  FormService* invoice = app.form("invoice");
  if (!invoice) {
    std::fprintf(stderr, "web_bench: no form invoice in %s\n", store.c_str());
    return 66;
  }
  // The static answer of a given size: what the server costs without the store.
  ServerLimits limits;
  limits.workers = 64;
  HttpServer server(limits, server_handlers(app, make_router(app, [](Router& router) {
                      router.get(R"(/bench/static/(\d+))", [](const Request& req, Response& res) {
                        res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/html; charset=utf-8");
                      });
                    })));
  const int port = server.bind("127.0.0.1", 0);
  std::thread listener([&] { server.run(); });
  if (save_rates_only) {
    save_rates(port, invoice->form(), setup, "work.sqlite", saves, 3);
    server.stop();
    listener.join();
    return 0;
  }

  std::vector<std::string> keys(static_cast<size_t>(documents));
  {
    std::ifstream h("H", std::ios::binary);
    const int width = invoice->form().key_width();
    for (std::string& k : keys) {
      k.resize(static_cast<size_t>(width));
      h.read(k.data(), width);
    }
  }
  std::mt19937 random(20260101);
  auto any_record = [&] { return static_cast<long>(random() % static_cast<unsigned>(documents)); };

  std::printf("formweb on %ld documents; times in ms, measured at a loopback client, %d requests each\n\n", documents,
              rounds);
  std::printf("| %-34s | %8s | %8s | %8s | %8s | %8s | %5s | %5s |\n", "answer", "bytes", "median", "p99",
              "static", "st. p99", "ratio", "p99 r");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(7, '-').c_str(), std::string(7, '-').c_str());
  auto new_query = [&](const std::string& path) {
    const char letter[] = {static_cast<char>('a' + random() % 26), static_cast<char>('a' + random() % 26), 0};
    const unsigned sort = random() % 14;
    return path + "?filter.h02=" + letter + "&sort=" + (sort % 2 ? "-" : "") + "h0" + std::to_string(sort / 2) +
           "&offset=" + std::to_string(random() % 4 * 50);
  };
  struct Target {
    const char* what;
    std::function<std::string(int)> path;
  } targets[] = {
      {"list page, 50 documents", [&](int) { return "/forms/invoice?offset=" + std::to_string(any_record() % (documents - 50)); }},
      {"document page", [&](int) { return "/forms/invoice/documents/" + keys[static_cast<size_t>(any_record())]; }},
      {"API list, 50 documents", [&](int) { return "/api/forms/invoice/documents?offset=" + std::to_string(any_record() % (documents - 50)); }},
      {"API document", [&](int) { return "/api/forms/invoice/documents/" + keys[static_cast<size_t>(any_record())]; }},
      {"list page sorted by date, down", [&](int) { return "/forms/invoice?sort=-h01&offset=" + std::to_string(any_record() % (documents - 50)); }},
      {"list page sorted by customer", [&](int) { return "/forms/invoice?sort=h02&offset=" + std::to_string(any_record() % (documents - 50)); }},
      {"list page filtered and sorted", [&](int) { return "/forms/invoice?filter.h02=north&filter.h05.from=1.1&sort=-h05&offset=" + std::to_string(any_record() % 5000); }},
      {"API list filtered and sorted", [&](int) { return "/api/forms/invoice/documents?filter.h02=north&sort=h01&offset=" + std::to_string(any_record() % 5000); }},
      // A query not asked before each time: a customer filter of two
      // letters, sorted by any column, up or down.
      {"list page, new filter and sort", [&](int) { return new_query("/forms/invoice"); }},
      {"API list, new filter and sort", [&](int) { return new_query("/api/forms/invoice/documents"); }},
  };
  for (const Target& t : targets) {
    Figures f = time_gets(port, rounds, t.path);
    Figures base = time_gets(port, rounds, [&](int) { return "/bench/static/" + std::to_string(f.bytes); });
    row(t.what, f, base);
  }

  // The search that reaches the detail lines, each word asked for the
  // first time (no answer kept from before), beside formlist's full
  // listing of the store.
  {
    const char* words[] = {"gloves", "screwdriver", "ladder", "pliers", "wrench", "hammer", "drill"};
    std::vector<double> search_times, listing_times;
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    std::string formlist = formput.substr(0, formput.rfind('/') + 1) + "formlist";
    for (const char* word : words) {
      auto start = Clock::now();
      auto r = c.Get(("/forms/invoice?q=" + std::string(word)).c_str());
      search_times.push_back(ms_since(start));
      if (!r || r->status != 200) {
        std::fprintf(stderr, "web_bench: the search for %s failed\n", word);
        return 1;
      }
      std::fflush(stdout);  // freopen() in the child would write its copy of the buffer
      start = Clock::now();
      pid_t pid = fork();
      if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execl(formlist.c_str(), formlist.c_str(), "invoice", "h00|", "h01|", "h02|", "h03|", "h04|", "h05|", "h06|",
              "d00|", "d01|", "d02|", "d03|", "d04|", "d05", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      listing_times.push_back(ms_since(start));
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "web_bench: %s failed\n", formlist.c_str());
        return 1;
      }
    }
    Figures s = figures(search_times, 0), l = figures(listing_times, 0);
    std::printf("\n| search reaching the lines (%zu words, each new) | median ms | slowest ms |\n|---|---|---|\n",
                search_times.size());
    std::printf("| through the server (list page, q=WORD) | %.1f | %.1f |\n", s.median, s.p99);
    std::printf("| formlist, full listing                 | %.1f | %.1f |\n", l.median, l.p99);
    std::printf("| ratio                                  | %.2f | %.2f |\n", s.median / l.median, s.p99 / l.p99);
  }

  // A save through the server beside formput doing the same save: the
  // update target replaced with the values of bench.json, alternating the
  // notes so that every save changes the document.
  {
    const formstore::Form& form = invoice->form();
    const std::string update_key = setup["update_key"];
    std::string values_text = setup["update_values"];
    std::vector<double> server_times, formput_times;
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    const int saves = std::max(10, rounds / 10);
    for (int i = 0; i < saves; ++i) {
      std::string text = values_text + "H06web " + std::to_string(i) + "\n";
      formstore::NewValues v = formstore::apply_entries(form, formstore::parse_value_file(text));
      auto got = c.Get(("/api/forms/invoice/documents/" + update_key).c_str());
      json body = save_body(form, v);
      body["version"] = json::parse(got->body)["version"];
      auto start = Clock::now();
      auto r = c.Put(("/api/forms/invoice/documents/" + update_key).c_str(), body.dump(), "application/json");
      server_times.push_back(ms_since(start));
      if (!r || r->status != 200) {
        std::fprintf(stderr, "web_bench: save through the server failed: %s\n", r ? r->body.c_str() : "no answer");
        return 1;
      }
      std::ofstream("web-bench-values") << values_text << "H06formput " << i << "\n";
      formput_times.push_back(run_formput(formput, "web-bench-values"));
    }
    Figures s = figures(server_times, 0), p = figures(formput_times, 0);
    std::printf("\n| save of one document (%d each) | median | p99 |\n|---|---|---|\n", saves);
    std::printf("| through the server (PUT)       | %.3f | %.3f |\n", s.median, s.p99);
    std::printf("| formput run                    | %.3f | %.3f |\n", p.median, p.p99);
    std::printf("| ratio                          | %.2f | %.2f |\n", s.median / p.median, s.p99 / p.p99);
  }

  // The load run: clients at once, each taking the next of `requests`
  // request numbers; one in four saves (an update of its own document, the
  // notes naming the request), the others list and document pages. Every
  // acknowledged save must be found afterwards.
  std::printf("\n| clients | requests | errors | seconds | requests/s | saves acknowledged | saves found |\n"
              "|---|---|---|---|---|---|---|\n");
  int run = 0;
  for (int clients : {16, 64}) {
    std::atomic<int> next{0}, errors{0};
    std::mutex acknowledged_mutex;
    std::vector<std::pair<std::string, std::string>> acknowledged;  // key, notes
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&, t] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        c.set_tcp_nodelay(true);
        std::mt19937 r(static_cast<unsigned>(t * 7919 + run));
        for (int i; (i = next++) < requests;) {
          if (i % 4 == 0) {
            // Distinct documents: request i updates record i * 7 + run.
            const std::string key = keys[static_cast<size_t>((static_cast<long>(i) * 7 + run) % documents)];
            const std::string path = "/api/forms/invoice/documents/" + key;
            auto got = c.Get(path.c_str());
            if (!got || got->status != 200) {
              report_error("GET", path, got);
              ++errors;
              continue;
            }
            json d = json::parse(got->body);
            json put = {{"version", d["version"]}, {"header", d["input"]["header"]}, {"lines", d["input"]["lines"]}};
            const std::string notes = "load " + std::to_string(run) + "/" + std::to_string(i);
            put["header"]["h06"] = notes;
            auto saved = c.Put(path.c_str(), put.dump(), "application/json");
            if (!saved || saved->status != 200) {
              report_error("PUT", path, saved);
              ++errors;
              continue;
            }
            std::lock_guard<std::mutex> lock(acknowledged_mutex);
            acknowledged.emplace_back(key, notes);
          } else {
            std::string path = i % 2 ? "/forms/invoice/documents/" + keys[r() % static_cast<unsigned>(documents)]
                                      : "/forms/invoice?offset=" + std::to_string(r() % static_cast<unsigned>(documents - 50));
            auto got = c.Get(path.c_str());
            if (!got || got->status != 200) {
              report_error("GET", path, got);
              ++errors;
            }
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    double seconds = ms_since(start) / 1000;
    size_t found = 0;
    for (const auto& [key, notes] : acknowledged) {
      std::optional<LoadedDocument> d = invoice->find(key);
      if (d && std::string(d->document.head[6]).rfind(notes, 0) == 0) ++found;
    }
    std::printf("| %d | %d | %d | %.1f | %.0f | %zu | %zu |\n", clients, requests, errors.load(), seconds,
                requests / seconds, acknowledged.size(), found);
    ++run;
  }
  server.stop();
  listener.join();
  return 0;
}
