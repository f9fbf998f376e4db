#ifndef FORMSTORE_STORE_SAVE_H_
#define FORMSTORE_STORE_SAVE_H_

// The save transaction: everything between "here are the new values of a
// document" and "saved". One Transaction holds the lock on INFO from its
// start to its commit (or its end): it reads the counters under the lock,
// checks that the store holds what they count, finds and loads each
// document afresh, merges the new values in, gives records to new detail
// lines, refuses what the caller's rules refuse, and then writes in the
// order that keeps a killed run harmless:
//
//   new line records, new header records and their keys in H   (appended)
//   fdatasync DOC, HEAD and H together, and wait for all three
//   the change-log lines of the saves                         (one write)
//   the counters in INFO, then fdatasync INFO                   (the commit)
//   records rewritten in place, then fdatasync DOC and HEAD together
//
// so a new document is in the store whole or not at all, the counters never
// cover a record that was not written, and no line record is ever named by
// two documents. The syncs of one round run at once (sync_files()), and
// the next step starts only when all of them have ended: everything the
// counters count is on the disk before the counters are written, and the
// counters are on the disk before a record is rewritten to name it. A
// long batch writes its new line and header records out at their place
// past the counters as they pile up (see set_spill_size()), before the
// round of syncs: nothing counts them before the commit, and a killed run
// leaves them as bytes past the counters, which every reader ignores. A
// write or sync that fails puts back what the transaction had written
// (records rewritten in place, the counters, the change log cut back to
// its length before the transaction, the files cut back to their length
// with what stood past the counters back in place) and throws Failure 74.
//
// Before anything is written the transaction refuses, with Failure 65 and a
// message naming the damage, a store it would make worse: HEAD or DOC
// shorter than the counters say, a key in H that is not the key of its
// header record, a line pointer at or past the line-record count, or a line
// record that names another document as its owner.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/change_log.h"
#include "store/document.h"
#include "store/key_index.h"
#include "store/store.h"

namespace formstore {

// Which saves a caller accepts for a key.
enum class SaveMode {
  kAny,         // update the document with the key, else insert a new one
  kInsertOnly,  // -I: refuse when a document has the key
  kUpdateOnly,  // -U: refuse when no document has the key
};

struct SaveOptions {
  bool overlay = false;        // only non-empty new values replace loaded ones
  long auto_number_base = -1;  // 0 or more: a new document's key is base + record number
  SaveMode mode = SaveMode::kAny;
  // When set, an update is refused (kConflict) unless the document's
  // version (Store::version) is still this one.
  std::optional<std::string> expected_version;
  // The document count the caller saw when it looked for the key (-1: the
  // count under the lock). Without auto-numbering, a new document whose key
  // belongs to a document added after that is refused as a duplicate; with
  // auto-numbering such a key is not looked at.
  long seen_documents = -1;
  // The same transaction will put this document again: its merged values
  // are kept in memory, so that the next put of its key starts from them
  // without writing anything first (see Transaction::put).
  bool put_again = false;
  // A document found whose records the save would leave byte for byte as
  // they are is not written and not logged (kUnchanged).
  bool skip_unchanged = false;
};

enum class SaveStatus {
  kUpdated,    // an existing document was changed
  kInserted,   // a new document was added
  kDuplicate,  // a new key was found among the documents added since the search
  kExists,     // kInsertOnly, and a document has the key
  kNotFound,   // kUpdateOnly, and no document has the key
  kConflict,   // expected_version, and the document changed since
  kUnchanged,  // skip_unchanged, and the document's records would stay as they are
};

struct SaveResult {
  SaveStatus status = SaveStatus::kUpdated;
  long record = -1;  // the document's header record number
  std::string key;   // its key as stored: cut to the key width, not padded
};

// Called with the key of each auto-numbered document before the counters
// that make it part of the store are written; returning false abandons the
// transaction (nothing is committed, Failure 74).
using KeyAnnouncer = std::function<bool(const std::string& key)>;

class Transaction {
 public:
  // Takes the lock on INFO (Failure 75 when it cannot be taken), reads the
  // counters (65 when they are not numbers within the formats' limits) and
  // checks that HEAD and DOC hold every record they count (65). `log` may
  // be null: then nothing is logged.
  Transaction(Store& store, ChangeLog* log);
  // Without commit(), puts back whatever was written, then releases the
  // lock.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Saves one document: the one whose key is `values` header field 0 (a
  // blank key under auto-numbering names none), or a new one. Nothing that
  // the counters count is written before commit() (new records may be
  // written out past them, see set_spill_size()). A refusal (kDuplicate,
  // kExists, kNotFound, kConflict) leaves the transaction as it was.
  //
  // A value that no record can hold (see unstorable() in records.h) in a
  // stored field throws Failure 65 naming the field, before anything is
  // staged; so does damage; a store that cannot hold the document throws
  // 73. Such a failure stages nothing of this document and leaves what was
  // put before it staged: the caller may go on with other puts and commit
  // them, or end the transaction without commit() and nothing is written.
  // A failing write (74, when new records are written out, or earlier
  // puts are written first, see below) has put back everything: the
  // transaction can only be ended (put() and commit() throw 74).
  //
  // A document that this transaction already saves starts from its values
  // as staged when its earlier put set `put_again`. Otherwise (and always
  // when `expected_version` is set) it is first written with everything
  // before it (still under the lock, and still undone when the transaction
  // fails, but durable if the process is killed after that round), then
  // loaded afresh.
  SaveResult put(const NewValues& values, const SaveOptions& options);

  // The record of the document with `key` (compared as put() compares
  // it) among the documents the store and this transaction hold, or -1.
  long record_of(std::string_view key);

  // The change log of the puts that follow (null: they are not logged);
  // at first the one given to the constructor. Each log gets the lines of
  // its puts, and a failure cuts every one back.
  void set_log(ChangeLog* log) { log_ = log; }

  // Sets what is called with each auto-numbered key before the counters
  // that count its document are written (by commit(), or by put() when it
  // commits what is pending first).
  void set_announcer(KeyAnnouncer announce) { announce_ = std::move(announce); }

  // Writes and syncs everything put so far, in the order above, and
  // releases the lock.
  void commit();

  // The size in bytes at which the new records staged for HEAD or for DOC
  // are written out at their place past the counters, and memory is
  // staged afresh (kSpillSize unless set; 0 or 1 writes each record out at
  // once). For tests and tuning: the files come out the same whatever it
  // is.
  void set_spill_size(size_t bytes) { spill_size_ = bytes; }
  // An import of 100000 documents (800000 line records, 31 MB of records)
  // with everything staged until the commit: 1.28 s CPU, 57 MB peak
  // resident, 23000 page faults, 16 % of the time in growing the staged
  // strings. Written out every 256 KiB: 1.00 s, 25 MB, 7700 faults; 64 KiB
  // and 1 MiB took as long, 4 MiB 1.03 s and 35 MB.
  static constexpr size_t kSpillSize = size_t{256} << 10;

  // The counters as the transaction leaves them, once all is committed.
  long documents() const { return documents_ + new_documents_; }
  long line_records() const { return line_records_ + new_line_records_; }
  // True when a new document's key could not be written to H because H
  // cannot be opened (the document is saved all the same; its key is read
  // from HEAD).
  bool h_unopened() const { return h_unopened_; }

 private:
  struct Image {  // the bytes of a record before a rewrite in place
    bool head;
    long record;
    std::string bytes;
  };
  long find(const std::string& key);
  // The key of the r-th document that what is pending adds, as its header
  // record holds it.
  std::string_view added_key(long r) const;
  // The record of the document with `key` among those that what is pending
  // adds, or -1.
  long find_added(const std::string& key) const;
  // The new records of one file, HEAD or DOC, in record order from the
  // first past the counters: the first `spilled` are written out to the
  // file already (past the counters, where nothing counts them before the
  // commit), the ones after them are staged in `staged`.
  struct Appended {
    const char* name;  // "HEAD" or "DOC"
    int fd;
    long reclen;
    long spilled = 0;
    std::string staged;
    bool empty() const { return spilled == 0 && staged.empty(); }
    void clear() {
      spilled = 0;
      staged.clear();
    }
  };
  // Stages the record `bytes` of header record r or line record p: past the
  // counters it is appended (or replaces what an earlier put of this
  // transaction staged or wrote out there), below them it is rewritten in
  // place.
  void stage_head(long r, const std::string& bytes);
  // True when the records of document r, as the files hold them, are
  // those that `document` would be written as.
  bool records_unchanged(long r, const Document& document);
  void stage_line(long p, const std::string& bytes);
  // stage_head() / stage_line() for a file whose first `counted` records
  // the counters count.
  void stage_record(long r, long counted, const std::string& bytes, Appended& tail,
                    std::vector<std::pair<long, std::string>>& rewrites, std::unordered_map<long, size_t>& rewrite_at);
  // Writes the staged records of `tail` out, past those written out
  // before them; `counted` as above.
  void write_out(Appended& tail, long counted);
  // write_out() once the staged records reach spill_size_.
  void spill_if_full(Appended& tail, long counted);
  std::optional<std::string> damage(long record, const Document& document);
  void write_pending();
  void roll_back();
  // After a round written within the transaction: what comes next starts
  // from it, and a failure still undoes it.
  void next_round();
  void clear_pending();

  Store& store_;
  ChangeLog* log_;
  KeyAnnouncer announce_;
  bool locked_ = false;
  long start_documents_ = 0, start_line_records_ = 0;  // the counters under the lock
  long documents_ = 0, line_records_ = 0;  // committed
  long new_documents_ = 0, new_line_records_ = 0;
  Appended head_tail_, doc_tail_;  // appended records
  // The keys of the documents that what is pending adds, in record order,
  // each the key-width bytes that begin its header record: kept whole in
  // memory (a few bytes each), for H and for the searches among them.
  std::string h_tail_;
  size_t spill_size_ = kSpillSize;
  std::vector<std::pair<long, std::string>> head_rewrites_, line_rewrites_;
  // Where head_rewrites_ / line_rewrites_ hold the record of a number.
  std::unordered_map<long, size_t> head_rewrite_at_, line_rewrite_at_;
  // The merged documents kept for a later put (SaveOptions::put_again).
  std::unordered_map<long, Document> kept_;
  std::vector<std::string> new_keys_;  // auto-numbered keys to announce
  // The change-log lines of what is pending, log by log in the order of
  // the puts.
  std::vector<std::pair<ChangeLog*, std::string>> log_lines_;
  std::unordered_set<long> touched_;  // records below documents_ saved by what is pending
  bool use_index_ = false;
  int file_searches_ = 0;  // searches of the files so far (see find())
  KeyIndex index_;
  Document document_;
  std::string record_;  // scratch
  struct Tail {  // a file as it was before records were appended to it
    const char* name;  // "HEAD", "DOC" or "H"
    off_t size;
    off_t at;
    std::string bytes;  // what stood where the records went
  };
  void append(int fd, const char* name, off_t at, const std::string& bytes);
  // Syncs DOC and / or HEAD together, after records were rewritten in place.
  void sync_rewritten(bool doc, bool head);
  // What roll_back() puts back.
  std::vector<Image> images_;
  std::vector<Tail> tails_;
  bool counters_written_ = false;
  // A write failed and everything was put back, records written out
  // included: nothing more can be put or committed.
  bool put_back_ = false;
  // The logs written to since the transaction began, in the order of their
  // first write: cut back in the reverse order (two may be one file).
  std::vector<ChangeLog*> logs_written_;
  bool h_unopened_ = false;
};

// One save in a transaction of its own: what formput does.
SaveResult save(Store& store, ChangeLog* log, const NewValues& values, const SaveOptions& options,
                const KeyAnnouncer& announce = {});

}  // namespace formstore

#endif
