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
// naming docs/scaling.md) and then leaves no trace. Where the volume stops
// taking writes while the runs go on (a replicated volume losing its
// quorum), a run may also fail with status 74 or 75 and one line on standard
// error; the store is then as a run stopped at that point leaves it: what
// the run saved is absent or whole, and a line record that it added may be
// counted while no document names it.
//
// FORMSTORE_STORES: the directories, separated by ':' (without it the test
// is skipped). FORMSTORE_STRESS_SETTLE_MS: how long to wait after the runs
// before the store is read (the client caches' timeouts).
// FORMSTORE_STRESS_ROUNDS: rounds of the five kinds per worker (default 4).
// FORMSTORE_STRESS_EXPECT: "saved" (every run must save or be a duplicate),
// "refused" (every run must end with 75 naming docs/scaling.md) or
// "failures" (runs may fail as the volume stops taking writes); unset
// accepts saved or refused runs. The commands of around_saves.h run around
// the runs.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/gluster/around_saves.h"
#include "tests/gluster/stress_env.h"
#include "tests/reliability/reliability.h"
#include "tests/reliability/stress_plan.h"

namespace formstore::reliability {
namespace {

using test::RunResult;

constexpr int kWorkers = 6;

int rounds() {
  const char* env = std::getenv("FORMSTORE_STRESS_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 4;
}

// Refused because the store cannot be shared safely on its file system.
bool unsafe(const PlannedRun& r) {
  return r.result.status == 75 && r.result.err.find("docs/scaling.md") != std::string::npos;
}
bool saved(const PlannedRun& r) { return r.result.status == 0; }

// Where runs failed as the volume stopped taking writes: INFO counts the
// documents `docs`, the line records they name and at most `failed` more.
// A run that failed after it wrote the counters, when it could write neither
// the header record naming its new line record nor the old counters back,
// leaves that record counted and named by no document, as a run stopped
// there does (formcheck notes such records).
::testing::AssertionResult counters_cover(const std::vector<Doc>& docs, const StoreFiles& files, size_t failed) {
  size_t named = 0;
  for (const Doc& d : docs)
    for (const auto& line : d.lines) named += !line.first.empty();
  size_t documents = 0, line_records = 0;
  if (std::sscanf(files.info.c_str(), "%zu %zu", &documents, &line_records) != 2)
    return ::testing::AssertionFailure() << "INFO holds no counters: '" << files.info << "'";
  if (documents != docs.size() || line_records < named || line_records > named + failed)
    return ::testing::AssertionFailure() << "INFO holds '" << files.info << "' for " << docs.size()
                                         << " documents naming " << named << " line records, " << failed
                                         << " runs failed";
  return ::testing::AssertionSuccess();
}

// Runs the plan of one worker in a child process, in `dir`, with its value
// file `values`; the results go to `file`. With `pause_after_failure`, a run
// that neither saved nor was refused as a duplicate is followed by a pause
// of a second, as a front end would wait before it tries again.
pid_t start_worker(const std::string& dir, const std::string& values, const std::vector<PlannedRun>& runs,
                   const std::string& file, bool pause_after_failure) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The runs start in the worker's directory, entered once, as a front end
  // runs them: entering it again by its path would fail on its own while a
  // replicated volume has lost its quorum.
  if (chdir(dir.c_str()) != 0) _exit(1);
  std::ofstream out(file, std::ios::binary);
  for (size_t i = 0; i < runs.size(); ++i) {
    const PlannedRun& r = runs[i];
    test::write_file(values, r.values);
    test::RunOptions o;
    o.env = {{"REMOTE_USER", "stress"}, {"REMOTE_ADDR", "10.9.8.7"}};
    std::vector<std::string> args{"f", values};
    args.insert(args.end(), r.options.begin(), r.options.end());
    RunResult res = test::run(r.program, args, o);
    out << i << ' ' << res.status << ' ' << res.out.size() << ' ' << res.err.size() << '\n' << res.out << res.err;
    if (pause_after_failure && res.status != 0 && res.status != 65) sleep(1);
  }
  out.close();
  _exit(out ? 0 : 1);
}

// The lines of the change logs of `name` ("<name> Mon dd" files in user/).
TEST(SharedStoreStress, RunsThroughEveryDirectoryLoseNothing) {
  const std::vector<std::string> dirs = test::store_dirs();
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
  test::AroundSaves around(dirs[0]);
  for (int w = 0; w < kWorkers; ++w) {
    auto& p = plans[static_cast<size_t>(w)];
    for (int i = 0; i < nrounds * kKinds; ++i) p.push_back(plan(w, i, nrounds));
    pids.push_back(start_worker(dirs[static_cast<size_t>(w) % dirs.size()], local.file("v" + std::to_string(w)), p,
                                local.file("results" + std::to_string(w)), expect == "failures"));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  around.saves_done();
  std::vector<PlannedRun> runs;
  for (int w = 0; w < kWorkers; ++w) {
    read_results(local.file("results" + std::to_string(w)), plans[static_cast<size_t>(w)]);
    runs.insert(runs.end(), plans[static_cast<size_t>(w)].begin(), plans[static_cast<size_t>(w)].end());
  }

  // The checks read through each client's caches, as any reader does: give
  // them time to expire, so that every directory shows the last saves.
  test::settle();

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

  size_t inserted = 0, refused = 0, duplicates = 0, failures = 0, stored_anyway = 0;
  std::set<std::string> numbered;
  std::map<int, std::vector<const PlannedRun*>> shared;       // by round
  std::map<std::string, size_t> saves;                         // program: saved runs
  std::map<std::string, size_t> failed_runs;                   // program: failed runs
  std::map<std::string, size_t> failure_kinds;                 // status and message: failed runs
  std::map<std::string, std::set<std::string>> inserted_keys;  // program: keys (S keys excepted)
  // Neither saved nor refused: the store's files could not be written or
  // read. (Where the volume stops taking writes, a file that cannot be
  // opened past the caches is one of them.)
  auto failed = [&](const PlannedRun& r) {
    return !saved(r) && !reliability::refused(r) && (expect == "failures" || !unsafe(r));
  };
  for (const PlannedRun& r : runs) {
    SCOPED_TRACE(r.program + " in " + dirs[static_cast<size_t>(r.worker) % dirs.size()] + ": " + r.values);
    if (unsafe(r) && !failed(r)) {
      ++refused;
      EXPECT_NE(expect, "saved") << r.result.err;
    } else if (reliability::refused(r)) {  // a refused duplicate: status 65 and one line on standard error
      EXPECT_EQ(r.result.status, 65) << r.result.err;
      EXPECT_EQ(r.result.err.find('\n'), r.result.err.size() - 1) << r.result.err;
      EXPECT_NE(expect, "refused");
    } else if (failed(r)) {
      ++failures;
      ++failed_runs[r.program];
      ++failure_kinds["status " + std::to_string(r.result.status) + ": " +
                      r.result.err.substr(0, r.result.err.find('\n'))];
      EXPECT_EQ(expect, "failures") << "status " << r.result.status << ": " << r.result.err;
      EXPECT_TRUE(r.result.status == 74 || r.result.status == 75) << "status " << r.result.status << ": " << r.result.err;
      EXPECT_EQ(r.result.err.find('\n'), r.result.err.size() - 1) << "one line: " << r.result.err;
    } else {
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
        std::string letter = r.kind == kDistinctInsert ? "d" : "n";
        const Doc* d = nullptr;
        if (saved(r)) {
          std::string key = r.kind == kDistinctInsert ? "W" + digits(r.worker, r.round) : r.result.out;
          d = only(key);
          if (d) {
            EXPECT_EQ(d->f1, r.tag);
          }
        } else {
          // A refused run leaves no trace; a failed one at most its whole
          // document.
          size_t found = 0;
          for (const Doc& doc : docs)
            if (doc.f1 == r.tag) ++found, d = &doc;
          if (!failed(r)) {
            EXPECT_EQ(found, 0u) << "a refused run was stored";
          }
          EXPECT_LE(found, 1u) << r.tag << " stored more than once";
          if (found != 1) break;
          ++stored_anyway;
        }
        if (!d) break;
        if (r.kind == kNumberedInsert) {
          EXPECT_TRUE(numbered.insert(d->key).second) << "key " << d->key << " given twice";
          EXPECT_EQ(5000 + (d - docs.data()), std::atol(d->key.c_str()));
        } else {
          EXPECT_EQ(d->key, "W" + digits(r.worker, r.round));
        }
        EXPECT_EQ(d->lines[0], std::make_pair(letter + digits(r.worker, r.round), digits(r.worker, r.round)));
        ++inserted;
        inserted_keys[r.program].insert(d->key);
        break;
      }
      case kOverlayA:
      case kOverlayB:
        if (const Doc* d = only(r.kind == kOverlayA ? "A001" : "B002")) {
          const std::string letter = r.kind == kOverlayA ? "a" : "b";
          auto mine = std::make_pair(letter + digits(r.worker, r.round), digits(r.worker, r.round));
          if (saved(r)) {
            EXPECT_EQ(d->lines[static_cast<size_t>(r.line)], mine) << "overlay lost";
          } else if (!failed(r)) {
            EXPECT_NE(d->lines[static_cast<size_t>(r.line)], mine) << "a refused overlay was stored";
          } else if (d->lines[static_cast<size_t>(r.line)] == mine) {
            ++stored_anyway;
          }
          EXPECT_EQ(d->lines[0], std::make_pair(letter + "0", std::string(letter == "a" ? "1" : "2")));
        }
        if (!failed(r)) {
          EXPECT_EQ(r.result.out, "");
        }
        break;
    }
  }

  // Each shared key: stored once, by one of the runs that saved it, or,
  // when none did, at most once by one that failed.
  for (const auto& [round, list] : shared) {
    const std::string key = "S" + std::to_string(round);
    bool any_saved = false, any_failed = false;
    for (const PlannedRun* r : list) {
      any_saved = any_saved || saved(*r);
      any_failed = any_failed || failed(*r);
    }
    if (!any_saved && (!any_failed || by_key.count(key) == 0)) {
      EXPECT_EQ(by_key.count(key), 0u) << key;
      continue;
    }
    const Doc* d = only(key);
    if (!d) continue;
    ++inserted;
    bool from_run = false;
    for (const PlannedRun* r : list)
      from_run = from_run || ((any_saved ? saved(*r) : failed(*r)) && d->f1 == r->tag);
    EXPECT_TRUE(from_run) << key << " holds " << d->f1;
    if (!any_saved) ++stored_anyway;
  }

  // Counters equal to the records: every line record allocated is named.
  // Only a failed run may have left line records that no document names.
  EXPECT_EQ(docs.size(), 2 + inserted);
  if (failures == 0) {
    EXPECT_TRUE(counters_match(docs, files, layout));
  } else {
    EXPECT_TRUE(counters_cover(docs, files, failures));
  }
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
    // A failed run may have logged its save, whether or not the save
    // stayed: its program could not cut the log back.
    EXPECT_GE(groups, saves[program]);
    EXPECT_LE(groups, saves[program] + failed_runs[program]);
    for (const std::string& key : inserted_keys[program]) EXPECT_TRUE(ing_keys.count(key)) << key << " not logged";
    if (failed_runs[program] == 0) {
      EXPECT_EQ(ing_keys, inserted_keys[program]);
    }
  }

  for (const auto& [kind, count] : failure_kinds) std::printf("[ failed   ] %zu x %s\n", count, kind.c_str());
  std::printf("[ figures  ] %d processes x %d runs over %zu directories in %.1f s (%.0f runs/s): %zu inserted, "
              "%zu duplicates refused, %zu runs refused the file system, %zu failed (%zu of them stored)%s\n",
              kWorkers, nrounds * kKinds, dirs.size(), seconds, static_cast<double>(runs.size()) / seconds, inserted,
              duplicates, refused, failures, stored_anyway, HasFailure() ? "" : "; nothing lost");
}

}  // namespace
}  // namespace formstore::reliability
