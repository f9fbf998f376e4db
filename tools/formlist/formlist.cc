#include "tools/formlist/formlist.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "form/form.h"
#include "store/document.h"
#include "store/store.h"
#include "document/derivation.h"
#include "document/documents.h"
#include "document/store_damage.h"
#include "document/open.h"
#include "base/output.h"

namespace formstore {

Selector parse_selector(const char* arg) {
  Selector s;
  s.area = static_cast<unsigned char>(arg[0]);
  if (arg[0] == '\0') return s;
  int n;
  if (std::sscanf(arg + 1, "%2d", &n) == 1) s.field = n;
  if (std::strlen(arg) >= 4) s.separator = arg[3];
  return s;
}

namespace {

bool is_header(int area) { return area == 'h' || area == 'H'; }
bool is_detail(int area) { return area == 'd' || area == 'D'; }

// What a selector prints: a header value, or a field of the line, then its
// separator, if any. A selector naming no field prints only its separator.
struct Column {
  int head = -1;   // header field number, or -1
  int field = -1;  // detail field number, or -1
  char separator = 0;
};

std::vector<Column> columns_of(const std::vector<Selector>& selectors, const Form& form) {
  std::vector<Column> columns;
  for (const Selector& s : selectors) {
    Column c;
    if (is_header(s.area) && s.field >= 0 && s.field < form.nhead) c.head = s.field;
    if (is_detail(s.area) && s.field >= 0 && s.field < form.nfields) c.field = s.field;
    c.separator = s.separator;
    columns.push_back(c);
  }
  return columns;
}

// Prints the output lines of a document, column by column. The columns
// that print the same on every line of a document (header values, and
// separators alone) are formatted into runs once per document; a detail
// value is copied for each line. In the plain listing of the full-size
// store (five header columns) the printing ran 176 instead of 322 million
// instructions, with Output's inline copies (callgrind). A value is written
// whole: no value of a loaded document holds a zero byte, since the record
// reader, the lookups and the computed fields all end a value at its first
// zero byte.
class LinePrinter {
 public:
  explicit LinePrinter(const std::vector<Column>& columns) {
    for (const Column& c : columns) {
      if (c.field >= 0) {
        pieces_.push_back({-1, c.field, c.separator});
        continue;
      }
      if (pieces_.empty() || pieces_.back().run < 0) {
        pieces_.push_back({static_cast<int>(runs_.size()), -1, 0});
        runs_.emplace_back();
      }
      runs_.back().columns.push_back(c);
    }
  }

  // Formats the runs of `document` (a Document or a DocumentView).
  template <typename Doc>
  void start(const Doc& document) {
    for (Run& run : runs_) {
      run.text.clear();
      for (const Column& c : run.columns) {
        if (c.head >= 0) run.text += document.head[static_cast<size_t>(c.head)];
        if (c.separator) run.text += c.separator;
      }
    }
  }

  // Prints the line of detail line q, or, with q = -1, the line of a
  // document without present lines (its detail columns print only their
  // separators).
  template <typename Doc>
  void print(Output& out, const Doc& document, int q) const {
    for (const Piece& p : pieces_) {
      if (p.run >= 0) {
        out.put(runs_[static_cast<size_t>(p.run)].text);
        continue;
      }
      if (q >= 0) out.put(document.line(q, p.field));
      if (p.separator) out.put(p.separator);
    }
    out.put('\n');
  }

 private:
  struct Run {
    std::vector<Column> columns;
    std::string text;
  };
  struct Piece {
    int run;    // a run of runs_, or -1
    int field;  // else a detail field, printed with its separator
    char separator;
  };
  std::vector<Run> runs_;
  std::vector<Piece> pieces_;
};

// Prints the lines of one loaded document: one for each present line, or
// one line without detail values when it has none.
template <typename Doc>
void print_document(LinePrinter& printer, Output& out, const Doc& document, int nlines) {
  printer.start(document);
  bool any = false;
  for (int q = 0; q < nlines; ++q) {
    if (document.ptr[static_cast<size_t>(q)] < 0) continue;
    any = true;
    printer.print(out, document, q);
  }
  if (!any) printer.print(out, document, -1);
}

// One reader of the store's documents, with its own store handle,
// derivation (tables and scratch) and slots, so that two can list parts of
// the store at once.
class Lister {
 public:
  Lister(const Form& form, const Profile& profile, const std::vector<Column>& columns)
      : derivation_(form, profile), printer_(columns), nlines_(form.nlines) {
    open_tables(derivation_, TableUse::kLoad, profile);
    store_.emplace(open_store(form, StoreAccess::kRead, profile));
    document_.reset(form);
  }

  Store& store() { return *store_; }
  DamageTally& damage() { return damage_; }

  // Lists documents [from, to) into `out`. With nothing to derive, the
  // stored values of whole records are printed straight from the read
  // buffers (Store::view()); any other document is loaded into emptied
  // slots, its records judged: only whole records show, and the damage is
  // noted in damage().
  void read(long from, long to, Output& out) {
    DerivationPasses* passes = derivation_.empty() ? nullptr : &derivation_;
    for (long r = from; r < to; ++r) {
      if (!passes && store_->view(r, view_)) {
        print_document(printer_, out, view_, nlines_);
        continue;
      }
      load_document(*store_, r, document_, false, passes, found_);
      damage_.add(r, found_);
      if (found_.head != RecordFault::kWhole) continue;
      print_document(printer_, out, document_, nlines_);
    }
  }

 private:
  Derivation derivation_;
  std::optional<Store> store_;
  LinePrinter printer_;
  int nlines_;
  Document document_;
  DocumentView view_;
  DocumentDamage found_;
  DamageTally damage_;
};

}  // namespace

int formlist_main(int argc, char** argv, const Profile& profile) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(
        "usage: formlist FORM [SELECTOR ...]\n"
        "Lists every document of the store in the current directory, one line per\n"
        "present detail line (one line for a document without).\n"
        "  FORM      the form: its parameter file FORM, masks FORM.0 and FORM.1, formulas FORM.c0\n"
        "  SELECTOR  h<ff> (header field ff) or d<ff> (field ff of the line), optionally\n"
        "            followed by one separator character\n"
        "Exit statuses:\n"
        "  0   every document listed\n"
        "  1   a reference table of the form cannot be opened\n"
        "  64  no form named\n"
        "  65  a malformed form, INFO without valid counters, or a damaged store: records\n"
        "      that are not whole (every whole document is listed first)\n"
        "  66  the form, a mask, HEAD or DOC cannot be opened\n"
        "  74  a read or write error\n"
        "  77  INFO cannot be opened for reading and writing\n"
        "Manual page: formlist(1).\n",
        stdout);
    return 0;
  }
  if (argc < 2) fail(kExitUsage, "usage: formlist FORM [SELECTOR ...] (see formlist --help)");
  std::vector<Selector> selectors;
  for (int i = 2; i < argc; ++i) selectors.push_back(parse_selector(argv[i]));

  Form form = open_form(argv[1], profile);
  const std::vector<Column> columns = columns_of(selectors, form);
  Lister first(form, profile, columns);
  long count = 0;
  first.store().read_counters(&count, nullptr);
  DamageTally& damage = first.damage();
  count = documents_to_read(first.store(), count, damage);

  // The damage is named once everything whole is listed. A large store is
  // listed by two Listers at once: on the full-size store the full listing
  // took 0.22 instead of 0.41 s and the plain one 0.05 instead of 0.08 s
  // (wall, medians of six runs each, taken in turn).
  Output out(STDOUT_FILENO);
  read_documents(first, [&] { return std::make_unique<Lister>(form, profile, columns); }, count, out);
  out.flush();
  end_reading(first.store(), damage);
  return 0;
}

}  // namespace formstore
