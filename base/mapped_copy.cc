#include "base/mapped_copy.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>

namespace formstore {

namespace {

// Where the SIGBUS handler returns to while this thread copies from a mapped
// file; nullptr outside such a copy.
thread_local sigjmp_buf* volatile t_copy_jump = nullptr;
struct sigaction g_previous_bus;  // the SIGBUS action found at installation

void on_sigbus(int sig, siginfo_t* info, void* context) {
  sigjmp_buf* jump = t_copy_jump;
  if (jump != nullptr) {
    t_copy_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not a copy from a mapped file: the previous action takes it.
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction != nullptr) {
      g_previous_bus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  bool sent = info == nullptr || info->si_code <= 0;  // by kill() and the like, not by a fault
  if (sent && g_previous_bus.sa_handler == SIG_IGN && !(g_previous_bus.sa_flags & SA_SIGINFO)) return;
  // The default action: raised again for a sent signal; after a fault,
  // returning runs the faulting access again, which now ends the process.
  std::signal(sig, SIG_DFL);
  if (sent) std::raise(sig);
}

// Installs on_sigbus. SA_NODEFER leaves SIGBUS unblocked in
// the handler, so jumping out of it needs no signal mask restored.
bool install_sigbus_handler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &g_previous_bus) == 0;
}

}  // namespace

bool guard_mapped_copies() {
  static const bool installed = install_sigbus_handler();
  return installed;
}

[[gnu::noinline]] bool copy_from_mapping(char* dst, const char* src, size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_copy_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(dst, src, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_copy_jump = nullptr;
  return true;
}

}  // namespace formstore
