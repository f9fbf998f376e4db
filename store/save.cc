#include "store/save.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "base/text.h"
#include "store/keys_file.h"
#include "store/records.h"

namespace formstore {

namespace {

[[noreturn]] void fail_damaged(const std::string& what) {
  fail(kExitDataError, "damaged store: " + what + " (formcheck shows and mends what can be mended)");
}

[[noreturn]] void fail_put_back() { fail(kExitIoError, "the save failed to write and was undone"); }

bool is_blank(std::string_view key) {
  for (char c : key)
    if (c != ' ') return false;
  return true;
}

// The key as the change log and the caller see it: up to its first zero
// byte, cut to the key width, not padded.
std::string stored_key(std::string_view value, int width) {
  std::string_view v = until_nul(value);
  return std::string(v.substr(0, std::min(v.size(), static_cast<size_t>(width))));
}

// The stored field of `values` whose value no record can hold, as a message
// naming it, or nothing. Values are checked here once: what follows takes
// them as they are.
std::optional<std::string> unstorable_field(const Form& form, const NewValues& values) {
  // Most slots of a document are empty: they are passed over without a
  // call (an import of 20000 documents ran 71 million instructions here,
  // and 57 million this way, callgrind).
  for (int i = 0; i < form.nhead; ++i)
    if (!values.head[i].empty() && is_stored(form.head_fields[i].type))
      if (const char* why = unstorable(values.head[i])) return "header field " + std::to_string(i) + " " + why;
  // The detail slots as one run (line q's field j is slot q * nfields + j
  // of both values.doc and form.line_fields).
  for (size_t k = 0; k < values.doc.size(); ++k)
    if (!values.doc[k].empty() && is_stored(form.line_fields[k].type))
      if (const char* why = unstorable(values.doc[k]))
        return "field " + std::to_string(k % static_cast<size_t>(form.nfields)) + " of detail line " +
               std::to_string(k / static_cast<size_t>(form.nfields)) + " " + why;
  return std::nullopt;
}

// The change-log lines of a found document in replace mode: every stored
// field whose loaded value differs from its new value.
void log_changes(const ChangeLog& log, const Form& form, const Document& loaded, const NewValues& values,
                 std::string& out) {
  const std::string& key = loaded.head[0];
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.head_fields[i].type) && loaded.head[i] != values.head[i])
      out += log.header_change(key, i, loaded.head[i], values.head[i]);
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(q, j).type) && loaded.line(q, j) != values.line(q, j))
        out += log.detail_change(key, q, j, loaded.line(q, j), values.line(q, j));
}

// Merges the new values into the document: every field (replace mode) or
// only the fields with a non-empty new value (overlay mode).
// A slot that stays empty is passed over, and the detail slots go as one
// run: most slots of a document are empty (on the first 20000 documents of
// the full-size import, put() ran 316 instead of 363 million instructions,
// callgrind).
void merge(const Form& form, Document& document, const NewValues& values, bool overlay) {
  auto merge_slot = [overlay](std::string& slot, const std::string& value) {
    if (value.empty() && (overlay || slot.empty())) return;
    slot = value;
  };
  for (int i = 0; i < form.nhead; ++i) merge_slot(document.head[i], values.head[i]);
  for (size_t k = 0; k < values.doc.size(); ++k) merge_slot(document.doc[k], values.doc[k]);
}

// "%.*ld" with the key width: base + record, at least key-width digits,
// zero-filled. Throws 73 when it is wider than the key.
std::string auto_number(long base, long record, int width) {
  if (base > LONG_MAX - record) fail(kExitCantCreate, "auto-numbered key is wider than the key");
  std::string key = std::to_string(base + record);
  if (key.size() < static_cast<size_t>(width)) key.insert(0, static_cast<size_t>(width) - key.size(), '0');
  if (key.size() > static_cast<size_t>(width))
    fail(kExitCantCreate, "auto-numbered key " + key + " is wider than the key");
  return key;
}

}  // namespace

Transaction::Transaction(Store& store, ChangeLog* log)
    : store_(store),
      log_(log),
      head_tail_{"HEAD", store.head_fd(), store.form().head_reclen, 0, {}},
      doc_tail_{"DOC", store.doc_fd(), store.form().line_reclen, 0, {}} {
  store_.lock();
  locked_ = true;
  try {
    store_.invalidate();
    store_.read_counters(&documents_, &line_records_);
    start_documents_ = documents_;
    start_line_records_ = line_records_;
    if (auto missing = store_.missing_records(documents_, line_records_)) fail_damaged(*missing);
  } catch (...) {
    store_.unlock();
    locked_ = false;
    throw;
  }
  document_.reset(store_.form());
}

Transaction::~Transaction() {
  if (!locked_) return;
  roll_back();
  store_.unlock();
}

long Transaction::find(const std::string& key) {
  // The first searches read the files (H is searched eight bytes at a
  // time) and then the keys this transaction adds; later ones load every
  // key once, so that a long batch (an import) searches in memory. Both
  // costs grow with the store, so the number of searches worth a load does
  // not. Measured on a store of 95000 documents, 16 formweb clients saving
  // new documents in batches of up to 16: 185 documents/s when the keys
  // were loaded at a batch's second search (most of the time in
  // KeyIndex::add), 1129 with the files searched.
  constexpr int kFileSearches = 64;
  if (!use_index_ && file_searches_ < kFileSearches) {
    ++file_searches_;
    const long found = KeyIndex::find_in_files(store_, key, documents_);
    return found >= 0 ? found : find_added(key);
  }
  if (!use_index_) {
    index_.load(store_, documents_);
    for (long r = 0; r < new_documents_; ++r) index_.add(added_key(r));
    use_index_ = true;
  }
  return index_.find(key);
}

std::string_view Transaction::added_key(long r) const {
  const size_t width = static_cast<size_t>(store_.form().key_width());
  return std::string_view(h_tail_).substr(static_cast<size_t>(r) * width, width);
}

long Transaction::find_added(const std::string& key) const {
  std::string wanted = search_key(key, store_.form().key_width());
  wanted.resize(static_cast<size_t>(store_.form().key_width()));
  for (long r = 0; r < new_documents_; ++r)
    if (added_key(r) == wanted) return documents_ + r;
  return -1;
}

long Transaction::record_of(std::string_view key) {
  return find(search_key(key, store_.form().key_width()));
}

std::optional<std::string> Transaction::damage(long record, const Document& document) {
  const Form& form = store_.form();
  for (int q = 0; q < form.nlines; ++q) {
    long p = document.stored_ptr[q];
    if (p >= line_records_)
      return "line " + std::to_string(q) + " of document " + std::to_string(record) + " names line record " +
             std::to_string(p) + ", past the " + std::to_string(line_records_) + " that INFO counts";
  }
  for (int q = 0; q < form.nlines; ++q) {
    long p = document.ptr[q];
    if (p < 0) continue;
    std::optional<long> owner = parse_owner(store_.line_record_bytes(p));
    if (!owner || *owner != record)
      return "line record " + std::to_string(p) + ", named by line " + std::to_string(q) + " of document " +
             std::to_string(record) + ", belongs to " +
             (owner ? "document " + std::to_string(*owner) : std::string("no document"));
  }
  return std::nullopt;
}

SaveResult Transaction::put(const NewValues& values, const SaveOptions& options) {
  if (put_back_) fail_put_back();
  const Form& form = store_.form();
  const int width = form.key_width();
  const bool numbering = options.auto_number_base >= 0;
  const long counted = documents_ + new_documents_;
  const long seen = options.seen_documents < 0 ? counted : std::min(options.seen_documents, counted);
  if (std::optional<std::string> fault = unstorable_field(form, values))
    fail(kExitDataError, "the document with key " + stored_key(values.head[0], width) + ": " + *fault);
  const std::string key = search_key(values.head[0], width);
  SaveResult result;

  long found = numbering && is_blank(std::string_view(key).substr(0, static_cast<size_t>(width))) ? -1 : find(key);
  if (found >= seen && numbering) found = -1;  // added since the caller looked: not searched
  if (found >= seen && options.mode != SaveMode::kUpdateOnly) {
    result.status = options.mode == SaveMode::kInsertOnly ? SaveStatus::kExists : SaveStatus::kDuplicate;
    result.record = found;
    result.key = stored_key(values.head[0], width);
    return result;
  }
  if (found >= 0 && options.mode == SaveMode::kInsertOnly) {
    result.status = SaveStatus::kExists;
    result.record = found;
    result.key = stored_key(values.head[0], width);
    return result;
  }
  if (found < 0 && options.mode == SaveMode::kUpdateOnly) {
    result.status = SaveStatus::kNotFound;
    result.key = stored_key(values.head[0], width);
    return result;
  }

  // A document that what is pending already saves: it starts from its
  // values as they were kept, or everything pending is written first, so
  // that it is loaded as it will be.
  auto kept = kept_.end();
  if (found >= 0 && (touched_.count(found) || found >= documents_)) {
    kept = options.expected_version ? kept_.end() : kept_.find(found);
    if (kept == kept_.end()) {
      write_pending();
      next_round();
    }
  }

  Document& document = document_;
  std::string log_lines;
  if (kept != kept_.end()) {
    document = std::move(kept->second);
    kept_.erase(kept);
    if (log_ && !options.overlay) log_changes(*log_, form, document, values, log_lines);
    result.key = stored_key(document.head[0], width);
  } else if (found >= 0) {
    document.reset(form);
    if (options.expected_version && store_.version(found) != *options.expected_version) {
      result.status = SaveStatus::kConflict;
      result.record = found;
      result.key = stored_key(values.head[0], width);
      return result;
    }
    store_.load(found, document, true, nullptr);
    if (auto what = damage(found, document)) fail_damaged(*what);
    if (log_ && !options.overlay) log_changes(*log_, form, document, values, log_lines);
    result.key = stored_key(document.head[0], width);
  } else {
    document.reset(form);
  }
  merge(form, document, values, options.overlay);

  // New line records for lines that now have a key and had no record.
  std::vector<bool> is_new(static_cast<size_t>(form.nlines), false);
  long next_line = line_records_ + new_line_records_;
  for (int q = 0; q < form.nlines; ++q) {
    if (document.ptr[q] >= 0 || !line_kept(document.line(q, 0))) continue;
    if (next_line >= kMaxLineRecords) fail(kExitCantCreate, "DOC cannot hold more line records");
    document.ptr[q] = next_line++;
    is_new[static_cast<size_t>(q)] = true;
  }

  long record = found;
  if (found < 0) {
    if (counted >= kMaxDocuments) fail(kExitCantCreate, "the store cannot hold more documents");
    record = counted;
    if (numbering) {
      document.head[0] = auto_number(options.auto_number_base, record, width);
      new_keys_.push_back(document.head[0]);
    }
    result.key = stored_key(document.head[0], width);
  }

  // A document whose records would stay as they are is left alone, when
  // the caller asks for it: nothing written, nothing logged.
  if (options.skip_unchanged && found >= 0 && kept == kept_.end() && next_line == line_records_ + new_line_records_ &&
      !touched_.count(found) && records_unchanged(found, document)) {
    result.status = SaveStatus::kUnchanged;
    result.record = found;
    return result;
  }

  // Everything is decided: stage the records. Staging writes to the files
  // (past the counters) once the staged records pile up: a failing write
  // puts back everything.
  try {
    new_line_records_ = next_line - line_records_;
    for (int q = 0; q < form.nlines; ++q) {
      if (document.ptr[q] < 0) continue;
      format_line_record(form, document, q, record, record_);
      stage_line(document.ptr[q], record_);
    }
    if (found < 0) ++new_documents_;
    format_head_record(form, document, record_);
    stage_head(record, record_);
    spill_if_full(doc_tail_, line_records_);
    spill_if_full(head_tail_, documents_);
  } catch (...) {
    put_back_ = true;
    roll_back();
    throw;
  }
  if (found < 0) {
    // The key exactly as the header record begins (field 0 is the key, of
    // the key width).
    h_tail_.append(record_, 0, static_cast<size_t>(width));
    if (use_index_) index_.add(std::string_view(record_).substr(0, static_cast<size_t>(width)));
    if (log_) log_lines += log_->inserted(result.key);
    result.status = SaveStatus::kInserted;
  } else {
    if (log_) log_lines += log_->saved();
    result.status = SaveStatus::kUpdated;
  }
  if (!log_lines.empty()) {
    if (log_lines_.empty() || log_lines_.back().first != log_) log_lines_.emplace_back(log_, std::string());
    log_lines_.back().second += log_lines;
  }
  // A record added in this round is known by its number (at or past
  // documents_): only records of the store need marking.
  if (record < documents_) touched_.insert(record);
  if (options.put_again) kept_[record] = document;
  result.record = record;
  return result;
}

// A record past the counters is appended to the staged ones, or replaces
// the one staged there before, or is written over the one written out
// there before (still past the counters). One below them is a rewrite,
// replacing an earlier one of the same record.
void Transaction::stage_record(long r, long counted, const std::string& bytes, Appended& tail,
                               std::vector<std::pair<long, std::string>>& rewrites,
                               std::unordered_map<long, size_t>& rewrite_at) {
  if (r >= counted + tail.spilled) {
    const size_t at = static_cast<size_t>((r - counted - tail.spilled) * tail.reclen);
    if (at < tail.staged.size())
      tail.staged.replace(at, bytes.size(), bytes);
    else
      tail.staged += bytes;
    return;
  }
  if (r >= counted) {
    write_at(tail.fd, bytes, static_cast<off_t>(r * tail.reclen), tail.name);
    return;
  }
  auto [it, fresh] = rewrite_at.emplace(r, rewrites.size());
  if (fresh)
    rewrites.emplace_back(r, bytes);
  else
    rewrites[it->second].second = bytes;
}

void Transaction::spill_if_full(Appended& tail, long counted) {
  if (!tail.staged.empty() && tail.staged.size() >= spill_size_) write_out(tail, counted);
}

void Transaction::write_out(Appended& tail, long counted) {
  if (tail.staged.empty()) return;
  append(tail.fd, tail.name, static_cast<off_t>((counted + tail.spilled) * tail.reclen), tail.staged);
  tail.spilled += static_cast<long>(tail.staged.size()) / tail.reclen;
  tail.staged.clear();  // keeps its allocation for the records that follow
}

bool Transaction::records_unchanged(long r, const Document& document) {
  const Form& form = store_.form();
  for (int q = 0; q < form.nlines; ++q) {
    const long p = document.ptr[static_cast<size_t>(q)];
    if (p < 0) continue;
    format_line_record(form, document, q, r, record_);
    if (store_.line_record_bytes(p) != record_) return false;
  }
  format_head_record(form, document, record_);
  return store_.head_record_bytes(r) == record_;
}

void Transaction::stage_head(long r, const std::string& bytes) {
  stage_record(r, documents_, bytes, head_tail_, head_rewrites_, head_rewrite_at_);
}

void Transaction::stage_line(long p, const std::string& bytes) {
  stage_record(p, line_records_, bytes, doc_tail_, line_rewrites_, line_rewrite_at_);
}

void Transaction::write_pending() {
  const Form& form = store_.form();
  const long documents = documents_ + new_documents_;
  const long line_records = line_records_ + new_line_records_;
  const bool counters = !head_tail_.empty() || !doc_tail_.empty() || !store_.counters_hold(documents, line_records);
  try {
    // 1. What the counters will cover, past their end: nothing counts it
    // yet (what was written out before is there already). The files are
    // synced together, and all of them before anything that counts or
    // names what they hold is written.
    FileToSync round[3];
    size_t in_round = 0;
    Fd h;
    if (!doc_tail_.empty()) {
      write_out(doc_tail_, line_records_);
      round[in_round++] = {store_.doc_fd(), "DOC"};
    }
    if (!head_tail_.empty()) {
      write_out(head_tail_, documents_);
      round[in_round++] = {store_.head_fd(), "HEAD"};
      h = Fd(open_keys_file(store_.dir()));
      if (!h.valid()) {
        h_unopened_ = true;
      } else {
        // H is kept a prefix of the keys in record order: the keys are
        // written only where H holds every key before them.
        const long at = documents_ * form.key_width();
        if (file_reaches(h.get(), static_cast<off_t>(at), "H")) {
          append(h.get(), "H", at, h_tail_);
          round[in_round++] = {h.get(), "H"};
        }
      }
    }
    sync_files(std::span<const FileToSync>(round, in_round));

    // 2. The auto-numbered keys reach the caller before anything counts.
    for (const std::string& key : new_keys_)
      if (announce_ && !announce_(key)) fail(kExitIoError, "cannot write the auto-numbered key " + key);

    // 3. The change log, then the counters: the commit.
    for (const auto& [log, lines] : log_lines_) {
      if (std::find(logs_written_.begin(), logs_written_.end(), log) == logs_written_.end())
        logs_written_.push_back(log);
      log->append(lines);
    }
    if (counters) {
      counters_written_ = true;
      store_.write_counters(documents, line_records);
      store_.sync_info();
    }

    // 4. Records rewritten in place, their old bytes kept first.
    for (const auto& [p, bytes] : line_rewrites_) {
      images_.push_back({false, p, store_.line_record_bytes(p)});
      store_.put_line_record_bytes(p, bytes);
    }
    for (const auto& [r, bytes] : head_rewrites_) {
      images_.push_back({true, r, store_.head_record_bytes(r)});
      store_.put_head_record_bytes(r, bytes);
    }
    sync_rewritten(!line_rewrites_.empty(), !head_rewrites_.empty());
  } catch (...) {
    put_back_ = true;
    roll_back();
    throw;
  }
}

void Transaction::sync_rewritten(bool doc, bool head) {
  FileToSync round[2];
  size_t in_round = 0;
  if (doc) round[in_round++] = {store_.doc_fd(), "DOC"};
  if (head) round[in_round++] = {store_.head_fd(), "HEAD"};
  sync_files(std::span<const FileToSync>(round, in_round));
}

void Transaction::append(int fd, const char* name, off_t at, const std::string& bytes) {
  Tail tail{name, current_file_size(fd, name), at, std::string()};
  if (tail.size > at) {
    tail.bytes.resize(std::min<size_t>(bytes.size(), static_cast<size_t>(tail.size - at)));
    tail.bytes.resize(read_at(fd, tail.bytes.data(), tail.bytes.size(), at, name));
  }
  tails_.push_back(std::move(tail));
  write_at(fd, bytes, at, name);
}

void Transaction::roll_back() {
  // Best effort: the store is already failing. In the reverse order of the
  // writes: records rewritten in place, the counters, the change log, and
  // last the appended records (the files as long as they were, what stood
  // there back in place), which nothing counts once the counters are back.
  try {
    for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
      if (it->head)
        store_.put_head_record_bytes(it->record, it->bytes);
      else
        store_.put_line_record_bytes(it->record, it->bytes);
    }
    if (!images_.empty()) sync_rewritten(true, true);
  } catch (const Failure&) {
  }
  images_.clear();
  if (counters_written_) {
    try {
      store_.write_counters(start_documents_, start_line_records_);
      store_.sync_info();
    } catch (const Failure&) {
    }
    counters_written_ = false;
  }
  for (auto it = logs_written_.rbegin(); it != logs_written_.rend(); ++it) (*it)->cut_back();
  logs_written_.clear();
  for (auto it = tails_.rbegin(); it != tails_.rend(); ++it) {
    try {
      Fd h;
      int fd = -1;
      if (std::strcmp(it->name, "HEAD") == 0) {
        fd = store_.head_fd();
      } else if (std::strcmp(it->name, "DOC") == 0) {
        fd = store_.doc_fd();
      } else {
        h = Fd(open_keys_file(store_.dir()));
        fd = h.get();
      }
      if (fd < 0) continue;
      if (!it->bytes.empty()) write_at(fd, it->bytes, it->at, it->name);
      if (file_system().ftruncate(fd, it->size) == 0) file_system().fdatasync(fd);
    } catch (const Failure&) {
    }
  }
  tails_.clear();
  store_.invalidate();
}

void Transaction::next_round() {
  // The store's readers may hold bytes past the old counters (the
  // leftovers of a stopped save) where this round's records now are.
  store_.invalidate();
  documents_ += new_documents_;
  line_records_ += new_line_records_;
  new_documents_ = new_line_records_ = 0;
  head_tail_.clear();
  doc_tail_.clear();
  h_tail_.clear();
  head_rewrites_.clear();
  line_rewrites_.clear();
  head_rewrite_at_.clear();
  line_rewrite_at_.clear();
  kept_.clear();
  new_keys_.clear();
  log_lines_.clear();
  touched_.clear();
}

void Transaction::clear_pending() {
  next_round();
  images_.clear();
  tails_.clear();
  counters_written_ = false;
  logs_written_.clear();
}

void Transaction::commit() {
  if (put_back_) fail_put_back();
  write_pending();
  for (ChangeLog* log : logs_written_) log->keep();
  clear_pending();
  store_.unlock();
  locked_ = false;
}

SaveResult save(Store& store, ChangeLog* log, const NewValues& values, const SaveOptions& options,
                const KeyAnnouncer& announce) {
  Transaction transaction(store, log);
  transaction.set_announcer(announce);
  SaveResult result = transaction.put(values, options);
  if (result.status == SaveStatus::kInserted || result.status == SaveStatus::kUpdated) transaction.commit();
  return result;
}

}  // namespace formstore
