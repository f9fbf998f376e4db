#include "tools/formput.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/file_io.h"
#include "form/form.h"
#include "store/document.h"
#include "store/keys_file.h"
#include "store/records.h"
#include "store/store.h"
#include "tcp/tcp.h"
#include "store/change_log.h"
#include "tools/dbgr.h"
#include "tools/derivation.h"
#include "tools/value_file.h"

namespace formstore {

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
        std::sscanf(a + 2, "%ld", &o.base);
        break;
      case 'd':
        std::sscanf(a + 2, "%d", &o.debug);
        break;
      case 't':  // -t<n> <m>: the next argument is its second value
        std::sscanf(a + 2, "%d", &unused);
        if (i + 1 < argc) ++i;
        break;
      default:  // -b, -r, -5<key>, -a<name> and unknown letters: no effect
        break;
    }
  }
  return o;
}

namespace {

std::string read_value_file(const char* path) {
  std::string text;
  if (!read_file(path, text, std::string("value file ") + path))
    fail(kExitNoInput, std::string("cannot open value file ") + path + ": " + std::strerror(errno));
  return text;
}

// The search key: the value of header field 0, padded with blanks to the
// key width (not cut); only its first key-width characters are compared.
std::string search_key(const std::string& value, int width) {
  std::string key(until_nul(value));
  if (key.size() < static_cast<size_t>(width)) key.resize(static_cast<size_t>(width), ' ');
  return key;
}

bool same_key(const std::string& entry, const std::string& key, int width) {
  return std::memcmp(entry.data(), key.data(), static_cast<size_t>(width)) == 0;
}

// Reads the key of header record k from HEAD, as a key-list entry of
// exactly `width` bytes (zero-padded when the record is short).
void head_key(Store& store, long k, int width, std::string& entry) {
  entry.clear();
  store.read_key(k, entry);
  entry.resize(static_cast<size_t>(width), '\0');
}

// Writes the field-change lines of a found document (replace mode): every
// stored field whose loaded value differs from the value file's.
void log_changes(ChangeLog& log, const Form& form, const Document& loaded, const NewValues& values) {
  const std::string& key = loaded.head[0];
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.ph[i].type) && until_nul(loaded.head[i]) != until_nul(values.head[i]))
      log.header_change(key, i, loaded.head[i], values.head[i]);
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.d(q, j).type) && until_nul(loaded.line(q, j)) != until_nul(values.line(q, j)))
        log.detail_change(key, q, j, loaded.line(q, j), values.line(q, j));
}

// Merges the new values into the document: every field (replace mode) or
// only the fields with a non-empty new value (overlay mode).
void merge(const Form& form, Document& document, const NewValues& values, bool overlay) {
  for (int i = 0; i < form.nhead; ++i)
    if (!overlay || !until_nul(values.head[i]).empty()) document.head[i] = until_nul(values.head[i]);
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (!overlay || !until_nul(values.line(q, j)).empty()) document.line(q, j) = until_nul(values.line(q, j));
}

// Writes the new counters and makes them durable. When that fails, the
// counters as they were are put back (as far as the file allows), so that a
// failed run does not leave its insertion or allocation in the store.
void commit_counters(Store& store, long documents, long line_records, long new_documents, long new_line_records) {
  try {
    store.write_counters(new_documents, new_line_records);
    store.sync_info();
  } catch (const Failure&) {
    try {
      store.write_counters(documents, line_records);
      store.sync_info();
    } catch (const Failure&) {
    }
    throw;
  }
}

// The records an update rewrites in place, as they were, and whether it
// advanced the counters: what restore() puts back when the update fails.
struct Rollback {
  Rollback(Store& s, long d, long l) : store(s), documents(d), line_records(l) {}
  void save_line(long p) { lines.emplace_back(p, store.line_record_bytes(p)); }
  void save_head(long r) { head.emplace(r, store.head_record_bytes(r)); }
  // Best effort: the store is already failing.
  void restore() {
    try {
      if (head) store.put_head_record_bytes(head->first, head->second);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) store.put_line_record_bytes(it->first, it->second);
      store.sync_doc();
      store.sync_head();
      if (counters_changed) {
        store.write_counters(documents, line_records);
        store.sync_info();
      }
    } catch (const Failure&) {
    }
  }

  Store& store;
  long documents, line_records;
  bool counters_changed = false;
  std::vector<std::pair<long, std::string>> lines;
  std::optional<std::pair<long, std::string>> head;
};

bool wants_record(const std::string& field0) { return !field0.empty() && field0[0] != ' '; }

}  // namespace

int formput_main(int argc, char** argv, const Profile& profile) {
  if (argc < 3) fail(kExitUsage, std::string("usage: ") + profile.tool + " form value-file [option ...]");
  const char* form_name = argv[1];
  PutOptions options = parse_put_options(argc, argv);
  std::vector<ValueEntry> entries = parse_value_file(read_value_file(argv[2]));
  if (options.debug != 0) dbgr(1, "ESTO ES rdpar");

  Form form;
  if (!read_form(form_name, profile, form)) return 0;
  Derivation derivation(form, profile);
  if (auto failure = derivation.load_key_lists()) return report_table_failure(*failure);
  DerivationPasses* passes = derivation.empty() ? nullptr : &derivation;

  ChangeLog log;
  if (!log.open(std::getenv(profile.log_variable), std::time(nullptr))) return 2;

  std::optional<Store> store = Store::open(form, true);
  if (!store) return report_no_permission();
  long documents = 0, line_records = 0;
  store->read_counters(&documents, &line_records);
  if (documents < 0 || line_records < 0 || documents > kMaxDocuments || line_records > kMaxLineRecords)
    fail(kExitDataError, "INFO holds counters out of range");

  NewValues values = apply_entries(form, entries);
  const int width = form.key_width();

  // The document searched for, in the document key list: the keys of H (at
  // most one per document), then the keys of the later header records, read
  // from HEAD. The first equal key wins.
  const std::string key = search_key(values.head[0], width);
  long found = -1;
  long h_count = 0;  // keys read from H
  {
    int h = open_keys_file();
    if (h >= 0) {
      Fd h_fd(h);
      KeySearch search = find_key(h, width, documents, key);
      found = search.found;
      h_count = search.keys_read;
    }
  }
  std::string entry;
  for (long k = h_count; k < documents && found < 0; ++k) {
    head_key(*store, k, width, entry);
    if (same_key(entry, key, width)) found = k;
  }

  Document document;
  document.reset(form);

  // Everything from here on happens under the lock on INFO, with the
  // counters as they are now; a found document is loaded afresh, so that a
  // change saved by another run since the search is not lost.
  store->lock();
  store->invalidate();
  store->read_counters(&documents, &line_records);
  if (documents < 0 || line_records < 0 || documents > kMaxDocuments || line_records > kMaxLineRecords)
    fail(kExitDataError, "INFO holds counters out of range");

  long record = found;
  std::string new_key;
  if (found >= 0) {
    store->load(found, document, true, passes);
    if (!options.overlay) log_changes(log, form, document, values);
  }
  merge(form, document, values, options.overlay);

  // New line records for lines that now have a key and had no record.
  long next_line = line_records;
  std::vector<int> new_lines;
  for (int q = 0; q < form.nlines; ++q) {
    if (document.ptr[q] >= 0 || !wants_record(document.line(q, 0))) continue;
    if (next_line >= kMaxLineRecords) fail(kExitCantCreate, "DOC cannot hold more line records");
    document.ptr[q] = next_line++;
    new_lines.push_back(q);
  }

  if (found < 0) {
    if (options.base < 0) {
      // Re-scan the records added since the key list was built.
      for (long k = h_count; k < documents; ++k) {
        head_key(*store, k, width, entry);
        if (same_key(entry, key, width)) {
          std::string message = std::string(until_nul(document.head[0])) + " \aREGISTRO DUPLICADO ... ABORTADO EL INGRESO ";
          coment(message.c_str());
          getin1();
          store->unlock();
          return 0;
        }
      }
    }
    if (documents >= kMaxDocuments) fail(kExitCantCreate, "the store cannot hold more documents");
    record = documents;
    if (options.base >= 0) {
      if (options.base > LONG_MAX - record) fail(kExitCantCreate, "auto-numbered key is wider than the key");
      // "%.*ld" with the key width: at least key-width digits, zero-filled.
      new_key = std::to_string(options.base + record);
      if (new_key.size() < static_cast<size_t>(width)) new_key.insert(0, static_cast<size_t>(width) - new_key.size(), '0');
      if (new_key.size() > static_cast<size_t>(width))
        fail(kExitCantCreate, "auto-numbered key " + new_key + " is wider than the key");
      document.head[0] = new_key;
    }

    // An insertion: line records, header record and key first, then the
    // counters, which make the document part of the store.
    for (int q : new_lines) store->write_line_record(q, document, record);
    store->write_head_record(record, document);
    int h = open_keys_file();
    if (h < 0) {
      std::fprintf(stderr, "NO PUEDO ABRIR H en %s", form_name);
      std::fflush(stderr);
    } else {
      Fd h_fd(h);
      if (write_key(h, record, width, document.head[0]) && fdatasync(h) != 0)
        fail(kExitIoError, std::string("cannot sync H: ") + std::strerror(errno));
    }
    log.inserted(document.head[0]);
    if (!new_lines.empty()) store->sync_doc();
    store->sync_head();
    commit_counters(*store, documents, line_records, documents + 1, next_line);
  } else {
    // An update: new line records, then the counters that allocate them,
    // then the records that name them. Records rewritten in place are saved
    // first, so that a failed write or sync can put them back.
    log.saved();
    Rollback rollback(*store, documents, line_records);
    try {
      for (int q : new_lines) store->write_line_record(q, document, record);
      if (!new_lines.empty()) {
        store->sync_doc();
        commit_counters(*store, documents, line_records, documents, next_line);
        rollback.counters_changed = true;
      }
      std::vector<bool> is_new(static_cast<size_t>(form.nlines), false);
      for (int q : new_lines) is_new[static_cast<size_t>(q)] = true;
      for (int q = 0; q < form.nlines; ++q) {
        if (document.ptr[q] < 0 || is_new[static_cast<size_t>(q)]) continue;
        rollback.save_line(document.ptr[q]);
        store->write_line_record(q, document, record);
      }
      rollback.save_head(record);
      store->write_head_record(record, document);
      store->sync_doc();
      store->sync_head();
      if (new_lines.empty() && !store->counters_hold(documents, next_line))
        commit_counters(*store, documents, line_records, documents, next_line);
    } catch (const Failure&) {
      rollback.restore();
      throw;
    }
  }
  store->unlock();
  if (!new_key.empty()) {
    std::fputs(new_key.c_str(), stdout);
  }
  return 0;
}

}  // namespace formstore
