#ifndef FORMSTORE_DOCUMENT_DERIVATION_H_
#define FORMSTORE_DOCUMENT_DERIVATION_H_

// Deriving the fields that a document does not store: the join of the
// form's reference tables and formulas (form/) with the loading of a
// document (store/).

#include <optional>
#include <span>
#include <string>

#include "form/form.h"
#include "form/profile.h"
#include "form/reftable.h"
#include "store/document.h"
#include "store/store.h"

namespace formstore {

// The derivation of a loaded document: the lookup pass, then the computed
// pass, of the header and of every present line. With a profile of the
// update tools (Profile::update_tool) a header reference field keeps its
// value; otherwise it becomes its key followed by the table's data slice,
// as the listing shows it.
class Derivation : public DerivationPasses {
 public:
  // Reads the formula file of the form (Failure 74 when it opens but cannot
  // be read). The reference tables are opened by load_key_lists() or
  // check_tables() (see open.h).
  Derivation(const Form& form, const Profile& profile);
  ~Derivation() override;
  Derivation(const Derivation&) = delete;
  Derivation& operator=(const Derivation&) = delete;

  // Loads the key lists of the reference tables the form names; the table
  // that opened neither through its key file nor its table file, if one.
  std::optional<LoadFailure> load_key_lists();
  // Only checks that those tables open (a run that derives nothing).
  std::optional<LoadFailure> check_tables() const;
  // True when the form has nothing to derive.
  bool empty() const;
  // The reference tables, for suggestions of keys (load_key_lists() first).
  RefTables& tables();

  void header(std::span<std::string> head) override;
  void lines_ahead(const Document& document) override;
  void line(int q, std::span<const std::string> head, std::span<std::string> line) override;

 private:
  struct Impl;
  Impl* impl_;
};

// Runs the passes over `document` as a load runs them, after a change of
// its stored values: the slots of lookup, computed and unstored fields are
// emptied, then the header passes run, then the line passes of every line
// that is present: one with a line record (ptr >= 0), or whose first field
// makes a save keep it. `passes` may be null (nothing is derived).
void derive(const Form& form, Document& document, DerivationPasses* passes);

// The document that `values` make once saved and read back: stored values
// cut to their width, a line present when its first field makes a save keep
// it, then the passes.
Document document_of(const Form& form, const NewValues& values, DerivationPasses* passes);

}  // namespace formstore

#endif
