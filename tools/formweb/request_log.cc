/*
 * Writers queue lines under a mutex, and one thread swaps out the whole queue and prints it with
 * the mutex released, so a slow standard error does not hold writers up.
 */
#include "tools/formweb/request_log.h"

#include <cstdio>

namespace formstore::web {

RequestLog::RequestLog() : thread_([this] { run(); }) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void RequestLog::write(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lines already taken for printing no longer count towards the limit.
    if (lines_.size() >= kMaxWaiting) {
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void RequestLog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return done_ || !lines_.empty(); });
    // Ends only once the queue is empty, so lines queued before the destructor are still printed.
    if (lines_.empty() && done_) return;
    std::deque<std::string> batch;
    batch.swap(lines_);
    const size_t dropped = dropped_;
    dropped_ = 0;
    lock.unlock();
    if (dropped > 0) std::fprintf(stderr, "formweb: %zu log lines dropped (standard error was not read)\n", dropped);
    for (const std::string& line : batch) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    lock.lock();
  }
}

}  // namespace formstore::web
