// Reading the change log back: the lines about one document.
#include "store/change_log_history.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/file_system.h"
#include "tests/fault_file_system.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

TEST(HistoryTest, LinesAboutOneDocumentFromEveryUserAndDay) {
  test::TempDir dir;
  dir.write("user/ana Dec  4",
            "A1:ING:090000\n"
            "B2:ING:090100\n"
            "A1:01:old:new:100000\n"
            "A1:02:03:4:5:100000\n"
            "RET\n"
            "B2:01:x:y:110000\n"
            "RET\n"
            "A1:01:a:b:c:120000\n"
            "RET\n");
  dir.write("user/eva Nov 30", "A1:01:p:q:235959\nRET\n");
  dir.write("user/notes", "A1:ING:000000\n");  // not a log file name
  std::vector<HistoryEntry> h = history_of("A1", dir.path());
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[0].user, "eva");  // November first
  EXPECT_EQ(h[0].day, "Nov 30");
  EXPECT_EQ(h[0].old_value, "p");
  EXPECT_EQ(h[1].what, "saved");
  EXPECT_EQ(h[2].what, "inserted");
  EXPECT_EQ(h[2].time, "09:00:00");
  EXPECT_EQ(h[3].field, 1);
  EXPECT_EQ(h[3].line, -1);
  EXPECT_EQ(h[3].new_value, "new");
  EXPECT_EQ(h[4].line, 2);
  EXPECT_EQ(h[4].field, 3);
  EXPECT_EQ(h[4].old_value, "4");
  EXPECT_EQ(h[5].what, "saved");
  EXPECT_EQ(h[6].what, "");  // a value with ':' cannot be split for sure: shown whole
  EXPECT_EQ(h[6].raw, "A1:01:a:b:c:120000");
  EXPECT_EQ(h[7].what, "saved");
  EXPECT_EQ(history_of("A", dir.path()).size(), 0u);  // a key is not a prefix of another
}

// The log is read through the file system of the process: a read that
// fails ends the search with the file named, instead of a history cut short.
TEST(HistoryTest, AFailedReadOfALogIsReported) {
  test::TempDir dir;
  dir.write("user/ana Dec  4", "A1:ING:090000\n");
  test::FaultFileSystem failing;
  failing.fail_reads(EIO);
  ScopedFileSystem use(failing);
  try {
    history_of("A1", dir.path());
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.status, kExitIoError);
    EXPECT_EQ(f.message, "cannot read user/ana Dec  4: Input/output error");
  }
}

}  // namespace
}  // namespace formstore
