// Many formput and formputs runs at once on one store: inserts of shared
// keys, of distinct keys and auto-numbered ones, and overlay updates of two
// shared documents. Afterwards the store must hold exactly what the runs
// that were accepted put in, and the change logs one line group per run.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/reliability/reliability.h"
#include "tests/reliability/stress_plan.h"

namespace formstore::reliability {
namespace {

using test::RunResult;
using test::TempDir;

constexpr int kWorkers = 4;
constexpr int kRunsPerWorker = 25;  // five of each kind
constexpr int kRounds = kRunsPerWorker / kKinds;

const Layout kLayout{24};
const char* const kUser = "stress";      // REMOTE_USER of formput
const char* const kAddress = "10.9.8.7";  // REMOTE_ADDR of formputs

// Runs the plan of one worker in a child process; the results go to `file`.
pid_t start_worker(const std::string& dir, int w, std::vector<PlannedRun> runs, const std::string& file) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::ofstream out(file, std::ios::binary);
  for (size_t i = 0; i < runs.size(); ++i) {
    const PlannedRun& r = runs[i];
    RunResult res = put(r.program, dir, r.values, r.options, {{"REMOTE_USER", kUser}, {"REMOTE_ADDR", kAddress}},
                        "v" + std::to_string(w));
    out << i << ' ' << res.status << ' ' << res.out.size() << ' ' << res.err.size() << '\n' << res.out << res.err;
  }
  out.close();
  _exit(out ? 0 : 1);
}

TEST(StressTest, ConcurrentInsertsAndOverlaysLoseNothing) {
  TempDir dir;
  write_form(dir.path(), kLayout);
  Doc a{"A001", "ana", "x", {{"a0", "1"}}}, b{"B002", "bob", "y", {{"b0", "2"}}};
  a.lines.resize(static_cast<size_t>(kLayout.nlines));
  b.lines.resize(static_cast<size_t>(kLayout.nlines));
  write_store(dir.path(), kLayout, {a, b});

  std::vector<std::vector<PlannedRun>> plans(kWorkers);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kRunsPerWorker; ++i) plans[static_cast<size_t>(w)].push_back(plan(w, i, kRounds));
    pids.push_back(start_worker(dir.path(), w, plans[static_cast<size_t>(w)], dir.file("results" + std::to_string(w))));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<PlannedRun> runs;
  for (int w = 0; w < kWorkers; ++w) {
    read_results(dir.file("results" + std::to_string(w)), plans[static_cast<size_t>(w)]);
    runs.insert(runs.end(), plans[static_cast<size_t>(w)].begin(), plans[static_cast<size_t>(w)].end());
  }

  const std::vector<Doc> docs = read_docs(dir.path(), kLayout);
  std::multimap<std::string, const Doc*> by_key;
  for (const Doc& d : docs) by_key.emplace(d.key, &d);
  auto only = [&](const std::string& key) -> const Doc* {
    EXPECT_EQ(by_key.count(key), 1u) << key;
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  };

  size_t inserted = 0, refusals = 0;
  std::set<std::string> numbered;
  std::map<int, std::vector<const PlannedRun*>> shared;  // by round
  std::map<std::string, std::pair<size_t, size_t>> groups;  // program: saves, inserts
  std::map<std::string, std::set<std::string>> inserted_keys;  // program: keys (S keys excepted)
  for (const PlannedRun& r : runs) {
    SCOPED_TRACE(r.program + " " + r.values);
    if (refused(r)) {  // a refused duplicate: status 65 and one line on standard error
      EXPECT_EQ(r.result.status, 65) << r.result.err;
      EXPECT_EQ(r.result.err.find('\n'), r.result.err.size() - 1) << r.result.err;
    } else {
      EXPECT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(r.result.err, "");
    }
    if (!refused(r)) ++groups[r.program].first;
    switch (r.kind) {
      case kSharedInsert:
        shared[r.round].push_back(&r);
        refusals += refused(r);
        if (refused(r)) {
          EXPECT_NE(r.result.out.find("S" + std::to_string(r.round) + " "), std::string::npos);
        }
        break;
      case kDistinctInsert:
        if (const Doc* d = only("W" + digits(r.worker, r.round))) {
          EXPECT_EQ(d->f1, r.tag);
          EXPECT_EQ(d->lines[0], std::make_pair("d" + digits(r.worker, r.round), digits(r.worker, r.round)));
        }
        EXPECT_EQ(r.result.out, "");
        ++inserted;
        ++groups[r.program].second;
        inserted_keys[r.program].insert("W" + digits(r.worker, r.round));
        break;
      case kNumberedInsert:
        EXPECT_TRUE(numbered.insert(r.result.out).second) << "key " << r.result.out << " given twice";
        if (const Doc* d = only(r.result.out)) {
          EXPECT_EQ(d->f1, r.tag);
          EXPECT_EQ(5000 + (d - docs.data()), std::atol(r.result.out.c_str()));
        }
        ++inserted;
        ++groups[r.program].second;
        inserted_keys[r.program].insert(r.result.out);
        break;
      case kOverlayA:
      case kOverlayB:
        if (const Doc* d = only(r.kind == kOverlayA ? "A001" : "B002")) {
          const std::string letter = r.kind == kOverlayA ? "a" : "b";
          EXPECT_EQ(d->lines[static_cast<size_t>(r.line)],
                    std::make_pair(letter + digits(r.worker, r.round), digits(r.worker, r.round)));
          EXPECT_EQ(d->lines[0], std::make_pair(letter + "0", std::string(letter == "a" ? "1" : "2")));
        }
        EXPECT_EQ(r.result.out, "");
        break;
    }
  }

  // Each shared key: stored once, by one insertion; the other runs either
  // updated it (it already stood) or were refused and left no trace.
  std::map<std::string, int> shared_inserts;  // key: ING lines in both logs
  for (const auto& [round, list] : shared) {
    const std::string key = "S" + std::to_string(round);
    const Doc* d = only(key);
    if (!d) continue;
    ++inserted;
    bool from_saved_run = false;
    for (const PlannedRun* r : list) {
      if (refused(*r)) {
        EXPECT_NE(d->f1, r->tag) << "refused run " << r->tag << " was stored";
      } else {
        from_saved_run = from_saved_run || d->f1 == r->tag;
      }
    }
    EXPECT_TRUE(from_saved_run) << key << " holds " << d->f1;
  }

  // Counters equal to the records: every line record allocated is named.
  const StoreFiles files = read_store(dir.path());
  EXPECT_EQ(docs.size(), 2 + inserted);
  EXPECT_TRUE(counters_match(docs, files, kLayout));
  EXPECT_TRUE(store_is_sound(dir.path(), kLayout));
  listing(dir.path());

  // The change logs: one group per saved run (field lines and RET, or ING).
  for (const auto& [program, name] : {std::pair<std::string, std::string>{"formput", kUser}, {"formputs", kAddress}}) {
    SCOPED_TRACE(program);
    size_t saves = 0, inserts = 0;
    bool in_group = false;
    std::set<std::string> ing_keys;
    for (const std::string& line : log_lines(dir.path(), name)) {
      size_t ing = line.find(":ING:");
      if (line == "RET") {
        ++saves;
        in_group = false;
      } else if (ing != std::string::npos) {
        EXPECT_FALSE(in_group) << "ING inside a group of field lines";
        ++saves;
        ++inserts;
        std::string key = line.substr(0, ing);
        if (key.size() == 2 && key[0] == 'S') ++shared_inserts[key];
        else ing_keys.insert(key);
        EXPECT_EQ(line.size(), ing + 5 + 6) << line;
      } else {
        EXPECT_EQ(line.rfind("S", 0), 0u) << "unexpected log line " << line;
        in_group = true;
      }
    }
    EXPECT_FALSE(in_group) << "field lines without RET";
    EXPECT_EQ(saves, groups[program].first);
    EXPECT_EQ(ing_keys, inserted_keys[program]);
    EXPECT_GE(inserts, groups[program].second);
  }
  EXPECT_EQ(shared_inserts.size(), shared.size());
  for (const auto& [key, count] : shared_inserts) EXPECT_EQ(count, 1) << key;

  std::printf("[ figures  ] %d processes x %d runs: %zu inserted, %zu duplicates refused, %d overlays%s\n", kWorkers,
              kRunsPerWorker, inserted, refusals, 2 * kWorkers * kRounds, HasFailure() ? "" : "; nothing lost");
}

}  // namespace
}  // namespace formstore::reliability
