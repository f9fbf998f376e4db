#ifndef FORMSTORE_TOOLS_DERIVATION_H_
#define FORMSTORE_TOOLS_DERIVATION_H_

#include <optional>
#include <span>
#include <string>

#include "form/form.h"
#include "form/reftable.h"
#include "form/profile.h"
#include "store/store.h"

namespace formstore {

using TableFailure = LoadFailure;

// The derivation of a loaded document: the lookup pass, then the computed
// pass, of the header and of every present line.
class Derivation : public DerivationPasses {
 public:
  // Reads the formula file of the form.
  Derivation(const Form& form, const Profile& profile);
  ~Derivation() override;
  // Loads the key lists of the reference tables the form names.
  std::optional<TableFailure> load_key_lists();
  // Only checks that those tables open (a run that derives nothing).
  std::optional<TableFailure> check_tables() const;
  // True when the form has nothing to derive.
  bool empty() const;
  void header(std::span<std::string> head) override;
  void lines_ahead(const Document& document) override;
  void line(int q, std::span<const std::string> head, std::span<std::string> line) override;

 private:
  struct Impl;
  Impl* impl_;
};

// Prints the message of a reference table that cannot be opened on standard
// output, and "tool: ..." on standard error, and returns the exit status
// (1); the header variant waits a second first.
int report_table_failure(const char* tool, const TableFailure& failure);

// Prints "No permission ... \r" and a line end, waits a second, says on
// standard error that INFO cannot be opened for reading and writing and
// returns the exit status (77).
int report_no_permission(const char* tool);

}  // namespace formstore

#endif
