/*
 * Reads the environment afresh on each call, so the tests share no state through these helpers.
 */
#include "tests/gluster/stress_env.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace formstore::test {

std::vector<std::string> store_dirs(const std::string& subdir) {
  std::vector<std::string> dirs;
  const char* env = std::getenv("FORMSTORE_STORES");
  std::stringstream in(env ? env : "");
  // Empty pieces are dropped: "/a::/b" with subdir "web" gives "/a/web" and "/b/web"; an unset
  // variable gives no directories.
  for (std::string d; std::getline(in, d, ':');)
    if (!d.empty()) dirs.push_back(subdir.empty() ? d : d + "/" + subdir);
  return dirs;
}

void settle() {
  // Text that is not a number counts as 0, so nothing is waited.
  if (const char* ms = std::getenv("FORMSTORE_STRESS_SETTLE_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
}

}  // namespace formstore::test
