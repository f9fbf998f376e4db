/*
 * Tests the change log on real files in a temporary directory: file names, line format, refused
 * paths and cutting back. The fixture sets the time zone to UTC before each test and restores it
 * afterwards, because the log takes its day and stamp from local time. With fixed opening times
 * the expected text is exact.
 */
#include "store/change_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/testsupport.h"

namespace formstore {
namespace {

// A time in UTC; the tests run with TZ=UTC so that the log sees the same.
std::time_t utc(int year, int month, int day, int h, int m, int s) {
  // tm counts years from 1900 and months from 0, so December 2026 is 126 and 11.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

class ChangeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because setenv() may invalidate the pointer that getenv() returned.
    if (tz) old_tz_ = tz;
    // Tells an unset TZ from an empty one, so that TearDown() restores the right state.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // ctime_r() need not reread TZ by itself.
    tzset();
    // Makes the user/ directory, which open() does not create.
    dir_.write("user/.keep", "");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  test::TempDir dir_;
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(ChangeLogTest, NamesTheFileByUserAndDayAndStampsEveryLine) {
  {
    ChangeLog log;
    ASSERT_TRUE(log.open("ana", utc(2026, 12, 4, 9, 5, 7), dir_.path()));
    EXPECT_EQ(log.path(), "user/ana Dec  4");
    log.append(log.header_change("A001", 3, "Ana", "Eva") + log.header_change("A001", 123, "x:y", "") +
               log.detail_change("A001", 2, 5, "10", "12") + log.saved());
    log.append(log.inserted("B7"));
  }
  EXPECT_EQ(dir_.read("user/ana Dec  4"),
            "A001:03:Ana:Eva:090507\nA001:123:x:y::090507\nA001:02:05:10:12:090507\nRET\nB7:ING:090507\n");

  ChangeLog later;
  ASSERT_TRUE(later.open(nullptr, utc(2027, 12, 14, 17, 30, 0), dir_.path()));
  EXPECT_EQ(later.path(), "user/(null) Dec 14");
  later.append(later.inserted(std::string(600, 'k')));  // never cut
  EXPECT_EQ(dir_.read("user/(null) Dec 14"), std::string(600, 'k') + ":ING:173000\n");
}

TEST_F(ChangeLogTest, RefusesNamesOutsideUserControlCharactersLinksFifosAndAMissingDirectory) {
  const std::time_t day = utc(2026, 12, 4, 9, 5, 7);
  dir_.write("victim", "kept\n");
  // The target is relative to user/, so "../victim" is the file written above.
  ASSERT_EQ(symlink("../victim", dir_.file("user/link Dec  4").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.file("user/fifo Dec  4").c_str(), 0666), 0);
  // The last two names are acceptable in themselves and fail for what lies at their paths, so the
  // day must match those files.
  for (const char* name : {"../ana", "a/b", "ana\nRET", "tab\there", "del\x7f", "link", "fifo"}) {
    SCOPED_TRACE(name);
    ChangeLog log;
    EXPECT_FALSE(log.open(name, day, dir_.path()));  // a FIFO must not block here
    EXPECT_FALSE(log.error().empty());
  }
  EXPECT_EQ(dir_.read("victim"), "kept\n");
  test::TempDir bare;
  ChangeLog log;
  EXPECT_FALSE(log.open("ana", day, bare.path()));
}

TEST_F(ChangeLogTest, CutBackRemovesWhatWasAppendedSinceKeep) {
  ChangeLog log;
  ASSERT_TRUE(log.open("ana", utc(2026, 12, 4, 9, 5, 7), dir_.path()));
  log.append(log.saved());
  log.keep();
  log.append(log.inserted("K1"));
  // The mark was set at 4 bytes, after "RET" and its line end, by the append of K1; this one
  // leaves it there.
  log.append(log.inserted("K2"));
  log.cut_back();
  log.cut_back();  // once only
  EXPECT_EQ(dir_.read("user/ana Dec  4"), "RET\n");
}

}  // namespace
}  // namespace formstore
