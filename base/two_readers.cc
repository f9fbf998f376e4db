#include "base/two_readers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace formstore {

void read_in_two(long count, long chunk, const std::function<void(int reader, long from, long to, Output& buffer)>& read,
                 Output& out) {
  constexpr long kAhead = 4;
  const long chunks = (count + chunk - 1) / chunk;
  std::mutex mutex;
  std::condition_variable written;
  long next = 0;      // the next chunk to take
  long to_write = 0;  // the next chunk to write
  std::vector<std::string> buffers(static_cast<size_t>(kAhead));
  std::vector<bool> done(static_cast<size_t>(kAhead), false);
  std::exception_ptr failed;  // the failure of the first chunk that failed
  long failed_chunk = chunks;

  auto work = [&](int reader) {
    long c = -1;
    try {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        written.wait(lock, [&] { return failed || next >= chunks || next < to_write + kAhead; });
        if (failed || next >= chunks) return;
        c = next++;
        const size_t slot = static_cast<size_t>(c % kAhead);
        lock.unlock();
        std::string& buffer = buffers[slot];
        buffer.clear();
        Output to_buffer(buffer);
        read(reader, c * chunk, std::min((c + 1) * chunk, count), to_buffer);
        to_buffer.flush();
        lock.lock();
        done[slot] = true;
        while (to_write < chunks && done[static_cast<size_t>(to_write % kAhead)]) {
          const size_t w = static_cast<size_t>(to_write % kAhead);
          out.put(buffers[w]);
          done[w] = false;
          ++to_write;
        }
        written.notify_all();
      }
    } catch (...) {
      // No chunk is taken after this; the one the other thread is reading
      // ends, and fails first when it comes first.
      std::lock_guard<std::mutex> lock(mutex);
      if (c < failed_chunk) {
        failed = std::current_exception();
        failed_chunk = c;
      }
      written.notify_all();
    }
  };
  std::thread second([&] { work(1); });
  work(0);
  second.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace formstore
