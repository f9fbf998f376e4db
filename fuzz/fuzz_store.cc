// Fuzzes the reading of a damaged store. The input is split by separator
// lines into the contents of INFO, HEAD, DOC and H, and optionally of the
// reference table of the lines (products.dat; the example's table when the
// part is missing) and of its key file ("products."; no key file when the
// part is missing). They are written into a scratch directory that holds the
// example form and its reference tables (the working directory is left
// alone: libFuzzer keeps its files there). The store is then read the way
// each tool reads it:
//   - the query tool: the document count, then every document loaded as it
//     is stored, with the lookup and computed passes;
//   - the update tools: both counters with their range check, the document
//     key list from H and HEAD, then every document loaded with trailing
//     blanks trimmed, with the passes.
// Only the first kMaxDocuments documents are loaded. Every run must end in
// success or a Failure; loaded values must fit their slots, and when both
// readings succeed they must agree on what is stored.
//
// An optional seventh part names store files to remove before the run: the
// letter I removes INFO, the letter H removes H.
//
// Then the store checker reads it, under the lock, and repairs what it
// plans to (as formcheck does, an INFO that is missing is first created
// empty): afterwards a second check finds nothing left that the repair
// mends, and every record a listing shows (a whole header record, and the
// whole line records it names) is still shown with the same bytes: a repair
// may show more, never less.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/file_io.h"
#include "form/form.h"
#include "fuzz/fuzz_support.h"
#include "store/check.h"
#include "store/document.h"
#include "store/keys_file.h"
#include "store/records.h"
#include "store/store.h"
#include "store/whole_records.h"
#include "document/derivation.h"
#include "form/profile.h"

namespace {

using formstore::fuzz::check;

constexpr long kMaxDocuments = 64;

struct Setup {
  std::string dir;  // the store and the form
  std::string products;  // the example's table of the lines
  formstore::Form list_form;
  formstore::Form put_form;
  formstore::Form check_form;
};

const Setup& setup() {
  static const Setup s = formstore::fuzz::fixed([] {
    const std::string& dir = formstore::fuzz::scratch_dir();
    formstore::fuzz::copy_example_form(dir);
    Setup s;
    s.dir = dir;
    s.products = formstore::fuzz::read_file(dir + "/products.dat");
    check(formstore::read_form(dir + "/invoice", formstore::kFormlistProfile, s.list_form), "example form");
    check(formstore::read_form(dir + "/invoice", formstore::kFormputProfile, s.put_form), "example form");
    check(formstore::read_form(dir + "/invoice", formstore::kFormcheckProfile, s.check_form), "example form");
    return s;
  });
  return s;
}

void check_document(const formstore::Form& form, const formstore::Document& d) {
  check(d.head.size() == static_cast<size_t>(form.nhead), "header slots resized");
  check(d.doc.size() == static_cast<size_t>(form.nlines) * form.nfields, "line slots resized");
  for (const std::string& v : d.head) check(v.size() <= formstore::kMaxWidth, "header value beyond its slot");
  for (const std::string& v : d.doc) check(v.size() <= formstore::kMaxWidth, "line value beyond its slot");
  for (int q = 0; q < form.nlines; ++q)
    check(d.ptr[q] <= formstore::kMaxLineRecords, "line pointer out of range after load");
  for (int i = 0; i < form.nhead; ++i)
    if (formstore::is_stored(form.head_fields[i].type) && !formstore::is_reference(form.head_fields[i].type))
      check(d.head[i].size() <= static_cast<size_t>(form.head_fields[i].len), "stored header value wider than its field");
}

// What one reading of the store loaded.
struct Loaded {
  std::vector<formstore::Document> documents;
  std::vector<std::string> keys;  // update tools: the keys read from HEAD
  long h_count = 0;               // update tools: keys that came from H
};

// The query tool's reading of the store.
void read_as_list(const formstore::Form& form, const std::string& dir, Loaded& loaded) {
  formstore::Derivation derivation(form, formstore::kFormlistProfile);
  check(!derivation.load_key_lists(), "reference tables of the example form");
  std::optional<formstore::Store> store = formstore::Store::open(form, false, dir);
  if (!store && !std::filesystem::exists(dir + "/INFO")) formstore::fail(formstore::kExitNoPermission, "no INFO");
  check(store.has_value(), "INFO was written but does not open");
  long count = 0;
  store->read_counters(&count, nullptr);
  formstore::Document d;
  d.reset(form);
  for (long r = 0; r < std::min(count, kMaxDocuments); ++r) {
    store->load(r, d, false, &derivation);
    check_document(form, d);
    loaded.documents.push_back(d);
  }
}

// The update tools' reading of the store, up to the save.
// Reads at most `max_keys` keys of `width` bytes from the start of H into
// `keys` (max_keys * width bytes), a last shorter piece padded with zero
// bytes; returns how many were read.
long read_h(int fd, int width, long max_keys, char* keys) {
  if (width <= 0 || max_keys <= 0) return 0;
  const size_t w = static_cast<size_t>(width);
  size_t got = formstore::read_at(fd, keys, static_cast<size_t>(max_keys) * w, 0, "H");
  size_t count = (got + w - 1) / w;
  std::fill(keys + got, keys + count * w, '\0');
  return static_cast<long>(count);
}

void read_for_update(const formstore::Form& form, const std::string& dir, Loaded& loaded) {
  formstore::Derivation derivation(form, formstore::kFormputProfile);
  check(!derivation.load_key_lists(), "reference tables of the example form");
  std::optional<formstore::Store> store = formstore::Store::open(form, true, dir);
  if (!store && !std::filesystem::exists(dir + "/INFO")) formstore::fail(formstore::kExitNoPermission, "no INFO");
  check(store.has_value(), "INFO was written but does not open");
  long documents = 0, line_records = 0;
  store->read_counters(&documents, &line_records);
  if (documents < 0 || line_records < 0 || documents > formstore::kMaxDocuments ||
      line_records > formstore::kMaxLineRecords)
    formstore::fail(formstore::kExitDataError, "INFO holds counters out of range");

  // The document key list: the keys of H, then those of the later header
  // records read from HEAD; key k at k * width.
  const int width = form.key_width();
  const size_t w = static_cast<size_t>(width);
  const long n = std::min(documents, kMaxDocuments);
  std::string keys(static_cast<size_t>(n) * w, '\0');
  long& h_count = loaded.h_count;
  int h = formstore::open_keys_file(dir);
  if (h >= 0) {
    formstore::Fd h_fd(h);
    h_count = read_h(h, width, n, keys.data());
    // The update tools' search of H finds each key at its first occurrence.
    for (long k = 0; k < h_count; ++k) {
      std::string_view key(keys.data() + static_cast<size_t>(k) * w, w);
      formstore::KeySearch search = formstore::find_key(h, width, n, key);
      check(search.found >= 0 && search.found <= k && search.keys_read == search.found + 1,
            "the search of H missed a key it holds");
      for (long j = 0; j < search.found; ++j)
        check(key != std::string_view(keys.data() + static_cast<size_t>(j) * w, w),
              "the search of H passed over an earlier equal key");
    }
  }
  check(h_count >= 0 && h_count <= n, "H gave more keys than asked for");
  loaded.keys.resize(static_cast<size_t>(n));
  for (long k = h_count; k < n; ++k) {
    std::string& key = loaded.keys[static_cast<size_t>(k)];
    store->read_key(k, key);
    check(key.size() <= w, "HEAD key wider than the key");
    std::string entry = key;
    entry.resize(w, '\0');
    entry.copy(keys.data() + static_cast<size_t>(k) * w, w);
  }

  store->lock();
  store->invalidate();
  store->read_counters(&documents, &line_records);
  formstore::Document d;
  d.reset(form);
  for (long r = 0; r < n; ++r) {
    store->load(r, d, true, &derivation);
    check_document(form, d);
    loaded.documents.push_back(d);
  }
  store->unlock();
}

std::string trimmed(std::string v) {
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// Both readings of the same store load the same documents: data fields that
// differ only by the trailing blanks that the update tools remove, and the
// same line pointers, except for a line whose field 0 is all blanks: absent
// for the query tool, present (trimmed to empty) for the update tools. The
// example form's lookups and formulas read no field that the two readings
// hold differently, so they derive the same lookup and computed values in
// the header and in every line present in both. Keys read from HEAD are the
// loaded key fields.
void compare(const formstore::Form& form, const Loaded& list, const Loaded& put) {
  if (list.documents.size() != put.documents.size()) return;
  for (size_t r = 0; r < list.documents.size(); ++r) {
    const formstore::Document& a = list.documents[r];
    const formstore::Document& b = put.documents[r];
    for (int q = 0; q < form.nlines; ++q) {
      if (a.ptr[q] == b.ptr[q]) continue;
      const std::string& key = a.line(q, 0);
      bool blank = !key.empty() && key.find_first_not_of(' ') == std::string::npos;
      check(a.ptr[q] < 0 && b.ptr[q] >= 0 && blank, "the two readings give different line pointers");
    }
    for (int i = 0; i < form.nhead; ++i) {
      int type = form.head_fields[i].type;
      if (formstore::is_data(type))
        check(trimmed(a.head[i]) == b.head[i], "the two readings give different header values");
      if (formstore::is_computed(type) || formstore::is_lookup(type))
        check(a.head[i] == b.head[i], "the two readings derive different header values");
    }
    for (int q = 0; q < form.nlines; ++q) {
      if (a.ptr[q] < 0 || b.ptr[q] < 0) continue;
      for (int j = 0; j < form.nfields; ++j) {
        int type = form.line_field(q, j).type;
        if (formstore::is_computed(type) || formstore::is_lookup(type))
          check(a.line(q, j) == b.line(q, j), "the two readings derive different line values");
      }
    }
    for (int q = 0; q < form.nlines; ++q)
      for (int j = 0; j < form.nfields; ++j)
        if (formstore::is_data(form.line_field(q, j).type))
          check(trimmed(a.line(q, j)) == b.line(q, j), "the two readings give different line values");
    if (static_cast<long>(r) >= put.h_count && !put.keys[r].empty())
      check(put.keys[r] == a.head[0], "a key read from HEAD differs from the loaded key field");
  }
}

// What a listing shows of the store in `dir`, by header record: the whole
// header records among the counted ones, each with the whole line records
// it names (by line).
struct Shown {
  std::string head;
  std::map<int, std::string> lines;
};
std::map<long, Shown> shown(const formstore::Form& form, const std::string& dir) {
  std::map<long, Shown> found;
  long documents = 0, line_records = 0;
  if (!formstore::parse_counters(formstore::fuzz::read_file(dir + "/INFO"), &documents, &line_records)) return found;
  const std::string head = formstore::fuzz::read_file(dir + "/HEAD");
  const std::string doc = formstore::fuzz::read_file(dir + "/DOC");
  const size_t hl = static_cast<size_t>(form.head_reclen), ll = static_cast<size_t>(form.line_reclen);
  std::vector<long> pointers(static_cast<size_t>(form.nlines));
  for (long r = 0; r < std::min(documents, kMaxDocuments); ++r) {
    const size_t at = static_cast<size_t>(r) * hl;
    std::string_view rec = at < head.size() ? std::string_view(head).substr(at, hl) : std::string_view();
    if (formstore::head_record_fault(form, rec, pointers) != formstore::RecordFault::kWhole) continue;
    Shown& d = found[r];
    d.head = rec;
    for (int q = 0; q < form.nlines; ++q) {
      const long p = pointers[static_cast<size_t>(q)];
      if (p < 0) continue;
      const size_t line_at = static_cast<size_t>(p) * ll;
      std::string_view line = line_at < doc.size() ? std::string_view(doc).substr(line_at, ll) : std::string_view();
      if (formstore::line_record_fault(form, p, line, r, line_records) == formstore::RecordFault::kWhole)
        d.lines[q] = line;
    }
  }
  return found;
}

// The store checker's run with --repair, as formcheck does it.
void check_and_repair(const Setup& s) {
  const formstore::Form& form = s.check_form;
  formstore::RefTables tables(form);
  std::optional<formstore::LoadFailure> failed = tables.load_key_lists();
  const int failed_table = failed ? failed->table : 0;
  const std::map<long, Shown> before = shown(s.list_form, s.dir);
  if (!std::filesystem::exists(s.dir + "/INFO")) {
    formstore::CheckReport report =
        formstore::check_store_without_info(form, &tables, failed_table, s.dir, "invoice");
    for (const formstore::Finding& f : report.findings) check(!f.file.empty() && !f.what.empty(), "empty finding");
    check(report.errors() > 0, "a missing INFO is not an error");
    if (!report.plan.allowed) return;
    check(formstore::create_empty_info(s.dir), "INFO appeared");
  }
  std::optional<formstore::Store> store = formstore::Store::open(form, true, s.dir);
  check(store.has_value(), "INFO was written but does not open");
  store->lock();
  formstore::CheckReport report = formstore::check_store(*store, &tables, failed_table, s.dir, "invoice");
  for (const formstore::Finding& f : report.findings) check(!f.file.empty() && !f.what.empty(), "empty finding");
  bool repairable = std::any_of(report.findings.begin(), report.findings.end(),
                                [](const formstore::Finding& f) { return f.repairable; });
  if (!report.plan.allowed || !repairable) {
    store->unlock();
    return;
  }
  std::vector<formstore::RepairAction> done = formstore::repair_store(*store, report, s.dir, 0);
  formstore::CheckReport again = formstore::check_store(*store, &tables, failed_table, s.dir, "invoice");
  store->unlock();
  for (const formstore::Finding& f : again.findings) check(!f.repairable, "a repaired store still needs a repair");
  check(again.errors() <= report.errors(), "the repair made errors");

  // Nothing a listing showed is lost or changed.
  const std::map<long, Shown> after = shown(s.list_form, s.dir);
  for (const auto& [r, d] : before) {
    auto it = after.find(r);
    check(it != after.end(), "the repair dropped a document that a listing shows");
    check(it->second.head.compare(0, static_cast<size_t>(formstore::pointer_offset(s.list_form, 0)), d.head, 0,
                                  static_cast<size_t>(formstore::pointer_offset(s.list_form, 0))) == 0,
          "the repair changed the header of a document that a listing shows");
    for (const auto& [q, line] : d.lines) {
      auto l = it->second.lines.find(q);
      check(l != it->second.lines.end() && l->second == line, "the repair dropped or changed a line that a listing shows");
    }
  }
}

// Removes the copies ("<file>.<stamp>.bak") that a repair wrote beside the
// store files.
void remove_backups(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = setup();
  size_t present = 0;
  std::vector<std::string_view> parts = formstore::fuzz::split(formstore::fuzz::as_view(data, size), 7, &present);
  formstore::fuzz::write_file(s.dir + "/INFO", parts[0]);
  formstore::fuzz::write_file(s.dir + "/HEAD", parts[1]);
  formstore::fuzz::write_file(s.dir + "/DOC", parts[2]);
  formstore::fuzz::write_file(s.dir + "/H", parts[3]);
  formstore::fuzz::write_file(s.dir + "/products.dat", present > 4 ? parts[4] : std::string_view(s.products));
  if (present > 5)
    formstore::fuzz::write_file(s.dir + "/products.", parts[5]);
  else
    std::remove((s.dir + "/products.").c_str());
  if (present > 6) {
    if (parts[6].find('I') != std::string_view::npos) std::remove((s.dir + "/INFO").c_str());
    if (parts[6].find('H') != std::string_view::npos) std::remove((s.dir + "/H").c_str());
  }
  Loaded list, put;
  bool list_done = false, put_done = false;
  try {
    read_as_list(s.list_form, s.dir, list);
    list_done = true;
  } catch (const formstore::Failure&) {
  }
  try {
    read_for_update(s.put_form, s.dir, put);
    put_done = true;
  } catch (const formstore::Failure&) {
  }
  if (list_done && put_done) compare(s.list_form, list, put);
  try {
    check_and_repair(s);
  } catch (const formstore::Failure&) {
  }
  remove_backups(s.dir);
  return 0;
}
