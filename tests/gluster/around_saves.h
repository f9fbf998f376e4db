#ifndef FORMSTORE_TESTS_GLUSTER_AROUND_SAVES_H_
#define FORMSTORE_TESTS_GLUSTER_AROUND_SAVES_H_

// Commands that the script which made the volume (replica_test.sh) runs
// around the saves of a stress test, given in the environment:
//
// FORMSTORE_STRESS_DURING starts with the saves (it kills and starts bricks
// as the store grows) and is waited for once they are done;
// FORMSTORE_STRESS_BEFORE_CHECK runs after it, before the store is read (it
// waits for the volume's self-heal).
//
// Each runs as `/bin/sh -c COMMAND` with FORMSTORE_STRESS_STORE naming the
// store's directory, its output going to the test's own. A status other than
// 0 is a test failure.

#include <string>

namespace formstore::test {

class AroundSaves {
 public:
  // Starts FORMSTORE_STRESS_DURING, when it is set, for the store in `store`.
  explicit AroundSaves(std::string store);
  // Waits for the command still running, if any.
  ~AroundSaves();
  AroundSaves(const AroundSaves&) = delete;
  AroundSaves& operator=(const AroundSaves&) = delete;

  // Waits for FORMSTORE_STRESS_DURING, then runs FORMSTORE_STRESS_BEFORE_CHECK.
  void saves_done();

 private:
  std::string store_;
  int during_ = -1;  // its pid while it runs
};

}  // namespace formstore::test

#endif
