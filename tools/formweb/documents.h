#ifndef FORMSTORE_TOOLS_WEB_DOCUMENTS_H_
#define FORMSTORE_TOOLS_WEB_DOCUMENTS_H_

// The documents of one form as the front end reads, derives, checks and
// saves them. Nothing here speaks HTTP; values are store bytes.
//
// Reading. Each request borrows a reader: a read-only Store, the form's
// derivation (the listing's lookup and computed passes) and a scratch
// document. Readers are made on demand, one per concurrent request, and kept
// for the life of the server.
//
// Exclusion. Saves take the lock on INFO like the update tools, but a POSIX
// record lock belongs to the process: two threads of one server would both
// hold it at once, and closing any descriptor of INFO in the process drops
// it. So every save, and every opening of a store (a failed opening closes
// INFO again), happens under one mutex of the process (`store_mutex`), and
// the stores opened are never closed while the server runs.
//
// Saving. Saves that arrive while another is being written wait and are
// written together in the next batch (document/group_commit.h): one lock,
// one round of syncs for all of them. Each request is answered once its
// own document is on the disk, with its own result.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/group_commit.h"
#include "document/validate.h"
#include "form/form.h"
#include "form/profile.h"
#include "form/reftable.h"
#include "store/document.h"
#include "store/save.h"
#include "store/store.h"
#include "document/derivation.h"
#include "document/store_damage.h"
#include "tools/formweb/document_list.h"

namespace formstore::web {

// The state of the store files as far as a reader can see it without
// reading them: the counters of INFO, the size and modification time of
// INFO, HEAD, DOC and H, and the saves of this server; apart, the size and
// modification time of the reference tables' files, which the derived
// values read. Equal stamps: as far as anyone can tell, nothing changed
// (see document_list.h for the one case where a time does not tell).
struct StoreStamp {
  std::vector<long long> parts;
  std::vector<long long> tables;
  long long newest_change_ns = 0;  // the latest modification time among the files
  bool operator==(const StoreStamp& o) const { return parts == o.parts && tables == o.tables; }
};

struct LoadedDocument {
  long record = -1;
  std::string key;
  std::string version;  // changes whenever the document's records change
  Document document;    // stored values and what the listing derives
  // When some of its line records are not whole (store/whole_records.h),
  // the line naming the first and formcheck: those lines are absent from
  // `document`. Empty when none.
  std::string damage;
};

// A key of a reference table with its data slice.
struct Suggestion {
  std::string key;
  std::string data;
};

struct SaveRequest {
  bool create = false;         // insert only; else update only
  bool auto_number = false;    // create: the key is base + record number
  NewValues values;            // header field 0 is the key
  std::string version;         // update: the version the user saw
  std::string user;            // names the change log
};

struct SaveOutcome {
  SaveStatus status = SaveStatus::kUpdated;
  long record = -1;
  std::string key;
  std::vector<FieldError> errors;  // not empty: refused values, nothing saved
};

class FormService {
 public:
  // `form` read with kFormwebProfile; `auto_number_base` < 0: no
  // auto-numbering. The store is the one in the current directory.
  FormService(std::string name, Form form, long auto_number_base, Encoding encoding, std::mutex& store_mutex);
  ~FormService();
  FormService(const FormService&) = delete;
  FormService& operator=(const FormService&) = delete;

  const std::string& name() const { return name_; }
  const Form& form() const { return form_; }
  long auto_number_base() const { return auto_number_base_; }
  // The labels of the fields (document/labels.h), in UTF-8: of header
  // field `i`, and of field `j` of a detail line.
  const std::string& header_label(int i) const { return header_labels_[static_cast<size_t>(i)]; }
  const std::string& detail_label(int j) const { return detail_labels_[static_cast<size_t>(j)]; }
  // How a person reads field `field` (a field id) of detail line `line`
  // (-1: the header): "Qty, line 2", "Date".
  std::string field_words(const std::string& field, int line) const;

  // The list of the documents, sorted, filtered and searched (see
  // document_list.h).
  DocumentList& list() { return *list_; }

  // The stamp of the store now.
  StoreStamp stamp();
  // Reads the header record of every document that INFO counts now, in
  // record order, judging each (store/whole_records.h): what is not whole
  // goes to `damage` (such header records, the records past the end of
  // HEAD, and line pointers that name a record past the line-record count
  // or past the end of DOC; the line records themselves are judged when a
  // document is loaded). Calls `wanted(record, bytes)` with the record as
  // HEAD holds it (shorter when cut short); for each record it wants, reads
  // the header with the listing's derivation and calls
  // `visit(record, head, whole)` (a record that is not whole with empty
  // values). Returns the count.
  long scan_headers(const std::function<bool(long, std::string_view)>& wanted,
                    const std::function<void(long, const std::vector<std::string>&, bool)>& visit,
                    DamageTally& damage);
  // Loads the documents `records` whole, with the listing's derivation,
  // calling `visit(record, document)` for each whose header record is
  // whole (only whole line records are loaded).
  void scan_documents(const std::vector<long>& records, const std::function<void(long, const Document&)>& visit);

  // The document with `key` (compared as the update tools compare keys).
  // Nothing as well when its header record is not whole (see
  // store/whole_records.h); then, with `damage`, the line naming the damage
  // and formcheck is put there.
  std::optional<LoadedDocument> find(std::string_view key, std::string* damage = nullptr);

  // The values as a document would hold them once saved and loaded (see
  // document_of()), with the listing's passes.
  Document derive(const NewValues& values);

  // What a form being filled in shows: derive() of the values, the values
  // that the rules refuse (`errors` holds those refused already, a text
  // that the encoding cannot hold), and the warnings (a reference key that
  // its table does not hold). A refused value is never used: lookups see it
  // empty, and the computed fields that may depend on it (of its line, or
  // every one for a header field) stay empty.
  struct Checked {
    Document document;
    std::vector<FieldError> errors;
    std::vector<FieldError> warnings;
  };
  Checked derive_checked(const NewValues& values, std::vector<FieldError> errors, bool key_needed);

  // The values that the rules of document/validate.h refuse, type rules
  // included. `key_needed`: header field 0 must not be empty.
  std::vector<FieldError> check(const NewValues& values, bool key_needed) const;

  // Up to `limit` keys of the table of reference field `field` (header
  // when `header`, else of detail line 0) that begin with `prefix`.
  std::vector<Suggestion> suggest(bool header, int field, std::string_view prefix, size_t limit);

  // Saves through the save transaction, in replace mode, logging as
  // `request.user`, once the values pass the rules of check(). An update
  // of a document whose records are not all whole is refused (an error on
  // h00 naming the damage).
  SaveOutcome save(const SaveRequest& request);

  // Empty values sized for the form.
  NewValues empty_values() const;

  // The rules of the values of this front end: type rules on, the store's
  // encoding.
  ValueRules rules() const;

 private:
  struct Reader;
  class Lease;
  std::unique_ptr<Reader> take_reader();
  void give_back(std::unique_ptr<Reader> reader);

  std::string name_;
  Form form_;
  long auto_number_base_;
  std::vector<std::string> header_labels_, detail_labels_;
  Encoding encoding_;
  std::mutex& store_mutex_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Reader>> free_readers_;
  // The store that saves write to, opened on the first save; under store_mutex_.
  Store& update_store();
  std::optional<Store> update_store_;
  GroupCommit commits_;
  std::atomic<long long> saves_{0};  // saves made by this server, for the stamp
  std::unique_ptr<DocumentList> list_;
  std::mutex tables_mutex_;
  std::unique_ptr<Derivation> tables_;  // its tables, for suggestions, under tables_mutex_
};

}  // namespace formstore::web

#endif
