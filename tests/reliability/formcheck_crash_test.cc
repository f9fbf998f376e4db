// What a killed formput leaves behind, as formcheck sees it: after a kill
// before each write, sync and lock of an insertion and of an update, the
// check finds no error, or only errors that --repair mends; the repair keeps
// the listing as it was, and a second check is clean.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/reliability/reliability.h"

namespace formstore::reliability {
namespace {

const Layout kLayout{3};
constexpr int kKilled = 128 + 9;  // SIGKILL

// Whether every error line of a formcheck --json report says it can be
// repaired.
bool errors_repairable(const std::string& json) {
  size_t at = 0;
  while ((at = json.find("\"kind\":\"error\"", at)) != std::string::npos) {
    size_t end = json.find('\n', at);
    size_t start = json.rfind('\n', at);
    std::string line = json.substr(start == std::string::npos ? 0 : start + 1, end - start);
    if (line.find("\"repairable\":true") == std::string::npos) return false;
    at = end;
  }
  return true;
}

class FormcheckCrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(FormcheckCrashTest, LeftoversOfAKilledRunAreNotesOrMendedWithoutChangingTheListing) {
  const Scenario& s = GetParam();
  test::TempDir probe;
  write_fixture(probe.path(), kLayout);
  std::vector<std::string> calls;
  test::RunResult clean = run_with_faults("formput", probe.path(), s.values, s.options, 0, "", &calls);
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_GE(calls.size(), 4u);

  long repaired = 0, with_errors = 0;
  for (size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE("killed before call " + calls[n - 1]);
    test::TempDir dir;
    write_fixture(dir.path(), kLayout);
    test::RunResult killed = run_with_faults("formput", dir.path(), s.values, s.options, static_cast<long>(n), "kill");
    ASSERT_EQ(killed.status, kKilled) << killed.err;
    const std::string before = listing(dir.path());

    test::RunResult check = test::run("formcheck", {"f", "--json"}, in_dir(dir.path()));
    ASSERT_TRUE(check.status == 0 || check.status == 4) << check.out << check.err;
    EXPECT_TRUE(errors_repairable(check.out)) << check.out;
    if (check.status == 4) ++with_errors;

    test::RunResult repair = test::run("formcheck", {"f", "--repair"}, in_dir(dir.path()));
    EXPECT_EQ(repair.status, check.status == 0 ? 0 : 1) << repair.out << repair.err;
    if (repair.out.find("\nrepaired ") != std::string::npos || repair.out.rfind("repaired ", 0) == 0) ++repaired;
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_TRUE(store_is_sound(dir.path(), kLayout));

    test::RunResult again = test::run("formcheck", {"f"}, in_dir(dir.path()));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("error "), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("past the"), std::string::npos) << again.out;  // no tail left
  }
  std::printf("[ figures  ] %s: %zu kills tried, %ld left errors, %ld stores repaired\n", s.name, calls.size(),
              with_errors, repaired);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FormcheckCrashTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The fixture store damaged in every way that --repair mends: INFO counts a
// document whose header record is cut short, a pointer names a record past
// the end of DOC, H holds a wrong key and a key too many, DOC a piece of a
// record past the counters. Repaired, it is the fixture again (the document
// cut short is dropped).
void write_damaged(const std::string& dir) {
  write_fixture(dir, kLayout);
  StoreFiles s = read_store(dir);
  const size_t pointer_of_a001_line_1 = Layout::kHeadFields + 6;
  s.head.replace(pointer_of_a001_line_1, 6, "000009");
  s.head += "C00";
  s.info.replace(4, 1, "3");
  s.h = "A001XXXXC003";
  s.doc += "zz";
  test::write_file(dir + "/INFO", s.info);
  test::write_file(dir + "/HEAD", s.head);
  test::write_file(dir + "/DOC", s.doc);
  test::write_file(dir + "/H", s.h);
}

// Runs formcheck --repair in `dir` with the fault injection library: the
// call `fault_at` (0: none) killed or failed with `action`.
test::RunResult repair_with_faults(const std::string& dir, long fault_at, const std::string& action,
                                   std::vector<std::string>* trace = nullptr) {
  std::map<std::string, std::string> env;
  const std::string trace_path = dir + "/.fault-trace";
  if (trace) env["FAULT_COUNT_FILE"] = trace_path;
  if (fault_at > 0) {
    env["FAULT_AT"] = std::to_string(fault_at);
    env["FAULT_ACTION"] = action;
  }
  test::RunResult r = test::run("formcheck", {"f", "--repair"}, with_faults(dir, env));
  if (trace) {
    std::istringstream in(test::read_file(trace_path));
    for (std::string line; std::getline(in, line);) trace->push_back(line);
    std::remove(trace_path.c_str());
  }
  return r;
}

TEST(FormcheckRepairTest, RepairStoppedAtAnyCallIsFinishedByTheNextRepair) {
  test::TempDir sound;
  write_fixture(sound.path(), kLayout);
  const StoreFiles want = read_store(sound.path());
  const std::string want_listing = listing(sound.path());

  test::TempDir probe;
  write_damaged(probe.path());
  std::vector<std::string> calls;
  test::RunResult clean = repair_with_faults(probe.path(), 0, "", &calls);
  ASSERT_EQ(clean.status, 1) << clean.out << clean.err;
  ASSERT_EQ(read_store(probe.path()).h, want.h);
  ASSERT_GE(calls.size(), 6u);  // the lock, then a copy and a change of each file

  for (const char* action : {"kill", "EIO", "ENOSPC"}) {
    for (size_t n = 1; n <= calls.size(); ++n) {
      SCOPED_TRACE(std::string(action) + " at call " + calls[n - 1]);
      test::TempDir dir;
      write_damaged(dir.path());
      test::RunResult stopped = repair_with_faults(dir.path(), static_cast<long>(n), action);
      if (std::string(action) == "kill") {
        ASSERT_EQ(stopped.status, kKilled) << stopped.err;
      } else {
        EXPECT_EQ(stopped.status, 8) << stopped.out << stopped.err;
        EXPECT_EQ(stopped.err.rfind("formcheck: ", 0), 0u) << stopped.err;
      }
      test::RunResult again = test::run("formcheck", {"f", "--repair"}, in_dir(dir.path()));
      EXPECT_TRUE(again.status == 0 || again.status == 1) << again.out << again.err;
      StoreFiles now = read_store(dir.path());
      EXPECT_EQ(now.info, want.info);
      EXPECT_EQ(now.head, want.head);
      EXPECT_EQ(now.doc, want.doc);
      EXPECT_EQ(now.h, want.h);
      EXPECT_EQ(listing(dir.path()), want_listing);
    }
  }
  std::printf("[ figures  ] repair: %zu calls, each killed and failed\n", calls.size());
}

TEST(FormcheckRepairTest, RefusedLockEndsTheCheckWithStatusEight) {
  test::TempDir dir;
  write_fixture(dir.path(), kLayout);
  std::vector<std::string> calls;
  ASSERT_EQ(repair_with_faults(dir.path(), 0, "", &calls).status, 0);
  ASSERT_FALSE(calls.empty());
  ASSERT_NE(calls[0].find("lockf"), std::string::npos) << calls[0];
  for (const char* error : {"ENOLCK", "EDEADLK"}) {
    test::RunResult r = repair_with_faults(dir.path(), 1, error);
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("formcheck: cannot lock INFO", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace formstore::reliability
