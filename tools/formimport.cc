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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/failure.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "form/form.h"
#include "store/change_log.h"
#include "store/key_index.h"
#include "store/records.h"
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

// A key the import searches for, and the line of the file that gives it.
struct SearchedKey {
  std::string key;  // padded to the key width (search_key)
  long line;
};

// True when the document's key is not searched: a blank key under
// auto-numbering names no document.
bool auto_numbered(const NewValues& values, const Form& form, const SaveOptions& save) {
  if (save.auto_number_base < 0) return false;
  std::string key = search_key(values.head[0], form.key_width());
  return key.find_first_not_of(' ', 0) >= static_cast<size_t>(form.key_width());
}

std::string key_text(const std::string& key, int width) {
  return std::string(without_padding(std::string_view(key).substr(0, static_cast<size_t>(width))));
}

// -I: a key that the file gives twice would find the first of its
// documents.
void refuse_repeated_keys(const std::vector<SearchedKey>& keys, int width) {
  std::unordered_map<std::string, long> first;
  for (const SearchedKey& k : keys) {
    auto [it, fresh] = first.emplace(k.key.substr(0, static_cast<size_t>(width)), k.line);
    if (!fresh)
      fail(kExitDataError, "line " + std::to_string(k.line) + ": the key \"" + key_text(k.key, width) +
                               "\" is also the key of line " + std::to_string(it->second) + " (-I)");
  }
}

// -I: no key may name a document of the store; -U: every key must.
void check_modes(Store& store, long documents, const std::vector<SearchedKey>& keys, SaveMode mode) {
  KeyIndex index;
  index.load(store, documents);
  const int width = store.form().key_width();
  for (const SearchedKey& k : keys) {
    bool found = index.find(k.key) >= 0;
    if (mode == SaveMode::kInsertOnly && found)
      fail(kExitDataError, "line " + std::to_string(k.line) + ": a document with key \"" + key_text(k.key, width) +
                               "\" already exists");
    if (mode == SaveMode::kUpdateOnly && !found)
      fail(kExitNoInput, "line " + std::to_string(k.line) + ": no document with key \"" + key_text(k.key, width) +
                             "\"");
  }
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
  // touched, and the keys it searches for are noted.
  Fd file = open_input(options->file);
  NewValues values;
  ImportDocument document;
  std::vector<SearchedKey> keys;
  long count = 0;
  {
    InputBytes input(file.get(), options->file);
    std::unique_ptr<DocumentReader> reader = make_reader(*options->format, input, form);
    while (reader->next(document)) {
      to_new_values(form, document, options->encoding, values);
      if (!auto_numbered(values, form, options->save))
        keys.push_back({search_key(values.head[0], form.key_width()), document.source_line});
      ++count;
    }
  }
  if (lseek(file.get(), 0, SEEK_SET) != 0)
    fail(kExitIoError, "cannot read " + options->file + " again: " + std::strerror(errno));
  if (options->save.mode == SaveMode::kInsertOnly) refuse_repeated_keys(keys, form.key_width());

  ChangeLog log;
  const char* user = std::getenv(profile.log_variable);
  if (!log.open(user, std::time(nullptr)))
    fail(2, std::string("cannot open the change log of ") + (user ? user : "(null)") + " in user/");
  std::optional<Store> store = Store::open(form, true);
  if (!store)
    fail(kStatusNoPermission, std::string("cannot open INFO for reading and writing: ") + std::strerror(errno));

  // Second pass, under the lock: one transaction. -I and -U are checked
  // for every key before the first document is put, so that a refusal
  // leaves the store as it was.
  Transaction transaction(*store, &log);
  if (options->save.mode != SaveMode::kAny) check_modes(*store, transaction.documents(), keys, options->save.mode);
  if (options->save.auto_number_base >= 0) transaction.set_announcer(announce_key);
  std::unordered_set<std::string> put_keys;  // keys of the documents put so far
  long done = 0, saved_before = 0;  // the documents committed before a repeated one
  Progress progress;
  InputBytes input(file.get(), options->file);
  std::unique_ptr<DocumentReader> reader = make_reader(*options->format, input, form);
  try {
    while (reader->next(document)) {
      to_new_values(form, document, options->encoding, values);
      // A document that the file names again is saved after everything
      // before it is committed (see Transaction::put).
      const int width = form.key_width();
      if (!auto_numbered(values, form, options->save) &&
          put_keys.count(search_key(values.head[0], width).substr(0, static_cast<size_t>(width)))) {
        saved_before = done;
        put_keys.clear();
      }
      SaveResult result = transaction.put(values, options->save);
      if (result.status != SaveStatus::kInserted && result.status != SaveStatus::kUpdated)
        fail(kExitDataError, "line " + std::to_string(document.source_line) + ": the key \"" + result.key +
                                 "\" was refused");
      put_keys.insert(format_key(result.key, width));
      progress.document(++done, count);
    }
    progress.finish(done, count, ", committing ...");
    transaction.commit();
  } catch (Failure& f) {
    if (saved_before > 0)
      f.message += " (the first " + std::to_string(saved_before) + " documents of the file were saved)";
    throw;
  }
  progress.finish(done, count, ", saved\n");
  if (transaction.h_unopened())
    std::fprintf(stderr, "formimport: warning: H cannot be opened; the keys of the new documents are read from HEAD\n");
  return 0;
}

}  // namespace formstore
