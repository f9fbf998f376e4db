/*
 * Keeps the users of a running server in step with the users file. A thread compares the file's
 * stamp at each interval, or reads the file at once when reload asks for it, and hands the result
 * to the Authenticator. The mutex guards only the two flags; last_ belongs to the thread once it
 * runs.
 */
#include "tools/formweb/users_file_watch.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/failure.h"

namespace formstore::web {

// The thread uses the other members at once, so thread_ must be declared after them in the class.
UsersFileWatch::UsersFileWatch(std::string path, Authenticator& auth)
    : path_(std::move(path)), auth_(auth), last_(stamp()), thread_([this] { run(); }) {}

UsersFileWatch::~UsersFileWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void UsersFileWatch::reload() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = true;
  }
  wake_.notify_one();
}

// What changes when the file is written or replaced: its device and inode
// (a rename), size, and modification and change times to the nanosecond.
std::string UsersFileWatch::stamp() const {
  struct stat st;
  // A missing file has the stamp "", so its disappearance and return both count as changes.
  if (stat(path_.c_str(), &st) != 0) return "";
  char text[160];
  std::snprintf(text, sizeof text, "%lu:%lu:%lld:%lld.%ld:%lld.%ld", static_cast<unsigned long>(st.st_dev),
                static_cast<unsigned long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
                st.st_ctim.tv_nsec);
  return text;
}

void UsersFileWatch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kInterval, [this] { return done_ || now_; });
    if (done_) return;
    const bool asked = now_;
    // Cleared before reading, so a reload that arrives meanwhile causes another round.
    now_ = false;
    lock.unlock();
    const std::string current = stamp();
    if (asked || current != last_) {
      // Stored before the read is tried, so a malformed file is reported once and not at every
      // interval.
      last_ = current;
      try {
        auto users = read_users(path_);
        const size_t count = users.size();
        auth_.set_users(std::move(users));
        std::fprintf(stderr, "formweb: users file %s read again: %zu users\n", path_.c_str(), count);
      } catch (const Failure& f) {
        std::fprintf(stderr, "formweb: users file not read again, the users stay as they were: %s\n",
                     f.message.c_str());
      }
    }
    lock.lock();
  }
}

}  // namespace formstore::web
