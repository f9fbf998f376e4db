#ifndef FORMSTORE_DOCUMENT_OPEN_H_
#define FORMSTORE_DOCUMENT_OPEN_H_

// Opening what a program works on, the same way and with the same messages
// in every program: the form, its reference tables, the change log and the
// store, in that order.
//
// Each step that fails throws the Failure below; the program prints
// "program: message" on standard error and exits with the status. The
// programs whose profile sets stdout_messages (the update and query tools)
// first print the store's own texts on standard output, which their front
// ends read:
//   a reference table named by a header field  "rddbr : Cannot open =NAME= N\r\n", then a one-second pause
//   a reference table named by a line field    "rddbr : Cannot open NAME\r\n"
//   INFO cannot be opened                      "No permission ... \r\n", then a one-second pause

#include <ctime>
#include <string>

#include "document/derivation.h"
#include "form/form.h"
#include "form/profile.h"
#include "store/change_log.h"
#include "store/store.h"

namespace formstore {

// The form `name`: its parameter file and masks. Throws 66 "cannot open the
// form NAME: reason" when the parameter file cannot be opened, 66 "cannot
// open mask NAME.0" for a mask, 65 for a malformed form or one beyond the
// profile's limits.
Form open_form(const std::string& name, const Profile& profile);

enum class TableUse {
  kLoad,   // the key lists are read, for deriving
  kCheck,  // the tables must open, nothing is read (a run that derives nothing)
};

// Opens the reference tables of the form in `derivation`. Throws 1 "cannot
// open the reference table NAME (table N): reason" for the first that
// opens neither through its key file nor its table file.
void open_tables(Derivation& derivation, TableUse use, const Profile& profile);

// Opens the change log of `user` (null: "(null)") in `dir`/user for the
// time `now`. Throws 2 with the reason (see ChangeLog::open).
void open_change_log(ChangeLog& log, const char* user, std::time_t now, const std::string& dir = ".");

enum class StoreAccess { kRead, kUpdate };

// The store in `dir`. Throws 77 "cannot open INFO for reading and writing:
// reason" (INFO is opened for writing either way: it holds the lock), 66
// "cannot open HEAD: reason" or "cannot open DOC: reason".
Store open_store(const Form& form, StoreAccess access, const Profile& profile, const std::string& dir = ".");

}  // namespace formstore

#endif
