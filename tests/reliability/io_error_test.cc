// formput with each of its write, sync and lock calls failing in turn: a
// clear failure (74, or 75 for the lock), one line on standard error,
// nothing on standard output, and the store as it was.

#include <gtest/gtest.h>

#include "tests/reliability/reliability.h"

namespace formstore::reliability {
namespace {

using test::RunResult;
using test::TempDir;

const Layout kLayout{3};

bool is_lock(const std::string& call) { return call.find(" lockf ") != std::string::npos; }

class IoErrorTest : public ::testing::TestWithParam<Scenario> {};

// A failure at any call must leave the store exactly as it was (records an
// update rewrote in place are put back), and the same run without the fault
// must then succeed (tried after the first errno).
TEST_P(IoErrorTest, EachFailedCallEndsTheRunClearlyAndLosesNothing) {
  const Scenario& s = GetParam();

  TempDir before_dir;
  write_fixture(before_dir.path(), kLayout);
  const StoreFiles before = read_store(before_dir.path());
  const std::string before_listing = listing(before_dir.path());

  TempDir after_dir;
  write_fixture(after_dir.path(), kLayout);
  std::vector<std::string> calls;
  RunResult clean = run_with_faults("formput", after_dir.path(), s.values, s.options, 0, "", &calls);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const StoreFiles after = read_store(after_dir.path());
  const std::string after_contents = contents(after_dir.path(), kLayout);
  ASSERT_GE(calls.size(), 4u);

  size_t tried = 0;
  for (size_t n = 1; n <= calls.size(); ++n) {
    const long at = static_cast<long>(n);
    const bool lock = is_lock(calls[n - 1]);
    const std::vector<std::string> errors = lock ? std::vector<std::string>{"ENOLCK", "EDEADLK"}
                                                 : std::vector<std::string>{"ENOSPC", "EIO"};
    for (const std::string& error : errors) {
      SCOPED_TRACE(error + " at call " + calls[n - 1]);
      ++tried;
      TempDir dir;
      write_fixture(dir.path(), kLayout);
      RunResult failed = run_with_faults("formput", dir.path(), s.values, s.options, at, error);
      EXPECT_EQ(failed.status, lock ? 75 : 74) << failed.err;
      // An auto-numbered key is written out before the counters that save
      // its document; the status says it was not saved.
      EXPECT_TRUE(failed.out.empty() || failed.out == clean.out) << failed.out;
      EXPECT_EQ(failed.err.rfind("formput: ", 0), 0u) << failed.err;
      EXPECT_EQ(failed.err.find('\n'), failed.err.size() - 1) << failed.err;
      EXPECT_TRUE(store_is_sound(dir.path(), kLayout));
      EXPECT_TRUE(read_store(dir.path()) == before) << "the store files are not as they were";
      EXPECT_EQ(listing(dir.path()), before_listing);
      if (&error != &errors.front()) continue;
      RunResult again = put("formput", dir.path(), s.values, s.options);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, clean.out);
      EXPECT_TRUE(store_is_sound(dir.path(), kLayout));
      EXPECT_EQ(contents(dir.path(), kLayout), after_contents);
    }
  }
  std::printf("[ figures  ] %s: %zu injected failures over %zu calls\n", s.name, tried, calls.size());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, IoErrorTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// An insertion whose counters cannot be made durable has failed: it must not
// stay in the store, or the caller's retry would store the document twice
// (with -N under a second key).
TEST(IoErrorTest, FailedSyncOfTheCountersLeavesAnInsertionOut) {
  for (const Scenario& s : scenarios()) {
    if (std::string(s.name).find("Insertion") == std::string::npos) continue;
    SCOPED_TRACE(s.name);
    TempDir dir;
    write_fixture(dir.path(), kLayout);
    const std::string before_listing = listing(dir.path());
    std::vector<std::string> calls;
    TempDir clean_dir;
    write_fixture(clean_dir.path(), kLayout);
    RunResult clean = run_with_faults("formput", clean_dir.path(), s.values, s.options, 0, "", &calls);
    ASSERT_FALSE(calls.empty());
    ASSERT_NE(calls.back().find(" fdatasync INFO"), std::string::npos) << calls.back();

    RunResult failed = run_with_faults("formput", dir.path(), s.values, s.options, static_cast<long>(calls.size()), "EIO");
    EXPECT_EQ(failed.status, 74);
    EXPECT_EQ(listing(dir.path()), before_listing);
    RunResult again = put("formput", dir.path(), s.values, s.options);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, clean.out);
    EXPECT_EQ(listing(dir.path()), listing(clean_dir.path()));
  }
}

}  // namespace
}  // namespace formstore::reliability
