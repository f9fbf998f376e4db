#ifndef FORMSTORE_TESTS_GLUSTER_STRESS_ENV_H_
#define FORMSTORE_TESTS_GLUSTER_STRESS_ENV_H_

// What the scripts that make a volume (gluster_test.sh, replica_test.sh) tell
// the shared-store tests in the environment:
//
// FORMSTORE_STORES: the directories that reach one store (the mounts of the
// volume by different clients), separated by ':'; without it the tests are
// skipped. FORMSTORE_STRESS_SETTLE_MS: how long a client's caches may show
// an older store than another client saved (their timeouts).

#include <string>
#include <vector>

namespace formstore::test {

// The directories of FORMSTORE_STORES, each followed by "/" + `subdir` when
// `subdir` is not empty.
std::vector<std::string> store_dirs(const std::string& subdir = "");

// Waits FORMSTORE_STRESS_SETTLE_MS milliseconds, if set.
void settle();

}  // namespace formstore::test

#endif
