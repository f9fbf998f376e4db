/*
 * Saves one document, built from a value file, into the store in the current directory, then turns
 * the outcome into messages and an exit status. The form is read first because the value file, the
 * tables and the store are all opened against it. The values and options then go to a single
 * transaction, whose put() reports either an insertion or update, which is committed, or a
 * refusal, which is not. Refusals and usage errors leave through fail(); a successful run returns
 * 0.
 */
#include "tools/formput/formput.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "base/failure.h"
#include "document/derivation.h"
#include "document/open.h"
#include "form/form.h"
#include "store/change_log.h"
#include "store/save.h"
#include "store/store.h"
#include "tcp/tcp.h"
#include "tools/formput/value_file.h"

namespace formstore {

// The scan starts at the value file, which is passed over like any argument not beginning with
// '-'. Only the letter after the dash selects an option, so "-Oxyz" acts as "-O".
PutOptions parse_put_options(int argc, char** argv) {
  PutOptions o;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    int unused;
    switch (a[1]) {
      case 'O':
        o.overlay = true;
        break;
      case 'N':
        // "-N1000" sets the base to 1000; when no number follows the letter, sscanf stores nothing
        // and the default base stays.
        std::sscanf(a + 2, "%ld", &o.base);
        break;
      case 'I':
        // -I and -U set the same field, so the last one given wins.
        o.mode = SaveMode::kInsertOnly;
        break;
      case 'U':
        o.mode = SaveMode::kUpdateOnly;
        break;
      case 'd':
        std::sscanf(a + 2, "%d", &o.debug);
        break;
      case 't':  // -t<n> <m>: the next argument is its second value
        std::sscanf(a + 2, "%d", &unused);
        // Without this skip, the second value in "-t1 -5" would be examined as an option of its
        // own.
        if (i + 1 < argc) ++i;
        break;
      default:  // -b, -r, -5<key>, -a<name> and unknown letters: no effect
        break;
    }
  }
  return o;
}

namespace {

// A printf format: the two %s take the tool name and then the log variable, in that order, and a
// literal percent sign would have to be doubled.
const char kUsage[] =
    "usage: %s FORM VALUE-FILE [OPTION ...]\n"
    "Inserts or changes one document of the store in the current directory.\n"
    "  FORM        the form: its parameter file FORM, masks FORM.0 and FORM.1, formulas FORM.c0\n"
    "  VALUE-FILE  the new values, one a line: H<ff><text> or D<ll><ff><text>\n"
    "  -O          overlay: only the non-empty values of the value file replace stored ones\n"
    "  -N<n>       number a new document: its key is n + its record number\n"
    "  -I          insert only: refuse when a document has the key\n"
    "  -U          update only: refuse when no document has the key\n"
    "The change log is user/<%s> <Mon dd>.\n"
    "Exit statuses:\n"
    "  0   the document was saved\n"
    "  1   a reference table of the form cannot be opened\n"
    "  2   the change log cannot be opened\n"
    "  64  fewer than two arguments\n"
    "  65  a malformed form or store, a damaged store, -I and the key exists, a duplicate\n"
    "  66  the form, a mask, the value file, HEAD or DOC cannot be opened; -U and no such key\n"
    "  73  the store cannot hold the document\n"
    "  74  a read or write error\n"
    "  75  the lock on INFO cannot be taken\n"
    "  77  INFO cannot be opened for reading and writing\n"
    "Manual page: formput(1).\n";

// Writes an auto-numbered key to standard output, without a line end, and
// makes sure it got there.
bool announce_key(const std::string& key) {
  // fputs may only fill the buffer, so a full disk or closed pipe can show up as late as the
  // flush; the result covers both steps.
  std::fputs(key.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// The duplicate-key message on the message line, acknowledged with one key.
void show_duplicate(const std::string& key) {
  std::string message = key + " \aREGISTRO DUPLICADO ... ABORTADO EL INGRESO ";
  coment(message.c_str());
  getin1();
}

}  // namespace

int formput_main(int argc, char** argv, const Profile& profile) {
  // Tested before the argument count, since "--help" alone would otherwise be a usage error.
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf(kUsage, profile.tool, profile.log_variable);
    return 0;
  }
  if (argc < 3) fail(kExitUsage, std::string("usage: ") + profile.tool + " FORM VALUE-FILE [OPTION ...] (see " + profile.tool + " --help)");
  const char* form_name = argv[1];
  PutOptions options = parse_put_options(argc, argv);

  // Form, values, tables and log come before the store, so a failure in any of them ends the run
  // with the store still unopened.
  Form form = open_form(form_name, profile);
  NewValues values;
  read_values(argv[2], form, values);
  // Nothing that the update writes or logs is derived: the reference tables
  // are only checked, as every run checks them.
  Derivation derivation(form, profile);
  open_tables(derivation, TableUse::kCheck, profile);
  ChangeLog log;
  open_change_log(log, std::getenv(profile.log_variable), std::time(nullptr));
  Store store = open_store(form, StoreAccess::kUpdate, profile);
  long documents = 0, line_records = 0;
  store.read_counters(&documents, &line_records);

  SaveOptions save_options;
  save_options.overlay = options.overlay;
  save_options.auto_number_base = options.base;
  save_options.mode = options.mode;
  save_options.seen_documents = documents;
  // Held in an optional so that a refusal can destroy it early, ahead of the store and log it
  // refers to.
  std::optional<Transaction> transaction(std::in_place, store, &log);
  transaction->set_announcer(announce_key);
  SaveResult result = transaction->put(values, save_options);
  if (result.status == SaveStatus::kInserted || result.status == SaveStatus::kUpdated) {
    transaction->commit();
    // Only a warning: the document is already committed, and the status stays 0.
    if (transaction->h_unopened()) {
      std::fprintf(stderr, "NO PUEDO ABRIR H en %s", form_name);
      std::fflush(stderr);
    }
    return 0;
  }
  // A refusal: nothing was written, and the lock is released before any
  // message waits for its reader.
  transaction.reset();
  // No case needs a break, because fail() does not return.
  switch (result.status) {
    case SaveStatus::kDuplicate:
      // The screen shows the key as the value file gives it, up to any NUL; the failure text uses
      // the key reported by put().
      show_duplicate(std::string(until_nul(values.head[0])));
      fail(kExitDataError, "a document with key " + result.key + " was added since this run looked for it");
    case SaveStatus::kExists:
      fail(kExitDataError, "a document with key " + result.key + " already exists");
    case SaveStatus::kNotFound:
      fail(kExitNoInput, "no document with key " + result.key);
    default:
      fail(kExitDataError, "the document with key " + result.key + " changed since it was shown");
  }
}

}  // namespace formstore
