// What a killed formput leaves behind, as formcheck sees it: after a kill
// before each write, sync and lock of an insertion and of an update, the
// check finds no error, or only errors that --repair mends; the repair keeps
// the listing as it was, and a second check is clean.

#include <gtest/gtest.h>

#include "tests/reliability/reliability.h"

namespace formstore::reliability {
namespace {

const Layout kLayout{3};
constexpr int kKilled = 128 + 9;  // SIGKILL

test::RunOptions in_dir(const std::string& dir) {
  test::RunOptions o;
  o.dir = dir;
  return o;
}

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

}  // namespace
}  // namespace formstore::reliability
