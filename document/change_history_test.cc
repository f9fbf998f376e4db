// Full dates of the change log, and the versions walked back from it.
#include "document/change_history.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "form/profile.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

std::time_t local(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(ChangeHistory, TheYearOfALogFileFromItsLastChange) {
  struct Case {
    int month, day;
    std::time_t modified;
    int year;
  } cases[] = {
      {12, 15, local(2026, 12, 15, 14), 2026},  // written on its day
      {12, 31, local(2027, 1, 1, 0), 2026},     // written just past midnight
      {3, 1, local(2027, 2, 1, 9), 2026},       // copied without its times: the latest past 1 March
      {2, 1, local(2027, 2, 1, 9), 2027},
  };
  for (const Case& c : cases) EXPECT_EQ(log_year(c.month, c.day, c.modified), c.year) << c.month << "/" << c.day;
  EXPECT_EQ(date_text(2026, 12, 5), "05.12.2026");
}

TEST(ChangeHistory, VersionsWalkedBackFromTheStoredValues) {
  test::TempDir dir;
  Form form;
  ASSERT_TRUE(read_form(test::source_dir() + "/examples/invoices/invoice", kFormputProfile, form));
  ASSERT_EQ(mkdir(dir.file("user").c_str(), 0777), 0);
  // Inserted in 2025, changed twice since; a line of another document between.
  dir.write("user/ana Nov 02", "000500:ING:090000\n000500:04:20:15:091000\n000500:01:02:1:4:091000\nRET\n"
                              "000501:04:1:2:091500\nRET\n");
  dir.write("user/eva Jan 10", "000500:04:15:16:100000\nRET\n");
  utimbuf nov{local(2025, 11, 2, 9), local(2025, 11, 2, 9)}, jan{local(2026, 1, 10, 10), local(2026, 1, 10, 10)};
  ASSERT_EQ(utime(dir.file("user/ana Nov 02").c_str(), &nov), 0);
  ASSERT_EQ(utime(dir.file("user/eva Jan 10").c_str(), &jan), 0);
  std::vector<DatedEntry> history = dated_history("000500", dir.path());
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history.front().year, 2025);
  EXPECT_EQ(history.back().year, 2026);  // January of the next year comes last
  NewValues now;
  now.reset(form);
  now.head[0] = "000500";
  now.head[4] = "16";
  now.line(1, 2) = "4";
  std::vector<Version> v = versions_of(form, now, history);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0].inserted);
  EXPECT_EQ(v[0].values.head[4], "20");
  EXPECT_EQ(v[0].values.line(1, 2), "1");
  EXPECT_EQ(v[1].values.head[4], "15");
  EXPECT_EQ(v[1].values.line(1, 2), "4");
  EXPECT_EQ(v[1].user, "ana");
  EXPECT_EQ(v[2].values.head[4], "16");
  EXPECT_EQ(v[2].user, "eva");
  EXPECT_FALSE(v[0].uncertain);
  // A value stored now that the last save did not write: the versions
  // before it are uncertain.
  now.head[4] = "17";
  v = versions_of(form, now, history);
  EXPECT_FALSE(v[2].uncertain);
  EXPECT_TRUE(v[1].uncertain);
  EXPECT_TRUE(v[0].uncertain);
}

}  // namespace
}  // namespace formstore
