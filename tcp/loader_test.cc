// Terminal descriptions and the user log.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/file_system.h"
#include "tcp/tcp.h"
#include "tcp/testing.h"
#include "tests/fault_file_system.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::set_entry;
using test::TempDir;

// Checks how a terminal description file becomes the global table tc and the settings TICS, start
// and cmpar, and how tcp opens the user log. The description tests put bytes in a temporary file,
// load it and compare the globals, so what a load leaves alone counts as much as what it writes.
// The log tests build on the same fixture but move the process into a fresh directory with a fixed
// REMOTE_ADDR, because log paths are relative and depend on the environment. Calls to tcp that are
// expected to end the process run in a child.
class LoaderTest : public test::TerminalTest {
 protected:

  // Writes `bytes` as a description and loads it.
  bool load(const std::string& bytes) {
    dir_.write("term", bytes);
    return load_description(dir_.file("term"));
  }

  TempDir dir_;
};

std::string nul_terminated(int count, const std::string& stem) {
  std::string s;
  // The NUL is added as a char; as a string literal it would add nothing. Count 2 and stem "b"
  // give b0, NUL, b1, NUL.
  for (int i = 0; i < count; ++i) s += stem + std::to_string(i) + '\0';
  return s;
}

TEST_F(LoaderTest, LoadsSettingsAndEntriesUpToTheEndMark) {
  // The length 3 is passed because the header holds a NUL, where a plain C string would end. Its
  // bytes 22, 1 and 0 are TICS, start and cmpar, in that order.
  ASSERT_TRUE(load(std::string("\x16\x01\x00", 3) + nul_terminated(22, "e") +
                   "\xFF" + "late" + '\0'));
  EXPECT_EQ(TICS, 22);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(cmpar, 0);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(std::string(tc[i]), "e" + std::to_string(i));
  EXPECT_EQ(std::string(tc[22]), "");  // after the 0xFF: not read
}

TEST_F(LoaderTest, SettingsAreSignedBytes) {
  ASSERT_TRUE(load(std::string("\x00\x00\x20", 3) + "\xFF"));
  EXPECT_EQ(cmpar, 32);
  // Bytes from 0x80 up come out negative: 0x85 is 133 - 256 = -123 and 0xFE is -2, while 0x7F
  // stays 127.
  ASSERT_TRUE(load("\x85\xFE\x7F\xFF"));
  EXPECT_EQ(TICS, -123);
  EXPECT_EQ(start, -2);
  EXPECT_EQ(cmpar, 127);
}

TEST_F(LoaderTest, ShortFileGivesMinusOne) {
  set_entry(1, "<%d,%d>");
  ASSERT_TRUE(load(""));
  EXPECT_EQ(TICS, -1);
  EXPECT_EQ(start, -1);
  EXPECT_EQ(cmpar, -1);
  EXPECT_EQ(std::string(tc[1]), "<%d,%d>");
  // start -1 is non-zero: coordinates from 1.
  EXPECT_EQ(test::with_keys("", [] { pos(3, 5); }).output, "<4,6>");

  // Only the third byte is missing, so only cmpar falls back to -1.
  ASSERT_TRUE(load("\x05\x01"));
  EXPECT_EQ(TICS, 5);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(cmpar, -1);
}

TEST_F(LoaderTest, MissingFileChangesNothing) {
  TICS = 7;
  set_entry(3, "keep");
  EXPECT_FALSE(load_description(dir_.file("none")));
  EXPECT_EQ(TICS, 7);
  EXPECT_EQ(std::string(tc[3]), "keep");
}

// The description is read through the file system of the process: a read
// that fails leaves the description in use as it was and says why.
TEST_F(LoaderTest, FailedReadChangesNothingAndSetsErrno) {
  TICS = 7;
  set_entry(3, "keep");
  // The file itself is well formed: read normally, it would set TICS to 22 and entry 3 to "e3", so
  // the old values show that nothing was stored before the failure.
  dir_.write("term", std::string("\x16\x01\x00", 3) + nul_terminated(5, "e") + "\xFF");
  test::FaultFileSystem failing;
  failing.fail_reads(EIO);
  ScopedFileSystem use(failing);
  errno = 0;
  EXPECT_FALSE(load_description(dir_.file("term")));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(TICS, 7);
  EXPECT_EQ(std::string(tc[3]), "keep");
}

TEST_F(LoaderTest, UnreachedAndCutEntriesKeepOldBytes) {
  set_entry(1, "abcdefgh");
  set_entry(5, "five");
  // The literal is split because "\012" would be read as one octal escape. Entry 1 receives '1'
  // and '2' and then the file ends without a NUL, so the rest of "abcdefgh" stays behind them.
  ASSERT_TRUE(load(std::string("\x0a\0\0x\0" "12", 7)));  // ends inside entry 1
  EXPECT_EQ(std::string(tc[0]), "x");
  EXPECT_EQ(std::string(tc[1]), "12cdefgh");
  EXPECT_EQ(std::string(tc[5]), "five");
}

TEST_F(LoaderTest, OversizedDescriptionStaysInTheTable) {
  std::string desc("\x28\0\0", 3);
  // An entry has 10 bytes, the last kept for the NUL. The four bytes cut off here must not spill
  // into entry 1, which has to be "n0".
  desc += std::string("0123456789ABC") + '\0';  // 13 bytes: keeps 9
  desc += nul_terminated(50, "n");              // entries 1 to 50
  desc += "\xFF";
  ASSERT_TRUE(load(desc));
  EXPECT_EQ(std::string(tc[0]), "012345678");
  EXPECT_EQ(std::string(tc[1]), "n0");
  EXPECT_EQ(std::string(tc[39]), "n38");
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(tc[i][kEntrySize - 1], '\0');
}

TEST_F(LoaderTest, SecondLoadOverwritesFromEntryZero) {
  ASSERT_TRUE(load(std::string("\x03\0\0", 3) + nul_terminated(4, "a") + "\xFF"));
  // The second file has two entries, so entries 2 and 3 still hold a2 and a3: a load does not
  // clear the table first.
  ASSERT_TRUE(load(std::string("\x02\0\0", 3) + nul_terminated(2, "b") + "\xFF"));
  EXPECT_EQ(std::string(tc[0]), "b0");
  EXPECT_EQ(std::string(tc[1]), "b1");
  EXPECT_EQ(std::string(tc[2]), "a2");
  EXPECT_EQ(std::string(tc[3]), "a3");
}

// Runs `f` with standard input on /dev/null.
template <typename F>
void with_stdin_not_a_terminal(F f) {
  // The duplicate keeps the real standard input open while descriptor 0 is replaced. A fatal
  // assertion in `f` returns only from `f`, so the restore below still runs.
  int saved = dup(0);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  f();
  dup2(saved, 0);
  close(saved);
}

TEST(DescriptionPath, WithoutTerminalNamesNull) {
  with_stdin_not_a_terminal(
      [] { EXPECT_EQ(description_path(), "/tmp/(null)"); });
}

std::time_t local_time(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // Noon keeps the date well away from midnight, and tm_isdst -1 lets mktime work out daylight
  // saving time itself.
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(UserLogPath, NamePartAndDatePart) {
  const std::time_t mar5 = local_time(2024, 3, 5);
  const std::time_t dec14 = local_time(2023, 12, 14);
  struct Case {
    const char* login;
    const char* addr;
    std::time_t when;
    std::string path;
  };
  // A login name is padded or cut to 6 characters, while an address is kept whole. The login
  // "(null)" counts as no login. The day takes two columns, padded with a blank.
  const Case cases[] = {
      {"ana", nullptr, mar5, "user/ana    Mar  5"},
      {"abcdefghij", "10.0.0.1", mar5, "user/abcdef Mar  5"},
      {"(null)", "10.0.0.1", dec14, "user/10.0.0.1 Dec 14"},
      {nullptr, "192.168.100.200", mar5, "user/192.168.100.200 Mar  5"},
      {nullptr, nullptr, mar5, "user/(null) Mar  5"},
      {nullptr, "2001:db8:85a3:0:0:8a2e:370:7334", mar5,
       "user/2001:db8:85a3:0:0:8a2e:370:7334 Mar  5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(user_log_path(c.login, c.addr, c.when), c.path);
  }
  // 5 for "user/", 15 for the address, a blank and 6 for the date make 27; with the 6-character
  // login part it is 18.
  EXPECT_EQ(user_log_path(nullptr, "192.168.100.200", mar5)->size(), 27u);
  EXPECT_EQ(user_log_path("ana", nullptr, mar5)->size(), 18u);
}

TEST(UserLogPath, SlashInNamePartIsRefused) {
  EXPECT_FALSE(user_log_path(nullptr, "../etc", 0));
  EXPECT_FALSE(user_log_path("(null)", "a/b", 0));
}

// The user log of the current environment, in a fresh directory.
class UserLogTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // Opens the way to the log for the child that gives up root in UnwritableLogIsNotTruncated.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("user").c_str(), 0777), 0);
    // mkdir's mode is narrowed by the umask, so the full mode is set again here.
    ASSERT_EQ(chmod(dir_.file("user").c_str(), 0777), 0);
    saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    const char* addr = std::getenv("REMOTE_ADDR");
    // Copied, because the setenv below may invalidate the string getenv returned.
    if (addr != nullptr) saved_addr_ = addr;
    had_addr_ = addr != nullptr;
    setenv("REMOTE_ADDR", "10.1.2.3", 1);
  }
  void TearDown() override {
    // 0 means that no log is open, and closing it would close standard input.
    if (fuser > 0) close(fuser);
    if (had_addr_) setenv("REMOTE_ADDR", saved_addr_.c_str(), 1);
    else unsetenv("REMOTE_ADDR");
    // TearDown also runs after a failed SetUp, when the directory may not have been opened.
    if (saved_cwd_ >= 0) {
      EXPECT_EQ(fchdir(saved_cwd_), 0);
      close(saved_cwd_);
    }
    LoaderTest::TearDown();
  }
  // The log path tcp will use now (a run around midnight may see the next
  // day: tests compare with both).
  std::string expected_path(std::time_t when) {
    return *user_log_path(getlogin(), "10.1.2.3", when);
  }

  int saved_cwd_ = -1;
  std::string saved_addr_;
  // Tells an unset REMOTE_ADDR from an empty one, which saved_addr_ alone cannot.
  bool had_addr_ = false;
};

TEST_F(UserLogTest, FlagZeroOpensNothing) {
  // A non-zero start value shows that tcp(0) itself resets fuser.
  fuser = 9;
  EXPECT_EQ(tcp(0), 0);
  EXPECT_EQ(fuser, 0);
  struct stat st;
  ASSERT_EQ(stat("user", &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // still empty
}

TEST_F(UserLogTest, CreatesWithMode0666LessUmask) {
  // With no umask bits the file shows the full mode tcp asks for. The old mask is put back before
  // the first expectation.
  mode_t old = umask(0);
  std::time_t before = std::time(nullptr);
  long end = tcp(1);
  umask(old);
  EXPECT_EQ(end, 0);
  EXPECT_GT(fuser, 0);
  EXPECT_TRUE(user == expected_path(before) ||
              user == expected_path(std::time(nullptr)))
      << user;
  struct stat st;
  ASSERT_EQ(stat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(UserLogTest, OpensExistingLogAtItsEndWithoutTruncating) {
  std::string path = expected_path(std::time(nullptr));
  // Two lines of 9 bytes: the 18 expected below is both the value tcp returns and the file
  // position.
  test::write_file(path, "line one\nline two\n");
  long end = tcp(1);
  ASSERT_EQ(user, path);  // unless the day changed right now
  EXPECT_EQ(end, 18);
  EXPECT_EQ(lseek(fuser, 0, SEEK_CUR), 18);
  ASSERT_EQ(write(fuser, "three\n", 6), 6);
  EXPECT_EQ(test::read_file(path), "line one\nline two\nthree\n");
}

TEST_F(UserLogTest, MissingUserDirectoryEndsWithStatus2) {
  ASSERT_EQ(rmdir("user"), 0);
  EXPECT_EXIT(tcp(1), ::testing::ExitedWithCode(2), "");
}

TEST_F(UserLogTest, SlashInAddressEndsWithStatus2) {
  // A login name takes precedence over the address, so the slash would go unnoticed.
  if (getlogin() != nullptr)
    GTEST_SKIP() << "this process has a login name, REMOTE_ADDR is not used";
  setenv("REMOTE_ADDR", "../x", 1);
  EXPECT_EXIT(tcp(1), ::testing::ExitedWithCode(2), "");
  EXPECT_FALSE(dir_.exists("x Mar  5"));
}

// A log that exists but cannot be opened for reading and writing is left as
// it is and the process ends with status 2.
TEST_F(UserLogTest, UnwritableLogIsNotTruncated) {
  std::string path = expected_path(std::time(nullptr));
  test::write_file(path, "keep me\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The child takes both the loss of privileges and the exit inside tcp, so the test process can
  // go on to inspect the file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The groups go first and the user last: after setuid the process would no longer have the
    // right to change its groups.
    if (geteuid() == 0) {
      // Root opens anything: run as nobody.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
          setuid(65534) != 0)
        _exit(77);
    }
    tcp(1);
    // Reached only if tcp returns, so status 0 means that the log was opened. _exit skips the exit
    // handlers and stdio buffers inherited from the test process.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root privileges";
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(test::read_file(path), "keep me\n");
}

}  // namespace
}  // namespace formstore
