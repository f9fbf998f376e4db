#include "tools/formimport/formimport.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "form/form.h"
#include "store/change_log.h"
#include "store/key_index.h"
#include "store/key_set.h"
#include "store/records.h"
#include "store/save.h"
#include "store/store.h"
#include "base/text.h"
#include "document/fields.h"
#include "document/login.h"
#include "document/open.h"
#include "form/profile.h"
#include "tools/formimport/checked_documents.h"
#include "tools/formimport/import_reader.h"

namespace formstore {

namespace {

constexpr const char kUsage[] =
    "usage: formimport FORM FILE [--format jsonl|csv] [-N BASE] [-I|-U|-O] [--encoding ISO-8859-1|UTF-8] [--memory MIB]\n";

constexpr const char kHelp[] =
    "Saves every document of FILE (- for standard input) into the store in the current directory,\n"
    "in one run, with the rules of one formput run per document.\n"
    "  FORM                 the form: its parameter file FORM, masks FORM.0 and FORM.1, formulas FORM.c0\n"
    "  --format jsonl|csv   the file's format (default: csv for a name ending in .csv, else jsonl)\n"
    "  -N base              a new document's key is base + its record number\n"
    "  -I                   insert only: refuse a document whose key exists\n"
    "  -U                   update only: refuse a document whose key does not exist\n"
    "  -O                   overlay: only non-empty values replace the stored ones\n"
    "  --blank-missing      in replace mode, blank the stored fields the file does not name\n"
    "                       (without it such a file is refused)\n"
    "  --encoding NAME      the store's character set: ISO-8859-1 (default) or UTF-8\n"
    "  --memory MIB         memory for the checked documents kept between the two passes over FILE\n"
    "                       (default 512); the documents past it are read from FILE again\n"
    "The change log is user/<REMOTE_USER> <Mon dd>, or named after the login name.\n"
    "A document whose records would not change is neither rewritten nor logged.\n"
    "Exit statuses:\n"
    "  0   every document saved\n"
    "  2   the change log cannot be opened, or no user names it\n"
    "  64  a wrong command line\n"
    "  65  a malformed form, file or value; -I and a key that exists; a damaged store\n"
    "  66  the form, a mask, the file, HEAD or DOC cannot be opened; -U and no such key\n"
    "  73  the store cannot hold the documents\n"
    "  74  a read or write error\n"
    "  75  the lock on INFO cannot be taken\n"
    "  77  INFO cannot be opened for reading and writing\n"
    "A run that fails saves nothing. Manual page: formimport(1).\n";

struct ImportOptions {
  std::string form, file;
  std::optional<ExchangeFormat> format;
  Encoding encoding = Encoding::kLatin1;
  bool blank_missing = false;  // replace mode may blank the fields the file does not name
  // How much memory the documents checked by the first pass may take to be
  // saved from memory by the second (see checked_documents.h); those past
  // it are read from the file again.
  size_t memory = size_t{512} << 20;
  SaveOptions save;
};

std::optional<ImportOptions> parse_options(int argc, char** argv) {
  static const option kLong[] = {{"format", required_argument, nullptr, 'f'},
                                 {"encoding", required_argument, nullptr, 'e'},
                                 {"blank-missing", no_argument, nullptr, 'b'},
                                 {"memory", required_argument, nullptr, 'm'},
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
      case 'm': {
        char* end = nullptr;
        errno = 0;
        unsigned long mib = std::strtoul(optarg, &end, 10);
        if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || mib > (1ul << 30))
          fail(kExitUsage, std::string("--memory needs a number of MiB, not '") + optarg + "'");
        o.memory = static_cast<size_t>(mib) << 20;
        break;
      }
      case 'b': o.blank_missing = true; break;
      case 'I': insert_only = true; break;
      case 'U': update_only = true; break;
      case 'O': o.save.overlay = true; break;
      case 'h': return std::nullopt;
      default:
        fail(kExitUsage,
             std::string("unknown option ") + argv[optind - 1 < argc ? optind - 1 : argc - 1] + " (see formimport --help)");
    }
  }
  if (insert_only && update_only) fail(kExitUsage, "-I and -U exclude each other");
  o.save.mode = insert_only ? SaveMode::kInsertOnly : update_only ? SaveMode::kUpdateOnly : SaveMode::kAny;
  // getopt_long has moved the operands behind the options.
  if (argc - optind != 2) fail(kExitUsage, std::string(kUsage, sizeof kUsage - 2) + " (see formimport --help)");
  o.form = argv[optind];
  o.file = argv[optind + 1];
  if (!o.format) {
    bool csv = o.file.size() >= 4 && parse_format(o.file.substr(o.file.size() - 3)) == ExchangeFormat::kCsv &&
               o.file[o.file.size() - 4] == '.';
    o.format = csv ? ExchangeFormat::kCsv : ExchangeFormat::kJsonl;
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
  Fd fd = name == "-" ? Fd(dup(STDIN_FILENO)) : open_file(name, O_RDONLY);
  if (!fd.valid()) fail(kExitNoInput, "cannot open " + name + ": " + std::strerror(errno));
  if (lseek(fd.get(), 0, SEEK_SET) == 0) return fd;
  std::FILE* copy = std::tmpfile();
  if (!copy) fail(kExitIoError, std::string("cannot create a temporary file: ") + std::strerror(errno));
  Fd spool(dup(fileno(copy)));
  std::fclose(copy);
  if (!spool.valid()) fail(kExitIoError, std::string("cannot create a temporary file: ") + std::strerror(errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = file_system().read(fd.get(), buf, sizeof buf);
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

// True when the document's key is not searched: a blank key under
// auto-numbering names no document.
bool auto_numbered(const NewValues& values, const Form& form, const SaveOptions& save) {
  if (save.auto_number_base < 0) return false;
  return without_padding(values.head[0].substr(0, static_cast<size_t>(form.key_width()))).empty();
}

// The key of a document as the search compares it: padded and cut to the
// key width.
std::string compared_key(const NewValues& values, const Form& form) {
  return search_key(values.head[0], form.key_width()).substr(0, static_cast<size_t>(form.key_width()));
}

std::string key_text(const std::string& key) { return std::string(without_padding(key)); }

// How the file names one key: the line of its first document, and how many
// of its documents are not saved yet.
struct KeyUse {
  long first_line = 0;
  long left = 0;
};

// The stored fields that a file names nowhere, as "h03, d01": in replace
// mode a save would blank them. `header` and `detail` say which header and
// detail fields are named; `key_needed` is false when an auto-numbered
// document needs no key.
std::string missing_fields(const Form& form, const std::vector<bool>& header, const std::vector<bool>& detail,
                           bool key_needed) {
  std::string missing;
  auto note = [&](bool head, int field) { missing += (missing.empty() ? "" : ", ") + field_id(head, field); };
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.head_fields[static_cast<size_t>(i)].type) && !header[static_cast<size_t>(i)] &&
        (i > 0 || key_needed))
      note(true, i);
  for (int j = 0; j < form.nfields && form.nlines > 0; ++j)
    if (is_stored(form.line_field(0, j).type) && !detail[static_cast<size_t>(j)]) note(false, j);
  return missing;
}

// What a document leaves out that a save in replace mode would blank: the
// stored fields of the form that the file names nowhere (the columns of a
// CSV heading), or, in JSON Lines, a stored header field the document does
// not give, or a stored field of a line it gives. Nothing to say with -O,
// -I (only new documents) or --blank-missing.
class ColumnCheck {
 public:
  ColumnCheck(const Form& form, const ImportOptions& options, const DocumentReader& reader)
      : form_(form),
        on_(!options.save.overlay && !options.blank_missing && options.save.mode != SaveMode::kInsertOnly),
        key_needed_(options.save.auto_number_base < 0),
        header_(static_cast<size_t>(form.nhead)),
        line_given_(static_cast<size_t>(form.nlines)),
        detail_(static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields)),
        all_header_(static_cast<size_t>(form.nhead), true),
        all_detail_(static_cast<size_t>(form.nfields), true) {
    if (!on_) return;
    for (int i = 0; i < form.nhead; ++i)
      if (is_stored(form.head_fields[static_cast<size_t>(i)].type)) stored_header_.push_back(i);
    for (int j = 0; j < form.nfields && form.nlines > 0; ++j)
      if (is_stored(form.line_field(0, j).type)) stored_detail_.push_back(j);
    if (std::optional<std::vector<FieldId>> named = reader.fields_named()) {
      std::vector<bool> header(static_cast<size_t>(form.nhead)), detail(static_cast<size_t>(form.nfields));
      for (const FieldId& f : *named) (f.header ? header : detail)[static_cast<size_t>(f.field)] = true;
      std::string missing = missing_fields(form, header, detail, key_needed_);
      if (!missing.empty()) file_leaves_out_ = "the file has no column for " + missing;
      by_document_ = false;
    }
  }

  // What `document` leaves out, as words for a message, or "". Its values
  // name fields the form has (to_new_values() has checked them). Which
  // fields and lines a document gives is marked with its own stamp in
  // arrays kept from document to document, and the words are made only
  // when something is missing: on the first 20000 documents of the
  // full-size store's JSON Lines this took 25 instead of 183 million
  // instructions (callgrind) against a map of lines and vectors of flags
  // made for every document.
  std::string left_out(const ImportDocument& document) {
    if (!on_ || !by_document_) return on_ ? file_leaves_out_ : "";
    const size_t nfields = static_cast<size_t>(form_.nfields);
    if (++stamp_ == 0) {  // after 2^32 documents: the marks start again
      for (std::vector<unsigned>* marks : {&header_, &line_given_, &detail_}) std::fill(marks->begin(), marks->end(), 0u);
      stamp_ = 1;
    }
    lines_.clear();
    for (const ImportValue& v : document.values) {
      if (v.line < 0) {
        header_[static_cast<size_t>(v.field)] = stamp_;
        continue;
      }
      if (line_given_[static_cast<size_t>(v.line)] != stamp_) {
        line_given_[static_cast<size_t>(v.line)] = stamp_;
        lines_.push_back(v.line);
      }
      detail_[static_cast<size_t>(v.line) * nfields + static_cast<size_t>(v.field)] = stamp_;
    }
    auto given = [&](const std::vector<unsigned>& marks, size_t from, size_t count) {
      std::vector<bool> flags(count);
      for (size_t k = 0; k < count; ++k) flags[k] = marks[from + k] == stamp_;
      return flags;
    };
    for (int i : stored_header_)
      if (header_[static_cast<size_t>(i)] != stamp_ && (i > 0 || key_needed_))
        return "the document gives no value for " +
               missing_fields(form_, given(header_, 0, header_.size()), all_detail_, key_needed_);
    std::sort(lines_.begin(), lines_.end());
    for (int q : lines_) {
      const size_t at = static_cast<size_t>(q) * nfields;
      for (int j : stored_detail_)
        if (detail_[at + static_cast<size_t>(j)] != stamp_)
          return "detail line " + std::to_string(q) + " gives no value for " +
                 missing_fields(form_, all_header_, given(detail_, at, nfields), key_needed_);
    }
    return "";
  }

 private:
  const Form& form_;
  bool on_;
  bool key_needed_;
  bool by_document_ = true;
  std::string file_leaves_out_;
  // What the document being checked gives, marked with its stamp: its
  // header fields, its lines and their fields, line by line; and its lines
  // in the order met.
  unsigned stamp_ = 0;
  std::vector<unsigned> header_, line_given_, detail_;
  std::vector<int> lines_;
  std::vector<int> stored_header_, stored_detail_;  // the stored fields of the form
  const std::vector<bool> all_header_, all_detail_;
};

// The user the change log is named after: REMOTE_USER, else the login name.
std::string log_user() {
  if (const char* user = std::getenv(kFormimportProfile.log_variable); user != nullptr && user[0] != '\0') return user;
  if (std::optional<std::string> login = login_name()) return *login;
  fail(kExitNoChangeLog, std::string("no user to name the change log: ") + kFormimportProfile.log_variable +
                             " is not set and the system gives no login name");
}

// The message of a document that the save refused.
[[noreturn]] void refused(const SaveResult& result, long line, const KeyUse* use) {
  const std::string where = "line " + std::to_string(line) + ": ";
  switch (result.status) {
    case SaveStatus::kNotFound:
      fail(kExitNoInput, where + "no document with key \"" + key_text(result.key) + "\"");
    case SaveStatus::kExists:
      if (use && use->first_line < line)
        fail(kExitDataError, where + "the key \"" + key_text(result.key) + "\" is also the key of line " +
                                 std::to_string(use->first_line) + " (-I)");
      fail(kExitDataError, where + "a document with key \"" + key_text(result.key) + "\" already exists");
    default:
      fail(kExitDataError, where + "the key \"" + key_text(result.key) + "\" was refused");
  }
}

// What the first pass learns of the documents of the file, or of one part
// of it.
struct FirstPass {
  FirstPass(const Form& form, size_t memory)
      : keys(0, static_cast<size_t>(std::max(form.key_width(), 0))), checked(form, memory) {}

  // Counts `left` more documents of `key`, the first of which, when the key
  // is new, the file gives at `line`.
  void count_key(std::string_view key, long line, long left) {
    const long known = keys.insert(key, static_cast<long>(key_uses.size()));
    if (known < 0)
      key_uses.push_back(KeyUse{line, left});
    else
      key_uses[static_cast<size_t>(known)].left += left;
  }

  // Adds the keys of `later`, a part of the file after this one (its key
  // entry e has the KeyUse e: count_key() numbers them in the same order).
  void add_keys(const FirstPass& later) {
    for (size_t e = 0; e < later.keys.size(); ++e)
      count_key(later.keys.key_of(e), later.key_uses[e].first_line, later.key_uses[e].left);
  }

  // The keys the file names, each with the number of its KeyUse: kept
  // back to back under one hash index, where a map of strings spent a
  // tenth of an import's time growing and rehashing its nodes (perf).
  KeySet keys;
  std::vector<KeyUse> key_uses;
  CheckedDocuments checked;
  long count = 0;  // documents read
};

// Reads and checks every document of `reader` into `pass`.
void check_documents(DocumentReader& reader, const Form& form, const ImportOptions& options, FirstPass& pass) {
  ColumnCheck columns(form, options, reader);
  NewValues values;
  ImportDocument document;
  while (reader.next(document)) {
    to_new_values(form, document, options.encoding, values);
    if (!auto_numbered(values, form, options.save)) pass.count_key(compared_key(values, form), document.source_line, 1);
    if (!pass.checked.full()) pass.checked.keep(values, document.source_line, columns.left_out(document));
    ++pass.count;
  }
}

// The first pass over the file: its parts in the order of the file. A file
// of some size is read as two parts at once, on two threads, cut where a
// document starts after its middle (see DocumentReader::cut_after), each
// part with half the memory for the documents it keeps. The whole import
// of the full-size store took 0.67 instead of 0.79 s of wall time from its
// JSON Lines (52 MB; medians of six runs each, taken in turn) and 0.48 to
// 0.58 instead of 0.70 s from its CSV (43 MB; three runs each). A failure
// is the one that reading the file in order meets first.
std::vector<std::unique_ptr<FirstPass>> first_pass(int fd, const Form& form, const ImportOptions& options) {
  constexpr off_t kLeastToCut = off_t{4} << 20;
  std::vector<std::unique_ptr<FirstPass>> parts;
  const off_t size = file_system().size(fd);
  if (size < 0) fail(kExitIoError, "cannot read " + options.file + ": " + std::strerror(errno));
  InputBytes input(fd, options.file, 0, size);
  std::unique_ptr<DocumentReader> reader = make_reader(*options.format, input, form);
  const std::optional<FileCut> cut =
      size >= kLeastToCut ? reader->cut_after(fd, size / 2, size, options.file) : std::nullopt;
  if (!cut) {
    parts.push_back(std::make_unique<FirstPass>(form, options.memory));
    check_documents(*reader, form, options, *parts[0]);
    return parts;
  }
  input.set_end(cut->at);
  parts.push_back(std::make_unique<FirstPass>(form, options.memory / 2));
  parts.push_back(std::make_unique<FirstPass>(form, options.memory / 2));
  std::exception_ptr failed[2];
  std::thread second([&] {
    try {
      InputBytes rest(fd, options.file, cut->at, size);
      std::unique_ptr<DocumentReader> rest_reader = reader->reader_after(rest, *cut);
      check_documents(*rest_reader, form, options, *parts[1]);
    } catch (...) {
      failed[1] = std::current_exception();
    }
  });
  try {
    check_documents(*reader, form, options, *parts[0]);
  } catch (...) {
    failed[0] = std::current_exception();
  }
  second.join();
  for (const std::exception_ptr& f : failed)
    if (f) std::rethrow_exception(f);
  return parts;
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
  Form form = open_form(options->form, profile);

  // First pass: every document is read and checked before the store is
  // touched, and the keys are counted: a document whose key the file gives
  // again is kept in memory by the transaction for the next one. The
  // checked documents are kept too, as far as the budget goes.
  Fd file = open_input(options->file);
  std::vector<std::unique_ptr<FirstPass>> parts = first_pass(file.get(), form, *options);
  FirstPass& first = *parts[0];
  for (size_t k = 1; k < parts.size(); ++k) first.add_keys(*parts[k]);
  long count = 0;
  for (const auto& part : parts) count += part->count;
  NewValues values;
  ImportDocument document;

  ChangeLog log;
  open_change_log(log, log_user().c_str(), std::time(nullptr));
  Store store = open_store(form, StoreAccess::kUpdate, profile);

  // Second pass, under the lock: one transaction, which changes nothing the
  // counters count before its commit. A refusal or a failure leaves the
  // store as it was.
  Transaction transaction(store, &log);
  if (options->save.auto_number_base >= 0) transaction.set_announcer(announce_key);
  long done = 0;
  Progress progress;
  // Saves the document in `values`, which the file gives at `source_line`
  // and which leaves out `missing` (see ColumnCheck).
  auto save_document = [&](long source_line, const std::string& missing) {
    SaveOptions save = options->save;
    save.skip_unchanged = true;
    KeyUse* use = nullptr;
    if (!auto_numbered(values, form, save)) {
      const long k = first.keys.find(compared_key(values, form));
      if (k < 0)  // only when documents are read again from a file that changed since
        fail(kExitDataError, "line " + std::to_string(source_line) + ": " + options->file + " changed during the import");
      use = &first.key_uses[static_cast<size_t>(k)];
      save.put_again = --use->left > 0;
    }
    // A document of the store that the file gives only in part would lose
    // the rest in replace mode.
    if (!missing.empty() && use && transaction.record_of(values.head[0]) >= 0)
      fail(kExitDataError, "line " + std::to_string(source_line) + ": " + missing +
                               ": a save in replace mode would blank what document \"" +
                               key_text(compared_key(values, form)) +
                               "\" holds there (give -O to keep it, or --blank-missing to blank it)");
    SaveResult result = transaction.put(values, save);
    if (result.status != SaveStatus::kInserted && result.status != SaveStatus::kUpdated &&
        result.status != SaveStatus::kUnchanged)
      refused(result, source_line, use);
    progress.document(++done, count);
  };
  try {
    values.reset(form);
    // The kept documents: those of each part, as long as the parts before
    // kept all of theirs.
    long kept = 0;
    for (const auto& part : parts) {
      CheckedDocuments::Reader reader(part->checked);
      long source_line = 0;
      std::string missing;
      while (reader.next(values, source_line, missing)) save_document(source_line, missing);
      kept += part->checked.count();
      if (part->checked.count() < part->count) break;
    }
    if (kept < count) {
      // The documents past the budget are read from the file again.
      if (lseek(file.get(), 0, SEEK_SET) != 0)
        fail(kExitIoError, "cannot read " + options->file + " again: " + std::strerror(errno));
      InputBytes input(file.get(), options->file);
      std::unique_ptr<DocumentReader> reader = make_reader(*options->format, input, form);
      ColumnCheck columns(form, *options, *reader);
      for (long k = 0; k < kept; ++k) reader->next(document);
      while (reader->next(document)) {
        to_new_values(form, document, options->encoding, values);
        save_document(document.source_line, columns.left_out(document));
      }
    }
    progress.finish(done, count, ", committing ...");
    transaction.commit();
  } catch (Failure& f) {
    f.message += " (nothing was saved)";
    throw;
  }
  progress.finish(done, count, ", saved\n");
  if (transaction.h_unopened())
    std::fprintf(stderr, "formimport: warning: H cannot be opened; the keys of the new documents are read from HEAD\n");
  return 0;
}

}  // namespace formstore
