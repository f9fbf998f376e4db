// formimport killed (SIGKILL) before each of its write, sync and lock calls
// in turn, and failed there with an I/O error: a batch of new documents is
// in the store whole or not at all; a batch that also changes documents
// leaves every record old or new, and a store that keeps working.

#include <gtest/gtest.h>

#include "tests/reliability/reliability.h"

namespace formstore::reliability {
namespace {

using test::RunResult;
using test::TempDir;

constexpr int kKilled = 128 + 9;

const Layout kLayout{3};

struct ImportScenario {
  const char* name;
  std::vector<std::string> options;
  std::string jsonl;
  // The batch rewrites records in place after its commit, so a kill there
  // leaves some documents changed and others not yet.
  bool rewrites;
};

void PrintTo(const ImportScenario& s, std::ostream* os) { *os << s.name; }

const std::vector<ImportScenario>& import_scenarios() {
  static const std::vector<ImportScenario> kScenarios = {
      {"NewDocuments",
       {},
       R"({"header":{"h00":"K011","h01":"kim","h02":"k"},"lines":[{"line":0,"fields":{"d00":"k1","d01":"1"}},)"
       R"({"line":1,"fields":{"d00":"k2","d01":"2"}}]})"
       "\n"
       R"({"header":{"h00":"L012","h01":"lee"}})"
       "\n"
       R"({"header":{"h00":"M013","h01":"max"},"lines":[{"line":2,"fields":{"d00":"m3","d01":"3"}}]})"
       "\n",
       false},
      {"AutoNumbered",
       {"-N1000"},
       R"({"header":{"h01":"nia"},"lines":[{"line":0,"fields":{"d00":"n1","d01":"4"}}]})"
       "\n"
       R"({"header":{"h01":"oto"}})"
       "\n",
       false},
      {"ChangesAndNewDocuments",
       {},
       R"({"header":{"h00":"A001","h01":"anna","h02":"x"},"lines":[{"line":0,"fields":{"d00":"p1","d01":"11"}},)"
       R"({"line":1,"fields":{"d00":"p2","d01":"20"}},{"line":2,"fields":{"d00":"p3","d01":"33"}}]})"
       "\n"
       R"({"header":{"h00":"K011","h01":"kim"},"lines":[{"line":0,"fields":{"d00":"k1","d01":"1"}}]})"
       "\n"
       R"({"header":{"h00":"B002","h01":"bob","h02":"y"},"lines":[{"line":0,"fields":{"d00":"q1","d01":"6"}}]})"
       "\n",
       true},
  };
  return kScenarios;
}

class ImportCrashTest : public ::testing::TestWithParam<ImportScenario> {};

TEST_P(ImportCrashTest, KillAtEachCallLeavesOldOrNewStoreThatKeepsWorking) {
  const ImportScenario& s = GetParam();

  const CleanRun c = clean_run("formimport", s.jsonl, s.options, kLayout);
  ASSERT_EQ(c.result.status, 0) << c.result.err;
  const RunResult& clean = c.result;
  const std::vector<std::string>& calls = c.calls;
  const StoreFiles &before = c.before, &after = c.after;
  const std::string &before_listing = c.before_listing, &after_listing = c.after_listing;
  const std::string &before_next = c.before_next, &after_next = c.after_next;
  ASSERT_NE(after_listing, before_listing);
  ASSERT_GE(calls.size(), 5u);

  int cut = 0;
  for (size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE("killed before call " + calls[n - 1]);
    TempDir dir;
    write_fixture(dir.path(), kLayout);
    RunResult killed = run_with_faults("formimport", dir.path(), s.jsonl, s.options, static_cast<long>(n), "kill");
    ASSERT_EQ(killed.status, kKilled) << killed.err;
    // Auto-numbered keys are written out before the counters that save
    // their documents.
    EXPECT_TRUE(killed.out.empty() || killed.out == clean.out) << killed.out;
    EXPECT_TRUE(store_is_sound(dir.path(), kLayout));
    const StoreFiles now_files = read_store(dir.path());
    EXPECT_TRUE(records_old_or_new(now_files, before, after, kLayout));

    const std::string now = listing(dir.path());
    const std::string next = contents_after_next_runs(dir.path(), kLayout);
    if (now == before_listing) {
      EXPECT_EQ(next, before_next);
    } else if (now == after_listing) {
      EXPECT_EQ(next, after_next);
    } else {
      // Cut while rewriting records in place: only after the commit, so
      // the new documents are all there.
      ++cut;
      EXPECT_TRUE(s.rewrites) << now;
      EXPECT_EQ(now_files.info, after.info);
      EXPECT_NE(now.find("K011"), std::string::npos) << now;
      EXPECT_NE(next.find("E005|eve|w| 0:t1| 40|\n"), std::string::npos) << next;
    }
  }
  std::printf("[ figures  ] %s: %zu kills tried, %d cut between records rewritten in place\n", s.name, calls.size(),
              cut);
}

TEST_P(ImportCrashTest, FailedCallLeavesTheStoreAsItWas) {
  const ImportScenario& s = GetParam();
  TempDir clean_dir;
  write_fixture(clean_dir.path(), kLayout);
  std::vector<std::string> calls;
  ASSERT_EQ(run_with_faults("formimport", clean_dir.path(), s.jsonl, s.options, 0, "", &calls).status, 0);

  TempDir before_dir;
  write_fixture(before_dir.path(), kLayout);
  const std::string before_listing = listing(before_dir.path());

  for (size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE("EIO at call " + calls[n - 1]);
    TempDir dir;
    write_fixture(dir.path(), kLayout);
    const StoreFiles before = read_store(dir.path());
    RunResult failed = run_with_faults("formimport", dir.path(), s.jsonl, s.options, static_cast<long>(n), "EIO");
    EXPECT_TRUE(failed.status == 74 || failed.status == 75) << failed.status << " " << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    const StoreFiles now = read_store(dir.path());
    // Appended records past the counters may stay: nothing counts them.
    EXPECT_EQ(now.info, before.info);
    EXPECT_EQ(now.head.substr(0, before.head.size()), before.head);
    EXPECT_EQ(now.doc.substr(0, before.doc.size()), before.doc);
    EXPECT_EQ(listing(dir.path()), before_listing);
    EXPECT_TRUE(store_is_sound(dir.path(), kLayout));
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ImportCrashTest, ::testing::ValuesIn(import_scenarios()),
                         [](const ::testing::TestParamInfo<ImportScenario>& info) { return info.param.name; });

}  // namespace
}  // namespace formstore::reliability
