// Reading on two threads: the output in the order of the items, whichever
// thread is faster, and the failure that reading in order meets first.
#include "base/two_readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace formstore {
namespace {

// The items of [from, to) as "<item> " each; reader 1 is slow.
void read_items(int reader, long from, long to, Output& out) {
  if (reader == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (long i = from; i < to; ++i) out.put(std::to_string(i) + " ");
}

// What read_in_two writes, and what it throws into `failure`.
std::string written_by(long count, long chunk, const std::function<void(int, long, long, Output&)>& read,
                       std::string* failure = nullptr) {
  std::string sink;
  Output out(sink);
  try {
    read_in_two(count, chunk, read, out);
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
  }
  out.flush();
  return sink;
}

TEST(TwoReadersTest, WritesEveryItemInOrder) {
  for (long count : {0L, 1L, 7L, 100L, 1001L}) {
    std::string expected;
    for (long i = 0; i < count; ++i) expected += std::to_string(i) + " ";
    EXPECT_EQ(written_by(count, 7, read_items), expected) << count;
  }
}

TEST(TwoReadersTest, TheFirstFailedChunkIsThrownAfterTheChunksBeforeIt) {
  // Chunk 6 fails at once, chunk 4 only after a while: chunk 4's failure
  // is the one reading in order meets first.
  auto read = [](int reader, long from, long to, Output& out) {
    const long chunk = from / 10;
    if (chunk == 6) throw std::runtime_error("chunk 6");
    if (chunk == 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      throw std::runtime_error("chunk 4");
    }
    read_items(reader, from, to, out);
  };
  std::string failure;
  const std::string out = written_by(100, 10, read, &failure);
  EXPECT_EQ(failure, "chunk 4");
  std::string expected;
  for (long i = 0; i < 40; ++i) expected += std::to_string(i) + " ";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace formstore
