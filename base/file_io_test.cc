/*
 * Checks the reads and size functions on real files in a temporary directory, with sizes and
 * ranges chosen around the 8192-byte block of read_file() and the 4096-byte alignment of direct
 * reads. The direct tests skip themselves where O_DIRECT is refused.
 */
#include "base/file_io.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

TEST(ReadFile, ReadsWholeFilesOfAnySize) {
  test::TempDir dir;
  // 8191, 8192 and 8193 end just before, at and just after a block of read_file(); 8192 needs the
  // extra empty read.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{100000}}) {
    std::string content(size, 'x');
    for (size_t i = 0; i < size; i += 7) content[i] = static_cast<char>(i % 251);
    dir.write("f", content);
    // Text left from before must be replaced, not appended to.
    std::string out = "earlier";
    ASSERT_TRUE(read_file(dir.file("f"), out, "f"));
    EXPECT_EQ(out, content) << size;
  }
}

TEST(ReadFile, MissingFileIsFalseAndAnUnreadableOneFailure74) {
  test::TempDir dir;
  std::string out = "kept";
  EXPECT_FALSE(read_file(dir.file("missing"), out, "missing"));
  EXPECT_EQ(out, "kept");
  // A directory can be opened for reading, but reading it fails with EISDIR, which gives a read
  // error after a successful open.
  dir.write("sub/x", "");
  try {
    read_file(dir.file("sub"), out, "the file");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.status, kExitIoError);
    EXPECT_EQ(f.message.rfind("cannot read the file: ", 0), 0u) << f.message;
  }
}

// Reads through an O_DIRECT descriptor go in whole aligned blocks; any
// range, aligned or not, must come back as the file holds it.
TEST(ReadAt, DirectDescriptorsReadAnyRange) {
  test::TempDir dir;
  std::string content(10000, '\0');
  // The pattern repeats every 23 bytes, which does not divide 4096, so data taken from the wrong
  // block would not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  dir.write("f", content);
  Fd fd = open_file(dir.file("f"), O_RDONLY | O_DIRECT);
  if (!fd.valid()) GTEST_SKIP() << "the temporary directory's file system refuses O_DIRECT";
  // The file ends 1808 bytes into its third block. {4095, 2} straddles two blocks, {9990, 100} is
  // cut to 10 bytes, and the last two start at and past the end.
  const std::pair<size_t, size_t> ranges[] = {
      {0, 12}, {0, 4096}, {1, 4095}, {4095, 2}, {4000, 5000}, {8191, 1}, {9990, 10}, {9990, 100}, {10000, 5}, {20000, 1},
  };
  for (auto [offset, n] : ranges) {
    std::string out(n, '?');
    size_t got = read_at(fd.get(), out.data(), n, static_cast<off_t>(offset), "f");
    size_t want = offset >= content.size() ? 0 : std::min(n, content.size() - offset);
    ASSERT_EQ(got, want) << offset << "+" << n;
    EXPECT_EQ(out.substr(0, got), content.substr(std::min(offset, content.size()), want)) << offset << "+" << n;
  }
}

TEST(FileSize, DirectDescriptorsGiveTheSizeOfAnyFile) {
  test::TempDir dir;
  // 4096 must be found from block 0, while 4097 starts the search at the block holding its single
  // last byte.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{70000}, size_t{131072}}) {
    dir.write("f", std::string(size, 'x'));
    Fd fd = open_file(dir.file("f"), O_RDONLY | O_DIRECT);
    if (!fd.valid()) GTEST_SKIP() << "the temporary directory's file system refuses O_DIRECT";
    EXPECT_EQ(file_size(fd.get(), "f"), static_cast<off_t>(size));
  }
}

TEST(FileReaches, ComparesWithTheSize) {
  test::TempDir dir;
  dir.write("f", std::string(100, 'x'));
  // Open for writing as well, since the size check may call fallocate on a shared file system.
  Fd fd = open_file(dir.file("f"), O_RDWR);
  for (auto [length, reaches] : {std::pair<off_t, bool>{0, true}, {1, true}, {100, true}, {101, false}, {5000, false}})
    EXPECT_EQ(file_reaches(fd.get(), length, "f"), reaches) << length;
}

}  // namespace
}  // namespace formstore
