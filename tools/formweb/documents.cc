/*
 * Serves one form's documents to requests that may run side by side: finding one by key, scanning
 * headers or whole documents, deriving values not yet saved, suggesting reference keys, and
 * saving. Document reads borrow a Reader from a pool through a Lease, which refreshes its counters
 * and hands it back when it goes out of scope. Writes go from save() through commits_, which gets
 * its store from update_store(). The two sides meet in saves_: a save raises it, and stamp() puts
 * it beside the file sizes and times so that kept results can be recognised as old.
 */
#include "tools/formweb/documents.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "base/text.h"
#include "document/documents.h"
#include "document/fields.h"
#include "document/labels.h"
#include "document/reference_check.h"
#include "document/open.h"
#include "store/change_log.h"
#include "store/key_index.h"
#include "store/records.h"

namespace formstore::web {

namespace {

// Cuts the header's first field at its zero byte and at the key width, then drops trailing blanks;
// a negative width counts as 0 and gives an empty key.
std::string key_of(const Form& form, const std::string& field0) {
  std::string key(until_nul(field0).substr(0, static_cast<size_t>(std::max(form.key_width(), 0))));
  trim_right(key);
  return key;
}

}  // namespace

// What one request needs to read documents. It outlives the request: the open store, the tables of
// the derivation and the key index are used again by the next borrower, while `document` is a
// buffer that each load overwrites.
struct FormService::Reader {
  explicit Reader(const Form& form) : derivation(form, kFormwebProfile) { document.reset(form); }
  std::optional<Store> store;
  Derivation derivation;
  Document document;
  KeyIndex keys;
  long documents = 0;  // as counted when the lease began
};

// A reader borrowed for one request; fresh counters, buffers forgotten.
class FormService::Lease {
 public:
  explicit Lease(FormService& service) : service_(service), reader_(service.take_reader()) {
    // The destructor does not run for an object whose constructor throws, so a failed refresh has
    // to return the reader here.
    try {
      reader_->store->invalidate();
      reader_->store->read_counters(&reader_->documents, nullptr);
    } catch (...) {
      // Back to the pool, never closed: closing INFO would drop the lock of
      // a save under way in another thread.
      service_.give_back(std::move(reader_));
      throw;
    }
  }
  ~Lease() { service_.give_back(std::move(reader_)); }
  Reader& operator*() { return *reader_; }
  Reader* operator->() { return reader_.get(); }

 private:
  FormService& service_;
  std::unique_ptr<Reader> reader_;
};

// The store for updates is not opened here: commits_ holds a callback that opens it when first
// asked. The labels are converted to UTF-8 once, so later requests only look them up.
FormService::FormService(std::string name, Form form, long auto_number_base, Encoding encoding,
                         std::mutex& store_mutex)
    : name_(std::move(name)),
      form_(std::move(form)),
      auto_number_base_(auto_number_base),
      encoding_(encoding),
      store_mutex_(store_mutex),
      commits_(store_mutex, [this]() -> Store& { return update_store(); }),
      list_(std::make_unique<DocumentList>(*this)) {
  for (const std::string& l : formstore::header_labels(form_)) header_labels_.push_back(display_utf8(l, encoding_));
  for (const std::string& l : formstore::detail_labels(form_)) detail_labels_.push_back(display_utf8(l, encoding_));
}

std::string FormService::field_words(const std::string& field, int line) const {
  std::optional<FieldId> id = parse_field_id(field);
  std::string label = field;
  if (id && id->header && id->field < form_.nhead) label = header_label(id->field);
  if (id && !id->header && id->field < form_.nfields) label = detail_label(id->field);
  return line >= 0 ? label + ", line " + std::to_string(line + 1) : label;
}

FormService::~FormService() = default;

// Takes the reader given back last, or opens a new one when none is free, so the pool grows to the
// number of leases held at once. The pool lock is released before the slow opening, and
// store_mutex_ is held only while the store itself is opened.
std::unique_ptr<FormService::Reader> FormService::take_reader() {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!free_readers_.empty()) {
      std::unique_ptr<Reader> r = std::move(free_readers_.back());
      free_readers_.pop_back();
      return r;
    }
  }
  auto reader = std::make_unique<Reader>(form_);
  open_tables(reader->derivation, TableUse::kLoad, kFormwebProfile);
  std::lock_guard<std::mutex> lock(store_mutex_);
  reader->store = open_store(form_, StoreAccess::kRead, kFormwebProfile);
  return reader;
}

void FormService::give_back(std::unique_ptr<Reader> reader) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  free_readers_.push_back(std::move(reader));
}

NewValues FormService::empty_values() const {
  NewValues v;
  v.reset(form_);
  return v;
}

// Three counters come first, then a size and a time for each store file, so two stamps can be
// compared place by place.
StoreStamp FormService::stamp() {
  StoreStamp stamp;
  long documents = 0, line_records = 0;
  {
    Lease r(*this);
    r->store->read_counters(&documents, &line_records);
  }
  stamp.parts = {documents, line_records, saves_.load()};
  for (const char* file : {"INFO", "HEAD", "DOC", "H"}) {
    struct stat st;
    if (::stat(file, &st) != 0) {
      // A file that cannot be examined still fills its two places; otherwise the values of later
      // files would shift.
      stamp.parts.insert(stamp.parts.end(), {-1, -1});
      continue;
    }
    // Seconds and nanoseconds become one number: 5 s and 250 ns give 5000000250.
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.parts.insert(stamp.parts.end(), {static_cast<long long>(st.st_size), ns});
    stamp.newest_change_ns = std::max(stamp.newest_change_ns, ns);
  }
  // Reference tables are kept apart from the store's own parts, so a change in them can be told
  // from a change in the records.
  for (const std::string& file : form_.table_files) {
    if (file.empty()) continue;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      stamp.tables.insert(stamp.tables.end(), {-1, -1});
      continue;
    }
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.tables.insert(stamp.tables.end(), {static_cast<long long>(st.st_size), ns});
    stamp.newest_change_ns = std::max(stamp.newest_change_ns, ns);
  }
  return stamp;
}

// Judges each counted record from the raw HEAD bytes, then asks `wanted` whether to derive it.
// Both callbacks run while the lease is held, and the header given to `visit` lies in the reader's
// buffer, valid only until the next record.
long FormService::scan_headers(const std::function<bool(long, std::string_view)>& wanted,
                               const std::function<void(long, const std::vector<std::string>&, bool)>& visit,
                               DamageTally& damage) {
  Lease r(*this);
  Document& d = r->document;
  Store& store = *r->store;
  const long readable = documents_to_read(store, r->documents, damage);
  const long line_records = store.line_record_count();
  const long in_doc = store.line_records_in_doc();
  std::vector<long> pointers(static_cast<size_t>(form_.nlines));
  // HEAD is read in blocks of whole records, apart from the reads of the
  // headers wanted (which go through the store's own buffers). Every record
  // is judged from the block, wanted or not: a row kept from an earlier
  // reading is whole as long as its bytes are the same, but its pointers
  // may name records that DOC no longer holds.
  const size_t reclen = static_cast<size_t>(std::max(form_.head_reclen, 1L));
  // As many whole records as fit in 65536 bytes: 655 for a record length of 100. A record longer
  // than that is read alone.
  const long per_block = std::max(1L, static_cast<long>((1 << 16) / reclen));
  std::string block(static_cast<size_t>(per_block) * reclen, '\0');
  for (long first = 0; first < r->documents; first += per_block) {
    const long n = std::min(per_block, r->documents - first);
    const size_t got = read_at(store.head_fd(), block.data(), static_cast<size_t>(n) * reclen,
                               static_cast<off_t>(static_cast<size_t>(first) * reclen), "HEAD");
    for (long i = 0; i < n; ++i) {
      const long k = first + i;
      const size_t at = static_cast<size_t>(i) * reclen;
      // HEAD may end early. With records of 100 bytes and 250 read, record 2 of the block gets the
      // 50 bytes left and record 3 an empty view, so bytes left in the buffer by the block before
      // are not judged.
      const std::string_view bytes = at < got ? std::string_view(block).substr(at, std::min(reclen, got - at)) : std::string_view();
      const RecordFault fault = head_record_fault(form_, bytes, pointers);
      if (fault != RecordFault::kWhole) {
        if (k < readable) damage.add(k, head_damage(k, fault));
      } else {
        for (int q = 0; q < form_.nlines; ++q) {
          const long p = pointers[static_cast<size_t>(q)];
          if (p < 0) continue;
          // The count is tested before the length of DOC. With 10 records counted and 8 in DOC,
          // pointer 10 is past the count, 9 is cut short and 7 raises nothing. A negative count
          // leaves only the second test.
          if (line_records >= 0 && p >= line_records)
            damage.add(k, line_damage(p, q, k, RecordFault::kPastCount));
          else if (p >= in_doc)
            damage.add(k, line_damage(p, q, k, RecordFault::kCutShort));
        }
      }
      if (!wanted(k, bytes)) continue;
      d.reset(form_);
      // A record that is not whole is still visited if wanted, with the header just reset and the
      // flag false, so the caller can give its row a place.
      if (fault == RecordFault::kWhole) store.load_header(k, d, false, &r->derivation);
      visit(k, d.head, fault == RecordFault::kWhole);
    }
  }
  return r->documents;
}

// Visits in the order of `records`, but numbers outside the store and documents without a whole
// header record are passed over, so there may be fewer visits than numbers.
void FormService::scan_documents(const std::vector<long>& records,
                                 const std::function<void(long, const Document&)>& visit) {
  Lease r(*this);
  Document& d = r->document;
  DocumentDamage damage;
  for (long k : records) {
    if (k < 0 || k >= r->documents) continue;
    load_document(*r->store, k, d, false, &r->derivation, damage);
    if (damage.head != RecordFault::kWhole) continue;
    visit(k, d);
  }
}

// Looks the key up in the reader's remembered index, then checks it against the record actually
// loaded. A mismatch costs one more attempt with the index rebuilt.
std::optional<LoadedDocument> FormService::find(std::string_view key, std::string* damage_found) {
  Lease r(*this);
  const int width = form_.key_width();
  const std::string wanted = search_key(key, width);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // More keys than documents means that the store was cut back since the index was built, so it
    // cannot simply be extended.
    if (r->keys.size() > r->documents || attempt == 1) r->keys = KeyIndex();
    if (r->keys.size() == 0) {
      r->keys.load(*r->store, r->documents);
    } else {
      std::string k;
      // Only the records added since are read: with 40 keys held and 42 documents, records 40 and
      // 41. Each key is brought to the full width before it is added.
      for (long n = r->keys.size(); n < r->documents; ++n) {
        k.clear();
        r->store->read_key(n, k);
        k.resize(static_cast<size_t>(width), ' ');
        r->keys.add(k);
      }
    }
    long record = r->keys.find(wanted);
    if (record < 0) return std::nullopt;
    LoadedDocument out;
    out.record = record;
    out.document.reset(form_);
    DocumentDamage damage;
    load_document(*r->store, record, out.document, false, &r->derivation, damage);
    // A header record that is not whole shows nothing, not even its key.
    if (damage.head != RecordFault::kWhole) {
      if (damage_found) *damage_found = damaged_store(damage.first(record));
      return std::nullopt;
    }
    if (damage.any()) out.damage = damaged_store(damage.first(record));
    std::string stored = format_key(until_nul(out.document.head[0]), width);
    // A record whose key is no longer the one remembered: read the keys again.
    if (stored.compare(0, static_cast<size_t>(width), wanted, 0, static_cast<size_t>(width)) != 0) continue;
    out.key = key_of(form_, out.document.head[0]);
    out.version = r->store->version(record);
    return out;
  }
  return std::nullopt;
}

Document FormService::derive(const NewValues& values) {
  Lease r(*this);
  return document_of(form_, values, &r->derivation);
}

// Derives what can be derived from values that are partly wrong. Refused fields are emptied first,
// and computed fields that might rest on them are blanked afterwards, while the errors are
// returned in full, the caller's before those of check().
FormService::Checked FormService::derive_checked(const NewValues& values, std::vector<FieldError> errors,
                                                bool key_needed) {
  Checked out;
  std::vector<FieldError> rules = check(values, key_needed);
  errors.insert(errors.end(), rules.begin(), rules.end());
  NewValues usable = values;
  bool header_refused = false;
  std::vector<bool> line_refused(static_cast<size_t>(form_.nlines), false);
  for (const FieldError& e : errors) {
    std::optional<FieldId> id = parse_field_id(e.field);
    if (!id) continue;
    if (e.line < 0 && id->header && id->field < form_.nhead) {
      // A refused key stays in place when a key is needed, and it does not count as a refused
      // header, so computed fields remain.
      if (id->field > 0 || !key_needed) usable.head[static_cast<size_t>(id->field)].clear();
      if (id->field > 0) header_refused = true;
    } else if (e.line >= 0 && e.line < form_.nlines && !id->header && id->field < form_.nfields) {
      usable.line(e.line, id->field).clear();
      line_refused[static_cast<size_t>(e.line)] = true;
    }
  }
  Lease r(*this);
  out.document = document_of(form_, usable, &r->derivation);
  for (int i = 0; i < form_.nhead; ++i)
    if (header_refused && is_computed(form_.head_fields[static_cast<size_t>(i)].type)) out.document.head[static_cast<size_t>(i)].clear();
  for (int q = 0; q < form_.nlines; ++q)
    for (int j = 0; j < form_.nfields; ++j)
      if ((header_refused || line_refused[static_cast<size_t>(q)]) && is_computed(form_.line_field(q, j).type))
        out.document.line(q, j).clear();
  // Checked on the emptied values, so a refused reference does not also bring a warning.
  out.warnings = unknown_references(r->derivation.tables(), form_, usable);
  out.errors = std::move(errors);
  return out;
}

ValueRules FormService::rules() const {
  ValueRules rules;
  rules.encoding = encoding_;
  return rules;
}

std::vector<FieldError> FormService::check(const NewValues& values, bool key_needed) const {
  ValueRules r = rules();
  r.key_needed = key_needed;
  return check_values(form_, values, r);
}

std::vector<Suggestion> FormService::suggest(bool header, int field, std::string_view prefix, size_t limit) {
  std::vector<Suggestion> out;
  const FieldDesc* d = nullptr;
  if (header && field >= 0 && field < form_.nhead) d = &form_.head_fields[field];
  if (!header && field >= 0 && field < form_.nfields && form_.nlines > 0) d = &form_.line_field(0, field);
  if (d == nullptr || !is_reference(d->type)) return out;
  // These tables are opened at the first suggestion and shared by later ones. The lock stays held
  // through the loop because fetch_data leaves its result in a buffer of the tables.
  std::lock_guard<std::mutex> lock(tables_mutex_);
  if (!tables_) {
    auto derivation = std::make_unique<Derivation>(form_, kFormwebProfile);
    open_tables(*derivation, TableUse::kLoad, kFormwebProfile);
    tables_ = std::move(derivation);
  }
  RefTables& tables = tables_->tables();
  const int t = ref_table(d->type);
  // `limit` counts matches, not keys looked at. The comparison is exact as to case, and an empty
  // prefix matches every key.
  for (int i = 0; i < tables.nkeys(t) && out.size() < limit; ++i) {
    std::string_view key = until_nul(tables.key(t, static_cast<size_t>(i)));
    if (key.substr(0, prefix.size()) != prefix) continue;
    Suggestion s{std::string(key), std::string()};
    if (tables.fetch_data(t, key, static_cast<int>(key.size())) == 1) s.data = tables.fetch_buffer(t);
    out.push_back(std::move(s));
  }
  return out;
}

SaveOutcome FormService::save(const SaveRequest& request) {
  SaveOptions options;
  options.overlay = false;
  NewValues values = request.values;
  // Automatic numbering needs a base of 0 or more; without one, a new document keeps the key it
  // was given and is inserted under it.
  if (request.create && request.auto_number && auto_number_base_ >= 0) {
    options.auto_number_base = auto_number_base_;
    values.head[0].clear();
  } else {
    options.mode = request.create ? SaveMode::kInsertOnly : SaveMode::kUpdateOnly;
  }
  if (!request.create) options.expected_version = request.version;
  if (!request.create) {
    // A document whose records are not all whole was shown without what is
    // missing: saving it would write the gaps over what formcheck may yet
    // mend or what a copy may restore.
    std::string damage;
    // The damage arrives by one of two ways: through the pointer when the header is not whole, or
    // in the loaded document when something else is missing. A key that is simply not found leaves
    // it empty, and the save goes on.
    if (std::optional<LoadedDocument> current = find(values.head[0], &damage)) damage = current->damage;
    if (!damage.empty()) return {SaveStatus::kUpdated, -1, "", {{"h00", -1, "not saved: " + damage}}};
  }

  SaveOutcome outcome;
  outcome.errors = check_values(form_, values, rules());
  if (!outcome.errors.empty()) return outcome;
  ChangeLog log;
  open_change_log(log, request.user.c_str(), std::time(nullptr));
  SaveResult result = commits_.save(values, options, &log);
  // Raised only after the commit returns. Raised earlier, a stamp taken in between could pair the
  // new count with the old records.
  ++saves_;
  outcome.status = result.status;
  outcome.record = result.record;
  outcome.key = std::move(result.key);
  return outcome;
}

// Opens the store on first use and keeps it open. No lock is taken here, so calls must not
// overlap.
Store& FormService::update_store() {
  if (!update_store_) update_store_ = open_store(form_, StoreAccess::kUpdate, kFormwebProfile);
  return *update_store_;
}

}  // namespace formstore::web
