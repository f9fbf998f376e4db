#ifndef FORMSTORE_TOOLS_FORMWEB_REQUEST_LOG_H_
#define FORMSTORE_TOOLS_FORMWEB_REQUEST_LOG_H_

// The request log on standard error, written by a thread of its own: the
// server's thread hands it lines and never waits for a slow reader of
// standard error (a full pipe would stop every connection). When more than
// kMaxWaiting lines wait, further lines are dropped, and a line says how
// many.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace formstore::web {

class RequestLog {
 public:
  static constexpr size_t kMaxWaiting = 10000;

  RequestLog();
  // Writes the lines still waiting, then ends the thread.
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Queues `line` (without its line end).
  void write(std::string line);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace formstore::web

#endif
