#ifndef FORMSTORE_TOOLS_FORMWEB_SIGN_IN_GATE_H_
#define FORMSTORE_TOOLS_FORMWEB_SIGN_IN_GATE_H_

// What keeps a flood of sign-ins from taking the server: a password check
// (argon2id, 64 MiB and about a tenth of a second of one core each) runs
// only through this gate.
//
// - At most `at_once` checks run at the same time; up to `waiting` more
//   wait for a turn, each at most `wait`; beyond that, or after the wait,
//   the attempt is refused as busy (503, try again in a second or two).
// - After failed attempts, a user name and a peer address are held back
//   for a time that doubles with each further failure (429 with the
//   seconds to wait): a name after kFreeNameFailures, a peer after
//   kFreePeerFailures, from one second up to kMaxDelay. Attempts held back
//   cost no password check. A success clears the name's failures; a name
//   or peer quiet for kForget is forgotten.
//
// Requests of users already signed in (a session, or a name and password
// checked before) never pass here, so they are served during a flood.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace formstore::web {

struct GateResult {
  int status = 200;      // 200: the check ran (see `ok`); 429 held back; 503 busy
  bool ok = false;       // what the check said
  int retry_after = 0;   // seconds, with 429 and 503
};

class SignInGate {
 public:
  static constexpr int kFreeNameFailures = 5;
  static constexpr int kFreePeerFailures = 20;
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kForget{15};

  SignInGate(int at_once, int waiting, std::chrono::milliseconds wait);

  // Runs `check` for `name` from `peer` when neither is held back and a
  // turn comes within the wait; records a failure or a success.
  GateResult run(const std::string& name, const std::string& peer, const std::function<bool()>& check);

 private:
  using Clock = std::chrono::steady_clock;
  struct Failures {
    int count = 0;
    Clock::time_point last;
  };
  // The time `f` holds back after `free` failures are allowed.
  static Clock::duration hold(const Failures& f, int free);
  void record(std::map<std::string, Failures>& table, const std::string& key, Clock::time_point now);
  void forget_old(std::map<std::string, Failures>& table, Clock::time_point now);

  const int at_once_, waiting_max_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable turn_;
  int running_ = 0, waiting_ = 0;
  std::map<std::string, Failures> names_, peers_;
};

}  // namespace formstore::web

#endif
