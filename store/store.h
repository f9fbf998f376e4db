#ifndef FORMSTORE_STORE_STORE_H_
#define FORMSTORE_STORE_STORE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "form/form.h"
#include "store/document.h"
#include "store/file_reader.h"
#include "store/whole_records.h"

namespace formstore {

// The derivation passes that run while a document is loaded: lookups, then
// computed fields, for the header and for every present detail line. They
// change only unstored fields, in memory.
class DerivationPasses {
 public:
  virtual ~DerivationPasses() = default;
  // Runs after the stored header fields are read.
  virtual void header(std::span<std::string> head) = 0;
  // Runs once the stored fields of every line are read (present lines have
  // a pointer of 0 or more), before the first line pass. A hint: it may
  // start loading what the line passes will read, and changes no value.
  virtual void lines_ahead(const Document& document) { (void)document; }
  // Runs for present detail line q after its stored fields are read.
  virtual void line(int q, std::span<const std::string> head, std::span<std::string> line) = 0;
};

// The stored values of a document as slices of the store's read buffers
// (see Store::view()): valid until the next read of the store.
struct DocumentView {
  std::vector<std::string_view> head;  // form.nhead slots; empty for a field not stored
  std::vector<std::string_view> doc;   // form.nlines * form.nfields slots
  std::vector<long> ptr;               // form.nlines pointers (-1: no line record, or an absent line)
  // For each line, the line record whose fields were taken (absent lines
  // included), or -1 (the line's slots are then left as they were): what
  // load() would have read into the line's slots.
  std::vector<long> read;
  int nfields = 0;

  // Sizes the slots for `form`.
  void reset(const Form& form);
  std::string_view line(int q, int j) const { return doc[static_cast<size_t>(q) * nfields + j]; }
};

// What a load that judges the records (see whole_records.h) found not
// whole in one document.
struct DocumentDamage {
  RecordFault head = RecordFault::kWhole;  // the header record
  std::vector<RecordFault> lines;          // per detail line: the record its pointer names
  std::vector<long> records;               // per detail line: that record, or -1

  // Sizes it for `nlines` lines, nothing found.
  void reset(int nlines);
  // The records found not whole.
  int count() const;
  bool any() const { return count() > 0; }
  // The first of them, named as in whole_records.h ("header record 3 of
  // HEAD is cut short"), for document r; empty when there is none.
  std::string first(long r) const;
};

// The files of a store in the current directory: INFO, HEAD and DOC.
class Store {
 public:
  // Opens INFO for reading and writing. Returns nothing when that fails
  // (the caller prints "No permission ... \r"). Then opens HEAD and DOC,
  // for reading and writing when `for_update`, else for reading; throws
  // Failure 66 when one of them cannot be opened.
  static std::optional<Store> open(const Form& form, bool for_update, const std::string& dir = ".");

  // Reads the counters at the start of INFO. `line_records` may be null
  // (the query tool reads only the document count). Throws Failure 65 when
  // INFO holds fewer than 12 bytes, not the numbers asked for, or numbers
  // outside 0 to 99999 documents and 0 to 999999 line records; 74 on a read
  // error.
  void read_counters(long* documents, long* line_records);
  // The line-record count that the last read_counters() found (even when
  // it was not asked for) or write_counters() wrote; -1 when INFO does not
  // hold one. Line records at or past it are not whole (see load()).
  long line_record_count() const { return line_records_; }

  // The whole header records in HEAD and line records in DOC now;
  // head_records_begun() also counts a last header record cut short.
  long head_records();
  long head_records_begun();
  long line_records_in_doc();

  // A short text naming the damage when HEAD or DOC holds fewer records
  // than the counters count; nothing when both hold them all (a longer file
  // is normal: what a killed run leaves).
  std::optional<std::string> missing_records(long documents, long line_records);

  // The version of document r: a hash of its header record and of the line
  // records that its pointers name, as the files hold them now. It changes
  // whenever a save changes the document.
  std::string version(long r);

  // Loads document r into `document`: the stored header fields, the header
  // passes, the line pointers, the stored fields of every line with a
  // record, then the line passes of the present lines. With `trim` (the update
  // tools) trailing blanks of data fields are removed. Slots that a read
  // does not reach keep what they held. `passes` may be null.
  // With `damage` (the readers), every record is judged first (see
  // whole_records.h) and what is not whole is put there and not loaded:
  // a header record that is not whole loads nothing and runs no pass; a
  // line whose record is not whole is absent (pointer -1) with its stored
  // slots emptied. Without it (the update tools, whose save transaction
  // refuses a damaged document on its own), the records are read as far as
  // they go, as docs/store-files.md describes.
  void load(long r, Document& document, bool trim, DerivationPasses* passes, DocumentDamage* damage = nullptr);
  // Only the first steps of load(): the stored header fields and the header
  // passes (a listing of headers reads no line record). With `fault`, the
  // header record is judged first, and nothing is loaded unless it is
  // whole; then its line pointers are put in document.stored_ptr.
  void load_header(long r, Document& document, bool trim, DerivationPasses* passes, RecordFault* fault = nullptr);

  // The values that load() without trimming and without passes reads for
  // document r, as slices of the read buffers instead of copies, when the
  // header record and the line records it names are whole (see
  // whole_records.h) and the line records lie within one read block.
  // Slots of fields not stored stay empty; the slots of a line without a
  // record (DocumentView::read below 0) are left as they were. Returns
  // false otherwise (then load() reads the document, and judges it;
  // `view` is left in any state). A listing with nothing to derive reads the records this
  // way: the plain listing of the full-size store ran 426 instead of 615
  // million instructions (callgrind).
  bool view(long r, DocumentView& view);

  // The part of load() for detail line q whose pointer is p (0 or more,
  // and within DOC): the stored fields of line record p, read into the
  // slots of line q. Slots that a read does not reach keep what they held.
  void load_line(int q, long p, Document& document, bool trim);

  // Reads the first key-width characters of header record k into `key`
  // (fewer when the record is cut short or holds a line end).
  void read_key(long k, std::string& key);

  // Writing (the update tools). Each record is written with one call; a
  // failed write or sync throws Failure 74.
  // Takes the exclusive lock on the whole of INFO (lockf F_LOCK from offset
  // 0), waiting for it; throws Failure 75 when it cannot be taken. Then
  // every read until unlock() sees what the lock protects (see
  // read_past_caches()).
  void lock();
  // Releases the lock.
  void unlock();
  void write_counters(long documents, long line_records);
  // The bytes of header record r and of line record p as the files hold
  // them now (shorter at the end of a file), and writing such bytes back.
  std::string head_record_bytes(long r);
  std::string line_record_bytes(long p);
  void put_head_record_bytes(long r, std::string_view bytes);
  void put_line_record_bytes(long p, std::string_view bytes);
  // True when the counters last read are exactly what format_counters()
  // gives for these counts, so writing them would change nothing.
  bool counters_hold(long documents, long line_records) const;
  // Makes what was written to the file reach the disk.
  void sync_info();
  void sync_head();
  void sync_doc();

  int info_fd() const { return info_.get(); }
  int head_fd() const { return head_.get(); }
  int doc_fd() const { return doc_.get(); }
  const Form& form() const { return *form_; }
  // The directory of the store, as given to open().
  const std::string& dir() const { return dir_; }
  // Forgets buffered bytes of HEAD and DOC (after other processes wrote).
  void invalidate();

 private:
  Store(const Form& form, const std::string& dir, Fd info, Fd head, Fd doc, bool for_update);
  // The read blocks of HEAD and DOC. A store opened for reading is mostly
  // read through (a listing, an export, a check): with blocks of 64 KiB
  // for DOC instead of 16 KiB a listing of the full-size store made 650
  // fewer reads and took about 3 % less CPU time (blocks of 128 KiB took
  // more: they no longer stay in the nearer caches). A store opened for an
  // update reads one document: small blocks touch fewer pages.
  static constexpr size_t kReadBlock = 1 << 16;
  static constexpr size_t kUpdateHeadBlock = 1 << 16, kUpdateDocBlock = 1 << 14;
  bool line_in_doc(long p) { return p * form_->line_reclen < doc_size_ || line_in_doc_now(p); }
  bool line_in_doc_now(long p);
  // On a file system shared between machines (shared_between_machines()),
  // the client caches can hold bytes older than the last save of another
  // machine, even once the lock is ours. Called with the lock held, this
  // drops what the client caches of INFO, HEAD and DOC (drop_client_cache()),
  // opens them anew with O_DIRECT and sends every read through them until
  // unlock(); writes keep their descriptors, and every save syncs
  // what it wrote before it unlocks. Throws Failure 75 (naming
  // docs/scaling.md) when the file system refuses O_DIRECT, or when its
  // mount keeps the locks on this machine (unsafe_to_share()). Elsewhere it
  // does nothing.
  void read_past_caches();
  // Back to the reads through the caches, once the lock is released.
  void read_through_caches();
  int info_reads() const { return info_direct_.valid() ? info_direct_.get() : info_.get(); }
  int head_reads() const { return head_direct_.valid() ? head_direct_.get() : head_.get(); }
  int doc_reads() const { return doc_direct_.valid() ? doc_direct_.get() : doc_.get(); }

  const Form* form_;
  std::string dir_;
  Fd info_, head_, doc_;
  bool shared_ = false;  // on a file system shared between machines
  // While the lock is held on a shared file system: the descriptors that
  // the reads use. The one of INFO stays open until the lock is released:
  // closing any descriptor of a file gives up the process's locks on it.
  Fd info_direct_, head_direct_, doc_direct_;
  FileReader head_reader_, doc_reader_;
  long doc_size_ = -1;  // DOC size as last seen
  // The stored fields of the header and of each detail line, in record
  // order: for view().
  struct StoredField {
    int index;      // the field's slot
    size_t offset;  // where its value starts in the record
    size_t len;
  };
  std::vector<StoredField> head_stored_;
  std::vector<std::vector<StoredField>> line_stored_;
  std::string record_;  // scratch for building records
  std::string spill_;   // a record longer than a read block, read whole
  long line_records_ = -1;  // the line-record count last read, -1 when unknown
  std::string counters_;  // the counter bytes last read
};

}  // namespace formstore

#endif
