#include "base/file_io.h"

#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

TEST(ReadFile, ReadsWholeFilesOfAnySize) {
  test::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{100000}}) {
    std::string content(size, 'x');
    for (size_t i = 0; i < size; i += 7) content[i] = static_cast<char>(i % 251);
    dir.write("f", content);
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
  dir.write("sub/x", "");
  try {
    read_file(dir.file("sub"), out, "the file");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.status, kExitIoError);
    EXPECT_EQ(f.message.rfind("cannot read the file: ", 0), 0u) << f.message;
  }
}

}  // namespace
}  // namespace formstore
