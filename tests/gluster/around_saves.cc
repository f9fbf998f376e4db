/*
 * Forks shell commands taken from the environment and reaps them: one runs alongside the saves
 * from construction, another runs to its end inside saves_done(), so the store must be read only
 * after that call returns.
 */
#include "tests/gluster/around_saves.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace formstore::test {
namespace {

// Starts `/bin/sh -c command` with FORMSTORE_STRESS_STORE set to `store`.
int start(const char* command, const std::string& store) {
  // Puts the test's buffered output ahead of what the command prints.
  std::fflush(stdout);
  int pid = fork();
  if (pid == 0) {
    setenv("FORMSTORE_STRESS_STORE", store.c_str(), 1);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "cannot start " << command;
  return pid;
}

// Waits for `pid`, a test failure when it ends with another status than 0.
void finish(int pid, const char* variable) {
  int status = 0;
  // The message shows the raw wait status: exit 3 reads as 768.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << variable << " (" << std::getenv(variable) << ") failed with status " << status;
}

}  // namespace

AroundSaves::AroundSaves(std::string store) : store_(std::move(store)) {
  if (const char* during = std::getenv("FORMSTORE_STRESS_DURING")) during_ = start(during, store_);
}

AroundSaves::~AroundSaves() {
  if (during_ > 0) finish(during_, "FORMSTORE_STRESS_DURING");
}

void AroundSaves::saves_done() {
  if (during_ > 0) finish(during_, "FORMSTORE_STRESS_DURING");
  // Already reaped, so the destructor must not wait for this pid again.
  during_ = -1;
  if (const char* before = std::getenv("FORMSTORE_STRESS_BEFORE_CHECK")) {
    int pid = start(before, store_);
    if (pid > 0) finish(pid, "FORMSTORE_STRESS_BEFORE_CHECK");
  }
}

}  // namespace formstore::test
