/*
 * A message pause for terminal programs, silenced by one global switch unless the caller asks for
 * the timed form.
 */
#include "tools/dbgr.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tcp/tcp.h"

namespace formstore {

int debug = 0;

int dbgr(int flag, const char* msg) {
  if (debug == 0 && flag != 0) return 0;
  coment(msg);
  if (flag == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  if (getin1() == 27) std::exit(1);
  return 0;
}

}  // namespace formstore
