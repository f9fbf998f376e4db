// formput killed (SIGKILL) before each of its write, sync and lock calls in
// turn: the store it leaves must read as before or as after the run, and
// must go on working.

#include <gtest/gtest.h>

#include "tests/reliability/reliability.h"

namespace formstore::reliability {
namespace {

using test::RunResult;
using test::TempDir;

constexpr int kKilled = 128 + 9;

const Layout kLayout{3};

class CrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashTest, KillAtEachCallLeavesOldOrNewStoreThatKeepsWorking) {
  const Scenario& s = GetParam();

  const CleanRun c = clean_run("formput", s.values, s.options, kLayout);
  ASSERT_EQ(c.result.status, 0) << c.result.err;
  const RunResult& clean = c.result;
  const std::vector<std::string>& calls = c.calls;
  const StoreFiles &before = c.before, &after = c.after;
  const std::string &before_listing = c.before_listing, &after_listing = c.after_listing;
  const std::string &before_next = c.before_next, &after_next = c.after_next;
  ASSERT_NE(after_listing, before_listing);
  // A lock, at least one record and its sync, the counters or header.
  ASSERT_GE(calls.size(), 4u);

  for (size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE("killed before call " + calls[n - 1]);
    TempDir dir;
    write_fixture(dir.path(), kLayout);
    RunResult killed = run_with_faults("formput", dir.path(), s.values, s.options, static_cast<long>(n), "kill");
    ASSERT_EQ(killed.status, kKilled) << killed.err;
    // An auto-numbered key is written out before the counters that save its
    // document: a run killed in between has printed it.
    EXPECT_TRUE(killed.out.empty() || killed.out == clean.out) << killed.out;
    EXPECT_TRUE(store_is_sound(dir.path(), kLayout));
    EXPECT_TRUE(records_old_or_new(read_store(dir.path()), before, after, kLayout));

    const std::string now = listing(dir.path());
    if (!s.several_records) {
      EXPECT_TRUE(now == before_listing || now == after_listing) << now;
    }
    const std::string next = contents_after_next_runs(dir.path(), kLayout);
    if (now == before_listing) {
      EXPECT_EQ(next, before_next);
    } else if (now == after_listing) {
      EXPECT_EQ(next, after_next);
    } else {  // cut between records rewritten in place
      EXPECT_NE(next.find("E005|eve|w| 0:t1| 40|\n"), std::string::npos) << next;
      EXPECT_NE(next.find("B002|bob|y| 0:q1|5| 2:u2| 41|\n"), std::string::npos) << next;
    }
  }
  std::printf("[ figures  ] %s: %zu kills tried\n", s.name, calls.size());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace formstore::reliability
