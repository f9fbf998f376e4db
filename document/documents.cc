/*
 * Each function here fixes an order of calls on the store: refresh before counting, pad the key
 * before searching, empty the slots before loading, check the values before saving.
 */
#include "document/documents.h"

#include "store/key_index.h"

namespace formstore {

long count_documents(Store& store) {
  store.invalidate();
  long documents = 0;
  store.read_counters(&documents, nullptr);
  return documents;
}

long find_document(Store& store, std::string_view key, long documents) {
  return KeyIndex::find_in_files(store, search_key(key, store.form().key_width()), documents);
}

void load_document(Store& store, long r, Document& document, bool trim, DerivationPasses* passes,
                   DocumentDamage& damage) {
  // Clears the strings but keeps the slots, so the vectors stay the same size.
  for (std::string& v : document.head) v.clear();
  for (std::string& v : document.doc) v.clear();
  store.load(r, document, trim, passes, &damage);
}

SaveReply save_document(Store& store, ChangeLog* log, const NewValues& values, const SaveOptions& options,
                        const ValueRules& rules) {
  SaveReply reply;
  reply.errors = check_values(store.form(), values, rules);
  // After a refusal `result` keeps its initial state, so callers must look at `errors` first.
  if (reply.errors.empty()) reply.result = save(store, log, values, options);
  return reply;
}

}  // namespace formstore
