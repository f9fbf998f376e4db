#ifndef FORMSTORE_DOCUMENT_DOCUMENTS_H_
#define FORMSTORE_DOCUMENT_DOCUMENTS_H_

// The verbs of the front ends on the documents of a store: find one by its
// key, load it with what it derives, save one whose values pass the rules.
// A save from any front end reaches the files through the store's save
// transaction (store/save.h), which guards the records' own invariants
// whatever the caller checked.

#include <string_view>
#include <vector>

#include "document/validate.h"
#include "store/change_log.h"
#include "store/document.h"
#include "store/save.h"
#include "store/store.h"

namespace formstore {

// The number of documents that INFO counts now (what other processes saved
// since the last read included).
long count_documents(Store& store);

// The record of the document whose key is `key` (compared as the update
// tools compare keys: padded with blanks to the key width) among the first
// `documents`, searched in the files; -1 when none has it.
long find_document(Store& store, std::string_view key, long documents);

// Loads document r for a reader: every slot emptied first, so that the
// document shows only what its own records give; then the stored fields of
// its whole records (trimmed as the update tools load them with `trim`) and
// the derivation passes (`passes` may be null). What is not whole is put in
// `damage` and shows nothing (see Store::load()): a document whose header
// record is not whole stays empty and must not be shown.
void load_document(Store& store, long r, Document& document, bool trim, DerivationPasses* passes,
                   DocumentDamage& damage);

// The outcome of save_document(): the refused values, or, when there are
// none, what the save transaction did.
struct SaveReply {
  std::vector<FieldError> errors;  // not empty: nothing was saved
  SaveResult result;
};

// Saves one document in a transaction of its own, once its values pass
// `rules` (see validate.h). The refusals of the transaction (duplicate,
// conflict, ...) come back in the result; a failure of the store throws.
SaveReply save_document(Store& store, ChangeLog* log, const NewValues& values, const SaveOptions& options,
                        const ValueRules& rules);

}  // namespace formstore

#endif
