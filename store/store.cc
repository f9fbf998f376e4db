/*
 * Reads and writes the records of a form's store: the counters in INFO, one header record per
 * document in HEAD, and the line records in DOC that the header's pointers name. A load takes the
 * header record first, then its pointers, then the line records, and last runs the derivation
 * passes; view() follows the same path but hands out slices of the read buffers. Both judge line
 * records against the count kept by read_counters() or write_counters(), so one of these has to
 * come first. Writes use the descriptors from open(), while reads switch to a second set as long
 * as a lock is held on a shared file system.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "base/mount_table.h"
#include "store/records.h"

namespace formstore {

// Keeps a pointer to `form`, which must outlive the store. The readers borrow the raw descriptors
// owned by head_ and doc_, so those members have to stay declared before them.
Store::Store(const Form& form, const std::string& dir, Fd info, Fd head, Fd doc, bool for_update)
    : form_(&form),
      dir_(dir),
      info_(std::move(info)),
      head_(std::move(head)),
      doc_(std::move(doc)),
      shared_(shared_between_machines(info_.get())),
      head_reader_(head_.get(), "HEAD", for_update ? kUpdateHeadBlock : kReadBlock),
      doc_reader_(doc_.get(), "DOC", for_update ? kUpdateDocBlock : kReadBlock) {
  // Works out where each stored field starts by adding up the widths before it. Widths 6 and 10
  // with an unstored field between them give offsets 0 and 6; the unstored one takes no bytes, but
  // `index` still counts it.
  auto stored = [](const FieldDesc& f, int index, std::vector<StoredField>& fields, size_t& bytes) {
    if (!is_stored(f.type)) return;
    const size_t len = f.len > 0 ? static_cast<size_t>(f.len) : 0;  // a width of 0 or less reads nothing
    fields.push_back({index, bytes, len});
    bytes += len;
  };
  size_t bytes = 0;
  for (int i = 0; i < form.nhead; ++i) stored(form.head_fields[static_cast<size_t>(i)], i, head_stored_, bytes);
  line_stored_.resize(static_cast<size_t>(form.nlines));
  for (int q = 0; q < form.nlines; ++q) {
    // Offsets count from the start of a line record, so each detail line begins again at 0.
    bytes = 0;
    for (int j = 0; j < form.nfields; ++j) stored(form.line_field(q, j), j, line_stored_[static_cast<size_t>(q)], bytes);
  }
}

void DocumentView::reset(const Form& form) {
  head.assign(static_cast<size_t>(form.nhead), std::string_view());
  doc.assign(static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields), std::string_view());
  ptr.assign(static_cast<size_t>(form.nlines), -1);
  read.assign(static_cast<size_t>(form.nlines), -1);
  nfields = form.nfields;
}

// INFO is opened for writing even by a reader, because lockf() needs a writable descriptor. Only a
// failure on INFO is left to the caller; HEAD and DOC throw, with separate exit codes for a file
// that is absent or refused and for other errors.
std::optional<Store> Store::open(const Form& form, bool for_update, const std::string& dir) {
  Fd info = open_file(path_in(dir, "INFO"), O_RDWR);
  if (!info.valid()) return std::nullopt;
  int mode = for_update ? O_RDWR : O_RDONLY;
  Fd head = open_file(path_in(dir, "HEAD"), mode);
  if (!head.valid())
    fail(absent_or_refused(errno) ? kExitNoInput : kExitIoError, std::string("cannot open HEAD: ") + std::strerror(errno));
  Fd doc = open_file(path_in(dir, "DOC"), mode);
  if (!doc.valid())
    fail(absent_or_refused(errno) ? kExitNoInput : kExitIoError, std::string("cannot open DOC: ") + std::strerror(errno));
  return Store(form, dir, std::move(info), std::move(head), std::move(doc), for_update);
}

// Keeps the raw bytes in counters_, cut to what was really read, so that counters_hold() can
// compare them later.
void Store::read_counters(long* documents, long* line_records) {
  char buf[kCountersSize];
  size_t got = read_at(info_reads(), buf, kCountersSize, 0, "INFO");
  counters_.assign(buf, got);
  if (!parse_counters(std::string_view(buf, got), documents, line_records))
    fail(kExitDataError, "INFO does not hold the counters");
  if (*documents < 0 || *documents > kMaxDocuments ||
      (line_records && (*line_records < 0 || *line_records > kMaxLineRecords)))
    fail(kExitDataError, "INFO holds counters out of range");
  // Parses again for both numbers, so the line-record count is known even to a caller that passed
  // null. For such a caller a bad line count is no failure: it only leaves line_records_ at -1.
  long both[2];
  line_records_ = parse_counters(counters_, &both[0], &both[1]) && both[1] >= 0 && both[1] <= kMaxLineRecords
                      ? both[1]
                      : -1;
}

void DocumentDamage::reset(int nlines) {
  head = RecordFault::kWhole;
  lines.assign(static_cast<size_t>(nlines), RecordFault::kWhole);
  records.assign(static_cast<size_t>(nlines), -1);
}

int DocumentDamage::count() const {
  int n = head != RecordFault::kWhole ? 1 : 0;
  for (RecordFault f : lines) n += f != RecordFault::kWhole ? 1 : 0;
  return n;
}

// Follows record order: the header outranks the lines, and a lower line outranks a higher one.
// load() fills records[q] before it judges the line, so the number is there to be named.
std::string DocumentDamage::first(long r) const {
  if (head != RecordFault::kWhole) return head_damage(r, head);
  for (size_t q = 0; q < lines.size(); ++q)
    if (lines[q] != RecordFault::kWhole) return line_damage(records[q], static_cast<int>(q), r, lines[q]);
  return "";
}

// The division drops a last record cut short: 250 bytes with records of 100 give 2, where
// head_records_begun() rounds up to 3.
long Store::head_records() { return static_cast<long>(file_size(head_reads(), "HEAD")) / form_->head_reclen; }

long Store::head_records_begun() {
  return static_cast<long>((file_size(head_reads(), "HEAD") + form_->head_reclen - 1) / form_->head_reclen);
}

long Store::line_records_in_doc() { return static_cast<long>(file_size(doc_reads(), "DOC")) / form_->line_reclen; }

std::optional<std::string> Store::missing_records(long documents, long line_records) {
  long heads = head_records();
  if (heads < documents)
    return "HEAD holds " + std::to_string(heads) + " header records where INFO counts " + std::to_string(documents);
  long lines = line_records_in_doc();
  if (lines < line_records)
    return "DOC holds " + std::to_string(lines) + " line records where INFO counts " + std::to_string(line_records);
  return std::nullopt;
}

// Reads the records straight from the files rather than through the buffered readers, so bytes
// buffered earlier cannot hide a change.
std::string Store::version(long r) {
  // FNV-1a, 64 bits, over the records as they are.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // ends each record, so that records cannot shift into each other
    h *= 1099511628211ull;
  };
  std::string head = head_record_bytes(r);
  mix(head);
  for (int q = 0; q < form_->nlines; ++q) {
    long at = pointer_offset(*form_, q);
    // A header record cut short ends the walk at the first pointer that does not fit: at offset 96
    // of 100 bytes, 96 + 6 is past the end.
    if (at < 0 || static_cast<size_t>(at) + 6 > head.size()) break;
    std::optional<long> p = parse_pointer(std::string_view(head).substr(static_cast<size_t>(at), 6));
    // An unreadable or negative pointer names no record to mix in, but its characters already
    // count through the header record.
    if (p && *p >= 0) mix(line_record_bytes(*p));
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

void Store::invalidate() {
  head_reader_.invalidate();
  doc_reader_.invalidate();
  // No offset is below -1, so the next line_in_doc() has to measure DOC again.
  doc_size_ = -1;
}

// Reached only when the line starts at or past the last known size, which spares a size query for
// the other lines. Only the start has to lie within DOC: with records of 80 bytes and a size of
// 200, record 2 (at 160) counts although it is cut short, and record 3 (at 240) does not.
bool Store::line_in_doc_now(long p) {
  long start = p * form_->line_reclen;
  doc_size_ = static_cast<long>(file_size(doc_reads(), "DOC"));  // DOC may have grown since it was last measured
  return start < doc_size_;
}

void Store::read_key(long k, std::string& key) {
  head_reader_.seek(k * form_->head_reclen);
  head_reader_.read_field(form_->key_width(), key);
}

// Leaves head_reader_ just behind the last stored field, where load() goes on to read the line
// pointers. Moving the reader after the field loop would make load() take other bytes for
// pointers.
void Store::load_header(long r, Document& document, bool trim, DerivationPasses* passes, RecordFault* fault) {
  const Form& form = *form_;
  if (fault) {
    const std::string_view rec =
        head_reader_.bytes_upto(r * form.head_reclen, static_cast<size_t>(form.head_reclen), spill_);
    *fault = head_record_fault(form, rec, document.stored_ptr);
    if (*fault != RecordFault::kWhole) return;
  }
  head_reader_.seek(r * form.head_reclen);
  for (int i = 0; i < form.nhead; ++i) {
    const FieldDesc& f = form.head_fields[i];
    // An unstored field has no bytes in the record, so skipping it must not move the reader.
    if (!is_stored(f.type)) continue;
    head_reader_.read_field(f.len, document.head[i]);
    if (trim && is_data(f.type)) trim_right(document.head[i]);
  }
  if (passes) passes->header(std::span<std::string>(document.head));
}

void Store::load(long r, Document& document, bool trim, DerivationPasses* passes, DocumentDamage* damage) {
  const Form& form = *form_;
  if (damage) {
    damage->reset(form.nlines);
    load_header(r, document, trim, passes, &damage->head);
    if (damage->head != RecordFault::kWhole) return;
  } else {
    load_header(r, document, trim, passes);
  }
  std::span<std::string> head(document.head);

  for (int q = 0; q < form.nlines; ++q) {
    long p;
    // A pointer that cannot be read is treated as a line without a record.
    if (!head_reader_.read_pointer(p)) p = -1;
    document.ptr[q] = p;
    // stored_ptr keeps the pointer as the record has it, while ptr is set to -1 below for lines
    // that turn out absent or damaged.
    document.stored_ptr[q] = p;
  }

  for (int q = 0; q < form.nlines; ++q) {
    long p = document.ptr[q];
    if (p < 0) {
      document.ptr[q] = -1;
      continue;
    }
    if (damage) {
      damage->records[static_cast<size_t>(q)] = p;
      const std::string_view rec =
          doc_reader_.bytes_upto(p * form.line_reclen, static_cast<size_t>(form.line_reclen), spill_);
      const RecordFault fault = line_record_fault(form, p, rec, r, line_records_);
      if (fault != RecordFault::kWhole) {
        damage->lines[static_cast<size_t>(q)] = fault;
        document.ptr[q] = -1;
        // The document may still hold values of an earlier load, which must not pass for this
        // line's.
        for (int j = 0; j < form.nfields; ++j)
          if (is_stored(form.line_field(q, j).type)) document.line(q, j).clear();
        continue;
      }
    } else if (p > kMaxLineRecords || !line_in_doc(p)) {  // damaged pointer: no such line
      document.ptr[q] = -1;
      continue;
    }
    load_line(q, p, document, trim);
    const std::string& key = document.line(q, 0);
    // A first field that starts with a blank marks the line absent. Its values stay in the slots
    // and its record number in stored_ptr; only ptr tells that the line does not count.
    if (!key.empty() && key[0] == ' ') document.ptr[q] = -1;  // absent line
  }
  if (!passes) return;
  // The passes of a line change only its own unstored slots, so they may run
  // once every line is read: the lookups of all the lines can then start
  // loading their table entries together instead of one after the other.
  passes->lines_ahead(document);
  for (int q = 0; q < form.nlines; ++q) {
    if (document.ptr[q] < 0) continue;
    passes->line(q, head, std::span<std::string>(document.doc).subspan(static_cast<size_t>(q) * form.nfields,
                                                                       static_cast<size_t>(form.nfields)));
  }
}

void Store::load_line(int q, long p, Document& document, bool trim) {
  const Form& form = *form_;
  doc_reader_.seek(p * form.line_reclen);
  for (int j = 0; j < form.nfields; ++j) {
    const FieldDesc& f = form.line_field(q, j);
    if (!is_stored(f.type)) continue;
    std::string& v = document.line(q, j);
    doc_reader_.read_field(f.len, v);
    // Besides data fields, this trims any other stored value that starts with a blank; one such as
    // "AB  " keeps its trailing blanks.
    if (trim && (is_data(f.type) || (!v.empty() && v[0] == ' '))) trim_right(v);
  }
}

namespace {

// Takes the fields `fields` of the record at `p` into `slots` as slices.
template <typename Field>
void take_fields(const char* p, const std::vector<Field>& fields, std::string_view* slots) {
  // Checks no lengths: the caller must have found the record whole, or the slices would run past
  // its bytes.
  for (const Field& f : fields) slots[f.index] = std::string_view(p + f.offset, f.len);
}

}  // namespace

// Goes over the lines twice. The first round finds the stretch of DOC that covers all their
// records, and the second cuts slices from it. One read per line would not do, since a later read
// could replace the buffer under the slices of an earlier line. The header slices survive because
// HEAD has a reader of its own.
bool Store::view(long r, DocumentView& view) {
  const Form& form = *form_;
  if (view.head.size() != static_cast<size_t>(form.nhead) || view.nfields != form.nfields ||
      view.ptr.size() != static_cast<size_t>(form.nlines) || view.read.size() != view.ptr.size())
    view.reset(form);  // the slots of fields not stored stay empty: nothing writes them
  const size_t head_len = static_cast<size_t>(form.head_reclen), line_len = static_cast<size_t>(form.line_reclen);
  const char* head = head_reader_.bytes_at(r * form.head_reclen, head_len);
  // Judging the header record also fills view.ptr, which the loops below rely on.
  if (!head || head_record_fault(form, std::string_view(head, head_len), view.ptr) != RecordFault::kWhole)
    return false;
  take_fields(head, head_stored_, view.head.data());
  long first = -1, end = -1;  // the bytes of DOC that the lines read
  for (int q = 0; q < form.nlines; ++q) {
    const long p = view.ptr[static_cast<size_t>(q)];
    // Noted before the second round can turn the pointer of an absent line into -1.
    view.read[static_cast<size_t>(q)] = p;
    if (p < 0) continue;
    const long at = p * form.line_reclen;
    first = first < 0 ? at : std::min(first, at);
    // With records of 100 bytes, pointers 7 and 4 give first = 400 and end = 800: one read of 400
    // bytes, in which record 7 starts at 300.
    end = std::max(end, at + form.line_reclen);
  }
  if (first < 0) return true;
  const char* lines = doc_reader_.bytes_at(first, static_cast<size_t>(end - first));
  if (!lines) return false;
  for (int q = 0; q < form.nlines; ++q) {
    long& p = view.ptr[static_cast<size_t>(q)];
    if (p < 0) continue;
    const char* rec = lines + (p * form.line_reclen - first);
    if (line_record_fault(form, p, std::string_view(rec, line_len), r, line_records_) != RecordFault::kWhole)
      return false;
    std::string_view* slots = view.doc.data() + static_cast<size_t>(q) * form.nfields;
    take_fields(rec, line_stored_[static_cast<size_t>(q)], slots);
    if (!slots[0].empty() && slots[0][0] == ' ') p = -1;  // absent line
  }
  return true;
}

}  // namespace formstore

namespace formstore {

void Store::lock() {
  for (;;) {
    if (file_system().lock(info_.get()) == 0) break;
    // A signal can interrupt the wait for the lock; that is no failure, so the loop asks again.
    if (errno != EINTR) fail(kExitTempFail, std::string("cannot lock INFO: ") + std::strerror(errno));
  }
  // Has to follow the lock: bytes fetched before it could be out of date by the time the lock is
  // granted.
  read_past_caches();
}

// The lock is released before the direct descriptors are closed, as closing one of INFO would drop
// it anyway.
void Store::unlock() {
  file_system().unlock(info_.get());
  read_through_caches();
}

void Store::read_past_caches() {
  if (!shared_) return;
  if (std::optional<std::string> why = unsafe_to_share(info_.get())) {
    // fail() throws, so the lock is given up first here and in open_direct.
    unlock();
    fail(kExitTempFail, "the store cannot be shared safely here (" + *why + "); see docs/scaling.md");
  }
  auto open_direct = [&](const char* name) {
    Fd fd = open_file(path_in(dir_, name), O_RDONLY | O_DIRECT);
    if (!fd.valid()) {
      // Saved before unlock(), whose own calls may overwrite errno.
      int e = errno;
      unlock();
      // EINVAL: the file system cannot read past its caches at all; anything
      // else: it could not open the file now (a server out of reach).
      if (e == EINVAL)
        fail(kExitTempFail, std::string("cannot read ") + name + " past the caches of its file system (" +
                                std::strerror(e) + "); see docs/scaling.md");
      fail(kExitIoError, std::string("cannot open ") + name + " again to read it under the lock: " + std::strerror(e));
    }
    return fd;
  };
  for (const Fd* fd : {&info_, &head_, &doc_}) drop_client_cache(fd->get());
  // Each descriptor goes into its member at once, so if a later open fails, unlock() finds the
  // earlier ones and closes them.
  info_direct_ = open_direct("INFO");
  head_direct_ = open_direct("HEAD");
  doc_direct_ = open_direct("DOC");
  // New readers hold nothing that was buffered before the lock was taken.
  head_reader_ = FileReader(head_direct_.get(), "HEAD", kUpdateHeadBlock);
  doc_reader_ = FileReader(doc_direct_.get(), "DOC", kUpdateDocBlock);
}

void Store::read_through_caches() {
  if (!info_direct_.valid() && !head_direct_.valid() && !doc_direct_.valid()) return;
  // The readers are replaced before the direct descriptors close, so neither is left with a closed
  // descriptor.
  head_reader_ = FileReader(head_.get(), "HEAD", kUpdateHeadBlock);
  doc_reader_ = FileReader(doc_.get(), "DOC", kUpdateDocBlock);
  info_direct_ = Fd();
  head_direct_ = Fd();
  doc_direct_ = Fd();
}

void Store::write_counters(long documents, long line_records) {
  write_at(info_.get(), format_counters(documents, line_records), 0, "INFO");
  // Lets later loads accept line records that this count newly covers. counters_ still holds the
  // bytes last read, which is what counters_hold() compares with.
  line_records_ = line_records;
}

namespace {

std::string read_bytes(int fd, const char* name, long offset, long length) {
  std::string out(static_cast<size_t>(length), '\0');
  // Cuts the string to what the file had: 40 bytes when only 40 of a record of 100 are left.
  out.resize(read_at(fd, out.data(), out.size(), static_cast<off_t>(offset), name));
  return out;
}

}  // namespace

std::string Store::head_record_bytes(long r) {
  return read_bytes(head_reads(), "HEAD", r * form_->head_reclen, form_->head_reclen);
}

std::string Store::line_record_bytes(long p) {
  return read_bytes(doc_reads(), "DOC", p * form_->line_reclen, form_->line_reclen);
}

void Store::put_head_record_bytes(long r, std::string_view bytes) {
  write_at(head_.get(), bytes, static_cast<off_t>(r * form_->head_reclen), "HEAD");
  // Otherwise the reader could go on serving the old bytes of this record from its buffer.
  head_reader_.invalidate();
}

void Store::put_line_record_bytes(long p, std::string_view bytes) {
  write_at(doc_.get(), bytes, static_cast<off_t>(p * form_->line_reclen), "DOC");
  // doc_size_ may stay as it is: if the write made DOC longer, line_in_doc() measures again for a
  // line past the old size.
  doc_reader_.invalidate();
}

bool Store::counters_hold(long documents, long line_records) const {
  // Compares text, not numbers, so equal counts laid out differently in INFO still count as a
  // change.
  return counters_ == format_counters(documents, line_records);
}

void Store::sync_info() { sync_file(info_.get(), "INFO"); }
void Store::sync_head() { sync_file(head_.get(), "HEAD"); }
void Store::sync_doc() { sync_file(doc_.get(), "DOC"); }

}  // namespace formstore
