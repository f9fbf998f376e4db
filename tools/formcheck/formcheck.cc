/*
 * Checks a store against its form and, on request, repairs it. The command line is parsed first,
 * then check() loads the form and tables, takes the update lock, collects the findings, applies
 * the repairs and checks again to count what is left. A store without INFO gets a separate first
 * check, because the lock cannot be taken until that file exists. Output goes through one buffered
 * printer, and failures during the check leave as a single exit status.
 */
#include "tools/formcheck/formcheck.h"

#include <fcntl.h>
#include <getopt.h>

#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/file_io.h"
#include "document/open.h"
#include "base/output.h"
#include "form/form.h"
#include "form/profile.h"
#include "form/reftable.h"
#include "store/check.h"
#include "store/store.h"

namespace formstore {

namespace {

const char* severity_name(Severity s) {
  switch (s) {
    case Severity::kError:
      return "error";
    case Severity::kWarning:
      return "warning";
    case Severity::kNote:
      return "note";
  }
  return "error";
}

// Prints findings, repairs and the summary, as text lines or as JSON Lines.
class Printer {
 public:
  explicit Printer(bool json) : json_(json), out_(STDOUT_FILENO) {}
  // Runs also when an exception unwinds check(), so findings that are still buffered get written.
  ~Printer() { out_.flush(); }

  void finding(const Finding& f) {
    if (json_) {
      nlohmann::json j = place(severity_name(f.severity), f.file, f.record, f.line);
      j["message"] = f.what;
      j["repairable"] = f.repairable;
      put(j);
    } else {
      text(severity_name(f.severity), f.file, f.record, f.line, f.what);
    }
  }

  void repair(const RepairAction& a) {
    if (json_) {
      nlohmann::json j = place(a.backup ? "backup" : "repaired", a.file, a.record, a.line);
      // For a backup, `what` is the name of the copy, so it goes under a key of its own; for a
      // repair it is a sentence.
      j[a.backup ? "copy" : "message"] = a.what;
      put(j);
    } else {
      text(a.backup ? "backup" : "repaired", a.file, a.record, a.line, a.backup ? "copied to " + a.what : a.what);
    }
  }

  void summary(const CheckReport& report, bool repair, long repairs, long errors_left, int status) {
    if (json_) {
      nlohmann::json j = {{"kind", "summary"},
                          {"errors", report.errors()},
                          {"warnings", report.warnings()},
                          {"notes", report.notes()},
                          {"status", status}};
      // The two repair counts appear only in a run with --repair, so a reader of the JSON must not
      // expect them otherwise.
      if (repair) {
        j["repairs"] = repairs;
        j["errors_left"] = errors_left;
      }
      put(j);
      return;
    }
    std::string line = "summary: errors " + std::to_string(report.errors()) + ", warnings " +
                       std::to_string(report.warnings()) + ", notes " + std::to_string(report.notes());
    if (repair) line += ", repairs " + std::to_string(repairs) + ", errors left " + std::to_string(errors_left);
    out_.put(line);
    out_.put('\n');
  }

  void flush() { out_.flush(); }

 private:
  // Starts the object shared by findings and repairs. A negative record or line means that the
  // place has none, and its key is then left out instead of written as -1.
  static nlohmann::json place(const char* kind, const std::string& file, long record, int line) {
    nlohmann::json j = {{"kind", kind}, {"file", file}};
    if (record >= 0) j["record"] = record;
    if (line >= 0) j["line"] = line;
    return j;
  }

  void put(const nlohmann::json& j) {
    // Messages can quote bytes of damaged records that are not valid UTF-8. The replace handler
    // substitutes them, where the default one would throw and end the check.
    out_.put(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out_.put('\n');
  }

  void text(const char* kind, const std::string& file, long record, int line, const std::string& what) {
    std::string s = std::string(kind) + " " + file;
    if (record >= 0) s += " record " + std::to_string(record);
    if (line >= 0) s += " line " + std::to_string(line);
    s += ": " + what + "\n";
    out_.put(s);
  }

  bool json_;
  Output out_;
};

// Whether the store in the current directory has no INFO at all.
bool info_missing() {
  Fd info = open_file("INFO", O_RDONLY);
  // Any other error, such as a refused permission, does not count as missing, and the run goes on
  // to open_store().
  return !info.valid() && errno == ENOENT;
}

int check(const std::string& form_name, bool json, bool repair) {
  Form form = open_form(form_name, kFormcheckProfile);
  // A table that cannot be opened is a finding, not the end of the check.
  RefTables tables(form);
  std::optional<LoadFailure> failed = tables.load_key_lists();
  // 0 tells the checks that no table failed; otherwise they get the number of the table that could
  // not be loaded.
  const int failed_table = failed ? failed->table : 0;
  Printer printer(json);
  long repairs = 0;
  std::vector<RepairAction> done;

  // Without INFO no update tool runs, and there is no lock to take: the
  // store is checked as it is; the repair creates an empty INFO, which the
  // check under the lock then finds to be written from HEAD and DOC.
  const bool without_info = info_missing();
  CheckReport report = without_info ? check_store_without_info(form, &tables, failed_table, ".", form_name)
                                    : CheckReport{};
  if (without_info) {
    for (const Finding& f : report.findings) printer.finding(f);
    // The run ends here without a lock when no repair was asked for or the plan does not allow
    // one; INFO is then not created.
    if (!repair || !report.plan.allowed) {
      printer.summary(report, repair, 0, report.errors(), report.errors() > 0 ? kCheckErrorsLeft : kCheckClean);
      return report.errors() > 0 ? kCheckErrorsLeft : kCheckClean;
    }
    // Must come before open_store(), which needs the file. On false nothing is recorded as done.
    if (create_empty_info(".")) {
      done.push_back(RepairAction{"INFO", -1, -1, "created (it was missing), empty until its counters are written"});
      printer.repair(done.back());
    }
  }

  Store store = open_store(form, StoreAccess::kUpdate, kFormcheckProfile);
  // The update tools' lock: no save runs while the store is read or mended,
  // and on a file system shared between machines every read goes past the
  // client caches.
  store.lock();
  CheckReport under_lock = check_store(store, &tables, failed_table, ".", form_name);
  // If INFO was missing at the start, its findings are already printed and the first report stays
  // the one that is summed up. The check under the lock sees the new empty INFO, and printing it
  // would tell the same damage twice.
  if (!without_info) {
    report = under_lock;
    for (const Finding& f : report.findings) printer.finding(f);
  }
  long errors_left = report.errors();
  if (repair) {
    // Puts the findings out before the first write to the store, so they are visible even if the
    // repair fails.
    printer.flush();
    // Works from the check made under the lock, not from the earlier one, since a save may have
    // run between the two.
    std::vector<RepairAction> more = repair_store(store, under_lock, ".", std::time(nullptr));
    for (const RepairAction& a : more) printer.repair(a);
    done.insert(done.end(), more.begin(), more.end());
    // Backups are actions too but mend nothing. One copy of HEAD followed by two changes in it
    // counts as 2 repairs.
    repairs = std::count_if(done.begin(), done.end(), [](const RepairAction& a) { return !a.backup; });
    // Counted afresh while the lock is still held. When nothing was done, the number from the
    // first report stands.
    if (!done.empty()) errors_left = check_store(store, &tables, failed_table, ".", form_name).errors();
  }
  store.unlock();
  int status = kCheckClean;
  // Depends on errors alone: a repair that just trims tails reported as notes still ends with
  // status 0.
  if (report.errors() > 0) status = errors_left > 0 ? kCheckErrorsLeft : kCheckRepaired;
  printer.summary(report, repair, repairs, errors_left, status);
  return status;
}

}  // namespace

int formcheck_main(int argc, char** argv) {
  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},
      {"repair", no_argument, nullptr, 'r'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  bool json = false, repair = false;
  // Keeps getopt_long() from printing its own message, so that an unknown option is reported once,
  // by fail() below.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    if (c == 'h') {
      std::fputs(
          "usage: formcheck FORM [--json] [--repair]\n"
          "Checks the store in the current directory: one line per finding, then a summary.\n"
          "  FORM       the form: its parameter file FORM, masks FORM.0 and FORM.1, formulas FORM.c0\n"
          "  --json     the findings as JSON Lines\n"
          "  --repair   mend what can be mended without losing data (a .bak copy of each file first)\n"
          "Exit statuses (those of file-system checkers, unlike the other programs'):\n"
          "  0   no error (warnings and notes allowed)\n"
          "  1   errors were found and --repair mended all of them\n"
          "  4   errors are left in the store\n"
          "  8   the check could not run (form, HEAD or DOC missing, lock refused, read or write error)\n"
          "  16  a wrong command line\n"
          "Manual page: formcheck(1).\n",
          stdout);
      return 0;
    }
    if (c == 'j') {
      json = true;
    } else if (c == 'r') {
      repair = true;
    } else {
      fail(kCheckUsage, std::string("unknown option ") + (optind > 0 && optind <= argc ? argv[optind - 1] : "") +
                            " (see formcheck --help)");
    }
  }
  // Options may stand before or after the form name, since getopt_long() moves operands to the
  // end; exactly one must remain.
  if (argc - optind != 1) fail(kCheckUsage, "usage: formcheck FORM [--json] [--repair] (see formcheck --help)");
  try {
    return check(argv[optind], json, repair);
  } catch (const Failure& f) {
    // A failure that carries another status is thrown again as 8 with its message kept, so it
    // cannot be taken for a result such as 1 or 4. Usage errors are raised outside this try and
    // keep 16.
    if (f.status == kCheckCannotRun) throw;
    throw Failure{kCheckCannotRun, f.message};
  }
}

}  // namespace formstore
