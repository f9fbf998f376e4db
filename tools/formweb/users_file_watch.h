#ifndef FORMSTORE_TOOLS_FORMWEB_USERS_FILE_WATCH_H_
#define FORMSTORE_TOOLS_FORMWEB_USERS_FILE_WATCH_H_

// The users file read again when it changes, without a restart: a thread
// looks at the file's identity and time stamps every kInterval (and at
// once on reload()); when they changed it reads the file and hands the
// users to the authenticator. A file that cannot be read, or is malformed,
// changes nothing: the users stay as they were, and a line on standard
// error says why.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tools/formweb/auth.h"

namespace formstore::web {

class UsersFileWatch {
 public:
  static constexpr std::chrono::seconds kInterval{2};

  UsersFileWatch(std::string path, Authenticator& auth);
  ~UsersFileWatch();
  UsersFileWatch(const UsersFileWatch&) = delete;
  UsersFileWatch& operator=(const UsersFileWatch&) = delete;

  // Looks at the file now (SIGHUP).
  void reload();

 private:
  void run();
  std::string stamp() const;

  std::string path_;
  Authenticator& auth_;
  std::string last_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool now_ = false, done_ = false;
  std::thread thread_;
};

}  // namespace formstore::web

#endif
