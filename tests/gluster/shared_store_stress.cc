// Many formput and formputs runs at once on one store reached through
// several directories: the mounts of one shared volume by different
// clients (see gluster_test.sh), or one local directory. (The same with
// formweb servers: shared_store_web.cc.) Worker w runs in
// directory w mod the number of directories. The runs insert shared keys,
// distinct keys and auto-numbered keys and overlay their own detail line on
// two shared documents. Afterwards the store, read through every directory,
// must hold exactly what the accepted runs put in.
//
// A run either saves (status 0), is refused as a duplicate (status 65,
// "REGISTRO DUPLICADO") or refuses the store's file system (status 75,
// naming docs/scaling.md) and then leaves no trace.
//
// FORMSTORE_STORES: the directories, separated by ':' (without it the test
// is skipped). FORMSTORE_STRESS_SETTLE_MS: how long to wait after the runs
// before the store is read (the client caches' timeouts). FORMSTORE_STRESS_ROUNDS: rounds of the five kinds per worker
// (default 4). FORMSTORE_STRESS_EXPECT: "saved" (every run must save or be
// a duplicate) or "refused" (every run must end with 75); unset accepts
// either.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/reliability/reliability.h"
#include "tests/reliability/stress_plan.h"

namespace formstore::reliability {
namespace {

using test::RunResult;

constexpr int kWorkers = 6;

std::vector<std::string> store_dirs() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("FORMSTORE_STORES");
  std::stringstream in(env ? env : "");
  for (std::string d; std::getline(in, d, ':');)
    if (!d.empty()) dirs.push_back(d);
  return dirs;
}

int rounds() {
  const char* env = std::getenv("FORMSTORE_STRESS_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 4;
}

bool unsafe(const PlannedRun& r) { return r.result.status == 75; }
bool saved(const PlannedRun& r) { return r.result.status == 0; }

// Runs the plan of one worker in a child process, in `dir`, with its value
// file `values`; the results go to `file`.
pid_t start_worker(const std::string& dir, const std::string& values, const std::vector<PlannedRun>& runs,
                   const std::string& file) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::ofstream out(file, std::ios::binary);
  for (size_t i = 0; i < runs.size(); ++i) {
    const PlannedRun& r = runs[i];
    test::write_file(values, r.values);
    test::RunOptions o;
    o.dir = dir;
    o.env = {{"REMOTE_USER", "stress"}, {"REMOTE_ADDR", "10.9.8.7"}};
    std::vector<std::string> args{"f", values};
    args.insert(args.end(), r.options.begin(), r.options.end());
    RunResult res = test::run(r.program, args, o);
    out << i << ' ' << res.status << ' ' << res.out.size() << ' ' << res.err.size() << '\n' << res.out << res.err;
  }
  out.close();
  _exit(out ? 0 : 1);
}

// The lines of the change logs of `name` ("<name> Mon dd" files in user/).
TEST(SharedStoreStress, RunsThroughEveryDirectoryLoseNothing) {
  const std::vector<std::string> dirs = store_dirs();
  if (dirs.empty()) GTEST_SKIP() << "FORMSTORE_STORES names no store directories";
  const char* expect_env = std::getenv("FORMSTORE_STRESS_EXPECT");
  const std::string expect = expect_env ? expect_env : "";
  const int nrounds = rounds();
  const Layout layout{4 + kWorkers * nrounds};
  ASSERT_LT(layout.nlines, 100);

  write_form(dirs[0], layout);
  Doc a{"A001", "ana", "x", {{"a0", "1"}}}, b{"B002", "bob", "y", {{"b0", "2"}}};
  a.lines.resize(static_cast<size_t>(layout.nlines));
  b.lines.resize(static_cast<size_t>(layout.nlines));
  write_store(dirs[0], layout, {a, b});
  const StoreFiles initial = read_store(dirs[0]);

  test::TempDir local;  // value files and results stay off the shared store
  std::vector<std::vector<PlannedRun>> plans(kWorkers);
  std::vector<pid_t> pids;
  auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < kWorkers; ++w) {
    auto& p = plans[static_cast<size_t>(w)];
    for (int i = 0; i < nrounds * kKinds; ++i) p.push_back(plan(w, i, nrounds));
    pids.push_back(start_worker(dirs[static_cast<size_t>(w) % dirs.size()], local.file("v" + std::to_string(w)), p,
                                local.file("results" + std::to_string(w))));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<PlannedRun> runs;
  for (int w = 0; w < kWorkers; ++w) {
    read_results(local.file("results" + std::to_string(w)), plans[static_cast<size_t>(w)]);
    runs.insert(runs.end(), plans[static_cast<size_t>(w)].begin(), plans[static_cast<size_t>(w)].end());
  }

  // The checks read through each client's caches, as any reader does: give
  // them time to expire, so that every directory shows the last saves.
  if (const char* settle = std::getenv("FORMSTORE_STRESS_SETTLE_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(settle)));

  // Every directory shows the same store.
  const std::vector<Doc> docs = read_docs(dirs[0], layout);
  const StoreFiles files = read_store(dirs[0]);
  const std::string list = listing(dirs[0]);
  for (size_t i = 1; i < dirs.size(); ++i) {
    EXPECT_EQ(read_store(dirs[i]).info, files.info) << dirs[i];
    EXPECT_EQ(listing(dirs[i]), list) << dirs[i];
  }

  std::multimap<std::string, const Doc*> by_key;
  for (const Doc& d : docs) by_key.emplace(d.key, &d);
  auto only = [&](const std::string& key) -> const Doc* {
    EXPECT_EQ(by_key.count(key), 1u) << key;
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  };

  size_t inserted = 0, refused = 0, duplicates = 0;
  std::set<std::string> numbered;
  std::map<int, std::vector<const PlannedRun*>> shared;       // by round
  std::map<std::string, size_t> saves;                         // program: saved runs
  std::map<std::string, std::set<std::string>> inserted_keys;  // program: keys (S keys excepted)
  for (const PlannedRun& r : runs) {
    SCOPED_TRACE(r.program + " in " + dirs[static_cast<size_t>(r.worker) % dirs.size()] + ": " + r.values);
    if (unsafe(r)) {
      ++refused;
      EXPECT_NE(r.result.err.find("docs/scaling.md"), std::string::npos) << r.result.err;
      EXPECT_NE(expect, "saved") << r.result.err;
    } else if (reliability::refused(r)) {  // a refused duplicate: status 65 and one line on standard error
      EXPECT_EQ(r.result.status, 65) << r.result.err;
      EXPECT_EQ(r.result.err.find('\n'), r.result.err.size() - 1) << r.result.err;
      EXPECT_NE(expect, "refused");
    } else {
      EXPECT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(r.result.err, "");
      EXPECT_NE(expect, "refused");
    }
    if (saved(r)) ++saves[r.program];
    switch (r.kind) {
      case kSharedInsert:
        shared[r.round].push_back(&r);
        duplicates += reliability::refused(r);
        break;
      case kDistinctInsert:
      case kNumberedInsert: {
        std::string key = r.kind == kDistinctInsert ? "W" + digits(r.worker, r.round) : r.result.out;
        std::string letter = r.kind == kDistinctInsert ? "d" : "n";
        if (!saved(r)) {
          for (const Doc& d : docs) EXPECT_NE(d.f1, r.tag) << "a refused run was stored";
          break;
        }
        if (r.kind == kNumberedInsert) {
          EXPECT_TRUE(numbered.insert(key).second) << "key " << key << " given twice";
        }
        if (const Doc* d = only(key)) {
          EXPECT_EQ(d->f1, r.tag);
          EXPECT_EQ(d->lines[0], std::make_pair(letter + digits(r.worker, r.round), digits(r.worker, r.round)));
          if (r.kind == kNumberedInsert) {
            EXPECT_EQ(5000 + (d - docs.data()), std::atol(key.c_str()));
          }
        }
        ++inserted;
        inserted_keys[r.program].insert(key);
        break;
      }
      case kOverlayA:
      case kOverlayB:
        if (const Doc* d = only(r.kind == kOverlayA ? "A001" : "B002")) {
          const std::string letter = r.kind == kOverlayA ? "a" : "b";
          auto mine = std::make_pair(letter + digits(r.worker, r.round), digits(r.worker, r.round));
          if (saved(r)) {
            EXPECT_EQ(d->lines[static_cast<size_t>(r.line)], mine) << "overlay lost";
          } else {
            EXPECT_NE(d->lines[static_cast<size_t>(r.line)], mine) << "a refused overlay was stored";
          }
          EXPECT_EQ(d->lines[0], std::make_pair(letter + "0", std::string(letter == "a" ? "1" : "2")));
        }
        EXPECT_EQ(r.result.out, "");
        break;
    }
  }

  // Each shared key: stored once, by one of the runs that saved it.
  for (const auto& [round, list] : shared) {
    const std::string key = "S" + std::to_string(round);
    bool any_saved = false;
    for (const PlannedRun* r : list) any_saved = any_saved || saved(*r);
    if (!any_saved) {
      EXPECT_EQ(by_key.count(key), 0u) << key;
      continue;
    }
    const Doc* d = only(key);
    if (!d) continue;
    ++inserted;
    bool from_saved_run = false;
    for (const PlannedRun* r : list) from_saved_run = from_saved_run || (saved(*r) && d->f1 == r->tag);
    EXPECT_TRUE(from_saved_run) << key << " holds " << d->f1;
  }

  // Counters equal to the records: every line record allocated is named.
  EXPECT_EQ(docs.size(), 2 + inserted);
  EXPECT_TRUE(counters_match(docs, files, layout));
  EXPECT_TRUE(store_is_sound(dirs[0], layout));
  for (const std::string& d : dirs) {
    test::RunOptions o;
    o.dir = d;
    RunResult check = test::run("formcheck", {"f"}, o);
    EXPECT_EQ(check.status, 0) << d << "\n" << check.out << check.err;
    EXPECT_EQ(check.out.find("error "), std::string::npos) << check.out;
  }
  if (refused == runs.size()) {
    EXPECT_EQ(files.info, initial.info);
    EXPECT_EQ(files.head, initial.head);
    EXPECT_EQ(files.doc, initial.doc);
  }

  // The change logs: one group per saved run (field lines and RET, or ING).
  for (const auto& [program, name] : {std::pair<std::string, std::string>{"formput", "stress"}, {"formputs", "10.9.8.7"}}) {
    SCOPED_TRACE(program);
    size_t groups = 0;
    std::set<std::string> ing_keys;
    for (const std::string& line : log_lines(dirs[0], name)) {
      size_t ing = line.find(":ING:");
      if (line == "RET") {
        ++groups;
      } else if (ing != std::string::npos) {
        ++groups;
        std::string key = line.substr(0, ing);
        if (!(key.size() == 2 && key[0] == 'S')) ing_keys.insert(key);
      }
    }
    EXPECT_EQ(groups, saves[program]);
    EXPECT_EQ(ing_keys, inserted_keys[program]);
  }

  std::printf("[ figures  ] %d processes x %d runs over %zu directories in %.1f s (%.0f runs/s): %zu inserted, "
              "%zu duplicates refused, %zu runs refused the file system%s\n",
              kWorkers, nrounds * kKinds, dirs.size(), seconds, static_cast<double>(runs.size()) / seconds, inserted,
              duplicates, refused, HasFailure() ? "" : "; nothing lost");
}

}  // namespace
}  // namespace formstore::reliability
