#include "tools/formedit/formedit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "base/failure.h"
#include "form/form.h"
#include "form/profile.h"
#include "store/change_log.h"
#include "store/records.h"
#include "store/store.h"
#include "tcp/tcp.h"
#include "document/derivation.h"
#include "document/login.h"
#include "document/open.h"
#include "tools/formedit/edit_layout.h"
#include "tools/formedit/form_editor.h"
#include "tools/formedit/terminal_description.h"
#include "tools/formedit/terminal_events.h"
#include "tools/formedit/terminal_session.h"

namespace formstore {

namespace {

// The message row of the descriptions of screens of 24 rows.
constexpr int kClassicMessageRow = 23;

constexpr const char* kUsage =
    "usage: formedit FORM [KEY]\n"
    "       formedit --write-description\n"
    "Edits the documents of the store in the current directory on the terminal.\n"
    "  FORM      the form: its parameter file FORM, masks FORM.0 and FORM.1, formulas FORM.c0\n"
    "  KEY       the document shown first (default: an empty form for a new one)\n"
    "  --write-description  writes the terminal's key description file and prints its name\n"
    "Keys: Enter/Tab next field, Shift-Tab previous field, arrows, PgUp/PgDn\n"
    "detail lines, F1 save, F2 new, F3 find, F4 previous, F5 next, F10 or Ctrl-C quit,\n"
    "Ctrl-L draws the screen again, Ctrl-Z suspends.\n"
    "Exit statuses:\n"
    "  0   quit\n"
    "  1   a reference table of the form cannot be opened, or the input ended with\n"
    "      unsaved changes\n"
    "  2   the change log cannot be opened, or there is no user to name it\n"
    "  64  a wrong command line, or not on a terminal\n"
    "  65  a malformed form or INFO, or a damaged store\n"
    "  66  the form, a mask, HEAD or DOC cannot be opened\n"
    "  74  a read or write error\n"
    "  77  INFO cannot be opened for reading and writing\n"
    "Manual page: formedit(1).\n";

std::string reason() { return std::strerror(errno); }

}  // namespace

int formedit_main(int argc, char** argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--write-description") {
    if (argc != 2) fail(kExitUsage, "--write-description takes no argument");
    if (!isatty(STDIN_FILENO)) fail(kExitUsage, "standard input is not a terminal");
    std::string path = description_path();
    write_description(path);
    std::printf("%s\n", path.c_str());
    return 0;
  }
  if (!first.empty() && first[0] == '-') fail(kExitUsage, "unknown option " + first + " (see formedit --help)");
  if (argc < 2 || argc > 3 || first.empty()) fail(kExitUsage, "usage: formedit FORM [KEY] (see formedit --help)");

  // The form is read before the terminal is asked for, so that a mistyped
  // form name reads the same as in every other program.
  Form form = open_form(first, kFormeditProfile);
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
    fail(kExitUsage, "standard input and output must be a terminal");
  if (form.nhead <= 0) fail(kExitDataError, "form " + first + " has no header field");
  Derivation derivation(form, kFormeditProfile);
  open_tables(derivation, TableUse::kLoad, kFormeditProfile);

  // Whether the change log opens is found out now, not at the first save:
  // the user is told before editing. A missing user/ is created.
  // The change log is named after the login name, else the name of the
  // user running the program.
  std::optional<std::string> user = login_name();
  if (!user) fail(kExitNoChangeLog, "cannot tell the login name for the change log");
  const std::string login = *user;
  std::string log_problem;
  {
    ChangeLog log;
    bool opened = log.open(login.c_str(), std::time(nullptr));
    if (!opened && errno == ENOENT && mkdir("user", 0777) == 0) opened = log.open(login.c_str(), std::time(nullptr));
    if (!opened) log_problem = "Saving is off: no change log user/" + login + "...: " + reason();
  }

  Store store = open_store(form, StoreAccess::kUpdate, kFormeditProfile);
  long documents = 0, line_records = 0;
  store.read_counters(&documents, &line_records);
  if (documents < 0 || line_records < 0 || documents > kMaxDocuments || line_records > kMaxLineRecords)
    fail(kExitDataError, "INFO holds counters out of range");

  bool loaded = false;
  std::string distrust = load_trusted_description(description_path(), loaded);
  if (!loaded) use_builtin_description();
  ddoc = 1;  // number fields without the four blanks: the next field may follow
  // Descriptions are written for screens of 24 rows: their row 23 is the
  // window's last row, whatever its size.
  int message_row = static_cast<signed char>(tc[5][0]);
  if (!loaded || message_row == kClassicMessageRow) message_row = -1;
  int status;
  {
    TerminalSession session(EditLayout(form, terminal_size(), message_row).message_row());
    TerminalEvents events;
    FormEditor editor(form, store, derivation, session, events, message_row, login);
    status = editor.run(argc > 2 ? argv[2] : "",
                        !log_problem.empty() ? log_problem
                        : distrust.empty()   ? ""
                                             : "Terminal description not used: " + distrust);
  }
  if (status != 0) std::fprintf(stderr, "formedit: the input ended; unsaved changes were lost\n");
  return status;
}

}  // namespace formstore
