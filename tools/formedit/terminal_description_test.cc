// The built-in terminal description: what it loads, and writing it safely.
#include "tools/formedit/terminal_description.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/failure.h"
#include "tcp/testing.h"
#include "tcp/tcp.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

namespace fs = std::filesystem;

class TerminalDescriptionTest : public test::TerminalTest {};

// The file written is the description used: loading it gives the same
// table, and the keys decode to formedit's codes.
TEST_F(TerminalDescriptionTest, WrittenDescriptionLoadsAsTheBuiltInOne) {
  use_builtin_description();
  char builtin[kEntries][kEntrySize];
  // Copied before the load below, which fills the same globals.
  std::memcpy(builtin, tc, sizeof tc);
  int settings[3] = {TICS, start, cmpar};
  test::reset_terminal_state();

  test::TempDir dir;
  dir.write("d", builtin_description_bytes());
  ASSERT_TRUE(load_description(dir.file("d")));
  // Compares whole entries, so the bytes after each string's NUL must match as well: zero, as
  // use_builtin_description leaves them.
  EXPECT_EQ(std::memcmp(builtin, tc, sizeof tc), 0);
  EXPECT_EQ(TICS, settings[0]);
  EXPECT_EQ(start, settings[1]);
  EXPECT_EQ(cmpar, settings[2]);

  struct Key {
    std::string bytes;
    int code;
  };
  // From entry 22 on, the code is the entry number plus 180: F1 is entry 22 and gives 202, Delete
  // is entry 33 and gives 213. The letters q and k are also frame pieces in the table, yet must
  // arrive as themselves.
  const Key keys[] = {
      {"\033OP", kKeySave},     {"\033OQ", kKeyNew},       {"\033OR", kKeyFind},
      {"\033OS", kKeyPrevious}, {"\033[15~", kKeyNext},    {"\033[21~", kKeyQuit},
      {"\033[A", kKeyUp},       {"\033[B", kKeyDown},      {"\033[5~", kKeyPageUp},
      {"\033[6~", kKeyPageDown}, {"\033[Z", kKeyBackTab},  {"\033[D", 21},
      {"\033[C", 6},            {"\177", 8},               {"\033OM", 10},
      {"\033[3~", 213},         {"\033[2~", 216},          {"\033[17~", 217},
      {"\033[1~", 218},         {"\033[4~", 219},         {"q", 'q'},               {"k", 'k'},                {"\t", 9},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.bytes);
    int code = 0;
    test::Screen s = test::with_keys(k.bytes, [&] { code = getin1(); });
    EXPECT_EQ(code, k.code);
    // A sequence matched too early would leave its tail here, to be read as typed characters.
    EXPECT_EQ(s.unread, "");
  }
  test::Screen s = test::with_keys("", [] { pos(2, 5); });
  // Positions passed to pos count from 0 and the start setting is 1, so 2, 5 goes out as 3;6.
  EXPECT_EQ(s.output, "\033[3;6H");
  // The entry is one byte, octal 27, which is 2 * 8 + 7 = 23.
  EXPECT_EQ(static_cast<signed char>(tc[5][0]), 23);
}

// Writing it: beside the final name then renamed, never through a place
// that another user could change.
TEST_F(TerminalDescriptionTest, WritesOnlyWhereNobodyElseCanSwapIt) {
  // The process number keeps runs at the same time apart.
  std::string base = "/tmp/formedit-test-" + std::to_string(getpid());
  fs::remove_all(base);
  std::string path = base + "/dev/pts/7";
  write_description(path);
  EXPECT_EQ(test::read_file(path), builtin_description_bytes());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  write_description(path);  // again: replaced
  EXPECT_EQ(test::read_file(path), builtin_description_bytes());
  // A single entry shows that the temporary file was renamed, not left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(base + "/dev/pts"), fs::directory_iterator()), 1);

  // Gives the Failure's status, or 0 when write_description returns normally.
  auto refused = [](const std::string& p) {
    try {
      write_description(p);
    } catch (const Failure& f) {
      return f.status;
    }
    return 0;
  };
  // The sticky bit is not set, so check_directory refuses it.
  chmod((base + "/dev").c_str(), 0777);  // anyone may write there
  EXPECT_EQ(refused(path), kExitCantCreate);
  // Back to 0755, so that the link alone causes the next refusal.
  chmod((base + "/dev").c_str(), 0755);
  fs::create_directory_symlink(base + "/dev", base + "/link");
  EXPECT_EQ(refused(base + "/link/pts/7"), kExitCantCreate);
  EXPECT_EQ(refused("/etc/formedit-description"), kExitUsage);  // only under /tmp
  fs::remove_all(base);
}

}  // namespace
}  // namespace formstore
