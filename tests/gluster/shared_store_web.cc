// One formweb server on each of several directories that reach one store
// (the mounts of one shared volume by different clients, see
// gluster_test.sh), saving at once with a formput process on each
// directory. Afterwards every directory lists the same store, every
// acknowledged insert is in it once, each shared document holds one of its
// acknowledged updates, and formcheck finds no error.
//
// FORMSTORE_STORES: the directories, separated by ':' (without it the test
// is skipped); the store is made in "web" inside the first one.
// FORMSTORE_STRESS_SETTLE_MS: how long the client caches may show an older
// store (waited before the servers start and before the checks). The
// commands of around_saves.h run around the saves.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/gluster/around_saves.h"
#include "tests/gluster/stress_env.h"
#include "tests/testsupport.h"
#include "tests/web_server.h"

namespace formstore::test {
namespace {

using nlohmann::json;

RunResult run_in(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
  RunOptions o;
  o.dir = dir;
  o.env["REMOTE_USER"] = "batch";
  return run(program, args, o);
}

constexpr int kThreads = 3, kInserts = 8, kUpdates = 4, kPuts = 8;
const char* const kShared[] = {"000101", "000102", "000103"};

TEST(SharedStoreWeb, ServersOnEveryDirectorySaveAtOnce) {
  const std::vector<std::string> dirs = store_dirs("web");
  if (dirs.empty()) GTEST_SKIP() << "FORMSTORE_STORES names no store directories";
  std::filesystem::create_directory(dirs[0]);
  copy_example(dirs[0]);
  settle();  // the other clients see the new directory

  std::vector<std::unique_ptr<WebServer>> servers;
  for (const std::string& d : dirs) servers.push_back(std::make_unique<WebServer>(d));
  if (HasFailure()) return;

  std::atomic<int> failures{0}, conflicts{0};
  std::mutex mutex;
  std::set<std::string> inserted;                      // keys acknowledged with 201
  std::map<std::string, std::set<std::string>> vat;    // shared key: VAT values acknowledged with 200
  std::vector<std::thread> threads;
  AroundSaves around(dirs[0]);
  for (size_t s = 0; s < servers.size(); ++s) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, s, t] {
        httplib::Client c = servers[s]->client();
        for (int n = 0; n < kInserts; ++n) {
          char key[8];
          std::snprintf(key, sizeof key, "W%zu%d%02d", s, t, n);
          json doc = {{"header", {{"h00", key}, {"h01", "01122026"}, {"h02", "C0001"}, {"h04", "20"}}},
                      {"lines", {{{"line", 0}, {"fields", {{"d00", "P00100"}, {"d02", std::to_string(n + 1)}}}}}}};
          auto r = c.Post("/api/forms/invoice/documents", doc.dump(), "application/json");
          if (!r || r->status != 201) {
            ++failures;
            ADD_FAILURE() << "insert " << key << " through server " << s << ": " << (r ? r->body : "no answer");
            continue;
          }
          std::lock_guard<std::mutex> lock(mutex);
          inserted.insert(key);
        }
        // Updates of the shared documents, each from the version just read:
        // saved (200) or refused as changed meanwhile (409), never lost.
        for (int n = 0; n < kUpdates; ++n) {
          const std::string key = kShared[(static_cast<size_t>(t) + static_cast<size_t>(n)) % 3];
          const std::string path = "/api/forms/invoice/documents/" + key;
          auto got = c.Get(path.c_str());
          json d = got ? json::parse(got->body, nullptr, false) : json();
          if (!got || got->status != 200) {
            ++failures;
            continue;
          }
          const std::string value = std::to_string(100 * (s + 1) + 10 * static_cast<size_t>(t) + static_cast<size_t>(n));
          json put = {{"version", d["version"]}, {"header", d["input"]["header"]}, {"lines", d["input"]["lines"]}};
          put["header"]["h04"] = value;
          auto r = c.Put(path.c_str(), put.dump(), "application/json");
          if (r && r->status == 200) {
            std::lock_guard<std::mutex> lock(mutex);
            vat[key].insert(value);
          } else if (r && r->status == 409) {
            ++conflicts;
          } else {
            ++failures;
            ADD_FAILURE() << "update " << key << " through server " << s << ": " << (r ? r->body : "no answer");
          }
        }
      });
    }
    // A formput process on the same directory at the same time.
    threads.emplace_back([&, s] {
      for (int n = 0; n < kPuts; ++n) {
        char key[8];
        std::snprintf(key, sizeof key, "P%zu%02d", s, n);
        const std::string file = dirs[s] + "/../values-" + std::to_string(s);
        write_file(file, std::string("H00") + key + "\nH0102122026\nH02C0002\nD0000P00200\nD00021\n");
        RunResult r = run_in(dirs[s], "formput", {"invoice", file});
        if (r.status != 0) {
          ++failures;
          ADD_FAILURE() << "formput " << key << " in " << dirs[s] << ": " << r.status << " " << r.err;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        inserted.insert(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& server : servers) EXPECT_EQ(server->stop().status, 0);
  around.saves_done();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(inserted.size(), servers.size() * (kThreads * kInserts + kPuts));

  settle();
  const std::vector<std::string> columns = {"invoice", "h00|", "h04|", "d00|", "d02"};
  RunResult first = run_in(dirs[0], "formlist", columns);
  ASSERT_EQ(first.status, 0) << first.err;
  for (size_t i = 1; i < dirs.size(); ++i) EXPECT_EQ(run_in(dirs[i], "formlist", columns).out, first.out) << dirs[i];

  // Each document once: the inserted ones with their one line, the shared
  // ones with one of their acknowledged updates.
  std::map<std::string, std::vector<std::string>> lines;  // key: its listing lines
  std::istringstream in(first.out);
  for (std::string line; std::getline(in, line);) lines[line.substr(0, line.find_first_of(" |"))].push_back(line);
  EXPECT_EQ(lines.size(), 3 + inserted.size());
  for (const std::string& key : inserted) {
    ASSERT_EQ(lines[key].size(), 1u) << key;
    EXPECT_NE(lines[key][0].find(key[0] == 'W' ? "|P00100|" : "|P00200|"), std::string::npos) << lines[key][0];
  }
  for (const char* key : kShared) {
    ASSERT_FALSE(lines[key].empty()) << key;
    const std::string& line = lines[key][0];
    std::string value = line.substr(line.find('|') + 1);
    value = value.substr(0, value.find_first_of(" |"));
    if (!vat[key].empty()) {
      EXPECT_TRUE(vat[key].count(value)) << key << " holds VAT " << value;
    }
  }
  char counters[16];
  std::snprintf(counters, sizeof counters, "%5zu", 3 + inserted.size());
  EXPECT_EQ(read_file(dirs[0] + "/INFO").substr(0, 5), counters);

  for (const std::string& d : dirs) {
    RunResult check = run_in(d, "formcheck", {"invoice"});
    EXPECT_EQ(check.status, 0) << d << "\n" << check.out << check.err;
    EXPECT_EQ(check.out.find("error "), std::string::npos) << check.out;
  }
  size_t updates = 0;
  for (const auto& [key, values] : vat) updates += values.size();
  std::printf("[ figures  ] %zu servers and %zu formput processes: %zu inserts, %zu updates saved, %d refused as "
              "changed meanwhile\n",
              servers.size(), dirs.size(), inserted.size(), updates, conflicts.load());
}

}  // namespace
}  // namespace formstore::test
