/*
 * Turns a failed open of the form, its tables, the change log or the store into a fail() call with
 * an exit status and a message. The status follows the cause: absent_or_refused() separates a file
 * that is absent or refused from other I/O errors. Where the profile sets stdout_messages, the
 * text on standard output comes before the failure is raised.
 */
#include "document/open.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"

namespace formstore {

Form open_form(const std::string& name, const Profile& profile) {
  Form form;
  if (!read_form(name, profile, form)) {
    const int e = errno;
    fail(absent_or_refused(e) ? kExitNoInput : kExitIoError, "cannot open the form " + name + ": " + std::strerror(e));
  }
  return form;
}

void open_tables(Derivation& derivation, TableUse use, const Profile& profile) {
  std::optional<LoadFailure> failure = use == TableUse::kLoad ? derivation.load_key_lists() : derivation.check_tables();
  if (!failure) return;
  // The cause is kept first, because printf, fflush and sleep may change errno before strerror
  // reads it.
  const int e = errno;
  if (profile.stdout_messages) {
    if (failure->header) {
      std::printf("rddbr : Cannot open =%s= %d\r\n", failure->name.c_str(), failure->table);
      // Standard output to a pipe is buffered, so without the flush the front end would not get
      // the line before the pause.
      std::fflush(stdout);
      sleep(1);
    } else {
      std::printf("rddbr : Cannot open %s\r\n", failure->name.c_str());
      std::fflush(stdout);
    }
  }
  fail(absent_or_refused(e) ? kExitTableMissing : kExitIoError,
       "cannot open the reference table " + failure->name + " (table " + std::to_string(failure->table) +
           "): " + std::strerror(e));
}

// A log that failed with error number 0 gets the change log status, not the I/O one.
void open_change_log(ChangeLog& log, const char* user, std::time_t now, const std::string& dir) {
  if (!log.open(user, now, dir))
    fail(log.error_number() == 0 || absent_or_refused(log.error_number()) ? kExitNoChangeLog : kExitIoError,
         log.error());
}

Store open_store(const Form& form, StoreAccess access, const Profile& profile, const std::string& dir) {
  std::optional<Store> store = Store::open(form, access == StoreAccess::kUpdate, dir);
  if (store) return std::move(*store);
  const int e = errno;
  // Other I/O errors leave here, so the permission text is printed only for an absent or refused
  // file.
  if (!absent_or_refused(e))
    fail(kExitIoError, std::string("cannot open INFO for reading and writing: ") + std::strerror(e));
  if (profile.stdout_messages) {
    std::printf("No permission ... \r\n");
    std::fflush(stdout);
    sleep(1);
  }
  fail(kExitNoPermission, std::string("cannot open INFO for reading and writing: ") + std::strerror(e));
}

}  // namespace formstore
