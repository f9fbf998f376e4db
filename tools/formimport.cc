#include "tools/formimport.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "form/form.h"
#include "store/change_log.h"
#include "store/save.h"
#include "store/store.h"
#include "tools/formimport_input.h"

namespace formstore {

namespace {

constexpr const char kUsage[] =
    "usage: formimport form file [--format jsonl|csv] [-N base] [-I|-U|-O] [--encoding ISO-8859-1|UTF-8]\n";

constexpr const char kHelp[] =
    "Saves every document of file (- for standard input) into the store in the current directory,\n"
    "in one run, with the rules of one formput run per document.\n"
    "  --format jsonl|csv   the file's format (default: csv for a name ending in .csv, else jsonl)\n"
    "  -N base              a new document's key is base + its record number\n"
    "  -I                   insert only: refuse a document whose key exists\n"
    "  -U                   update only: refuse a document whose key does not exist\n"
    "  -O                   overlay: only non-empty values replace the stored ones\n"
    "  --encoding NAME      the store's character set: ISO-8859-1 (default) or UTF-8\n";

struct ImportOptions {
  std::string form, file;
  std::optional<TransferFormat> format;
  Encoding encoding = Encoding::kLatin1;
  SaveOptions save;
};

std::optional<ImportOptions> parse_options(int argc, char** argv) {
  static const option kLong[] = {{"format", required_argument, nullptr, 'f'},
                                 {"encoding", required_argument, nullptr, 'e'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  ImportOptions o;
  bool insert_only = false, update_only = false;
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "hN:IUO", kLong, nullptr)) != -1) {
    switch (c) {
      case 'f':
        o.format = parse_format(optarg);
        if (!o.format) fail(kExitUsage, std::string("unknown format '") + optarg + "' (jsonl or csv)");
        break;
      case 'e': {
        std::optional<Encoding> e = parse_encoding(optarg);
        if (!e) fail(kExitUsage, std::string("unknown encoding '") + optarg + "' (ISO-8859-1 or UTF-8)");
        o.encoding = *e;
        break;
      }
      case 'N': {
        char* end = nullptr;
        errno = 0;
        long base = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || errno != 0 || base < 0)
          fail(kExitUsage, std::string("-N needs a base of 0 or more, not '") + optarg + "'");
        o.save.auto_number_base = base;
        break;
      }
      case 'I': insert_only = true; break;
      case 'U': update_only = true; break;
      case 'O': o.save.overlay = true; break;
      case 'h': return std::nullopt;
      default:
        fail(kExitUsage,
             std::string("bad option ") + argv[optind - 1 < argc ? optind - 1 : argc - 1] + " (see formimport --help)");
    }
  }
  if (insert_only && update_only) fail(kExitUsage, "-I and -U exclude each other");
  o.save.mode = insert_only ? SaveMode::kInsertOnly : update_only ? SaveMode::kUpdateOnly : SaveMode::kAny;
  // getopt_long has moved the operands behind the options.
  if (argc - optind != 2) fail(kExitUsage, std::string(kUsage, sizeof kUsage - 2));
  o.form = argv[optind];
  o.file = argv[optind + 1];
  if (!o.format) {
    bool csv = o.file.size() >= 4 && parse_format(o.file.substr(o.file.size() - 3)) == TransferFormat::kCsv &&
               o.file[o.file.size() - 4] == '.';
    o.format = csv ? TransferFormat::kCsv : TransferFormat::kJsonl;
  }
  return o;
}

// Documents done and their rate, rewritten in place on standard error about
// twice a second; only when standard error is a terminal.
class Progress {
 public:
  Progress() : shown_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}
  void document(long done, long count) {
    if (!shown_ || (done & 255) != 0) return;
    Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(500)) return;
    last_ = now;
    show(done, count, now, "");
  }
  void finish(long done, long count, const char* what) {
    if (!shown_) return;
    show(done, count, Clock::now(), what);
  }

 private:
  using Clock = std::chrono::steady_clock;
  void show(long done, long count, Clock::time_point now, const char* end) {
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\rformimport: %ld of %ld documents, %.0f a second%s", done, count,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0, end);
    std::fflush(stderr);
  }
  bool shown_;
  Clock::time_point start_, last_;
};

// Writes the key of an auto-numbered document, one a line, and flushes it:
// the caller has it before the counters that make the document part of the
// store are written. A failed write abandons the commit.
bool announce_key(const std::string& key) {
  return std::fputs(key.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
}

// The import file, open for reading twice: once to check every document,
// once to save them. Standard input, or any file that cannot be read again
// from its start, is first copied to an unnamed temporary file.
Fd open_input(const std::string& name) {
  Fd fd(name == "-" ? dup(STDIN_FILENO) : ::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fail(kExitNoInput, "cannot open " + name + ": " + std::strerror(errno));
  if (lseek(fd.get(), 0, SEEK_SET) == 0) return fd;
  std::FILE* copy = std::tmpfile();
  if (!copy) fail(kExitIoError, std::string("cannot create a temporary file: ") + std::strerror(errno));
  Fd spool(dup(fileno(copy)));
  std::fclose(copy);
  if (!spool.valid()) fail(kExitIoError, std::string("cannot create a temporary file: ") + std::strerror(errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(kExitIoError, "cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    if (!write_all(spool.get(), std::string_view(buf, static_cast<size_t>(n))))
      fail(kExitIoError, std::string("cannot write a temporary file: ") + std::strerror(errno));
  }
  if (lseek(spool.get(), 0, SEEK_SET) != 0)
    fail(kExitIoError, std::string("cannot read a temporary file: ") + std::strerror(errno));
  return spool;
}

std::string shown_key(const NewValues& values) {
  std::string key(until_nul(values.head[0]));
  return "\"" + key + "\"";
}

}  // namespace

int formimport_main(int argc, char** argv) {
  std::optional<ImportOptions> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  const Profile& profile = kFormimportProfile;
  Form form;
  if (!read_form(options->form, profile, form))
    fail(kExitNoInput, "cannot open form file " + options->form + ": " + std::strerror(errno));

  // First pass: every document is read and checked before the store is
  // touched.
  Fd file = open_input(options->file);
  NewValues values;
  ImportDocument document;
  long count = 0;
  {
    InputBytes input(file.get(), options->file);
    std::unique_ptr<DocumentReader> reader = make_reader(*options->format, input, form);
    while (reader->next(document)) {
      to_new_values(form, document, options->encoding, values);
      ++count;
    }
  }
  if (lseek(file.get(), 0, SEEK_SET) != 0)
    fail(kExitIoError, "cannot read " + options->file + " again: " + std::strerror(errno));

  ChangeLog log;
  const char* user = std::getenv(profile.log_variable);
  if (!log.open(user, std::time(nullptr)))
    fail(2, std::string("cannot open the change log of ") + (user ? user : "(null)") + " in user/");
  std::optional<Store> store = Store::open(form, true);
  if (!store)
    fail(kStatusNoPermission, std::string("cannot open INFO for reading and writing: ") + std::strerror(errno));

  // Second pass, under the lock: one transaction. A refusal ends the run
  // with nothing of the file saved (unless the file names one document
  // twice: see docs/formimport.md).
  Transaction transaction(*store, &log);
  if (options->save.auto_number_base >= 0) transaction.set_announcer(announce_key);
  long done = 0, inserted = 0;
  Progress progress;
  InputBytes input(file.get(), options->file);
  std::unique_ptr<DocumentReader> reader = make_reader(*options->format, input, form);
  while (reader->next(document)) {
    to_new_values(form, document, options->encoding, values);
    SaveResult result = transaction.put(values, options->save);
    const std::string at = "line " + std::to_string(document.source_line) + ": ";
    switch (result.status) {
      case SaveStatus::kUpdated: break;
      case SaveStatus::kInserted: ++inserted; break;
      case SaveStatus::kExists:
        fail(kExitDataError, at + "a document with key " + shown_key(values) + " already exists");
      case SaveStatus::kNotFound:
        fail(kExitNoInput, at + "no document with key " + shown_key(values));
      case SaveStatus::kDuplicate:
        fail(kExitDataError, at + "the key " + shown_key(values) + " is a duplicate");
      case SaveStatus::kConflict:
        fail(kExitDataError, at + "the document " + shown_key(values) + " changed meanwhile");
    }
    progress.document(++done, count);
  }
  progress.finish(done, count, ", committing ...");
  transaction.commit();
  progress.finish(done, count, ", saved\n");
  return 0;
}

}  // namespace formstore
