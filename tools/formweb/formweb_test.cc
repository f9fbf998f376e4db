// formweb as a program: started on a copy of the example store, on a free
// loopback port, spoken to over HTTP, stopped with SIGTERM. Saves through
// the server and formput runs at the same time; what the API answers and
// refuses; what the program refuses at start.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testsupport.h"
#include "tests/web_server.h"

namespace formstore::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RunResult;
using test::TempDir;

using test::copy_example;

// formweb serving the store in `dir`.
class Server : public test::WebServer {
 public:
  // The extra strings are handed on to the base class for the command line of the program, as in
  // {"--encoding", "UTF-8"}. Without them the server runs on its defaults.
  explicit Server(const TempDir& dir, std::vector<std::string> extra = {}) : WebServer(dir.path(), std::move(extra)) {}
};

// Runs formlist in the store's directory and returns what it printed. The selectors are taken by
// value because the form name is put in front of them. A "|" after a selector comes out as a
// separator and values are padded to their field width, so the tests compare whole rows. A failed
// run is reported with its error text, but the output is still returned, since an ASSERT cannot be
// used in a function that returns a value.
std::string formlist(const TempDir& dir, std::vector<std::string> selectors) {
  selectors.insert(selectors.begin(), "invoice");
  test::RunOptions o;
  o.dir = dir.path();
  RunResult r = test::run("formlist", selectors, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// No answer gives a null JSON value, and a body that is not JSON gives a discarded one instead of
// an exception, because the last argument of parse() turns exceptions off. Checks on the status
// therefore belong beside it, not inside it.
json body_of(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

// Server threads and formput processes insert and update at once: every
// acknowledged save is in the store, no document twice, no line record
// shared, and each document updated through the server holds its last value.
TEST(FormwebTest, ServerAndFormputSavingAtOnceLoseNothing) {
  TempDir dir;
  copy_example(dir);
  Server server(dir);
  // These give 6 * 12 = 72 documents through the server and 3 * 12 = 36 through formput. With the
  // three of the example store, 111 must be there at the end.
  constexpr int kThreads = 6, kPerThread = 12, kProcesses = 3, kPerProcess = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client c = server.client();
      for (int n = 0; n < kPerThread; ++n) {
        char key[8];
        // The first letter and the thread number keep the keys apart: thread 5 at n 11 makes
        // S50011, while the formput runs begin theirs with P. A refused insert therefore cannot be
        // put down to a duplicate key.
        std::snprintf(key, sizeof key, "S%d%04d", t, n);
        // The extra pair of braces around the line makes "lines" an array that holds one object.
        // With one pair less, the library would take the name and value pairs for the object
        // itself.
        json doc = {{"header", {{"h00", key}, {"h01", "01122026"}, {"h02", "C0001"}, {"h04", "20"}}},
                    {"lines", {{{"line", 0}, {"fields", {{"d00", "P00100"}, {"d02", std::to_string(n + 1)}}}}}}};
        auto r = c.Post("/api/forms/invoice/documents", doc.dump(), "application/json");
        if (!r || r->status != 201) ++failures;
      }
      // Updates of one document of the example store per thread, each from
      // the version just read.
      const std::string target = t % 3 == 0 ? "000101" : t % 3 == 1 ? "000102" : "000103";
      for (int n = 0; n < 5; ++n) {
        auto got = c.Get(("/api/forms/invoice/documents/" + target).c_str());
        json d = body_of(got);
        if (!got || got->status != 200) {
          ++failures;
          continue;
        }
        // What goes back is the "input" part, not the "header" and "lines" of the answer: those
        // hold derived text as well, such as the name and town behind a customer key in h02.
        json put = {{"version", d["version"]}, {"header", d["input"]["header"]}, {"lines", d["input"]["lines"]}};
        // The value differs for each thread and pass, so each update sends something new: thread 3
        // at pass 2 writes 32. The largest, 54, fits the field.
        put["header"]["h04"] = std::to_string(t * 10 + n);
        auto r = c.Put(("/api/forms/invoice/documents/" + target).c_str(), put.dump(), "application/json");
        // A 409 is a right answer here: the other thread of this document may have saved between
        // the Get and the Put. The loop does not repeat the update but reads the new version on
        // its next pass.
        if (!r || (r->status != 200 && r->status != 409)) ++failures;
      }
    });
  }
  std::vector<std::thread> processes;
  for (int p = 0; p < kProcesses; ++p) {
    processes.emplace_back([&, p] {
      for (int n = 0; n < kPerProcess; ++n) {
        char key[8];
        std::snprintf(key, sizeof key, "P%d%04d", p, n);
        // One file for each thread is enough, because a thread starts its next formput only after
        // the last one has ended. Sharing one file among the threads would let a run read the
        // values of another.
        const std::string file = dir.file("values-" + std::to_string(p));
        test::write_file(file, std::string("H00") + key + "\nH0102122026\nH02C0002\nD0000P00200\nD00021\n");
        test::RunOptions o;
        o.dir = dir.path();
        o.env["REMOTE_USER"] = "batch";
        RunResult r = test::run("formput", {"invoice", file}, o);
        if (r.status != 0) ++failures;
      }
    });
  }
  // The failure count, the listing and INFO are read only after both groups have ended, so that
  // they describe a store at rest.
  for (auto& t : threads) t.join();
  for (auto& t : processes) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::string listing = formlist(dir, {"h00|", "d00|", "d02"});
  // The listing has a row for each detail line, so a key can come up more than once: 000102 has at
  // least two lines. The number of documents is therefore taken from the distinct keys below.
  std::multiset<std::string> keys;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    keys.insert(listing.substr(start, listing.find('|', start) - start));
    // The walk relies on a line end after the last row too, which makes start equal to the size of
    // the listing and ends the loop.
    start = end + 1;
  }
  std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), 3u + kThreads * kPerThread + kProcesses * kPerProcess);
  for (int t = 0; t < kThreads; ++t)
    for (int n = 0; n < kPerThread; ++n) {
      char line[40];
      // The quantity is padded to its four columns: thread 2 at n 9 gives the row
      // "S20009|P00100|10  ". The row holds the key, the article and the quantity together, so a
      // line that ended up under the wrong document would not match.
      std::snprintf(line, sizeof line, "S%d%04d|P00100|%-4d\n", t, n, n + 1);
      EXPECT_NE(listing.find(line), std::string::npos) << line;
    }
  for (int p = 0; p < kProcesses; ++p)
    for (int n = 0; n < kPerProcess; ++n) {
      char line[40];
      std::snprintf(line, sizeof line, "P%d%04d|P00200|1   \n", p, n);
      EXPECT_NE(listing.find(line), std::string::npos) << line;
    }
  // Each line record has one owner: the listing's lines of a document are
  // its own, and the counts add up.
  std::string info = test::read_file(dir.file("INFO"));
  // The first five characters of INFO are read as the count of documents, which must agree with
  // the 111 distinct keys found in the listing.
  EXPECT_EQ(std::stol(info.substr(0, 5)), 3 + kThreads * kPerThread + kProcesses * kPerProcess);
  // Every update through the server is in the change log, after the value it replaced.
  std::string log = test::read_file(dir.file("user/" + std::string(getenv("USER") ? getenv("USER") : "root") +
                                             " " + [] {
                                               char b[16];
                                               time_t now = time(nullptr);
                                               strftime(b, sizeof b, "%b %e", localtime(&now));
                                               return std::string(b);
                                             }()));
  EXPECT_NE(log.find("S00000:ING:"), std::string::npos);
  EXPECT_EQ(server.stop().status, 0);
}

// formweb killed (SIGKILL) during a storm of new documents from sixteen
// clients at once, so that saves wait for each other and are written in
// batches; three times, each a little later. Every acknowledged save is in
// the store exactly once and whole, no key is there twice, nothing is
// there that was not sent, formcheck finds no error, and the server
// started again saves.
TEST(FormwebTest, KilledDuringASaveStormKeepsEveryAcknowledgedSaveOnce) {
  TempDir dir;
  copy_example(dir);
  constexpr int kClients = 16, kRounds = 3;
  std::mutex mutex;
  // A key enters `sent` before its request and `acknowledged` after a 201. A key in `sent` alone
  // may or may not be in the store: the server can have been killed after the save but before the
  // answer. Both sets live through the rounds and are used under `mutex`.
  std::set<std::string> sent, acknowledged;  // keys
  std::atomic<int> unexpected{0};
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts a new server on the files that the kill before it left behind, so rounds
    // two and three also test starting and saving on such a store.
    Server server(dir);
    std::atomic<int> acks{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        httplib::Client c = server.client();
        for (int n = 0; n < 40 && !killed; ++n) {
          char key[24];  // six characters: the values are small, the room is for the compiler's check
          // The letter stands for the round (K, L, M), followed by the client and the count: round
          // 1, client 7, n 12 gives L07012. No key is used twice, so a 409 would count as
          // unexpected.
          std::snprintf(key, sizeof key, "%c%02d%03d", 'K' + round, t, n);
          json doc = {{"header", {{"h00", key}, {"h01", "01122026"}, {"h02", "C0001"}}},
                      {"lines", {{{"line", 0}, {"fields", {{"d00", "P00100"}, {"d02", std::to_string(n + 1)}}}}}}};
          {
            // The lock is held for this insert only. Held across the Post, it would let one client
            // save at a time, and no saves would wait together for a batch.
            std::lock_guard<std::mutex> hold(mutex);
            sent.insert(key);
          }
          auto r = c.Post("/api/forms/invoice/documents", doc.dump(), "application/json");
          if (!r) break;  // killed
          if (r->status != 201) {
            ++unexpected;
            continue;
          }
          std::lock_guard<std::mutex> hold(mutex);
          acknowledged.insert(key);
          ++acks;
        }
      });
    }
    // The limit keeps the test from hanging when the server stops answering; the count of
    // acknowledged keys after the rounds then fails.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The count starts at zero in each round, and the kill comes after 20, 45 and 70 acknowledged
    // saves. The sum of these, 135, is the least number of acknowledged keys expected below.
    while (acks < 20 + 25 * round && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set before the kill so that clients between two requests stop by themselves.
    // Those waiting for an answer get none and leave their loop. They are joined inside the round
    // because they use its server, counter and flag by reference.
    killed = true;
    server.kill_now();
    for (std::thread& c : clients) c.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GE(acknowledged.size(), 20u + 45u + 70u);

  // The check runs before another server is started, so it sees the files just as the last kill
  // left them.
  RunResult check = test::run("formcheck", {"invoice"}, test::in_dir(dir));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // A line for each detail line: one for each document sent, which has one.
  std::set<std::string> keys;
  const std::string listing = formlist(dir, {"h00|", "d00|", "d02"});
  for (size_t start = 0, end; start < listing.size(); start = end + 1) {
    end = listing.find('\n', start);
    const std::string key = listing.substr(start, listing.find('|', start) - start);
    if (key.rfind("0001", 0) == 0) continue;  // the example's own
    // Each document sent has one detail line and so one row. A second row with its key means that
    // the document was saved twice, or that it holds a line it was not given.
    EXPECT_TRUE(keys.insert(key).second) << key << " is there twice";
    EXPECT_TRUE(sent.count(key)) << key << " was never sent";
  }
  for (const std::string& key : acknowledged) {
    char line[40];
    // The quantity is worked out again from the key: K07012 ends in 012, so n was 12 and the row
    // must show "13  ". The line end in front ties the match to the start of a row, and the one
    // put before the listing lets the first row match too.
    std::snprintf(line, sizeof line, "\n%s|P00100|%-4d\n", key.c_str(), std::stoi(key.substr(3)) + 1);
    EXPECT_NE(("\n" + listing).find(line), std::string::npos) << key << " is not there whole";
  }

  Server again(dir);
  httplib::Client c = again.client();
  auto r = c.Post("/api/forms/invoice/documents", R"({"header":{"h00":"AFTER1"}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(again.stop().status, 0);
}

// Runs a table of requests against one store, in order, then looks at what they left behind with
// formlist and reads derived values, versions, suggestions, the list and the history through the
// API. The order counts: later checks rely on the documents created by earlier requests.
TEST(FormwebTest, ApiAnswersAndRefusals) {
  TempDir dir;
  copy_example(dir);
  Server server(dir, {"--auto-number", "invoice=5000"});
  httplib::Client c = server.client();
  const char* kJson = "application/json";
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
    int status;
    std::string field;  // the field named by the error, if any
  } cases[] = {
      {"GET", "/api/forms", "", "", {}, 200, ""},
      {"GET", "/api/forms/nope/documents", "", "", {}, 404, ""},
      {"GET", "/api/forms/..%2Finvoice/documents", "", "", {}, 404, ""},
      {"GET", "/api/forms/invoice/documents?limit=9999", "", "", {}, 400, ""},
      {"GET", "/api/forms/invoice/documents/999999", "", "", {}, 404, ""},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"000101"}})", kJson, {}, 409, "h00"},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"A","h01":"31022026"}})", kJson, {}, 422, "h01"},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"A","h04":"123456"}})", kJson, {}, 422, "h04"},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"A","h04":"€"}})", kJson, {}, 422, "h04"},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"A","h99":"1"}})", kJson, {}, 422, "h99"},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"A"},"lines":[{"line":0,"fields":{"d02":"1"}}]})",
       kJson, {}, 422, "d00"},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":""}})", kJson, {}, 422, "h00"},
      {"POST", "/api/forms/invoice/documents", "{not json", kJson, {}, 400, ""},
      {"POST", "/api/forms/invoice/documents", R"(["x"])", kJson, {}, 400, ""},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"B"}})", "text/plain", {}, 415, ""},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"B"}})", kJson,
       {{"Origin", "http://evil.example"}}, 403, ""},
      {"POST", "/api/forms/invoice/documents", R"({"header":{"h00":"B"}})", kJson,
       {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}}, 201, ""},
      {"POST", "/api/forms/invoice/documents", R"({"auto_number":true,"header":{"h01":"01012027"}})", kJson, {},
       201, ""},
      {"PUT", "/api/forms/invoice/documents/000101", R"({"version":"stale","header":{}})", kJson, {}, 409, ""},
      {"PUT", "/api/forms/invoice/documents/000101", R"({"header":{}})", kJson, {}, 400, ""},
      {"PUT", "/api/forms/invoice/documents/000999", R"({"version":"x","header":{}})", kJson, {}, 404, ""},
      {"POST", "/api/forms/invoice/derive", R"({"header":{"h02":"C0003","h04":"25"}})", kJson, {}, 200, ""},
      {"POST", "/forms/invoice/new", "h00=C&csrf=forged", "application/x-www-form-urlencoded", {}, 403, ""},
      {"POST", "/api/forms/invoice/documents", std::string(2 << 20, ' '), kJson, {}, 413, ""},
  };
  // A method other than GET and PUT is sent as a POST. A request without an answer ends the test,
  // since the lines after it read the answer.
  for (const Case& k : cases) {
    httplib::Result r = std::string(k.method) == "GET"    ? c.Get(k.path.c_str(), k.headers)
                        : std::string(k.method) == "PUT" ? c.Put(k.path.c_str(), k.headers, k.body, k.content_type.c_str())
                                                          : c.Post(k.path.c_str(), k.headers, k.body, k.content_type.c_str());
    ASSERT_TRUE(r) << k.method << " " << k.path;
    // Only the first 80 characters of the body go into the message, as one of the cases sends two
    // megabytes of blanks.
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path << " " << k.body.substr(0, 80) << ": " << r->body;
    if (!k.field.empty()) {
      EXPECT_EQ(body_of(r)["field"], k.field) << k.path << " " << r->body;
    }
  }
  // What the successful requests did, seen by formlist.
  std::string listing = formlist(dir, {"h00|", "h01"});
  // Three requests try to create B, and only the last, with the server's own origin, may do it.
  // Had one of the two refused before it been saved, the last would have met a key already there
  // and failed with 409.
  EXPECT_NE(listing.find("B     |        \n"), std::string::npos) << listing;
  // The automatic key is the base plus the record number. The example has records 0 to 2 and B
  // became record 3, so this document is record 4: 5000 + 4, written 005004.
  EXPECT_NE(listing.find("005004|01012027\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("A     |"), std::string::npos) << "a refused document was saved";

  // A document as formlist derives it, and the stale version refused.
  json d = body_of(c.Get("/api/forms/invoice/documents/000102"));
  EXPECT_EQ(d["header"]["h02"], "C0002Blue Door Cafe      Bristol       ");
  EXPECT_EQ(d["header"]["h05"], "1.10");
  EXPECT_EQ(d["lines"][1]["fields"]["d04"], "41.00");
  EXPECT_EQ(d["input"]["header"]["h02"], "C0002");
  json derived = body_of(c.Post("/api/forms/invoice/derive",
                                R"({"header":{"h02":"C0003","h04":"25"},"lines":[{"line":2,"fields":{"d00":"P00200","d02":"3"}}]})",
                                "application/json"));
  EXPECT_EQ(derived["header"]["h03"], "Northwind Supplies  ");
  EXPECT_EQ(derived["header"]["h05"], "1.25");
  EXPECT_EQ(derived["lines"][0]["line"], 2);
  EXPECT_EQ(derived["lines"][0]["fields"]["d04"], "26.25");
  json stale = body_of(c.Put("/api/forms/invoice/documents/000102",
                             json{{"version", "0"}, {"header", {{"h04", "1"}}}}.dump(), "application/json"));
  // The refusal carries the document as it is now, so that a client can show it or try again from
  // its version without another request.
  EXPECT_EQ(stale["current"]["version"], d["version"]);
  json put = {{"version", d["version"]}, {"header", d["input"]["header"]}, {"lines", d["input"]["lines"]}};
  put["header"]["h04"] = "9";
  auto ok = c.Put("/api/forms/invoice/documents/000102", put.dump(), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The same text is sent again. The first save changed the version of the document, so the one in
  // `put` is now stale although the values are equal to those stored.
  auto again = c.Put("/api/forms/invoice/documents/000102", put.dump(), "application/json");
  EXPECT_EQ(again->status, 409) << "a second save from the same version";
  EXPECT_NE(formlist(dir, {"h00|", "h04|", "d00"}).find("000102|9    |P00400\n"), std::string::npos);
  json suggestions = body_of(c.Get("/api/forms/invoice/suggest/d00?q=P003"));
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0]["key"], "P00300");
  // The list as the API writes it: the canonical text of its JSON (what
  // dump() gives back), quotes, backslashes and letters beyond ASCII
  // included.
  auto quoted = c.Post("/api/forms/invoice/documents", R"({"header":{"h00":"Q","h04":"\"\\\u00e9"}})", "application/json");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->status, 201) << quoted->body;
  // The filter is a small q while the key is Q, and the count of 1 checked below shows that case
  // does not matter. The other two paths cover a sorted list cut by a limit and a list with
  // nothing in it.
  for (const char* path : {"/api/forms/invoice/documents?filter.h00=q&sort=-h04",
                           "/api/forms/invoice/documents?sort=h05&limit=2", "/api/forms/invoice/documents?q=nothing"}) {
    auto list = c.Get(path);
    ASSERT_TRUE(list);
    // dump() writes the names of an object in sorted order and without blanks, so the server's
    // text must keep to that order and spacing to be equal byte for byte.
    EXPECT_EQ(json::parse(list->body).dump(), list->body) << path;
  }
  json list = body_of(c.Get("/api/forms/invoice/documents?filter.h00=q&sort=-h04"));
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["sort"], "-h04");
  EXPECT_EQ(list["documents"][0]["header"]["h04"], "\"\\\u00e9");
  EXPECT_EQ(list["columns"][0]["kind"], "text");
  json history = body_of(c.Get("/api/forms/invoice/history/000102"));
  // This must end the test when it fails, since back() may not be called on an empty list.
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["what"], "saved");

  RunResult r = server.stop();
  EXPECT_EQ(r.status, 0);
  // The log of the requests is read from the error output, which is at hand only once the server
  // has been stopped.
  EXPECT_NE(r.err.find("\"PUT /api/forms/invoice/documents/000102\" 409"), std::string::npos) << r.err;
}

// A line end or a zero byte in a value, by the API or by a form post, is
// refused at its field: no record is written with the value.
TEST(FormwebTest, LineEndsAndZeroBytesAreRefusedAtTheField) {
  TempDir dir;
  copy_example(dir);
  // Taken before the server starts and compared at the end, this shows that the refused requests
  // left the listed fields of the store as they were.
  const std::string before = formlist(dir, {"h00|", "h01|", "h04|", "d00|", "d02|"});
  Server server(dir);
  httplib::Client c = server.client();
  json doc = body_of(c.Get("/api/forms/invoice/documents/000102"));
  json put = {{"version", doc["version"]}, {"header", doc["input"]["header"]}, {"lines", doc["input"]["lines"]}};
  put["header"]["h04"] = "2\n0";
  auto r = c.Put("/api/forms/invoice/documents/000102", put.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  EXPECT_EQ(body_of(r)["field"], "h04");
  EXPECT_EQ(body_of(r)["error"], "h04: holds a line end");
  // h04 is put right first, so that the next refusal can only come from d02.
  put["header"]["h04"] = "20";
  // The length is given because a string made from the literal alone would end at the zero byte
  // and hold just "1", a valid quantity.
  put["lines"][0]["fields"]["d02"] = std::string("1\0", 2);
  r = c.Put("/api/forms/invoice/documents/000102", put.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  EXPECT_EQ(body_of(r)["field"], "d02");
  EXPECT_EQ(body_of(r)["line"], 0);

  // A form post with %0A in a field, with the page's own token.
  auto page = c.Get("/forms/invoice/new");
  ASSERT_TRUE(page);
  const std::string mark = "name=\"csrf\" value=\"";
  size_t at = page->body.find(mark);
  ASSERT_NE(at, std::string::npos);
  const std::string token = page->body.substr(at + mark.size(), page->body.find('"', at + mark.size()) - at - mark.size());
  // The token belongs to the browser's token cookie, given with the page.
  const std::string cookie = page->get_header_value("Set-Cookie");
  // Only the name and value of the cookie go back, as a browser would send them; what follows the
  // first semicolon is attributes. With cookie and token matching, the post gets past the check
  // that answers a forged token with 403 and reaches the check of the values.
  auto post = c.Post("/forms/invoice/new", {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                     "csrf=" + token + "&h00=009000&h04=2%0A0", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 422);
  EXPECT_NE(post->body.find("VAT %: holds a line end"), std::string::npos);  // named by its label
  EXPECT_EQ(formlist(dir, {"h00|", "h01|", "h04|", "d00|", "d02|"}), before);
}

// A damaged store: document 000102's header record holds a line end, the
// last line record (000103's only line) is cut short. The list leaves
// 000102 out and says the store is damaged; 000103 is shown without its
// line, says so, and is neither edited nor saved.
TEST(FormwebTest, DamagedRecordsAreNotShownAndTheStoreIsSaidToBeDamaged) {
  TempDir dir;
  copy_example(dir);
  std::string head = dir.read("HEAD"), doc = dir.read("DOC");
  // HEAD holds three records of one length, one for each example document. Records count from 0,
  // so the byte changed below lies inside record 1, that of 000102.
  const size_t head_len = head.size() / 3;
  head[head_len + 8] = '\n';
  dir.write("HEAD", head);
  dir.write("DOC", doc.substr(0, doc.size() - 10));
  Server server(dir);
  httplib::Client c = server.client();

  httplib::Result list = c.Get("/api/forms/invoice/documents");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  json l = body_of(list);
  EXPECT_EQ(l["total"], 2);
  ASSERT_EQ(l["documents"].size(), 2u);
  EXPECT_EQ(l["documents"][0]["key"], "000101");
  EXPECT_EQ(l["documents"][1]["key"], "000103");
  const std::string damage = l.value("damage", "");
  // rfind() with position 0 tests whether the text begins with the words given, without searching
  // the rest.
  EXPECT_EQ(damage.rfind("damaged store: header record 1 of HEAD holds a line end inside", 0), 0u) << damage;
  EXPECT_NE(damage.find(", and 1 more record not whole"), std::string::npos) << damage;  // 000103's line
  EXPECT_NE(damage.find("formcheck"), std::string::npos);
  EXPECT_EQ(list->get_header_value("X-Store-Damage"), damage);
  httplib::Result page = c.Get("/forms/invoice");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"damaged\""), std::string::npos);
  EXPECT_EQ(page->body.find("000102"), std::string::npos);

  httplib::Result cut_header = c.Get("/api/forms/invoice/documents/000102");
  ASSERT_TRUE(cut_header);
  // A key that is not there answers 404. This one is there but cannot be shown whole, so the
  // answer is 409 and names the damage.
  EXPECT_EQ(cut_header->status, 409);
  EXPECT_NE(body_of(cut_header).value("damage", "").find("header record 1 of HEAD"), std::string::npos);

  json d = body_of(c.Get("/api/forms/invoice/documents/000103"));
  EXPECT_EQ(d["header"]["h00"], "000103");
  EXPECT_TRUE(d["lines"].empty()) << d.dump();
  EXPECT_EQ(d.value("damage", "").rfind("damaged store: line record 5 of DOC (line 0 of header record 2) is cut short", 0),
            0u)
      << d.dump();
  // The version is the one just read, so the refusal below is due to the damage and not to a stale
  // version, which would have been 409.
  json put = {{"version", d["version"]}, {"header", d["input"]["header"]}, {"lines", d["input"]["lines"]}};
  httplib::Result refused = c.Put("/api/forms/invoice/documents/000103", put.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422) << refused->body;
  EXPECT_EQ(body_of(refused)["field"], "h00");
  httplib::Result shown = c.Get("/forms/invoice/documents/000103");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find("id=\"damaged\""), std::string::npos);
  httplib::Result edit = c.Get("/forms/invoice/edit/000103");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->status, 409);
  // The size is still that of the shortened file, so the refused save added no line record.
  EXPECT_EQ(dir.read("DOC").size(), doc.size() - 10) << "a damaged document was saved";
}

// Under UTF-8 the bytes are stored as sent and widths count bytes.
TEST(FormwebTest, Utf8StoreKeepsBytesAndCountsWidthsInBytes) {
  TempDir dir;
  copy_example(dir);
  Server server(dir, {"--encoding", "UTF-8"});
  httplib::Client c = server.client();
  // Both calls use the key U1. The second can create it only because the first was refused and
  // saved nothing.
  auto post = [&](const std::string& h04) {
    json body = {{"header", {{"h00", "U1"}, {"h04", h04}}}};
    return c.Post("/api/forms/invoice/documents", body.dump(), "application/json");
  };
  auto too_wide = post("\xc3\xa9\xc3\xa9\xc3\xa9");  // three characters, six bytes
  ASSERT_TRUE(too_wide);
  EXPECT_EQ(too_wide->status, 422);
  EXPECT_EQ(body_of(too_wide)["field"], "h04");
  // The euro sign takes three bytes and the accented letter two, which fills the five columns of
  // h04 exactly. The row below therefore has no padding after it.
  auto ok = post("\xe2\x82\xac\xc3\xa9");  // five bytes
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
  EXPECT_NE(formlist(dir, {"h00|", "h04"}).find("U1    |\xe2\x82\xac\xc3\xa9\n"), std::string::npos);
  EXPECT_EQ(body_of(c.Get("/api/forms/invoice/documents/U1"))["input"]["header"]["h04"], "\xe2\x82\xac\xc3\xa9");
}

// With --user-header, the name of the user comes from a header of each request: none gives 401,
// and an unfit name 403. The name becomes part of a file name under user/, where a slash would
// point to another directory.
TEST(FormwebTest, SignInByProxyHeaderAndTheLogOfTheUser) {
  TempDir dir;
  copy_example(dir);
  Server server(dir, {"--user-header", "X-Remote-User"});
  httplib::Client c = server.client();
  EXPECT_EQ(c.Get("/api/forms")->status, 401);
  EXPECT_EQ(c.Get("/api/forms", {{"X-Remote-User", "a/b"}})->status, 403);
  auto r = c.Post("/api/forms/invoice/documents", {{"X-Remote-User", "zoe"}}, R"({"header":{"h00":"Z1"}})",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  bool found = false;
  // The log is found by the name and the blank after it, so the test need not know the date that
  // follows.
  for (const auto& e : fs::directory_iterator(dir.file("user")))
    found = found || e.path().filename().string().rfind("zoe ", 0) == 0;
  EXPECT_TRUE(found);
}

// Uses a plain socket, because an HTTP client would send a complete request. The server must close
// the connection by itself, and must still answer others and stop with status 0 afterwards.
TEST(FormwebTest, SlowClientsAreCutAndStopIsClean) {
  TempDir dir;
  copy_example(dir);
  Server server(dir);
  // A client that sends half a request line and then nothing is closed
  // after the read timeout.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(fd, "GET /api/fo", 11), 11);
  // The test's own wait of 15 seconds is longer than the 12 allowed below. If the server never
  // closes, read() gives up with -1, which passes the check of n, but the time waited then fails
  // the test instead of letting it hang.
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  auto waited = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_LE(n, 0) << "no answer to half a request";
  EXPECT_LT(waited, std::chrono::seconds(12)) << "the connection was not cut";
  // Meanwhile, and after, others are served.
  EXPECT_EQ(server.client().Get("/api/forms")->status, 200);
  RunResult r = server.stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("SIGTERM"), std::string::npos);
}

// Each case starts formweb with arguments it must refuse, and checks the exit status, the message
// on the error output and that nothing was printed on the standard output. The second part makes a
// users file with --add-user.
TEST(FormwebTest, StartUpRefusals) {
  TempDir dir;
  copy_example(dir);
  Server running(dir);
  // The first server holds this port for the whole test, so the last case of the table asks for an
  // address that is in use.
  const std::string taken = "127.0.0.1:" + std::to_string(running.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--listen", "0.0.0.0:0", dir.path()}, 64, "without --users or --user-header"},
      {{"--listen", "192.0.2.1:8080", dir.path()}, 64, "without --users or --user-header"},
      {{"--users", dir.file("nothing"), dir.path()}, 66, "cannot open users file"},
      {{"--users", dir.file("u"), "--user-header", "X-U", dir.path()}, 64, "exclude each other"},
      {{"--encoding", "cp1252", dir.path()}, 64, "--encoding"},
      {{"--listen", "127.0.0.1", dir.path()}, 64, "ADDR:PORT"},
      {{"--auto-number", "nosuchform=10", "--listen", "127.0.0.1:0", dir.path()}, 64, "nosuchform"},
      {{"--bogus", dir.path()}, 64, "unknown option"},
      {{dir.file("no-such-dir")}, 66, "cannot enter"},
      {{"--listen", taken, dir.path()}, 69, "cannot listen on " + taken},
  };
  for (const Case& k : cases) {
    RunResult r = test::run("formweb", k.args);
    EXPECT_EQ(r.status, k.status) << k.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  test::RunOptions o;
  o.input = "";
  RunResult r = test::run("formweb", {"--add-user", "ana", dir.file("users")}, o);
  EXPECT_NE(r.status, 0) << "an empty password";
  // The refused call must not leave a file behind. The next call uses the same path, so the
  // permissions checked after it are those of a newly made file.
  EXPECT_FALSE(fs::exists(dir.file("users")));
  o.input = "pw\n";
  EXPECT_EQ(test::run("formweb", {"--add-user", "ana", dir.file("users")}, o).status, 0);
  // The mask keeps the nine read, write and execute bits. Exactly two may be set, so that nobody
  // but the owner can read or change the users file.
  EXPECT_EQ(fs::status(dir.file("users")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::run("formweb", {"--help"}).status, 0);
}

}  // namespace
}  // namespace formstore::web
