#include "tools/formweb/documents.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/failure.h"
#include "base/text.h"
#include "document/documents.h"
#include "document/open.h"
#include "store/change_log.h"
#include "store/key_index.h"
#include "store/records.h"

namespace formstore::web {

namespace {

std::string key_of(const Form& form, const std::string& field0) {
  std::string key(until_nul(field0).substr(0, static_cast<size_t>(std::max(form.key_width(), 0))));
  trim_right(key);
  return key;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_folded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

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

FormService::FormService(std::string name, Form form, long auto_number_base, Encoding encoding,
                         std::mutex& store_mutex)
    : name_(std::move(name)),
      form_(std::move(form)),
      auto_number_base_(auto_number_base),
      encoding_(encoding),
      store_mutex_(store_mutex) {}

FormService::~FormService() = default;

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

Listing FormService::list(long offset, long limit, std::string_view query) {
  Lease r(*this);
  Listing out;
  if (offset < 0) offset = 0;
  if (limit < 0) limit = 0;
  Document& d = r->document;
  if (query.empty()) {
    out.total = r->documents;
    for (long k = offset; k < r->documents && k < offset + limit; ++k) {
      d.reset(form_);
      r->store->load_header(k, d, false, &r->derivation);
      out.documents.push_back({k, key_of(form_, d.head[0]), d.head});
    }
    return out;
  }
  for (long k = 0; k < r->documents; ++k) {
    d.reset(form_);
    r->store->load_header(k, d, false, &r->derivation);
    std::string key = key_of(form_, d.head[0]);
    bool match = key.compare(0, query.size(), query) == 0;
    for (size_t i = 0; i < d.head.size() && !match; ++i) match = contains_folded(d.head[i], query);
    if (!match) continue;
    if (out.total >= offset && out.total < offset + limit) out.documents.push_back({k, key, d.head});
    ++out.total;
  }
  return out;
}

std::optional<LoadedDocument> FormService::find(std::string_view key) {
  Lease r(*this);
  const int width = form_.key_width();
  const std::string wanted = search_key(key, width);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (r->keys.size() > r->documents || attempt == 1) r->keys = KeyIndex();
    if (r->keys.size() == 0) {
      r->keys.load(*r->store, r->documents);
    } else {
      std::string k;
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
    r->store->load(record, out.document, false, &r->derivation);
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
  std::lock_guard<std::mutex> lock(tables_mutex_);
  if (!tables_) {
    auto derivation = std::make_unique<Derivation>(form_, kFormwebProfile);
    open_tables(*derivation, TableUse::kLoad, kFormwebProfile);
    tables_ = std::move(derivation);
  }
  RefTables& tables = tables_->tables();
  const int t = ref_table(d->type);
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
  if (request.create && request.auto_number && auto_number_base_ >= 0) {
    options.auto_number_base = auto_number_base_;
    values.head[0].clear();
  } else {
    options.mode = request.create ? SaveMode::kInsertOnly : SaveMode::kUpdateOnly;
  }
  if (!request.create) options.expected_version = request.version;

  std::lock_guard<std::mutex> lock(store_mutex_);
  if (!update_store_) update_store_ = open_store(form_, StoreAccess::kUpdate, kFormwebProfile);
  ChangeLog log;
  open_change_log(log, request.user.c_str(), std::time(nullptr));
  update_store_->invalidate();
  SaveReply reply = save_document(*update_store_, &log, values, options, rules());
  return {reply.result.status, reply.result.record, reply.result.key, std::move(reply.errors)};
}

}  // namespace formstore::web
