#ifndef FORMSTORE_STORE_REPAIR_H_
#define FORMSTORE_STORE_REPAIR_H_

// Repairing a store after its check (store/check.h): carrying out the
// repair plan of the check report, which changes only what no listing
// shows, with a backup of every file before it changes.

#include <ctime>
#include <string>
#include <vector>

#include "store/check_report.h"
#include "store/store.h"

namespace formstore {

// One change that repair_store() made, or a backup it wrote.
struct RepairAction {
  std::string file;
  long record = -1;
  int line = -1;
  std::string what;
  bool backup = false;  // `what` is the name of the copy of `file`
};

// Carries out `report.plan` under the lock the caller holds. Before a file
// changes, a copy of it is written beside it as "<file>.<stamp>.bak", `stamp`
// being `now` as YYYYMMDD-HHMMSS in local time (with "-2", "-3" ... added
// when that name is taken); an empty INFO and a missing H have nothing to
// copy. A record cut short that the repair drops is reported with the copy
// that keeps its bytes. Every change reaches the disk before the next
// one starts. Returns what was done, backups included. Throws Failure on an
// error.
// Creates an empty INFO in `dir`, with the permissions of HEAD, for the
// repair of a store whose INFO is missing (see check_store_without_info());
// returns false when INFO exists meanwhile. Throws Failure 74 on an error.
bool create_empty_info(const std::string& dir);

std::vector<RepairAction> repair_store(Store& store, const CheckReport& report, const std::string& dir,
                                       std::time_t now);

}  // namespace formstore

#endif
